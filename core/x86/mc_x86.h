// Vector variants of the motion-compensation primitives, one init per
// instruction set; each overwrites the slots it has variants for. Defined in
// mc_<isa>.cpp.
#pragma once

#include "core/mc.h"

void mc_init_sse2(unsigned int cpu, mc_table *t);
void mc_init_ssse3(unsigned int cpu, mc_table *t);
// The averaged-prediction comparisons, in mc_avg_<isa>.cpp (AVX2 has no
// other motion-compensation variant).
void mc_init_avg_cmp_sse2(unsigned int cpu, mc_table *t);
void mc_init_avg_cmp_ssse3(unsigned int cpu, mc_table *t);
void mc_init_avx2(unsigned int cpu, mc_table *t);
