// SSSE3 variants of the motion-compensation primitives.
#include "core/x86/mc_x86.h"

void mc_init_ssse3(unsigned int, mc_table *) {}
