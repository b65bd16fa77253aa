// Vector variants of the fused intra cost functions (core/pixel.h), one init
// per instruction set, called from pixel_init after the metrics' own; each
// overwrites the slots it has variants for. Defined in intra_cost_<isa>.cpp.
#pragma once

#include "core/pixel.h"

void intra_cost_init_ssse3(unsigned int cpu, pixel_table *t);
void intra_cost_init_avx2(unsigned int cpu, pixel_table *t);
