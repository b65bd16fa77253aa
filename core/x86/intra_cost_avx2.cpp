// Fused intra cost functions, AVX2 level (core/x86/intra_cost_simd.h): the
// 128-bit code with VEX encoding, whose three-operand forms need no register
// copies. (Two modes per 256-bit register measured slower than either.)
#include "core/x86/intra_cost_simd.h"
#include "core/x86/intra_cost_x86.h"

void intra_cost_init_avx2(unsigned int cpu, pixel_table *t) {
    // Processors that report 3DNow! keep the plain code, as they keep it
    // for the 128-bit metrics (pixel_sse2.cpp).
    if (cpu & VORQ_CPU_3DNOW) return;
    t->intra_sad_x9_4x4 = intra_x9_4x4_128<false>;
    t->intra_satd_x9_4x4 = intra_x9_4x4_128<true>;
}
