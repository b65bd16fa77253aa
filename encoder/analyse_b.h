// Mode decision of B macroblocks: skip and direct from the direct
// prediction, list-0 / list-1 / bi-predicted 16x16, the 8x8 partition with a
// prediction (or direct) per block, 16x8 and 8x16 with a prediction per half.
#pragma once

#include "encoder/analyse_p.h"

struct b_analysis {
    int lambda;
    const int16_t *mv_costs;
    int nref[2];  // references searched per list
    mb_analysis_list l0, l1;
    int cost16x16_bi;
    int cost16x16_direct;
    int cost8x8_bi;
    int cost8x8_direct[4];
    int cost16x8_bi, cost8x16_bi;
    int partition16x8[2], partition8x16[2];  // SUB_L0_8x8, SUB_L1_8x8 or SUB_BI_8x8
    int type16x8, type8x16;
    int direct_available;
    // Rate-distortion mode (subme 6 with b-rdo), as in p_analysis.
    int rd_mode;
    int lambda2;
    int best_satd;
};

enum {
    B_ANALYSIS_INTER = 0,  // an inter class (possibly MB_B_DIRECT) is decided; compare it with intra
    B_ANALYSIS_SKIP = 1,   // MB_B_SKIP from the skip probe: finish the macroblock as usual
};

// The inter decision of the current B macroblock (after analyse_init set the
// search window). On B_ANALYSIS_INTER the class, partition and
// sub-partitions are in sl->mb and *cost holds the refined metric cost.
int analyse_b_inter(const vorq_encoder *h, vorq_slice *sl, b_analysis *b, int lambda, int qp, int *cost);

// For the B inter classes other than direct and skip, after the intra
// comparison kept one of them: the joint bi-prediction refinement (with
// `bime`) and the final references and vectors into the caches.
void analyse_b_finish(const vorq_encoder *h, vorq_slice *sl, b_analysis *b);

