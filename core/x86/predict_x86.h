// Vector variants of the intra predictors, one init per instruction set; each
// overwrites the slots it has variants for. Defined in predict_<isa>.cpp.
#pragma once

#include "core/predict.h"

void predict_16x16_init_sse2(predict_fn pf[I_PRED_16x16_COUNT]);
void predict_chroma_init_sse2(predict_fn pf[I_PRED_CHROMA_COUNT]);
void predict_4x4_init_ssse3(predict_fn pf[I_PRED_4x4_COUNT]);
