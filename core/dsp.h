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
// The macroblock comparison of both tables (pixel and averaged-prediction
// forms), for tables filled one by one.
void dsp_select_mbcmp(pixel_table *pix, mc_table *mc, int subme, int lossless);

// The registry of every function slot of vorq_dsp. The variant test and the
// primitive benchmark walk this one list, and a test requires it to cover the
// whole record, so a slot added to a table without an entry here (or an entry
// whose shape neither can call) fails.
enum dsp_shape {
    DSP_CMP,          // pixel_cmp_fn; size index
    DSP_CMP_LIMIT,    // pixel_cmp_limit_fn; size index (null when not installed)
    DSP_CMP_X3,       // pixel_cmp_x3_fn; size index
    DSP_CMP_X4,       // pixel_cmp_x4_fn; size index
    DSP_VAR,          // pixel_var_fn; width 16 or 8
    DSP_INTRA_X3,     // pixel_intra_x3_fn; width 16 or 8 (chroma)
    DSP_INTRA_X9,     // pixel_intra_x9_fn (4x4)
    DSP_MC_LUMA,      // mc_luma_fn
    DSP_MC_GET_REF,   // mc_get_ref_fn
    DSP_MC_CHROMA,    // mc_chroma_fn
    DSP_MC_CHROMA_PAIR,  // mc_chroma_pair_fn; luma size index
    DSP_AVG,          // pixel_avg_fn; mc size index
    DSP_AVG_WEIGHT,   // pixel_avg_weight_fn; mc size index
    DSP_CMP_AVG2,     // pixel_cmp_avg2_fn; luma size index
    DSP_HPEL,         // hpel_filter_fn
    DSP_ADS,          // mc_ads_fn
    DSP_LOWRES,       // lowres_fn
    DSP_DCT4x4, DSP_DCT4_8x8, DSP_DCT4_16x16, DSP_DCT8_8x8, DSP_DCT8_16x16,
    DSP_IDCT4x4, DSP_IDCT4_8x8, DSP_IDCT4_16x16, DSP_IDCT8_8x8, DSP_IDCT8_16x16,
    DSP_DC4x4,        // dct_dc4x4_fn
    DSP_DC2x2,        // dct_dc2x2_fn
    DSP_QUANT8x8, DSP_QUANT4x4, DSP_QUANT_DC4x4, DSP_QUANT_DC2x2,
    DSP_QUANT4x4_MASK,  // quant_4x4_mask_fn; block count 4 or 16
    DSP_DEQUANT4x4, DSP_DEQUANT8x8,
    DSP_LEVELS,       // decimate_score_fn / coeff_last_fn; level count 15, 16 or 64
    DSP_SCAN4x4,      // scan_4x4_fn; first position 0 or 1
    DSP_DEBLOCK,      // deblock_inter_fn; 0 horizontal, 1 vertical edge (+2 chroma)
    DSP_DEBLOCK_INTRA,
    DSP_DEBLOCK2,     // deblock_chroma2_fn; 0 horizontal, 1 vertical edge
    DSP_DEBLOCK2_INTRA,  // deblock_chroma2_intra_fn
    DSP_DEBLOCK_STRENGTH,  // deblock_strength_fn
    DSP_PREDICT,      // predict_fn; block width 16, 8 (chroma) or 4
    DSP_PREDICT8x8,   // predict8x8_fn
    DSP_SHAPE_COUNT
};

struct dsp_slot {
    const char *name;   // family and size, e.g. "sad_16x16", "predict_4x4_6"
    unsigned offset;    // byte offset of the function pointer in vorq_dsp
    dsp_shape shape;
    int arg;            // the shape's parameter (see above)
};

extern const dsp_slot dsp_slots[];
extern const int dsp_slot_count;

// The function of `slot` in `dsp`, as a generic pointer (null for an empty
// slot); cast back to the slot's own type before calling.
void (*dsp_slot_fn(const vorq_dsp *dsp, const dsp_slot &slot))();
