/*
 * Fills one vorq_dsp record with function pointers and describes its slots in a constant table.
 * Filling hands each sub-table to its own initialiser, then settles the macroblock comparison,
 * which builds on the pixel and motion-compensation tables. The slot table stores byte offsets
 * rather than pointers, so it is independent of any record. Code that walks it passes an entry and
 * a filled record to dsp_slot_fn, gets a generic pointer back, and uses the entry's shape and
 * argument to decide how to cast and call it.
 */
#include "core/dsp.h"

#include <cstddef>
#include <cstring>

void dsp_init(vorq_dsp *dsp, unsigned int cpu, const vorq_cqm_tables *cqm, int subme, int lossless) {
    // The four predictor tables are plain arrays and decay to a pointer to their first element, so
    // these initialisers receive no length and rely on the mode counts fixed in predict_table.
    predict_16x16_init(cpu, dsp->predict.i16x16);
    predict_chroma_init(cpu, dsp->predict.chroma);
    predict_4x4_init(cpu, dsp->predict.i4x4);
    predict_8x8_init(cpu, dsp->predict.i8x8);
    pixel_init(cpu, &dsp->pix);
    mc_init(cpu, &dsp->mc);
    // Must follow pixel_init and mc_init: it gets no CPU flags, so it can only choose among
    // functions those two have already put in the tables.
    dsp_select_mbcmp(&dsp->pix, &dsp->mc, subme, lossless);
    dct_init(cpu, &dsp->dct);
    deblock_init(cpu, &dsp->deblock);
    quant_init(cpu, cqm, &dsp->quant);
}

// Both tables have to follow the same decision, or a plain block comparison and one against an
// averaged prediction would give costs on different scales.
void dsp_select_mbcmp(pixel_table *pix, mc_table *mc, int subme, int lossless) {
    pixel_select_mbcmp(pix, subme, lossless);
    // The motion-compensation side gets only the yes or no answer, worked out from the same subme
    // and lossless values, so the rule itself is kept in the pixel code.
    mc_select_mbcmp(mc, pixel_mbcmp_is_satd(subme, lossless));
}

// ---------------------------------------------------------------------------
// The registry.

#define SLOT(nm, member, shape, arg) {nm, (unsigned)offsetof(vorq_dsp, member), shape, arg}
// The array index doubles as the entry's argument, so the name suffixes must stay in the order of
// the size index. For example, the fifth entry of SIZES7("sad", pix.sad, DSP_CMP) is named
// "sad_8x4", holds the offset of pix.sad[4] and has argument 4. The family must be a string
// literal, because the name is formed by joining adjacent literals.
#define SIZES7(fam, member, shape)                                                                            \
    SLOT(fam "_16x16", member[0], shape, 0), SLOT(fam "_16x8", member[1], shape, 1),                         \
        SLOT(fam "_8x16", member[2], shape, 2), SLOT(fam "_8x8", member[3], shape, 3),                       \
        SLOT(fam "_8x4", member[4], shape, 4), SLOT(fam "_4x8", member[5], shape, 5),                        \
        SLOT(fam "_4x4", member[6], shape, 6)
// Adds indices 7 to 9 for tables that also have the blocks below 4x4. The member needs at least
// ten elements, otherwise the offsets would run past its end.
#define SIZES10(fam, member, shape)                                                                           \
    SIZES7(fam, member, shape), SLOT(fam "_4x2", member[7], shape, 7), SLOT(fam "_2x4", member[8], shape, 8), \
        SLOT(fam "_2x2", member[9], shape, 9)
// Unlike the size macros, the argument here is the block width and is the same for the whole
// family; the mode shows only in the name and the offset. The fourth entry for predict.chroma is
// "predict_chroma_3", at predict.chroma[3], with argument 8.
#define MODES7(fam, member, shape, w)                                                                         \
    SLOT(fam "_0", member[0], shape, w), SLOT(fam "_1", member[1], shape, w),                                 \
        SLOT(fam "_2", member[2], shape, w), SLOT(fam "_3", member[3], shape, w),                             \
        SLOT(fam "_4", member[4], shape, w), SLOT(fam "_5", member[5], shape, w),                             \
        SLOT(fam "_6", member[6], shape, w)
#define MODES12(fam, member, shape, w)                                                                        \
    MODES7(fam, member, shape, w), SLOT(fam "_7", member[7], shape, w), SLOT(fam "_8", member[8], shape, w),  \
        SLOT(fam "_9", member[9], shape, w), SLOT(fam "_10", member[10], shape, w),                           \
        SLOT(fam "_11", member[11], shape, w)

