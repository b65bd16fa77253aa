// Pixel metrics, SSE2 variants.
#include "core/x86/pixel_simd.h"
#include "core/x86/pixel_x86.h"

// Points slots of the caller's table at 128-bit kernels instantiated from the shared templates;
// slots not assigned here keep their earlier entries. The SSSE3 and AVX2 inits write some of the
// same slots, so this one must run before them or it would replace their choices.
void pixel_init_sse2(unsigned int cpu, pixel_table *t) {
    // Processors that report 3DNow! run the 128-bit SAD and SATD slower than
    // the narrower code; they keep what is installed.
    if (!(cpu & VORQ_CPU_3DNOW)) {
        t->sad[PIXEL_16x16] = sad16_sse2<16>;
        t->sad[PIXEL_16x8] = sad16_sse2<8>;
        t->sad[PIXEL_8x16] = sad8_sse2<16>;
        t->sad[PIXEL_8x8] = sad8_sse2<8>;
        t->sad[PIXEL_8x4] = sad8_sse2<4>;
        t->sad[PIXEL_4x8] = sad4_sse2<8>;
        t->sad[PIXEL_4x4] = sad4_sse2<4>;
        t->intra_sad_x3_16x16 = intra_sad_x3_sse2<16>;
        t->intra_satd_x3_16x16 = intra_satd_x3_sse2<16>;
        t->intra_sad_x3_8x8c = intra_sad_x3_sse2<8>;
        t->intra_satd_x3_8x8c = intra_satd_x3_sse2<8>;
        t->satd[PIXEL_16x16] = satd_128<16, 16>;
        t->satd[PIXEL_16x8] = satd_128<16, 8>;
        t->satd[PIXEL_8x16] = satd_128<8, 16>;
        t->satd[PIXEL_8x8] = satd_128<8, 8>;
        t->satd[PIXEL_8x4] = satd_128<8, 4>;
        t->satd[PIXEL_4x8] = satd_128<4, 8>;
        t->satd[PIXEL_4x4] = satd_128<4, 4>;
        // Blocks are summed before one final rounding, so a 16x16 result can differ from four
        // rounded 8x8 ones added up.
        t->sa8d[0] = sa8d_128<16, 16>;
        t->sa8d[1] = sa8d_128<16, 8>;
        t->sa8d[2] = sa8d_128<8, 16>;
        t->sa8d[3] = sa8d_128<8, 8>;
    }
    // The early exit returns 65535, above the largest 16x16 SAD, 256 * 255 = 65280.
    t->sad_limit[PIXEL_16x16] = sad_limit_sse2<16, 16>;
    t->sad_limit[PIXEL_16x8] = sad_limit_sse2<16, 8>;
    t->sad_limit[PIXEL_8x16] = sad_limit_sse2<8, 16>;
    // No 4-wide entries: the template loads 8 bytes a row for widths other than 16.
    t->sad_x3[PIXEL_16x16] = sad_x3_sse2<16, 16>;
    t->sad_x3[PIXEL_16x8] = sad_x3_sse2<16, 8>;
    t->sad_x3[PIXEL_8x16] = sad_x3_sse2<8, 16>;
    t->sad_x3[PIXEL_8x8] = sad_x3_sse2<8, 8>;
    t->sad_x3[PIXEL_8x4] = sad_x3_sse2<8, 4>;
    t->sad_x4[PIXEL_16x16] = sad_x4_sse2<16, 16>;
    t->sad_x4[PIXEL_16x8] = sad_x4_sse2<16, 8>;
    t->sad_x4[PIXEL_8x16] = sad_x4_sse2<8, 16>;
    t->sad_x4[PIXEL_8x8] = sad_x4_sse2<8, 8>;
    t->sad_x4[PIXEL_8x4] = sad_x4_sse2<8, 4>;
    // Packs the sample sum low and the sum of squares from bit 32: an 8x8 block of 2s gives 128
    // and 256.
    t->var_16x16 = var_sse2<16>;
    t->var_8x8 = var_sse2<8>;
}
