// CABAC arithmetic coder: context states, the writing engine and its
// bit-counting twin.
//
// Writing: `cabac_start` attaches a byte-aligned bit writer; decision, bypass
// and terminate bins go in; `cabac_finish` (after a terminate bin of 1) writes
// the last bits, the stop bit and the alignment. Output goes straight into the
// bit writer's buffer a byte at a time and never past its end: once the buffer
// is full, output is dropped and the writer's `overflow` flag is set, so that
// the caller can grow the buffer and code the picture again.
//
// Counting: the `cabac_count_*` functions take the same arguments as the
// `cabac_put_*` ones but only add the estimated cost of each bin, in 1/256 bit,
// to `f8_bits` and adapt the context states. A macroblock writer written once
// against either set (a template parameter or a macro) can write or price.
#pragma once

#include <cstdint>

#include "core/bs.h"

// Frame-coded contexts 0..435 are kept; the field-only ones (436..459) are
// never used by a frame-only encoder but have initialisation values.
#define CABAC_CTX_COUNT 436
#define CABAC_CTX_INIT_COUNT 460
#define CABAC_CTX_TERMINATE 276

struct vorq_cabac {
    // Coder registers, first so that they share a cache line.
    //
    // `low` is the standard's codILow with the bits that are not yet output
    // kept above it: its low 10 bits are the coding window and the `queue` + 8
    // bits above them (the `outstanding` bits in the standard's terms, plus
    // the settled ones of the byte being built) wait for a whole byte. One more
    // bit above those is a carry into bytes already in the buffer.
    int32_t low;
    int32_t range;  // codIRange, 256..510 between bins
    int32_t queue;  // pending bits - 8: a byte is complete when it reaches 0
    int32_t f8_bits;  // counting form: accumulated cost in 1/256 bit
    vorq_bs *bs;
    uint8_t *first;  // first byte of the current coder run: carries stop there
    uint8_t state[CABAC_CTX_COUNT];  // combined states, bit 6 = MPS
};

// Standard tables (core/cabac_tables.cpp).
extern const int8_t cabac_context_init_i[CABAC_CTX_INIT_COUNT][2];
extern const int8_t cabac_context_init_pb[3][CABAC_CTX_INIT_COUNT][2];
extern const uint8_t cabac_range_tab_lps[64][4];
extern const uint8_t cabac_trans_idx_lps[64];
extern const uint8_t cabac_trans_idx_mps[64];
extern const uint16_t cabac_bit_cost[128];

// The same tables rewritten on combined states s = valMPS x 64 +
// (valMPS ? pStateIdx : 63 - pStateIdx), the form the coder indexes.
// cabac_range_lps[s][(range >> 6) & 3]; cabac_transition[s][bin].
extern const uint8_t cabac_range_lps[128][4];
extern const uint8_t cabac_transition[128][2];

// Context index offsets (ctxIdxOffset) of the syntax elements.
enum {
    CTX_MB_TYPE_I = 3,
    CTX_MB_SKIP_P = 11,
    CTX_MB_TYPE_P_PREFIX = 14,
    CTX_MB_TYPE_P_SUFFIX = 17,
    CTX_SUB_MB_TYPE_P = 21,
    CTX_MB_SKIP_B = 24,
    CTX_MB_TYPE_B_PREFIX = 27,
    CTX_MB_TYPE_B_SUFFIX = 32,
    CTX_SUB_MB_TYPE_B = 36,
    CTX_MVD_X = 40,
    CTX_MVD_Y = 47,
    CTX_REF_IDX = 54,
    CTX_MB_QP_DELTA = 60,
    CTX_INTRA_CHROMA_PRED_MODE = 64,
    CTX_PREV_INTRA_PRED_MODE_FLAG = 68,
    CTX_REM_INTRA_PRED_MODE = 69,
    CTX_CBP_LUMA = 73,
    CTX_CBP_CHROMA = 77,
    CTX_CODED_BLOCK_FLAG = 85,
    CTX_SIGNIFICANT = 105,
    CTX_LAST = 166,
    CTX_ABS_LEVEL = 227,
    CTX_END_OF_SLICE = CABAC_CTX_TERMINATE,
    CTX_TRANSFORM_8x8 = 399,
    CTX_SIGNIFICANT_8x8 = 402,
    CTX_LAST_8x8 = 417,
    CTX_ABS_LEVEL_8x8 = 426,
};