// What the last field means depends on the shape beside it, so the two must be changed together.
// For DSP_DEBLOCK it combines edge direction and plane: deblock_chroma[1] has 1 for the direction
// plus 2 for chroma, giving 3. The sa8d entries are written out singly because only the first four
// sizes are listed.
const dsp_slot dsp_slots[] = {
    SIZES7("sad", pix.sad, DSP_CMP),
    SIZES7("ssd", pix.ssd, DSP_CMP),
    SIZES7("satd", pix.satd, DSP_CMP),
    SLOT("sa8d_16x16", pix.sa8d[0], DSP_CMP, 0),
    SLOT("sa8d_16x8", pix.sa8d[1], DSP_CMP, 1),
    SLOT("sa8d_8x16", pix.sa8d[2], DSP_CMP, 2),
    SLOT("sa8d_8x8", pix.sa8d[3], DSP_CMP, 3),
    SIZES7("mbcmp", pix.mbcmp, DSP_CMP),
    SIZES7("sad_limit", pix.sad_limit, DSP_CMP_LIMIT),
    SIZES7("sad_x3", pix.sad_x3, DSP_CMP_X3),
    SIZES7("sad_x4", pix.sad_x4, DSP_CMP_X4),
    SLOT("var_16x16", pix.var_16x16, DSP_VAR, 16),
    SLOT("var_8x8", pix.var_8x8, DSP_VAR, 8),
    SLOT("intra_sad_x3_16x16", pix.intra_sad_x3_16x16, DSP_INTRA_X3, 16),
    SLOT("intra_satd_x3_16x16", pix.intra_satd_x3_16x16, DSP_INTRA_X3, 16),
    SLOT("intra_sad_x3_8x8c", pix.intra_sad_x3_8x8c, DSP_INTRA_X3, 8),
    SLOT("intra_satd_x3_8x8c", pix.intra_satd_x3_8x8c, DSP_INTRA_X3, 8),
    SLOT("intra_mbcmp_x3_16x16", pix.intra_mbcmp_x3_16x16, DSP_INTRA_X3, 16),
    SLOT("intra_mbcmp_x3_8x8c", pix.intra_mbcmp_x3_8x8c, DSP_INTRA_X3, 8),
    SLOT("intra_sad_x9_4x4", pix.intra_sad_x9_4x4, DSP_INTRA_X9, 4),
    SLOT("intra_satd_x9_4x4", pix.intra_satd_x9_4x4, DSP_INTRA_X9, 4),
    SLOT("intra_mbcmp_x9_4x4", pix.intra_mbcmp_x9_4x4, DSP_INTRA_X9, 4),

    SLOT("mc_luma", mc.luma, DSP_MC_LUMA, 0),
    SLOT("mc_get_ref", mc.get_ref, DSP_MC_GET_REF, 0),
    SLOT("mc_chroma", mc.chroma, DSP_MC_CHROMA, 0),
    SIZES7("mc_chroma_pair", mc.chroma_pair, DSP_MC_CHROMA_PAIR),
    SIZES10("avg", mc.avg, DSP_AVG),
    SIZES10("avg_weight", mc.avg_weight, DSP_AVG_WEIGHT),
    SIZES7("sad_avg2", mc.sad_avg2, DSP_CMP_AVG2),
    SIZES7("satd_avg2", mc.satd_avg2, DSP_CMP_AVG2),
    SIZES7("mbcmp_avg2", mc.mbcmp_avg2, DSP_CMP_AVG2),
    SLOT("hpel_filter", mc.hpel_filter, DSP_HPEL, 0),
    SLOT("ads", mc.ads, DSP_ADS, 0),
    SLOT("lowres", mc.lowres, DSP_LOWRES, 0),

    SLOT("residual_dct4x4", dct.residual_dct4x4, DSP_DCT4x4, 0),
    SLOT("add_idct4x4", dct.add_idct4x4, DSP_IDCT4x4, 0),
    SLOT("residual_dct4_8x8", dct.residual_dct4_8x8, DSP_DCT4_8x8, 0),
    SLOT("add_idct4_8x8", dct.add_idct4_8x8, DSP_IDCT4_8x8, 0),
    SLOT("residual_dct4_16x16", dct.residual_dct4_16x16, DSP_DCT4_16x16, 0),
    SLOT("add_idct4_16x16", dct.add_idct4_16x16, DSP_IDCT4_16x16, 0),
    SLOT("residual_dct8_8x8", dct.residual_dct8_8x8, DSP_DCT8_8x8, 0),
    SLOT("add_idct8_8x8", dct.add_idct8_8x8, DSP_IDCT8_8x8, 0),
    SLOT("residual_dct8_16x16", dct.residual_dct8_16x16, DSP_DCT8_16x16, 0),
    SLOT("add_idct8_16x16", dct.add_idct8_16x16, DSP_IDCT8_16x16, 0),
    SLOT("hadamard4x4_dc", dct.hadamard4x4_dc, DSP_DC4x4, 0),
    SLOT("ihadamard4x4_dc", dct.ihadamard4x4_dc, DSP_DC4x4, 0),
    SLOT("hadamard2x2_dc", dct.hadamard2x2_dc, DSP_DC2x2, 0),
    SLOT("ihadamard2x2_dc", dct.ihadamard2x2_dc, DSP_DC2x2, 0),

    SLOT("quantize_8x8", quant.quantize_8x8, DSP_QUANT8x8, 0),
    SLOT("quantize_4x4", quant.quantize_4x4, DSP_QUANT4x4, 0),
    SLOT("quantize_dc4x4", quant.quantize_dc4x4, DSP_QUANT_DC4x4, 0),
    SLOT("quantize_dc2x2", quant.quantize_dc2x2, DSP_QUANT_DC2x2, 0),
    SLOT("quantize_4x4x4", quant.quantize_4x4x4, DSP_QUANT4x4_MASK, 4),
    SLOT("quantize_4x4x16", quant.quantize_4x4x16, DSP_QUANT4x4_MASK, 16),
    SLOT("dequantize_4x4", quant.dequantize_4x4, DSP_DEQUANT4x4, 0),
    SLOT("dequantize_8x8", quant.dequantize_8x8, DSP_DEQUANT8x8, 0),
    SLOT("decimate_score15", quant.decimate_score15, DSP_LEVELS, 15),
    SLOT("decimate_score16", quant.decimate_score16, DSP_LEVELS, 16),
    SLOT("decimate_score64", quant.decimate_score64, DSP_LEVELS, 64),
    SLOT("coeff_last15", quant.coeff_last15, DSP_LEVELS, 15),
    SLOT("coeff_last16", quant.coeff_last16, DSP_LEVELS, 16),
    SLOT("coeff_last64", quant.coeff_last64, DSP_LEVELS, 64),
    SLOT("scan_4x4", quant.scan_4x4, DSP_SCAN4x4, 0),
    SLOT("scan_4x4_ac", quant.scan_4x4_ac, DSP_SCAN4x4, 1),

    SLOT("deblock_luma_h", deblock.deblock_luma[0], DSP_DEBLOCK, 0),
    SLOT("deblock_luma_v", deblock.deblock_luma[1], DSP_DEBLOCK, 1),
    SLOT("deblock_chroma_h", deblock.deblock_chroma[0], DSP_DEBLOCK, 2),
    SLOT("deblock_chroma_v", deblock.deblock_chroma[1], DSP_DEBLOCK, 3),
    SLOT("deblock_luma_intra_h", deblock.deblock_luma_intra[0], DSP_DEBLOCK_INTRA, 0),
    SLOT("deblock_luma_intra_v", deblock.deblock_luma_intra[1], DSP_DEBLOCK_INTRA, 1),
    SLOT("deblock_chroma_intra_h", deblock.deblock_chroma_intra[0], DSP_DEBLOCK_INTRA, 2),
    SLOT("deblock_chroma_intra_v", deblock.deblock_chroma_intra[1], DSP_DEBLOCK_INTRA, 3),
    SLOT("deblock_chroma2_h", deblock.deblock_chroma2[0], DSP_DEBLOCK2, 0),
    SLOT("deblock_chroma2_v", deblock.deblock_chroma2[1], DSP_DEBLOCK2, 1),
    SLOT("deblock_chroma2_intra_h", deblock.deblock_chroma2_intra[0], DSP_DEBLOCK2_INTRA, 0),
    SLOT("deblock_chroma2_intra_v", deblock.deblock_chroma2_intra[1], DSP_DEBLOCK2_INTRA, 1),
    SLOT("deblock_strengths", deblock.strengths, DSP_DEBLOCK_STRENGTH, 0),

    MODES7("predict_16x16", predict.i16x16, DSP_PREDICT, 16),
    MODES7("predict_chroma", predict.chroma, DSP_PREDICT, 8),
    MODES12("predict_4x4", predict.i4x4, DSP_PREDICT, 4),
    MODES12("predict_8x8", predict.i8x8, DSP_PREDICT8x8, 8),
};
// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere.
const int dsp_slot_count = (int)(sizeof dsp_slots / sizeof dsp_slots[0]);

#undef SLOT
#undef SIZES7
#undef SIZES10
#undef MODES7
#undef MODES12

// The slot must come from dsp_slots, since its offset is used without a range check.
void (*dsp_slot_fn(const vorq_dsp *dsp, const dsp_slot &slot))() {
    void (*fn)();
    // The offset counts bytes, hence the char pointer. Copying the bytes avoids reading a pointer
    // of one function type through an lvalue of another; it relies on function pointers of all
    // types having the same size.
    memcpy(&fn, (const char *)dsp + slot.offset, sizeof fn);
    return fn;
}
