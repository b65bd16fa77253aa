// Pixel metrics, SSSE3 variants: the Hadamard metrics gain from the one-
// instruction absolute value; the code is that of the SSE2 file.
#include "core/x86/pixel_simd.h"
#include "core/x86/pixel_x86.h"

void pixel_init_ssse3(unsigned int cpu, pixel_table *t) {
    if (!(cpu & VORQ_CPU_3DNOW)) {
        t->satd[PIXEL_16x16] = satd_128<16, 16>;
        t->satd[PIXEL_16x8] = satd_128<16, 8>;
        t->satd[PIXEL_8x16] = satd_128<8, 16>;
        t->satd[PIXEL_8x8] = satd_128<8, 8>;
        t->satd[PIXEL_8x4] = satd_128<8, 4>;
        t->satd[PIXEL_4x8] = satd_128<4, 8>;
        t->satd[PIXEL_4x4] = satd_128<4, 4>;
        t->sa8d[0] = sa8d_128<16, 16>;
        t->sa8d[1] = sa8d_128<16, 8>;
        t->sa8d[2] = sa8d_128<8, 16>;
        t->sa8d[3] = sa8d_128<8, 8>;
        t->intra_satd_x3_16x16 = intra_satd_x3_sse2<16>;
        t->intra_satd_x3_8x8c = intra_satd_x3_sse2<8>;
    }
}
