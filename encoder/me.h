// Motion estimation: full-sample pattern searches (dia, hex, umh, esa),
// sub-sample refinement, joint refinement of bi-predicted pairs, and the
// process-wide motion-vector cost tables.
#pragma once

#include "core/common.h"

struct vorq_encoder;
struct vorq_mb;

// Above this a search range buys nothing (vectors are limited to 2048
// samples) and only costs time; set-up clamps `me_range` to it.
#define ME_RANGE_MAX 512

// lambda_table[qp] = max(1, round(2^(qp/6 - 2))).
extern const int lambda_table[52];

// One block searched against one reference. The mode decision fills the
// inputs; the search fills mv_cost, cost and mv.
struct vorq_me {
    int block_size;            // PIXEL_16x16 ... PIXEL_4x4
    const int16_t *mv_costs;   // centre of the QP's cost table (me_mv_costs)
    int ref_cost;              // lambda x bits of the reference index
    int ref_index;
    pixel *ref_planes[6];      // full, H, V, HV luma, Cb, Cr at the block
    pixel *src[3];             // current picture's luma, Cb, Cr at the block
    uint16_t *integral;        // reference integral plane at the block (esa)
    int stride[2];             // luma (also integral) and chroma row pitch
    int mvp[2];                // predicted vector, quarter samples
    int mv_cost;
    int cost;
    int mv[2];
    // Set by me_search_ref when its quarter-sample steps stopped because no
    // neighbour of `mv` was better (not for want of iterations), with the
    // cost they were measured against: a later refinement that starts there
    // at that cost would try the same four neighbours at the same costs.
    bool settled;
    int settled_cost;
    int settled_mv[2];
    // Set by me_search_ref when its refinement ran to its end (settled or
    // not) at settled_cost, the own cost of settled_mv, with settled_from
    // the direction of its last quarter-sample move (-1 none): the point
    // behind it costs more.
    bool end_known;
    int settled_from;
};

// Centre of the cost table of `qp`: entry k (|k| <= 16384) is lambda x the
// bits of se(k). Built with `lambda` on the first request for the QP and
// kept, unchanged, for the life of the process.
const int16_t *me_mv_costs(int qp, int lambda);

// Sets the search window of the macroblock at (mb_x, mb_y) in a picture of
// mb_width x mb_height macroblocks with the maximum vector length mv_range
// (samples): mv_min/mv_max, the full-sample and the costing windows, and the
// hard limits.
void me_set_window(vorq_mb *mb, int mb_x, int mb_y, int mb_width, int mb_height, int mv_range);
// Only the hard limits, for other plane geometries (the lowres estimation:
// mb_size 8, its border, and its own range): every block of the macroblock,
// at any vector inside the limits, reads only inside a border of `border`
// samples around the planes (and inside the half-size chroma border), and
// no vector component leaves [-4 mv_range, 4 mv_range - 1].
void me_set_limits(vorq_mb *mb, int mb_x, int mb_y, int mb_width, int mb_height, int mb_size, int border,
                   int mv_range);

// Full search of m's block: pattern search by mb->me_method, then (at
// sub-pel level 2 and above) sub-sample refinement. The macroblock's windows
// and hard limits must be set (me_set_window, or me_set_limits beside a
// window of the caller's own); limits left at zero allow only (0, 0). `mvc` holds n extra
// candidate vectors; `half_threshold` is null or shared by the searches of
// one block over several references.
void me_search_ref(const vorq_encoder *h, const vorq_mb *mb, vorq_me *m, const int (*mvc)[2], int n, int *half_threshold);
// Final sub-sample refinement of a chosen block.
void me_refine_qpel(const vorq_encoder *h, const vorq_mb *mb, vorq_me *m);
// Joint refinement of a bi-predicted block's two vectors; weight is the
// list-0 implicit weight (32: plain average). Rewrites both mv and returns
// the pair's cost.
int me_refine_bidir(const vorq_encoder *h, const vorq_mb *mb, vorq_me *m0, vorq_me *m1, int weight);

// The sub-pel level the searches use for a `subme` setting (1..6; level 6
// does all its sub-sample work inside the search, and the rate-distortion
// decision keeps the searched vectors).
int me_subpel_level(int subme);
