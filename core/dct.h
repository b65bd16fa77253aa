// Residual transforms: forward transforms of source minus prediction, inverse
// transforms added onto the prediction, and the DC Hadamard transforms.
//
// Layout: a 4x4 block is 16 coefficients row by row, element [v][h] at 4v + h
// (h = horizontal frequency); an 8x8 block is 64 at 8v + h. A 16x16 area in 4x4
// blocks is 16 consecutive blocks in H.264 block order (block_idx_x/y of
// core/tables.h); an 8x8 area is 4 blocks in raster order; a 16x16 area in 8x8
// blocks is 4 blocks in raster order. Coefficient arrays need no alignment.
//
// Value ranges: with 8-bit samples every forward result and every forward
// intermediate fits in 16 bits (4x4 at most 36 * 255, 8x8 at most 64 * 255).
// The inverse transforms assume what every conforming stream guarantees: that
// their intermediate values fit in 16 bits. Outside that range their results
// are still defined (each intermediate wraps to 16 bits, as vector code
// computes it) but no longer meaningful.
#pragma once

#include "core/common.h"

typedef int16_t dctcoef;

typedef void (*dct_residual4x4_fn)(dctcoef dct[16], const pixel *src, int src_stride,
                                   const pixel *pred, int pred_stride);
typedef void (*dct_residual4_8x8_fn)(dctcoef dct[4][16], const pixel *src, int src_stride,
                                     const pixel *pred, int pred_stride);
typedef void (*dct_residual4_16x16_fn)(dctcoef dct[16][16], const pixel *src, int src_stride,
                                       const pixel *pred, int pred_stride);
typedef void (*dct_residual8_8x8_fn)(dctcoef dct[64], const pixel *src, int src_stride,
                                     const pixel *pred, int pred_stride);
typedef void (*dct_residual8_16x16_fn)(dctcoef dct[4][64], const pixel *src, int src_stride,
                                       const pixel *pred, int pred_stride);
typedef void (*dct_add4x4_fn)(pixel *dst, int stride, const dctcoef dct[16]);
typedef void (*dct_add4_8x8_fn)(pixel *dst, int stride, const dctcoef dct[4][16]);
typedef void (*dct_add4_16x16_fn)(pixel *dst, int stride, const dctcoef dct[16][16]);
typedef void (*dct_add8_8x8_fn)(pixel *dst, int stride, const dctcoef dct[64]);
typedef void (*dct_add8_16x16_fn)(pixel *dst, int stride, const dctcoef dct[4][64]);
typedef void (*dct_dc4x4_fn)(dctcoef dct[16]);
typedef void (*dct_dc2x2_fn)(dctcoef dct[4]);

struct dct_table {
    dct_residual4x4_fn residual_dct4x4;
    dct_add4x4_fn add_idct4x4;
    dct_residual4_8x8_fn residual_dct4_8x8;
    dct_add4_8x8_fn add_idct4_8x8;
    dct_residual4_16x16_fn residual_dct4_16x16;
    dct_add4_16x16_fn add_idct4_16x16;
    dct_residual8_8x8_fn residual_dct8_8x8;
    dct_add8_8x8_fn add_idct8_8x8;
    dct_residual8_16x16_fn residual_dct8_16x16;
    dct_add8_16x16_fn add_idct8_16x16;
    dct_dc4x4_fn hadamard4x4_dc;
    dct_dc4x4_fn ihadamard4x4_dc;
    dct_dc2x2_fn hadamard2x2_dc;
    dct_dc2x2_fn ihadamard2x2_dc;  // the 2x2 transform is its own inverse
};

// Fills every slot with the plain definition, then with the vector variants the
// CPU flags allow (flags the processor lacks are ignored).
void dct_init(unsigned int cpu, dct_table *t);

// Plain definitions.
void residual_dct4x4_c(dctcoef dct[16], const pixel *src, int src_stride, const pixel *pred, int pred_stride);
void residual_dct4_8x8_c(dctcoef dct[4][16], const pixel *src, int src_stride, const pixel *pred, int pred_stride);
void residual_dct4_16x16_c(dctcoef dct[16][16], const pixel *src, int src_stride, const pixel *pred, int pred_stride);
void residual_dct8_8x8_c(dctcoef dct[64], const pixel *src, int src_stride, const pixel *pred, int pred_stride);
void residual_dct8_16x16_c(dctcoef dct[4][64], const pixel *src, int src_stride, const pixel *pred, int pred_stride);
void add_idct4x4_c(pixel *dst, int stride, const dctcoef dct[16]);
void add_idct4_8x8_c(pixel *dst, int stride, const dctcoef dct[4][16]);
void add_idct4_16x16_c(pixel *dst, int stride, const dctcoef dct[16][16]);
void add_idct8_8x8_c(pixel *dst, int stride, const dctcoef dct[64]);
void add_idct8_16x16_c(pixel *dst, int stride, const dctcoef dct[4][64]);
// Luma DC: each result r of the 4x4 Hadamard is stored as (r + 1) >> 1. The sums
// are formed in 32 bits; a result beyond 16 bits (no 8-bit residual produces
// one: at most 16 * 16 * 255 / 2) is saturated.
void hadamard4x4_dc_c(dctcoef dct[16]);
// The same transform unscaled (scaling is left to dequantize_dc4x4).
void ihadamard4x4_dc_c(dctcoef dct[16]);
void hadamard2x2_dc_c(dctcoef dct[4]);
