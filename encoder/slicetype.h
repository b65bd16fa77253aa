// Picture-type decision for the pictures waiting in `next`, and the cheap
// lowres cost estimator behind it (also asked by rate control).
#pragma once

#include "encoder/encoder.h"

// The estimator's own context: a fixed QP and λ, their vector cost table,
// and the macroblock position and search settings (windows, limits) the
// motion search reads.
struct lowres_analysis {
    int qp;
    int lambda;
    const int16_t *mv_costs;
    vorq_mb mb;
};

// Sets up `a` for lowres estimation.
void lowres_analysis_init(vorq_encoder *h, lowres_analysis *a);

// Estimated cost of frames[b] predicted from frames[p0] (past) and frames[p1]
// (future): b = p1 is a P estimate, p0 < b < p1 a B estimate, p0 = p1 = b an
// intra-only one. Cached in frames[b]->cost_est[b - p0][p1 - b]; the result
// saturates at INT_MAX. 0 when the frames have no lowres planes.
int lowres_frame_cost(vorq_encoder *h, lowres_analysis *a, vorq_frame **frames, int p0, int p1, int b);
// Cost of the lowres macroblock at a->mb.mb_x, mb_y (an interior one) for the
// same triple; `dist_scale` is the temporal scale of the B estimate (x256).
int lowres_mb_cost(vorq_encoder *h, lowres_analysis *a, vorq_frame **frames, int p0, int p1, int b,
                   int dist_scale);
// Macroblocks the estimates cover: all but the border row and column.
int lowres_interior_count(const vorq_encoder *h);

// Gives a type to the pictures of frames.next from the first one up to the
// first that is not a B picture (there always is one). IDR every `keyint`
// pictures, runs of at most `bframes` B pictures, adaptive B placement from
// the estimates with `b_adapt`, and a type requested with the input picture
// is kept wherever the stream structure allows it. Resets the frame_num
// counter when the first picture becomes IDR.
void slicetype_decide(vorq_encoder *h);
// Adaptive B placement over last_nonb and the pictures of `next`.
void slicetype_analyse(vorq_encoder *h);

// The estimate for the picture about to be coded (h->fenc).
int rc_frame_cost(vorq_encoder *h);
