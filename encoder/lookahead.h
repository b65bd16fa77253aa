// The look-ahead: cheap cost estimates of pictures on their half-resolution
// planes, for the picture-type decision, the scene-cut test and rate control.
#pragma once

#include "encoder/encoder.h"

// The estimator's own context: a fixed QP and λ, their vector cost table,
// and the macroblock position and search settings (windows, limits) the
// motion search reads.
struct vorq_lookahead {
    int qp;
    int lambda;
    const int16_t *mv_costs;
    vorq_mb mb;
};

// Sets up `a` for lowres estimation.
void lookahead_init(const vorq_encoder *h, vorq_lookahead *a);

// Estimated cost of frames[b] predicted from frames[p0] (past) and frames[p1]
// (future): b = p1 is a P estimate, p0 < b < p1 a B estimate, p0 = p1 = b an
// intra-only one. Cached in frames[b]->cost_est[b - p0][p1 - b]; the result
// saturates at INT_MAX. 0 when the frames have no lowres planes.
int lowres_frame_cost(const vorq_encoder *h, vorq_lookahead *a, vorq_frame **frames, int p0, int p1, int b);
// Cost of the lowres macroblock at a->mb.mb_x, mb_y (an interior one) for the
// same triple; `dist_scale` is the temporal scale of the B estimate (x256).
int lowres_mb_cost(const vorq_encoder *h, vorq_lookahead *a, vorq_frame **frames, int p0, int p1, int b,
                   int dist_scale);
// Macroblocks the estimates cover: all but the border row and column.
int lowres_interior_count(const vorq_encoder *h);

// The estimate for the picture about to be coded (h->fenc): intra only for
// an I picture or without references, else predicted from its first list-0
// reference at its real distance.
int lookahead_frame_cost(const vorq_encoder *h);
