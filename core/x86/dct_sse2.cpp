// Residual transforms, SSE2 variants (the code is in dct_simd.h).
#include "core/x86/dct_simd.h"

// Must run before dct_init_avx2, which overwrites ten of these slots and relies on the
// add_idct4_16x16 and ihadamard4x4_dc pointers set here.
void dct_init_sse2(unsigned int cpu, dct_table *t) {
    (void)cpu;
    t->residual_dct4x4 = residual_dct4x4_sse2;
    t->add_idct4x4 = add_idct4x4_sse2;
    t->residual_dct4_8x8 = residual_dct4_8x8_sse2;
    t->add_idct4_8x8 = add_idct4_8x8_sse2;
    t->residual_dct4_16x16 = residual_dct4_16x16_sse2;
    t->add_idct4_16x16 = add_idct4_16x16_sse2;
    t->residual_dct8_8x8 = residual_dct8_8x8_sse2;
    t->add_idct8_8x8 = add_idct8_8x8_sse2;
    t->residual_dct8_16x16 = residual_dct8_16x16_sse2;
    t->add_idct8_16x16 = add_idct8_16x16_sse2;
    t->hadamard4x4_dc = hadamard4x4_dc_sse2;
    // Unlike the saturating forward form, this one wraps: a sum of 40000 is stored as -25536.
    t->ihadamard4x4_dc = ihadamard4x4_dc_sse2;
}
