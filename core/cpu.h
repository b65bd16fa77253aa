// CPU feature detection and the rule every primitive table follows.
#pragma once

#include "core/common.h"

// The flags of `cpu` that this processor really has. Every table init masks
// the caller's flags with it, so that a flag set by hand can never select
// instructions the machine cannot execute.
unsigned int cpu_usable(unsigned int cpu);

// Leaves the processor ready for floating-point code after vector code. No
// variant uses MMX registers, so there is no state to clear.
void vorq_cpu_restore(unsigned int cpu);
