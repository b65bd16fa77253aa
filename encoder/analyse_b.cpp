// B macroblock decision. The cheap tests come first: the skip probe on the
// direct prediction before any search, the direct cost from that same
// prediction, then the 16x16 searches of both lists and their average. The
// 8x8 partition is analysed only with b8x8 in the analysis flags, and 16x8 /
// 8x16 only when 8x8 beat everything else and two neighbouring blocks agree
// on their prediction. Only the winner's vectors get the final refinement.
#include "encoder/analyse_b.h"

#include <climits>

#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"

namespace {

// Estimated mb_type bits of the 16x8 / 8x16 classes, from MB_B_L0_L0.
const int b16x8_bits[9] = {5, 7, 7, 7, 5, 7, 9, 9, 9};

// Prediction of a sub-partition or half: bit 0 list 0, bit 1 list 1.
int lists_of(int sub) {
    if (sub == SUB_BI_8x8) return 3;
    return sub == SUB_L1_8x8 ? 2 : 1;
}

void cache_fill(vorq_mb &m, int list, int x, int y, int w, int hgt, int ref, const int mv[2]) {
    for (int j = 0; j < hgt; j++)
        for (int i = 0; i < w; i++) {
            const int e = scan8[0] + x + i + 8 * (y + j);
            m.cache.ref[list][e] = (int8_t)ref;
            m.cache.mv[list][e][0] = (int16_t)mv[0];
            m.cache.mv[list][e][1] = (int16_t)mv[1];
        }
}

void cache_fill_ref(vorq_mb &m, int list, int x, int y, int w, int hgt, int ref) {
    for (int j = 0; j < hgt; j++)
        for (int i = 0; i < w; i++) m.cache.ref[list][scan8[0] + x + i + 8 * (y + j)] = (int8_t)ref;
}

// The references and vectors of a w x hgt area predicted by `lists`.
void cache_area(vorq_mb &m, const b_analysis *b, int x, int y, int w, int hgt, int lists, const vorq_me &m0,
                const vorq_me &m1) {
    static const int zero[2] = {0, 0};
    if (lists & 1) cache_fill(m, 0, x, y, w, hgt, b->l0.ref, m0.mv);
    else cache_fill(m, 0, x, y, w, hgt, -1, zero);
    if (lists & 2) cache_fill(m, 1, x, y, w, hgt, b->l1.ref, m1.mv);
    else cache_fill(m, 1, x, y, w, hgt, -1, zero);
}

mb_analysis_list &list_of(b_analysis *b, int l) { return l ? b->l1 : b->l0; }

// A search record of block `size` at luma offset (x, y) against reference r
// of list l.
void me_setup(const vorq_encoder *h, vorq_slice *sl, const b_analysis *b, vorq_me *me, int size, int l, int r, int x,
              int y) {
    const vorq_mb &m = sl->mb;
    const int ls = h->fenc->stride[0], cs = h->fenc->stride[1];
    const int64_t lo = (int64_t)y * ls + x, co = (int64_t)(y / 2) * cs + x / 2;
    *me = vorq_me{};
    me->block_size = size;
    me->mv_costs = b->mv_costs;
    me->ref_cost = p_ref_cost(b->lambda, b->nref[l], r);
    me->ref_index = r;
    for (int i = 0; i < 4; i++) me->ref_planes[i] = m.pic.ref[l][r][i] ? m.pic.ref[l][r][i] + lo : nullptr;
    me->ref_planes[4] = m.pic.ref[l][r][4] + co;
    me->ref_planes[5] = m.pic.ref[l][r][5] + co;
    me->src[0] = m.pic.fenc[0] + lo;
    me->src[1] = m.pic.fenc[1] + co;
    me->src[2] = m.pic.fenc[2] + co;
    me->integral = m.pic.integral[l][r] ? m.pic.integral[l][r] + lo : nullptr;
    me->stride[0] = ls;
    me->stride[1] = cs;
}

void predict(const vorq_encoder *h, vorq_slice *sl, vorq_me *me, int list, int idx, int width) {
    int16_t mvp[2];
    mb_predict_mv(&sl->mb, list, idx, width, mvp);
    me->mvp[0] = mvp[0];
    me->mvp[1] = mvp[1];
}

// Implicit weight of the list-0 prediction for the chosen references (32:
// plain average), as motion compensation uses it.
int bi_weight(const vorq_encoder *h, const vorq_slice *sl, const b_analysis *b) {
    return h->params.weightb ? sl->mb.bipred_weight[b->l0.ref][b->l1.ref] : 32;
}

// dst (list-0 prediction) becomes the bi-prediction with src (list 1).
void bi_average(const vorq_encoder *h, const vorq_slice *sl, const b_analysis *b, int size, pixel *dst, int ds,
                const pixel *src, int ss) {
    const int w = bi_weight(h, sl, b);
    if (h->params.weightb) h->dsp.mc.avg_weight[size](dst, ds, src, ss, w);
    else h->dsp.mc.avg[size](dst, ds, src, ss);
}

// Metric of the bi-prediction of two records' blocks (w x hgt luma samples).
int bi_metric(const vorq_encoder *h, vorq_slice *sl, const b_analysis *b, const vorq_me &m0, const vorq_me &m1, int w,
              int hgt) {
    ALIGNED_16(pixel buf0[16 * 16]);
    ALIGNED_16(pixel buf1[16 * 16]);
    const int ls = h->fenc->stride[0];
    h->dsp.mc.luma(m0.ref_planes, ls, buf0, 16, m0.mv[0], m0.mv[1], w, hgt);
    h->dsp.mc.luma(m1.ref_planes, ls, buf1, 16, m1.mv[0], m1.mv[1], w, hgt);
    bi_average(h, sl, b, m0.block_size, buf0, 16, buf1, 16);
    return h->dsp.pix.mbcmp[m0.block_size](m0.src[0], ls, buf0, 16);
}

void analyse_b_direct(const vorq_encoder *h, vorq_slice *sl, b_analysis *b) {
    const vorq_mb &m = sl->mb;
    const int ss = h->fenc->stride[0], ds = m.pic.stride[0];
    int sum = 0;
    for (int k = 0; k < 4; k++) {
        b->cost8x8_direct[k] = h->dsp.pix.mbcmp[PIXEL_8x8](m.pic.fenc[0] + block8_offset(k, ss), ss,
                                                        m.pic.fdec[0] + block8_offset(k, ds), ds);
        sum += b->cost8x8_direct[k];
    }
    b->cost16x16_direct = sum + b->lambda;
    for (int k = 0; k < 4; k++) b->cost8x8_direct[k] += b->lambda;
    if (b->rd_mode) {
        b->best_satd = vmin(b->best_satd, b->cost16x16_direct);
        b->cost16x16_direct = rd_cost_as(h, sl, MB_B_DIRECT, b->lambda2);
    }
}

// RD candidates are priced only within 1.5 x the best metric cost.
bool rd_worth(const b_analysis *b, int metric) { return metric < (int64_t)b->best_satd * 3 / 2; }

void analyse_b16x16(const vorq_encoder *h, vorq_slice *sl, b_analysis *b) {
    vorq_mb &mb = sl->mb;
    for (int l = 0; l < 2; l++) {
        mb_analysis_list &L = list_of(b, l);
        int threshold = INT_MAX;
        int *tp = b->nref[l] > 1 ? &threshold : nullptr;
        L.me16x16.cost = INT_MAX;
        L.ref = 0;
        for (int r = 0; r < b->nref[l]; r++) {
            vorq_me m;
            me_setup(h, sl, b, &m, PIXEL_16x16, l, r, 0, 0);
            int16_t mvp[2];
            mb_predict_mv_16x16(&sl->mb, l, r, mvp);
            m.mvp[0] = mvp[0];
            m.mvp[1] = mvp[1];
            int16_t cand16[8][2];
            const int n = mb_predict_mv_ref16x16(&sl->mb, l, r, cand16);
            int cand[8][2];
            for (int i = 0; i < n; i++) cand[i][0] = cand16[i][0], cand[i][1] = cand16[i][1];
            me_search_ref(h, &sl->mb, &m, cand, n, tp);
            m.cost += m.ref_cost;
            if (m.cost < L.me16x16.cost) {
                L.me16x16 = m;
                L.ref = r;
            }
            if (mb.mvr[l][r]) {
                mb.mvr[l][r][mb.mb_xy][0] = (int16_t)m.mv[0];
                mb.mvr[l][r][mb.mb_xy][1] = (int16_t)m.mv[1];
            }
        }
        L.me16x16.cost -= L.me16x16.ref_cost;
        cache_fill_ref(mb, l, 0, 0, 4, 4, L.ref);
    }

    // The bi-predicted estimate: one list is read in place from its plane
    // when its vector is on the half-sample grid (always tried for list 0
    // first); the other is interpolated and becomes the average. The
    // weighted average is symmetric in its operands with the weights
    // swapped, so either may be the destination.
    const vorq_me &m0 = b->l0.me16x16, &m1 = b->l1.me16x16;
    const int ls = h->fenc->stride[0];
    ALIGNED_16(pixel buf0[16 * 16]);
    ALIGNED_16(pixel buf1[16 * 16]);
    const int w = bi_weight(h, sl, b);
    const bool l0_in_place = !(m0.mv[0] & 1) && !(m0.mv[1] & 1);
    const vorq_me &in_place = l0_in_place ? m0 : m1, &interp = l0_in_place ? m1 : m0;
    pixel *dst = l0_in_place ? buf1 : buf0;
    int stride = 16;
    const pixel *src = h->dsp.mc.get_ref(const_cast<pixel *const *>(in_place.ref_planes), ls, l0_in_place ? buf0 : buf1,
                                      &stride, in_place.mv[0], in_place.mv[1], 16, 16);
    h->dsp.mc.luma(interp.ref_planes, ls, dst, 16, interp.mv[0], interp.mv[1], 16, 16);
    if (h->params.weightb) h->dsp.mc.avg_weight[PIXEL_16x16](dst, 16, src, stride, l0_in_place ? 64 - w : w);
    else h->dsp.mc.avg[PIXEL_16x16](dst, 16, src, stride);
    b->cost16x16_bi = h->dsp.pix.mbcmp[PIXEL_16x16](mb.pic.fenc[0], ls, dst, 16) + m0.ref_cost + m1.ref_cost +
                      m0.mv_cost + m1.mv_cost + 5 * b->lambda;
    b->l0.me16x16.cost += 3 * b->lambda;
    b->l1.me16x16.cost += 3 * b->lambda;

    if (b->rd_mode) {
        b->best_satd = vmin(vmin(b->best_satd, b->l0.me16x16.cost), vmin(b->l1.me16x16.cost, b->cost16x16_bi));
        mb.partition = PART_16x16;
        static const int types[3] = {MB_B_L0_L0, MB_B_L1_L1, MB_B_BI_BI};
        int *costs[3] = {&b->l0.me16x16.cost, &b->l1.me16x16.cost, &b->cost16x16_bi};
        // Decided against the thresholds first: each trial leaves the
        // reference caches as the next one expects them.
        bool worth[3];
        for (int i = 0; i < 3; i++) worth[i] = rd_worth(b, *costs[i]);
        for (int i = 0; i < 3; i++) {
            if (!worth[i]) {
                *costs[i] = COST_MAX;
                continue;
            }
            cache_area(mb, b, 0, 0, 4, 4, i + 1, b->l0.me16x16, b->l1.me16x16);
            *costs[i] = rd_cost_as(h, sl, types[i], b->lambda2);
        }
        // The 8x8 and half searches expect both lists' references.
        cache_fill_ref(mb, 0, 0, 0, 4, 4, b->l0.ref);
        cache_fill_ref(mb, 1, 0, 0, 4, 4, b->l1.ref);
    }
}

// Block k's winner into the caches (direct blocks take the saved direct
// prediction).
void cache_mv_b8x8(const vorq_encoder *h, vorq_slice *sl, const b_analysis *b, int k) {
    vorq_mb &mb = sl->mb;
    const int sub = mb.sub_partition[k];
    if (sub == SUB_DIRECT_8x8) {
        mb_load_mv_direct8x8(&sl->mb, k);
        return;
    }
    cache_area(mb, b, 2 * (k & 1), 2 * (k >> 1), 2, 2, lists_of(sub), b->l0.me8x8[k], b->l1.me8x8[k]);
}

void cache_mv_b16x8(const vorq_encoder *h, vorq_slice *sl, const b_analysis *b, int i) {
    cache_area(sl->mb, b, 0, 2 * i, 4, 2, lists_of(b->partition16x8[i]), b->l0.me16x8[i], b->l1.me16x8[i]);
}

void cache_mv_b8x16(const vorq_encoder *h, vorq_slice *sl, const b_analysis *b, int i) {
    cache_area(sl->mb, b, 2 * i, 0, 2, 4, lists_of(b->partition8x16[i]), b->l0.me8x16[i], b->l1.me8x16[i]);
}

void analyse_b8x8(const vorq_encoder *h, vorq_slice *sl, b_analysis *b) {
    vorq_mb &mb = sl->mb;
    const int lambda = b->lambda;
    mb.partition = PART_8x8;
    b->cost8x8_bi = 0;
    for (int k = 0; k < 4; k++) {
        const int x = 2 * (k & 1), y = 2 * (k >> 1);
        for (int l = 0; l < 2; l++) {
            mb_analysis_list &L = list_of(b, l);
            vorq_me *m = &L.me8x8[k];
            me_setup(h, sl, b, m, PIXEL_8x8, l, L.ref, 4 * x, 4 * y);
            cache_fill_ref(mb, l, x, y, 2, 2, L.ref);
            predict(h, sl, m, l, 4 * k, 2);
            me_search_ref(h, &sl->mb, m, &L.me16x16.mv, 1, nullptr);
            cache_fill(mb, l, x, y, 2, 2, L.ref, m->mv);
        }
        const int bi = b->l0.me8x8[k].mv_cost + b->l1.me8x8[k].mv_cost +
                       bi_metric(h, sl, b, b->l0.me8x8[k], b->l1.me8x8[k], 8, 8) + 5 * lambda;
        b->l0.me8x8[k].cost += 3 * lambda;
        b->l1.me8x8[k].cost += 3 * lambda;

        int sub = SUB_L0_8x8, best = b->l0.me8x8[k].cost;
        if (b->l1.me8x8[k].cost < best) sub = SUB_L1_8x8, best = b->l1.me8x8[k].cost;
        if (bi < best) sub = SUB_BI_8x8, best = bi;
        if (b->direct_available && b->cost8x8_direct[k] < best) sub = SUB_DIRECT_8x8, best = b->cost8x8_direct[k];
        mb.sub_partition[k] = sub;
        b->cost8x8_bi += best;
        cache_mv_b8x8(h, sl, b, k);
    }
    b->cost8x8_bi += 9 * lambda;
    if (b->rd_mode) {
        b->best_satd = vmin(b->best_satd, b->cost8x8_bi);
        b->cost8x8_bi = rd_worth(b, b->cost8x8_bi) ? rd_cost_as(h, sl, MB_B_8x8, b->lambda2) : COST_MAX;
    }
}

// 16x8 (rows) or 8x16 (columns), each half predicted from list 0, list 1 or
// both, searched from the vectors its two 8x8 blocks found.
void analyse_b_halves(const vorq_encoder *h, vorq_slice *sl, b_analysis *b, bool rows) {
    vorq_mb &mb = sl->mb;
    const int lambda = b->lambda;
    mb.partition = rows ? PART_16x8 : PART_8x16;
    int *part = rows ? b->partition16x8 : b->partition8x16;
    int total = 0;
    for (int i = 0; i < 2; i++) {
        const int x = rows ? 0 : 2 * i, y = rows ? 2 * i : 0, w = rows ? 4 : 2, hgt = rows ? 2 : 4;
        const int b0 = rows ? 2 * i : i, b1 = rows ? 2 * i + 1 : i + 2;
        for (int l = 0; l < 2; l++) {
            mb_analysis_list &L = list_of(b, l);
            vorq_me *m = rows ? &L.me16x8[i] : &L.me8x16[i];
            me_setup(h, sl, b, m, rows ? PIXEL_16x8 : PIXEL_8x16, l, L.ref, 4 * x, 4 * y);
            const int cand[2][2] = {{L.me8x8[b0].mv[0], L.me8x8[b0].mv[1]}, {L.me8x8[b1].mv[0], L.me8x8[b1].mv[1]}};
            cache_fill_ref(mb, l, x, y, w, hgt, L.ref);
            predict(h, sl, m, l, rows ? 8 * i : 4 * i, rows ? 4 : 2);
            me_search_ref(h, &sl->mb, m, cand, 2, nullptr);
        }
        const vorq_me &m0 = rows ? b->l0.me16x8[i] : b->l0.me8x16[i];
        const vorq_me &m1 = rows ? b->l1.me16x8[i] : b->l1.me8x16[i];
        const int bi = m0.mv_cost + m1.mv_cost + bi_metric(h, sl, b, m0, m1, 4 * w, 4 * hgt);
        int p = SUB_L0_8x8, best = m0.cost;
        if (m1.cost < best) p = SUB_L1_8x8, best = m1.cost;
        // A bi-predicted half codes a second vector: it must win by more
        // than one bit.
        if (bi + lambda < best) p = SUB_BI_8x8, best = bi;
        part[i] = p;
        total += best;
        if (rows) cache_mv_b16x8(h, sl, b, i);
        else cache_mv_b8x16(h, sl, b, i);
    }
    const int type = MB_B_L0_L0 + 3 * (part[0] >> 2) + (part[1] >> 2);
    total += lambda * b16x8_bits[type - MB_B_L0_L0];
    if (b->rd_mode) {
        b->best_satd = vmin(b->best_satd, total);
        total = rd_worth(b, total) ? rd_cost_as(h, sl, type, b->lambda2) : COST_MAX;
    }
    if (rows) {
        b->type16x8 = type;
        b->cost16x8_bi = total;
    } else {
        b->type8x16 = type;
        b->cost8x16_bi = total;
    }
}

// The final sub-sample refinement of the winner's vectors; returns the cost
// to compare with intra.
int refine_winner(const vorq_encoder *h, vorq_slice *sl, b_analysis *b, int best) {
    vorq_mb &mb = sl->mb;
    const int lambda = b->lambda;
    switch (mb.partition) {
    case PART_16x16:
        b->l0.me16x16.cost -= 3 * lambda;
        b->l1.me16x16.cost -= 3 * lambda;
        if (mb.type == MB_B_L0_L0) {
            me_refine_qpel(h, &sl->mb, &b->l0.me16x16);
            best = b->l0.me16x16.cost + 3 * lambda;
        } else if (mb.type == MB_B_L1_L1) {
            me_refine_qpel(h, &sl->mb, &b->l1.me16x16);
            best = b->l1.me16x16.cost + 3 * lambda;
        } else if (mb.type == MB_B_BI_BI) {
            me_refine_qpel(h, &sl->mb, &b->l0.me16x16);
            me_refine_qpel(h, &sl->mb, &b->l1.me16x16);
        }
        break;
    case PART_16x8:
    case PART_8x16: {
        const bool rows = mb.partition == PART_16x8;
        for (int i = 0; i < 2; i++) {
            const int lists = lists_of(rows ? b->partition16x8[i] : b->partition8x16[i]);
            if (lists & 1) me_refine_qpel(h, &sl->mb, rows ? &b->l0.me16x8[i] : &b->l0.me8x16[i]);
            if (lists & 2) me_refine_qpel(h, &sl->mb, rows ? &b->l1.me16x8[i] : &b->l1.me8x16[i]);
        }
        break;
    }
    default:
        for (int k = 0; k < 4; k++) {
            if (mb.sub_partition[k] == SUB_DIRECT_8x8) continue;
            const int lists = lists_of(mb.sub_partition[k]);
            if (lists & 1) {
                b->l0.me8x8[k].cost -= 3 * lambda;
                me_refine_qpel(h, &sl->mb, &b->l0.me8x8[k]);
            }
            if (lists & 2) {
                b->l1.me8x8[k].cost -= 3 * lambda;
                me_refine_qpel(h, &sl->mb, &b->l1.me8x8[k]);
            }
        }
        break;
    }
    return best;
}

// The decided class's references and vectors into the caches (direct
// classes load the direct prediction).
void cache_winner(const vorq_encoder *h, vorq_slice *sl, const b_analysis *b) {
    vorq_mb &mb = sl->mb;
    if (mb.type == MB_B_8x8) {
        for (int k = 0; k < 4; k++) cache_mv_b8x8(h, sl, b, k);
    } else if (mb.partition == PART_16x8 || mb.partition == PART_8x16) {
        for (int i = 0; i < 2; i++) {
            if (mb.partition == PART_16x8) cache_mv_b16x8(h, sl, b, i);
            else cache_mv_b8x16(h, sl, b, i);
        }
    } else if (mb.type == MB_B_L0_L0 || mb.type == MB_B_L1_L1 || mb.type == MB_B_BI_BI) {
        static const int lists16[3] = {1, 2, 3};
        cache_area(mb, b, 0, 0, 4, 4, lists16[(mb.type - MB_B_L0_L0) / 4], b->l0.me16x16, b->l1.me16x16);
    } else if (mb.type == MB_B_DIRECT || mb.type == MB_B_SKIP) {
        for (int k = 0; k < 4; k++) mb_load_mv_direct8x8(&sl->mb, k);
    }
}

}  // namespace

