// One harness for every slot of the DSP registry (core/dsp.h), shared by the
// variant test and the primitive benchmark: it fills a set of buffers with
// random or extreme inputs, picks the call's parameters, and calls one slot
// of a vorq_dsp on them. Checking a variant is running the plain table and
// the variant's table on two copies of the same dsp_io and comparing every
// buffer; timing it is calling it in a loop.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "core/dsp.h"

// Input patterns: random, the extremes (255 against 0 and back), a 0/255
// checkerboard (the largest transform sums), small differences (near
// predictions, the common case), and steps from 0 to 255 across the middle
// of the edges (the steepest intra plane gradients).
enum { DSP_PAT_RANDOM, DSP_PAT_MAX, DSP_PAT_MIN, DSP_PAT_CHECKER, DSP_PAT_NEAR, DSP_PAT_STEP, DSP_PAT_COUNT };

struct dsp_io {
    static constexpr int stride = 96, rows = 64, pad = 24;
    // Planes 0..3 are inputs (source, prediction, and the four reference
    // planes full/H/V/HV of motion compensation); plane 4 is the destination
    // that averages, inverse transforms, filters and predictors change.
    alignas(32) pixel plane[5][stride * rows];
    alignas(32) dctcoef coef[256];
    alignas(32) int32_t levels[64];
    alignas(32) uint16_t top[128], bottom[128], ads_out[128];
    int result[9];
    // Deblocking strengths: the 8x8 references (stride 4) and 4x4 vectors
    // (stride 8) of 2 x 2 macroblocks, the lower right one filtered; the
    // coded blocks of it and of its left and upper neighbours.
    int8_t ref[2][4 * 4];
    int16_t mv[2][8 * 8][2];
    unsigned coded[3];
    int lists;

    // Parameters of the call.
    int pattern;
    int src_stride, pred_stride, off;
    int mvx, mvy, width, height;  // motion compensation, hpel region
    int weight, limit;
    int alpha, beta;
    int8_t tc0[4];
    unsigned neighbours;          // 8x8 prediction
    int qp, list, intra;          // quantisers; intra 2: the largest offset below 2^shift
    int ads_w, ads_sum, ads_count;
    const vorq_cqm_tables *cqm;   // multipliers for the quantisers
};

// Fills every input and picks the parameters for a call of `slot`; the
// pattern is one of DSP_PAT_*. `size` picks the block size of the slots whose
// size is a parameter (mc_luma, mc_get_ref: a luma size index; mc_chroma: a
// chroma size 0..6 = 8x8, 8x4, 4x8, 4x4, 4x2, 2x4, 2x2; lowres, hpel_filter:
// a region), -1 a random one. cqm must stay valid while the io is used.
void dsp_io_fill(dsp_io *io, const dsp_slot &slot, std::mt19937 &rng, int pattern, int size,
                 const vorq_cqm_tables *cqm);

// The deblocking shapes, which filter the destination plane in place (one
// plane or two): the harness fills it with edges to filter, the benchmark
// restores it before each call.
inline bool dsp_shape_filters_pixels(dsp_shape s) {
    return s == DSP_DEBLOCK || s == DSP_DEBLOCK_INTRA || s == DSP_DEBLOCK2 || s == DSP_DEBLOCK2_INTRA;
}

// Calls `slot` of `dsp` on the io. False when the slot is empty (an
// unset optional slot) or when its shape is one the harness cannot call, a
// fault the registry test catches.
bool dsp_io_call(const vorq_dsp *dsp, const dsp_slot &slot, dsp_io *io);

// The plain reference of a slot whose plain table leaves it empty (the SAD
// with an early exit exists only as vector code): computes into io what
// every variant must give. False when the slot has no such reference.
bool dsp_io_call_reference(const dsp_slot &slot, dsp_io *io);

// Compares every output buffer; empty when equal, else the buffer and the
// first differing position.
std::string dsp_io_compare(const dsp_io &a, const dsp_io &b);

// The number of sizes `size` selects for the slot in dsp_io_fill (1 for
// slots with a fixed size), and a name for one.
int dsp_slot_size_count(const dsp_slot &slot);
std::string dsp_slot_size_name(const dsp_slot &slot, int size);

// Cumulative CPU-flag sets, one per instruction-set level, plain first:
// "c", "sse2", "ssse3", "avx2".
enum { DSP_LEVEL_COUNT = 4 };
extern const unsigned dsp_level_flags[DSP_LEVEL_COUNT];
extern const char *const dsp_level_names[DSP_LEVEL_COUNT];
