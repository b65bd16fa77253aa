// Stand-ins for the whole-picture filters until the deblocking filter and the
// interpolation primitives exist. With every macroblock coded as I_PCM the
// standard's loop filter leaves the picture unchanged, and nothing reads the
// half-pel or lowres planes yet, so doing nothing here is exact.
#include "core/frame.h"

void vorq_frame_deblock(vorq_encoder *, int) {}

void vorq_frame_filter_hpel(vorq_encoder *, vorq_frame *) {}

void vorq_frame_init_lowres(vorq_encoder *, vorq_frame *frame) {
    // Estimates cached for the frame's previous contents are stale now.
    for (auto &row : frame->cost_est)
        for (int &c : row) c = -1;
}
