// Stand-ins for the whole-picture filters until the interpolation primitives
// exist. Nothing reads the half-pel or lowres planes yet, so doing nothing
// here is exact.
#include "core/frame.h"

void vorq_frame_filter_hpel(vorq_encoder *, vorq_frame *) {}

void vorq_frame_init_lowres(vorq_encoder *, vorq_frame *frame) {
    // Estimates cached for the frame's previous contents are stale now.
    for (auto &row : frame->cost_est)
        for (int &c : row) c = -1;
}
