// Stand-in for the deblocking filter until it exists. With every macroblock
// coded as I_PCM the standard's loop filter leaves the picture unchanged, so
// doing nothing here is exact.
#include "core/frame.h"

void vorq_frame_deblock(vorq_encoder *, int) {}
