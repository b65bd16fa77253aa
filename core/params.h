// The one-line rendering of the settings, shared by the public
// vorq_param_to_string and the version SEI (which must not allocate).
#pragma once

#include "core/common.h"

// Size of the rendering buffer, terminating NUL included.
#define PARAM_STRING_SIZE 1000

// Writes the rendering into dst (PARAM_STRING_SIZE bytes) and returns its
// length. Never writes past the buffer: an over-long rate equation is cut so
// that the items after it still fit.
int param_render(const vorq_params *p, int with_geometry, char dst[PARAM_STRING_SIZE]);
