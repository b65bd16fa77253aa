// Rate-distortion costs of whole macroblocks and the trellis quantiser.
//
// rd_cost_macroblock codes the current macroblock as decided (a trial: the
// decided state is put back afterwards), measures the squared error of the
// reconstruction and prices the bits with the counting form of the slice's
// entropy coder. The trellis chooses, per coefficient of a luma block,
// between the rounded level and the one below it so as to minimise
// distortion plus lambda-weighted CABAC bits, following the level-coding
// contexts through the block; it reads the slice's real context states and
// never changes them.
#pragma once

#include <cstdint>

#include "core/dct.h"

struct vorq_encoder;
struct vorq_slice;

// CABAC costs of the unary prefix of coeff_abs_level_minus1 after its first
// bin, built once when an encoder opens (rd_tables_init) and read-only
// afterwards: cost[p][s] is, from combined state s, the cost of p - 1 ones
// (p >= 2) and, for 0 < p < 14, the closing zero, all on one context, plus
// 256 for the sign; next[p][s] is the state the context ends in.
struct rd_tables {
    uint32_t prefix_cost[15][128];
    uint8_t prefix_next[15][128];
};
void rd_tables_init(rd_tables *t);

// Cost of a macroblock: distortion (SSD of luma and both chroma blocks
// against the source) + lambda2 x bits. A skip costs exactly lambda2 of
// rate; CABAC bits are in 1/256 bit and the product is formed in 64 bits.
// Everything the trial coding changes in the decided state (class, patterns,
// coefficient counts, transform flags, coded vector differences) is restored;
// the reconstruction holds the trial's samples.
int rd_cost_macroblock(const vorq_encoder *h, vorq_slice *sl, int lambda2);
// The same for a candidate class: sets it, prices it, and puts the previous
// class back.
int rd_cost_as(const vorq_encoder *h, vorq_slice *sl, int type, int lambda2);

// The 8x8-transform choice by RD cost for the decided inter class, whose cost
// is *cost: when the 8x8 transform is allowed, the other transform size is
// priced and kept when it is not dearer (*cost and *best_satd follow).
// Sets transform_8x8_allowed as the writers need it.
void rd_transform_choice(const vorq_encoder *h, vorq_slice *sl, int lambda2, int *cost, int *best_satd);

// Block categories of the trellis (the CABAC residual categories).
enum { TRELLIS_LUMA_AC = 1, TRELLIS_LUMA_4x4 = 2, TRELLIS_LUMA_8x8 = 5 };

// Trellis quantisation of one block of raster-order coefficients, in place,
// with the matrix list `list` (intra Y 0, inter Y 1) at QP qp; the levels'
// magnitudes never exceed their rounded values and their dequantised values
// stay within 16 bits. For luma AC blocks position 0 is left as it is.
// Returns 1 when some written level is non-zero.
int trellis_quant_4x4(const vorq_encoder *h, const vorq_slice *sl, dctcoef dct[16], int list, int qp, int cat,
                      int intra);
int trellis_quant_8x8(const vorq_encoder *h, const vorq_slice *sl, dctcoef dct[64], int list, int qp, int intra);

// Weight of CABAC bits (1/256 bit) against squared coefficient error in the
// trellis, by QP and intra/inter: ((T[qp % 6] c^2 / 10000) << 2 (qp / 6)) >> 4,
// T = 1024 ... 3251, c = 65 intra, 85 inter.
int trellis_lambda(int qp, int intra);

// Largest level magnitude whose dequantised value (scale factor `scale` of
// the position at QP qp, 4x4 or 8x8 dequantiser) fits in 16 bits.
int dequant_level_limit(int scale, int qp, int is8x8);
// Lowers, in place, each level of a raster-order block whose dequantised
// value would leave the 16-bit range to the largest magnitude that stays in
// it; with check_transform (blocks that carry their own DC) also the largest
// levels until every intermediate value of the inverse transform fits 16
// bits. Returns 1 when some level is non-zero afterwards.
int limit_dequant_range(dctcoef *dct, int n, const int *dequant_row, int qp, int is8x8, int check_transform);
