// CABAC engine: context initialisation, byte output with carry resolution,
// and the final flush. The per-bin paths are inline in cabac.h.
//
// Carry handling: instead of holding back a count of undecided bits, the
// coder writes each byte as soon as 8 bits have left the coding window, and a
// later carry adds one to the bytes already written (a run of 0xFF bytes turns
// into zeros, the byte before it goes up by one). This gives the same bits as
// the standard's bitsOutstanding procedure: both write the binary expansion of
// the final codILow. Carries are rare, so the common path is one store.
#include "core/cabac.h"

#include "core/common.h"

int cabac_init_contexts(vorq_cabac *cb, int slice_type, int qp, int cabac_init_idc) {
    const int8_t(*mn)[2];
    if (slice_type == SLICE_TYPE_I || slice_type == SLICE_TYPE_SI) {
        mn = cabac_context_init_i;
    } else if (slice_type == SLICE_TYPE_P || slice_type == SLICE_TYPE_B || slice_type == SLICE_TYPE_SP) {
        if (cabac_init_idc < 0 || cabac_init_idc > 2) return -1;
        mn = cabac_context_init_pb[cabac_init_idc];
    } else {
        return -1;
    }
    qp = clip3(qp, 0, 51);
    for (int i = 0; i < CABAC_CTX_COUNT; i++) {
        // The combined state is the standard's preCtxState, stored as it is.
        // >> on the possibly negative product is an arithmetic shift (floor).
        cb->state[i] = (uint8_t)clip3(((mn[i][0] * qp) >> 4) + mn[i][1], 1, 126);
    }
    return 0;
}

void cabac_start(vorq_cabac *cb, vorq_bs *bs) {
    bits_align_one(bs);
    cb->bs = bs;
    cb->first = bs->cur;
    cb->low = 0;
    cb->range = 510;
    // The first bit the coder produces is always 0 and is not transmitted
    // (the standard's firstBitFlag), so the first byte needs 9 bits.
    cb->queue = -9;
}

// Adds a carry to the bytes written since the coder started. The first bit of
// a coder run is always 0, so the carry is absorbed before `first`; the bound
// only keeps a corrupt state from reaching into the slice header.
static void cabac_carry(vorq_cabac *cb) {
    uint8_t *p = cb->bs->cur;
    while (p > cb->first) {
        --p;
        if (++*p != 0) return;
    }
}

static inline void cabac_write_byte(vorq_cabac *cb, int out) {
    vorq_bs *bs = cb->bs;
    if (bs->overflow) return;
    if (out & 0x100) cabac_carry(cb);
    if (bs->cur < bs->end) {
        *bs->cur++ = (uint8_t)out;
    } else {
        // Dropping the byte leaves the rest of the slice meaningless; the
        // flag tells the caller to grow the buffer and code it again.
        bs->overflow = 1;
    }
}

void cabac_flush_byte(vorq_cabac *cb) {
    int shift = cb->queue + 10;
    int out = cb->low >> shift;
    cb->low &= (1 << shift) - 1;
    cb->queue -= 8;
    cabac_write_byte(cb, out);
}

void cabac_finish(vorq_cabac *cb) {
    // The pending bits, bits 9 and 8 of the window, and the stop bit; the bit
    // above them is a carry into the bytes already written.
    int nbits = cb->queue + 8 + 3;
    int v = ((cb->low >> 8) << 1) | 1;
    if (((v >> nbits) & 1) && !cb->bs->overflow) cabac_carry(cb);
    while (nbits >= 8) {
        nbits -= 8;
        cabac_write_byte(cb, (v >> nbits) & 0xFF);
    }
    if (nbits > 0) cabac_write_byte(cb, (v << (8 - nbits)) & 0xFF);
    // Leave the registers as a fresh start would, so a missing restart shows
    // as a decoding error rather than as undefined shifts.
    cb->low = 0;
    cb->range = 510;
    cb->queue = -8;
}

int64_t cabac_position(const vorq_cabac *cb) {
    int pending = cb->queue + 8;
    return bits_position(cb->bs) + (pending > 0 ? pending : 0);
}
