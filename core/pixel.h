// Pixel metrics between a source block and a prediction, reached through
// `pixel_table`; block sizes are indexed PIXEL_16x16 ... PIXEL_4x4
// (core/macroblock.h), width x height 16x16, 16x8, 8x16, 8x8, 8x4, 4x8, 4x4.
#pragma once

#include "core/common.h"
#include "core/macroblock.h"  // PIXEL_16x16 ... PIXEL_4x4

enum { PIXEL_SIZE_COUNT = 7, PIXEL_SA8D_COUNT = 4 };

// Block width and height of each size index.
extern const uint8_t pixel_size_w[PIXEL_SIZE_COUNT];
extern const uint8_t pixel_size_h[PIXEL_SIZE_COUNT];

typedef int (*pixel_cmp_fn)(const pixel *src, int src_stride, const pixel *pred, int pred_stride);
// SAD that gives up after the first half of the rows when that part alone
// reaches `limit`: the result is then 0xffff.
typedef int (*pixel_cmp_limit_fn)(const pixel *src, int src_stride, const pixel *pred, int pred_stride, int limit);
// One source against three or four predictions sharing a stride.
typedef void (*pixel_cmp_x3_fn)(const pixel *src, int src_stride, const pixel *p0, const pixel *p1,
                                const pixel *p2, int pred_stride, int res[3]);
typedef void (*pixel_cmp_x4_fn)(const pixel *src, int src_stride, const pixel *p0, const pixel *p1,
                                const pixel *p2, const pixel *p3, int pred_stride, int res[4]);
// Sum of the samples in the low 32 bits, sum of their squares in the high 32.
typedef uint64_t (*pixel_var_fn)(const pixel *pix, int stride);
// The cost of the first three intra modes of a block (res[mode] for modes 0,
// 1, 2 of the block's predictor table: V, H, DC for 16x16; DC, H, V for
// chroma) against the source, predicting from the neighbours of `dec` (the
// block's position in the reconstruction, whose top and left neighbours must
// exist). `dec` is not changed.
typedef void (*pixel_intra_x3_fn)(const pixel *src, int src_stride, const pixel *dec, int dec_stride, int res[3]);
// The cost of all nine 4x4 modes (res[mode] for modes 0..8 of the 4x4
// predictor table) of a block whose left and upper neighbours exist, read
// from `dec` as the predictors read them: the row above with the corner and
// the four samples above-right (substituted beforehand where missing), and
// the column to the left. `dec` is not changed.
typedef void (*pixel_intra_x9_fn)(const pixel *src, int src_stride, const pixel *dec, int dec_stride, int res[9]);

struct pixel_table {
    pixel_cmp_fn sad[PIXEL_SIZE_COUNT];
    pixel_cmp_fn ssd[PIXEL_SIZE_COUNT];
    pixel_cmp_fn satd[PIXEL_SIZE_COUNT];
    pixel_cmp_fn sa8d[PIXEL_SA8D_COUNT];           // 16x16, 16x8, 8x16, 8x8
    pixel_cmp_fn mbcmp[PIXEL_SIZE_COUNT];          // SATD or SAD, see pixel_select_mbcmp
    pixel_cmp_limit_fn sad_limit[PIXEL_SIZE_COUNT];  // vector only; null: use sad
    pixel_cmp_x3_fn sad_x3[PIXEL_SIZE_COUNT];
    pixel_cmp_x4_fn sad_x4[PIXEL_SIZE_COUNT];
    pixel_var_fn var_16x16;
    pixel_var_fn var_8x8;
    pixel_intra_x3_fn intra_sad_x3_16x16;
    pixel_intra_x3_fn intra_satd_x3_16x16;
    pixel_intra_x3_fn intra_sad_x3_8x8c;
    pixel_intra_x3_fn intra_satd_x3_8x8c;
    // The x3 functions of the mode-decision metric (the SAD or SATD ones,
    // chosen with `mbcmp`).
    pixel_intra_x3_fn intra_mbcmp_x3_16x16;
    pixel_intra_x3_fn intra_mbcmp_x3_8x8c;
    pixel_intra_x9_fn intra_sad_x9_4x4;
    pixel_intra_x9_fn intra_satd_x9_4x4;
    pixel_intra_x9_fn intra_mbcmp_x9_4x4;  // one of the two, with `mbcmp`
};

// Fills every slot with the plain definition, then with the vector variants
// the usable CPU flags allow; `mbcmp` starts as a copy of `sad`.
void pixel_init(unsigned int cpu, pixel_table *t);
// The mode-decision metric, fixed once at open: SATD when sub-sample
// refinement is 2 or more and coding is not lossless, else SAD. Call after
// pixel_init (the copy takes the installed variants).
void pixel_select_mbcmp(pixel_table *t, int subme, int lossless);
// Whether that choice is SATD (otherwise SAD).
bool pixel_mbcmp_is_satd(int subme, int lossless);

// 64-bit SSD of two planes of w x h samples, in 16x16, 8x16 and 8x8 blocks
// of the table and plain sums for the rest; every sample counted once. A
// non-positive size gives 0.
uint64_t pixel_ssd_wxh(const pixel_table *t, const pixel *p1, int stride1, const pixel *p2, int stride2,
                       int w, int h);

// Plain definitions, by size index (used by the variant checks).
extern const pixel_cmp_fn pixel_sad_c[PIXEL_SIZE_COUNT];
extern const pixel_cmp_fn pixel_ssd_c[PIXEL_SIZE_COUNT];
extern const pixel_cmp_fn pixel_satd_c[PIXEL_SIZE_COUNT];
extern const pixel_cmp_fn pixel_sa8d_c[PIXEL_SA8D_COUNT];
extern const pixel_cmp_x3_fn pixel_sad_x3_c[PIXEL_SIZE_COUNT];
extern const pixel_cmp_x4_fn pixel_sad_x4_c[PIXEL_SIZE_COUNT];
// What every sad_limit variant must return.
int pixel_sad_limit_ref(int size, const pixel *src, int src_stride, const pixel *pred, int pred_stride, int limit);
uint64_t pixel_var_16x16_c(const pixel *pix, int stride);
uint64_t pixel_var_8x8_c(const pixel *pix, int stride);
