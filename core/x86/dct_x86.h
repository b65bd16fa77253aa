// Vector variants of the residual transforms, one init per instruction set;
// each overwrites the slots it has variants for. Defined in dct_<isa>.cpp.
#pragma once

#include "core/dct.h"

void dct_init_sse2(unsigned int cpu, dct_table *t);
void dct_init_avx2(unsigned int cpu, dct_table *t);
