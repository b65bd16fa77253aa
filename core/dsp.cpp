#include "core/dsp.h"

void dsp_init(vorq_dsp *dsp, unsigned int cpu, const vorq_cqm_tables *cqm, int subme, int lossless) {
    predict_16x16_init(cpu, dsp->predict.i16x16);
    predict_chroma_init(cpu, dsp->predict.chroma);
    predict_4x4_init(cpu, dsp->predict.i4x4);
    predict_8x8_init(cpu, dsp->predict.i8x8);
    pixel_init(cpu, &dsp->pix);
    pixel_select_mbcmp(&dsp->pix, subme, lossless);
    mc_init(cpu, &dsp->mc);
    dct_init(cpu, &dsp->dct);
    deblock_init(cpu, &dsp->deblock);
    quant_init(cpu, cqm, &dsp->quant);
}