int analyse_b_inter(const vorq_encoder *h, vorq_slice *sl, b_analysis *b, int lambda, int qp, int *cost) {
    vorq_mb &mb = sl->mb;
    const vorq_params &par = h->params;
    memset(b, 0, sizeof(*b));
    b->lambda = lambda;
    b->rd_mode = par.subme >= 6 && par.brdo;
    b->lambda2 = lambda2_table[qp];
    b->best_satd = COST_MAX;
    b->nref[0] = vmin(vmin(h->ref0_count, 16), vmax(mb.ref_count[0], 1));
    b->nref[1] = vmin(vmin(h->ref1_count, 16), vmax(mb.ref_count[1], 1));
    b->cost16x16_bi = b->cost16x16_direct = b->cost8x8_bi = b->cost16x8_bi = b->cost8x16_bi = COST_MAX;
    for (int k = 0; k < 4; k++) b->cost8x8_direct[k] = COST_MAX;

    int64_t skip_ssd = COST_MAX;
    b->direct_available = mb_predict_mv_direct16x16(&sl->mb);
    if (b->direct_available) {
        for (int k = 0; k < 4; k++) mb_load_mv_direct8x8(&sl->mb, k);
        mb.type = MB_B_SKIP;
        mb.partition = PART_16x16;
        mb_mc(&sl->mb);
        if (b->rd_mode) {
            // The direct prediction's own error decides: a skip costs that
            // and one bit.
            const vorq_mb &m = mb;
            skip_ssd = h->dsp.pix.ssd[PIXEL_16x16](m.pic.fenc[0], h->fenc->stride[0], m.pic.fdec[0], m.pic.stride[0]);
            for (int p = 1; p < 3; p++)
                skip_ssd += h->dsp.pix.ssd[PIXEL_8x8](m.pic.fenc[p], h->fenc->stride[p], m.pic.fdec[p], m.pic.stride[p]);
            if (skip_ssd <= 6 * (int64_t)b->lambda2) {
                mb.pred_ready = 1;  // the direct prediction just made
                return B_ANALYSIS_SKIP;
            }
        } else if (!h->lossless && probe_skip(h, sl, 1)) {
            // The probe judges by quantised levels; lossless coding takes a
            // skip only when the residual is exactly zero (encode_macroblock's test).
            mb.pred_ready = 1;
            return B_ANALYSIS_SKIP;
        }
    }

    b->mv_costs = me_mv_costs(qp, lambda);
    if (b->direct_available) analyse_b_direct(h, sl, b);
    analyse_b16x16(h, sl, b);

    int type = MB_B_L0_L0, best = b->l0.me16x16.cost;
    if (b->l1.me16x16.cost < best) type = MB_B_L1_L1, best = b->l1.me16x16.cost;
    if (b->cost16x16_bi < best) type = MB_B_BI_BI, best = b->cost16x16_bi;
    if (b->cost16x16_direct < best) type = MB_B_DIRECT, best = b->cost16x16_direct;
    int partition = PART_16x16;
    if (best >= skip_ssd) {
        mb.type = MB_B_SKIP;
        mb.partition = PART_16x16;
        return B_ANALYSIS_SKIP;
    }

    if ((par.inter & VORQ_ANALYSE_BSUB16x16)) {
        analyse_b8x8(h, sl, b);
        if (b->cost8x8_bi < best) {
            type = MB_B_8x8;
            partition = PART_8x8;
            best = b->cost8x8_bi;
            const int *s = mb.sub_partition;
            int saved[4];
            memcpy(saved, s, sizeof(saved));
            if (saved[0] == saved[1] || saved[2] == saved[3]) {
                analyse_b_halves(h, sl, b, true);
                if (b->cost16x8_bi < best) type = b->type16x8, partition = PART_16x8, best = b->cost16x8_bi;
            }
            if (saved[0] == saved[2] || saved[1] == saved[3]) {
                analyse_b_halves(h, sl, b, false);
                if (b->cost8x16_bi < best) type = b->type8x16, partition = PART_8x16, best = b->cost8x16_bi;
            }
            memcpy(mb.sub_partition, saved, sizeof(saved));
        }
    }

    mb.type = type;
    mb.partition = partition;
    if (b->rd_mode) {
        // The RD costs stand; the winner's vectors go into the cache before
        // the transform-size trial.
        cache_winner(h, sl, b);
        rd_transform_choice(h, sl, b->lambda2, &best, &b->best_satd);
        *cost = best;
        return B_ANALYSIS_INTER;
    }
    *cost = refine_winner(h, sl, b, best);
    return B_ANALYSIS_INTER;
}

