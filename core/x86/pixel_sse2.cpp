// Pixel metrics, SSE2 variants.
#include "core/x86/pixel_x86.h"

void pixel_init_sse2(unsigned int cpu, pixel_table *t) {
    (void)cpu;
    (void)t;
}
