// The primitive tables of one encoder, grouped: filled once at open for the
// chosen CPU flags and read-only afterwards, so every slice can read them
// through one const pointer.
#pragma once

#include "core/cqm.h"
#include "core/deblock.h"
#include "core/dct.h"
#include "core/mc.h"
#include "core/pixel.h"
#include "core/predict.h"
#include "core/quant.h"

// The intra predictors, by mode (core/predict.h).
struct predict_table {
    predict_fn i16x16[I_PRED_16x16_COUNT];
    predict_fn chroma[I_PRED_CHROMA_COUNT];
    predict_fn i4x4[I_PRED_4x4_COUNT];
    predict8x8_fn i8x8[I_PRED_4x4_COUNT];
};

struct vorq_dsp {
    pixel_table pix;
    mc_table mc;
    dct_table dct;
    quant_table quant;
    deblock_table deblock;
    predict_table predict;
};

// Fills every table for `cpu`. The macroblock comparison follows the
// sub-pixel level and lossless coding; the quantisers depend on the
// multipliers of `cqm`, which must be built already.
void dsp_init(vorq_dsp *dsp, unsigned int cpu, const vorq_cqm_tables *cqm, int subme, int lossless);