void analyse_b_finish(const vorq_encoder *h, vorq_slice *sl, b_analysis *b) {
    vorq_mb &mb = sl->mb;
    const bool halves = mb.partition == PART_16x8 || mb.partition == PART_8x16;
    if (h->params.bime) {
        const int w = bi_weight(h, sl, b);
        if (mb.partition == PART_16x16 && mb.type == MB_B_BI_BI) {
            me_refine_bidir(h, &sl->mb, &b->l0.me16x16, &b->l1.me16x16, w);
        } else if (halves) {
            const bool rows = mb.partition == PART_16x8;
            for (int i = 0; i < 2; i++)
                if ((rows ? b->partition16x8[i] : b->partition8x16[i]) == SUB_BI_8x8) {
                    if (rows) me_refine_bidir(h, &sl->mb, &b->l0.me16x8[i], &b->l1.me16x8[i], w);
                    else me_refine_bidir(h, &sl->mb, &b->l0.me8x16[i], &b->l1.me8x16[i], w);
                }
        } else if (mb.type == MB_B_8x8) {
            for (int k = 0; k < 4; k++)
                if (mb.sub_partition[k] == SUB_BI_8x8) me_refine_bidir(h, &sl->mb, &b->l0.me8x8[k], &b->l1.me8x8[k], w);
        }
    }

    cache_winner(h, sl, b);
}
