// CPU feature detection (placeholder: plain definitions only).
#include "core/common.h"

unsigned int vorq_cpu_detect(void) { return 0; }
