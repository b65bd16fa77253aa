// Vector variants of the quantisers and dequantisers. Defined in
// quant_<isa>.cpp.
#pragma once

#include "core/quant.h"

// The quantisers of this family take multipliers below 2^16 (16-bit lanes);
// quant_init installs each only when every multiplier it can be given fits.
int quantize_8x8_sse2(dctcoef dct[64], const int mf[64], const uint16_t mf16[64], int shift, int bias);
int quantize_4x4_sse2(dctcoef dct[16], const int mf[16], const uint16_t mf16[16], int shift, int bias);
unsigned quantize_4x4x4_sse2(dctcoef dct[][16], const int mf[16], const uint16_t mf16[16], int shift, int bias);
unsigned quantize_4x4x16_sse2(dctcoef dct[][16], const int mf[16], const uint16_t mf16[16], int shift, int bias);
int quantize_dc4x4_sse2(dctcoef dct[16], int mf, int shift, int bias);
int quantize_dc2x2_sse2(dctcoef dct[4], int mf, int shift, int bias);
void dequantize_4x4_sse2(dctcoef dct[16], const int dequant_mf[6][16], int qp);
void dequantize_8x8_sse2(dctcoef dct[64], const int dequant_mf[6][64], int qp);

// Which quantisers' multipliers all fit 16 bits in `cqm` (none when null):
// the 4x4 ones (and so the 4x4 mask forms), the 8x8 ones, the DC ones.
struct quant_fit {
    bool q4, q8, dc;
};
quant_fit quant_fit16(const vorq_cqm_tables *cqm);

// Install the variants whose multipliers fit (see above), SSE2 first.
void quant_init_sse2(unsigned int cpu, const vorq_cqm_tables *cqm, quant_table *t);
void quant_init_ssse3(unsigned int cpu, quant_table *t);
void quant_init_avx2(unsigned int cpu, const vorq_cqm_tables *cqm, quant_table *t);