// Residual context bases by block category 0..5 (ctxIdxOffset plus
// ctxIdxBlockCatOffset): luma DC of Intra16x16, its AC, luma 4x4, chroma DC,
// chroma AC, luma 8x8. coded_block_flag has no category 5 with 4:2:0.
extern const int16_t cabac_ctx_coded_block_flag[5];
extern const int16_t cabac_ctx_significant[6];
extern const int16_t cabac_ctx_last[6];
extern const int16_t cabac_ctx_abs_level[6];
// ctxIdxInc of significance and last flags of 8x8 luma blocks by scan position.
extern const uint8_t cabac_significant_8x8_inc[64];
extern const uint8_t cabac_last_8x8_inc[64];

// Sets every context for a slice. I and SI slices use the I set, the others
// the set of cabac_init_idc; QP is clipped to 0..51 as the standard does.
// Returns -1 (states untouched) for a cabac_init_idc outside 0..2 in a slice
// that needs one, or an unknown slice type.
int cabac_init_contexts(vorq_cabac *cb, int slice_type, int qp, int cabac_init_idc);

// Starts (or, after an I_PCM macroblock's samples, restarts) the coder on a
// bit writer, keeping the context states. Pads the writer to a byte boundary
// with 1 bits first (cabac_alignment_one_bit); a writer already aligned is
// left as it is.
void cabac_start(vorq_cabac *cb, vorq_bs *bs);

// Writes the coder's last bits after a terminate bin of 1: two bits of the
// low register, a 1 (the stop bit, or the bit before I_PCM alignment) and zero
// bits to the byte boundary. The writer is byte-aligned afterwards.
void cabac_finish(vorq_cabac *cb);

// Position in bits of the writer, counting the bits the coder still holds as
// written (what the output would measure if it stopped here).
int64_t cabac_position(const vorq_cabac *cb);

// Out of line: moves one completed byte of `low` into the buffer.
void cabac_flush_byte(vorq_cabac *cb);

static inline void cabac_renorm(vorq_cabac *cb) {
    // range is 2..510 here; one shift brings it back to 256..510.
    int shift = __builtin_clz((uint32_t)cb->range) - 23;
    cb->range <<= shift;
    cb->low <<= shift;
    cb->queue += shift;
    if (cb->queue >= 0) cabac_flush_byte(cb);
}

static inline void cabac_put_decision(vorq_cabac *cb, int ctx, int bin) {
    int s = cb->state[ctx];
    int r_lps = cabac_range_lps[s][(cb->range >> 6) & 3];
    int r_mps = cb->range - r_lps;
    int lps = (bin ^ (s >> 6)) & 1;
    cb->state[ctx] = cabac_transition[s][bin & 1];
    cb->low += lps ? r_mps : 0;
    cb->range = lps ? r_lps : r_mps;
    cabac_renorm(cb);
}

static inline void cabac_put_bypass(vorq_cabac *cb, int bin) {
    cb->low = (cb->low << 1) + (cb->range & -(bin & 1));
    if (++cb->queue >= 0) cabac_flush_byte(cb);
}

// n (1..8) bypass bins: the low n bits of value, most significant first.
static inline void cabac_put_bypass_bits(vorq_cabac *cb, int n, uint32_t value) {
    cb->low = (cb->low << n) + cb->range * (int32_t)(value & ((1u << n) - 1));
    cb->queue += n;
    if (cb->queue >= 0) cabac_flush_byte(cb);
}

static inline void cabac_put_terminate(vorq_cabac *cb, int bin) {
    cb->range -= 2;
    if (bin) {
        cb->low += cb->range;
        cb->range = 2;
    }
    cabac_renorm(cb);
}

// Cost in 1/256 bit of coding bin in combined state s.
static inline int cabac_cost(int s, int bin) { return cabac_bit_cost[bin ? 127 - s : s]; }

// Returns the cost of bin and moves the state on, as coding it would.
static inline int cabac_decision_cost(uint8_t *state, int bin) {
    int s = *state;
    *state = cabac_transition[s][bin & 1];
    return cabac_cost(s, bin & 1);
}

static inline int cabac_decision_cost_peek(const uint8_t *state, int bin) { return cabac_cost(*state, bin & 1); }

static inline void cabac_count_decision(vorq_cabac *cb, int ctx, int bin) {
    cb->f8_bits += cabac_decision_cost(&cb->state[ctx], bin);
}

static inline void cabac_count_bypass(vorq_cabac *cb, int bin) { cb->f8_bits += 256; }

static inline void cabac_count_bypass_bits(vorq_cabac *cb, int n, uint32_t value) { cb->f8_bits += 256 * n; }

// A terminate bin is priced as a decision on its own context, whose state
// starts at 1 (m = n = 0): nearly free for 0, about 5.7 bits for 1.
static inline void cabac_count_terminate(vorq_cabac *cb, int bin) {
    cabac_count_decision(cb, CABAC_CTX_TERMINATE, bin);
}
