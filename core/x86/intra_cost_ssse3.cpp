// Fused intra cost functions, SSSE3 variants (core/x86/intra_cost_simd.h).
#include "core/x86/intra_cost_simd.h"
#include "core/x86/intra_cost_x86.h"

void intra_cost_init_ssse3(unsigned int cpu, pixel_table *t) { intra_cost_install(cpu, t); }
