// Mode decision of P macroblocks: skip detection, motion search of the 16x16,
// 16x8, 8x16, 8x8 and sub-8x8 partitions over the list-0 references, and the
// choice among them.
#pragma once

#include "encoder/encoder.h"
#include "encoder/me.h"

// Search results of one list.
struct mb_analysis_list {
    int ref;  // the 16x16 reference (B slices)
    vorq_me me16x16;
    int cost8x8;
    // Per reference: entry 0 the 16x16 result, entries 1..4 the 8x8 results
    // of blocks 0..3; the candidates of later searches.
    int mvc[16][5][2];
    vorq_me me8x8[4];
    int cost4x4[4];
    vorq_me me4x4[4][4];
    int cost8x4[4];
    vorq_me me8x4[4][2];
    int cost4x8[4];
    vorq_me me4x8[4][2];
    int cost16x8;
    vorq_me me16x8[2];
    int cost8x16;
    vorq_me me8x16[2];
};

// State of one P macroblock's inter decision.
struct p_analysis {
    int lambda;
    int qp;
    const int16_t *mv_costs;
    int try_pskip;
    // Rate-distortion mode (subme 6): inter candidates are costed by
    // rd_cost_macroblock with lambda2; best_satd is the lowest metric cost
    // seen, which scales the intra candidates' thresholds.
    int rd_mode;
    int lambda2;
    int best_satd;
    mb_analysis_list l0;
};

enum {
    P_ANALYSIS_INTER = 0,      // an inter class is decided; compare it with intra
    P_ANALYSIS_SKIP_EARLY = 1, // skip from the neighbour probe: finish the macroblock as usual
    P_ANALYSIS_SKIP_DONE = 2,  // skip after the first search: cache updated, nothing else to do
};

// The inter decision of the current P macroblock (after analyse_init set the
// search window). On P_ANALYSIS_INTER the class (MB_P_L0 or MB_P_8x8), the
// partition, sub-partitions, references and vectors are in sl->mb and its
// caches, and *cost holds the refined metric cost. On either skip result the
// class is MB_P_SKIP.
int analyse_p_inter(const vorq_encoder *h, vorq_slice *sl, p_analysis *p, int lambda, int qp, int *cost);

// Lambda x bits of list-0 reference index r among n references.
int p_ref_cost(int lambda, int n, int r);
