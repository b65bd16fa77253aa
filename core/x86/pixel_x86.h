// Vector variants of the pixel metrics, one init per instruction set; each
// overwrites the slots it has variants for. Defined in pixel_<isa>.cpp.
#pragma once

#include "core/pixel.h"

void pixel_init_sse2(unsigned int cpu, pixel_table *t);
void pixel_init_ssse3(unsigned int cpu, pixel_table *t);
void pixel_init_avx2(unsigned int cpu, pixel_table *t);
