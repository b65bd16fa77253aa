// Vector variants of the deblocking filters, one init per instruction set;
// each overwrites the slots it has variants for. Defined in deblock_<isa>.cpp.
#pragma once

#include "core/deblock.h"

void deblock_init_sse2(unsigned int cpu, deblock_table *t);
void deblock_init_avx2(unsigned int cpu, deblock_table *t);
