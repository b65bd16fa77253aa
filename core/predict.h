// Intra predictors: each writes its prediction in place into the destination
// block and reads the neighbours from the same plane at negative offsets (the
// row above at y = -1, the column to the left at x = -1). Besides the modes of
// H.264 there are DC variants for missing neighbours, so that a caller never
// needs a sample that does not exist; which modes are usable is the caller's
// choice from the neighbour flags (core/macroblock.h).
#pragma once

#include "core/common.h"

// predict_16x16_table, by Intra16x16PredMode and then the DC variants.
enum {
    I_PRED_16x16_V = 0,
    I_PRED_16x16_H = 1,
    I_PRED_16x16_DC = 2,
    I_PRED_16x16_P = 3,
    I_PRED_16x16_DC_LEFT = 4,
    I_PRED_16x16_DC_TOP = 5,
    I_PRED_16x16_DC_128 = 6,
    I_PRED_16x16_COUNT = 7,
};

// predict_chroma_table, by intra_chroma_pred_mode and then the DC variants.
enum {
    I_PRED_CHROMA_DC = 0,
    I_PRED_CHROMA_H = 1,
    I_PRED_CHROMA_V = 2,
    I_PRED_CHROMA_P = 3,
    I_PRED_CHROMA_DC_LEFT = 4,
    I_PRED_CHROMA_DC_TOP = 5,
    I_PRED_CHROMA_DC_128 = 6,
    I_PRED_CHROMA_COUNT = 7,
};

// predict_4x4_table and predict_8x8_table, by Intra4x4PredMode /
// Intra8x8PredMode and then the DC variants (which count as DC for mode
// prediction and are written as DC).
enum {
    I_PRED_4x4_V = 0,
    I_PRED_4x4_H = 1,
    I_PRED_4x4_DC = 2,
    I_PRED_4x4_DDL = 3,
    I_PRED_4x4_DDR = 4,
    I_PRED_4x4_VR = 5,
    I_PRED_4x4_HD = 6,
    I_PRED_4x4_VL = 7,
    I_PRED_4x4_HU = 8,
    I_PRED_4x4_DC_LEFT = 9,
    I_PRED_4x4_DC_TOP = 10,
    I_PRED_4x4_DC_128 = 11,
    I_PRED_4x4_COUNT = 12,
};

typedef void (*predict_fn)(pixel *dst, int stride);
// The 8x8 predictors filter their reference samples by the block's neighbour
// flags (NEIGHBOUR_LEFT, _TOP, _TOPRIGHT, _TOPLEFT): without TOPRIGHT the
// samples above-right are never read, without TOPLEFT the corner is not.
typedef void (*predict8x8_fn)(pixel *dst, int stride, unsigned neighbour);

// The 4x4 predictors always read the four samples above-right; when the block
// has its upper neighbour but not the upper-right one, the caller first writes
// four copies of the last sample above the block there (the standard's
// substitution).
void predict_16x16_init(unsigned int cpu, predict_fn pf[I_PRED_16x16_COUNT]);
void predict_chroma_init(unsigned int cpu, predict_fn pf[I_PRED_CHROMA_COUNT]);
void predict_4x4_init(unsigned int cpu, predict_fn pf[I_PRED_4x4_COUNT]);
void predict_8x8_init(unsigned int cpu, predict8x8_fn pf[I_PRED_4x4_COUNT]);
