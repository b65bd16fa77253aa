// Fused intra cost functions, AVX2 level (core/x86/intra_cost_simd.h): the
// 128-bit code with VEX encoding, whose three-operand forms need no register
// copies. (Two modes per 256-bit register measured slower than either.)
#include "core/x86/intra_cost_simd.h"
#include "core/x86/intra_cost_x86.h"

void intra_cost_init_avx2(unsigned int cpu, pixel_table *t) { intra_cost_install(cpu, t); }
