// P macroblock decision. Each stage prunes the next: an early skip test, the
// 16x16 search over every reference, 8x8 (and below it the sub-8x8 shapes
// only where 8x8 already wins), 16x8 and 8x16 only when 8x8 comes close to
// 16x16, then a final sub-sample refinement of the winner alone.
#include "encoder/analyse_p.h"

#include <climits>
#include <cstdlib>
#include <initializer_list>

#include "encoder/macroblock.h"
#include "encoder/analyse.h"
#include "encoder/rdo.h"

namespace {

// The sub-partition shapes of an 8x8 block, for the chroma term.
enum { SHAPE_8x4, SHAPE_4x8, SHAPE_4x4 };

// What the stages below share. It is passed by const reference, but the pointers inside let each
// stage write its results into the slice's macroblock, its motion cache and the p_analysis records
// that later stages read.
struct p_ctx {
    const vorq_encoder *h;
    vorq_slice *sl;
    p_analysis *p;
    // Number of list-0 references to search, limited to 16. It also selects the reference cost
    // formula in p_ref_cost, so every record must be set up with the same value for costs to
    // compare.
    int nref;
};

bool is_skip_class(int t) { return t == MB_P_SKIP; }

// Offsets of 4x4 block idx inside the macroblock, in 4x4 units.
int blk_x(int idx) { return block_idx_x[idx]; }
int blk_y(int idx) { return block_idx_y[idx]; }

// Reference and vector of a w x hgt area of 4x4 blocks at (x, y) in the cache.
void cache_fill(vorq_mb &m, int x, int y, int w, int hgt, int ref, const int mv[2]) {
    for (int j = 0; j < hgt; j++)
        for (int i = 0; i < w; i++) {
            // The cache has rows of 8 entries, so one 4x4 block down is +8 and one to the right is
            // +1. Block (2, 1) lies at scan8[0] + 2 + 8 = scan8[0] + 10.
            const int e = scan8[0] + x + i + 8 * (y + j);
            m.cache.ref[0][e] = (int8_t)ref;
            m.cache.mv[0][e][0] = (int16_t)mv[0];
            m.cache.mv[0][e][1] = (int16_t)mv[1];
        }
}
// Leaves the references alone, so the area must already hold the right one.
void cache_fill_mv(vorq_mb &m, int x, int y, int w, int hgt, const int mv[2]) {
    for (int j = 0; j < hgt; j++)
        for (int i = 0; i < w; i++) {
            const int e = scan8[0] + x + i + 8 * (y + j);
            m.cache.mv[0][e][0] = (int16_t)mv[0];
            m.cache.mv[0][e][1] = (int16_t)mv[1];
        }
}
// Used ahead of a prediction, when the reference is known but the vector is still to be searched.
void cache_fill_ref(vorq_mb &m, int x, int y, int w, int hgt, int ref) {
    for (int j = 0; j < hgt; j++)
        for (int i = 0; i < w; i++) m.cache.ref[0][scan8[0] + x + i + 8 * (y + j)] = (int8_t)ref;
}

// A search record of block `size` at luma offset (x, y) in the macroblock,
// against list-0 reference r.
void me_setup(const p_ctx &c, vorq_me *me, int size, int r, int x, int y) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    const vorq_mb &m = sl->mb;
    const int ls = h->fenc->stride[0], cs = h->fenc->stride[1];
    // Chroma has half the luma resolution in both directions: luma (8, 8) gives 8 * ls + 8 in luma
    // and 4 * cs + 4 in chroma. The 4x4 luma blocks land on even chroma positions, e.g. x = 4
    // becomes 2.
    const int64_t lo = (int64_t)y * ls + x, co = (int64_t)(y / 2) * cs + x / 2;
    me->block_size = size;
    me->mv_costs = c.p->mv_costs;
    me->ref_cost = p_ref_cost(c.p->lambda, c.nref, r);
    me->ref_index = r;
    // A plane that is absent stays null; adding the offset to it would produce a non-null pointer
    // that a later null test could not recognise.
    for (int i = 0; i < 4; i++) me->ref_planes[i] = m.pic.ref[0][r][i] ? m.pic.ref[0][r][i] + lo : nullptr;
    me->ref_planes[4] = m.pic.ref[0][r][4] + co;
    me->ref_planes[5] = m.pic.ref[0][r][5] + co;
    me->src[0] = m.pic.fenc[0] + lo;
    me->src[1] = m.pic.fenc[1] + co;
    me->src[2] = m.pic.fenc[2] + co;
    me->integral = m.pic.integral[0][r] ? m.pic.integral[0][r] + lo : nullptr;
    me->stride[0] = ls;
    me->stride[1] = cs;
}

void set_mvp(vorq_me *me, const int16_t mvp[2]) {
    me->mvp[0] = mvp[0];
    me->mvp[1] = mvp[1];
}

// idx is a 4x4 block index and width counts 4x4 blocks. No reference is passed, so callers put the
// block's reference into the cache first, along with the vectors of the blocks already searched.
void predict(const p_ctx &c, vorq_me *me, int idx, int width) {
    int16_t mvp[2];
    mb_predict_mv(&c.sl->mb, 0, idx, width, mvp);
    set_mvp(me, mvp);
}

// Returns 1 when the macroblock is settled as a skip, with type, partition and cache filled.
// Otherwise returns 0 with the cheapest reference in me16x16 and its vector per reference in mvc
// and mvr, as seeds for the smaller partitions.
int analyse_p16x16(const p_ctx &c) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    vorq_mb &mb = sl->mb;
    p_analysis *p = c.p;
    mb_analysis_list &l0 = p->l0;
    int half_threshold = INT_MAX;
    // The threshold is carried from one reference to the next through this pointer. With a single
    // reference there is nothing to compare, so the search gets null.
    int *hp = c.nref > 1 ? &half_threshold : nullptr;
    l0.me16x16.cost = INT_MAX;
    for (int r = 0; r < c.nref; r++) {
        vorq_me m{};
        me_setup(c, &m, PIXEL_16x16, r, 0, 0);
        // Between references the threshold includes the reference cost, while the search works on
        // costs without it. It is lowered here and raised again after the search: a threshold of
        // 1000 with a reference cost of 12 is seen as 988.
        half_threshold -= m.ref_cost;
        int16_t mvp[2];
        mb_predict_mv_16x16(&sl->mb, 0, r, mvp);
        set_mvp(&m, mvp);
        int16_t cand16[8][2];
        const int n = mb_predict_mv_ref16x16(&sl->mb, 0, r, cand16);
        int cand[8][2];
        for (int i = 0; i < n; i++) cand[i][0] = cand16[i][0], cand[i][1] = cand16[i][1];
        me_search_ref(h, &sl->mb, &m, cand, n, hp);

        // m.cost has no reference cost yet, so subtracting mv_cost leaves the distortion alone.
        // Only reference 0 is tested, because a P skip implies that reference.
        if (r == 0 && p->try_pskip && m.cost - m.mv_cost < 300 * p->lambda) {
            int16_t skip[2];
            mb_predict_mv_pskip(&sl->mb, skip);
            // The two differences may add up to at most 1: for a skip vector (4, -2), a found
            // vector (5, -2) passes and (5, -1) fails. The probe stands last so that it runs only
            // after the cheap tests pass.
            if (std::abs(skip[0] - m.mv[0]) + std::abs(skip[1] - m.mv[1]) <= 1 && probe_skip(h, sl, 0)) {
                // The stored vector is the predictor a decoder derives; only
                // the motion compensation clips it.
                mb.type = MB_P_SKIP;
                mb.partition = PART_16x16;
                const int v[2] = {skip[0], skip[1]};
                cache_fill(mb, 0, 0, 4, 4, 0, v);
                return 1;
            }
        }

        // From here on the cost includes the reference, which makes records of different
        // references comparable. On a tie the strict comparison keeps the lower index.
        m.cost += m.ref_cost;
        half_threshold += m.ref_cost;
        if (m.cost < l0.me16x16.cost) l0.me16x16 = m;
        // Kept per reference and macroblock position; analyse_p8x8_mixed_ref reads the entry of
        // this same macroblock back as its first candidate.
        if (mb.mvr[0][r]) {
            mb.mvr[0][r][mb.mb_xy][0] = (int16_t)m.mv[0];
            mb.mvr[0][r][mb.mb_xy][1] = (int16_t)m.mv[1];
        }
        // Slot 0 of mvc[r] is the 16x16 vector; slots 1 to 4 are later filled with the vectors of
        // the four 8x8 blocks.
        l0.mvc[r][0][0] = m.mv[0];
        l0.mvc[r][0][1] = m.mv[1];
    }
    // analyse_p8x8 relies on this fill: it writes only vectors to the cache and predicts with the
    // reference left here.
    cache_fill_ref(mb, 0, 0, 4, 4, l0.me16x16.ref_index);
    mb.type = MB_P_L0;
    if (p->rd_mode) {
        // The metric cost is saved before the RD cost replaces it in me16x16.cost. The type,
        // partition and cache must describe the candidate before the trial is run.
        p->best_satd = l0.me16x16.cost;
        mb.partition = PART_16x16;
        cache_fill(mb, 0, 0, 4, 4, l0.me16x16.ref_index, l0.me16x16.mv);
        l0.me16x16.cost = rd_cost_macroblock(h, sl, p->lambda2);
    }
    return 0;
}

// The 8x8 candidate with four 8x8 sub-partitions, by RD cost.
void rd_p8x8(const p_ctx &c) {
    vorq_mb &mb = c.sl->mb;
    p_analysis *p = c.p;
    // cost8x8 is about to change from metric to RD scale, so its metric value is folded into
    // best_satd first. The per-block costs in me8x8 keep the metric scale.
    p->best_satd = vmin(p->best_satd, p->l0.cost8x8);
    for (int k = 0; k < 4; k++) mb.sub_partition[k] = SUB_L0_8x8;
    p->l0.cost8x8 = rd_cost_as(c.h, c.sl, MB_P_8x8, p->lambda2);
}

// All four blocks use the reference that won at 16x16. Each block is searched with the 16x16
// vector and those of the blocks before it, so block 2 gets three candidates.
void analyse_p8x8(const p_ctx &c) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    vorq_mb &mb = sl->mb;
    mb_analysis_list &l0 = c.p->l0;
    const int r = l0.me16x16.ref_index;
    mb.partition = PART_8x8;
    l0.mvc[r][0][0] = l0.me16x16.mv[0];
    l0.mvc[r][0][1] = l0.me16x16.mv[1];
    int sum = 0;
    for (int k = 0; k < 4; k++) {
        vorq_me *m = &l0.me8x8[k];
        *m = vorq_me{};
        me_setup(c, m, PIXEL_8x8, r, 8 * (k & 1), 8 * (k >> 1));
        predict(c, m, 4 * k, 2);
        me_search_ref(h, &sl->mb, m, l0.mvc[r], k + 1, nullptr);
        // Must happen before the next block's turn, since its predictor can depend on this vector.
        cache_fill_mv(mb, 2 * (k & 1), 2 * (k >> 1), 2, 2, m->mv);
        l0.mvc[r][k + 1][0] = m->mv[0];
        l0.mvc[r][k + 1][1] = m->mv[1];
        // The lambda pays for the one-bit code of the 8x8 sub-partition type. The dearer shapes
        // add 3 or 5 lambdas in the same place.
        m->cost += m->ref_cost + c.p->lambda;
        sum += m->cost;
    }
    // The blocks share one reference, so the sum holds its cost four times, and one of them is
    // taken off. With a reference cost of 6, 18 of the 24 remain.
    l0.cost8x8 = sum - l0.me8x8[0].ref_cost;
    if (c.p->rd_mode) rd_p8x8(c);
}

// Unlike analyse_p8x8, each block picks its own reference, so every reference up to `last` is
// searched for each block and keeps its own candidate list.
void analyse_p8x8_mixed_ref(const p_ctx &c) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    vorq_mb &mb = sl->mb;
    mb_analysis_list &l0 = c.p->l0;
    mb.partition = PART_8x8;
    int last = c.nref - 1;
    if (last > 0 && l0.me16x16.ref_index == 0 && mb.type_top != MB_I4x4 && mb.type_left != MB_I4x4) {
        // Neighbours that all use near references make far ones unlikely.
        int best = 0;
        // Starting from 0 keeps negative entries from lowering the limit below reference 0. If the
        // highest entry is 1 and nref is 4, only references 0 and 1 are searched.
        for (int e : {3, 4, 6, 8, 11, 27}) best = vmax(best, (int)mb.cache.ref[0][e]);
        last = vmin(best, c.nref - 1);
    }
    for (int r = 0; r <= last; r++) {
        // The vector that the 16x16 pass has just stored for this macroblock, or zero if the
        // reference has no such array.
        const int16_t *v = mb.mvr[0][r] ? mb.mvr[0][r][mb.mb_xy] : nullptr;
        l0.mvc[r][0][0] = v ? v[0] : 0;
        l0.mvc[r][0][1] = v ? v[1] : 0;
    }
    int sum = 0;
    for (int k = 0; k < 4; k++) {
        vorq_me *best = &l0.me8x8[k];
        *best = vorq_me{};
        best->cost = INT_MAX;
        const int x = 2 * (k & 1), y = 2 * (k >> 1);
        for (int r = 0; r <= last; r++) {
            // The reference goes in before predict, once per candidate. The loop therefore leaves
            // the last one tried in the cache, and the fill after it puts the winner back.
            cache_fill_ref(mb, x, y, 2, 2, r);
            vorq_me m{};
            me_setup(c, &m, PIXEL_8x8, r, 4 * x, 4 * y);
            predict(c, &m, 4 * k, 2);
            me_search_ref(h, &sl->mb, &m, l0.mvc[r], k + 1, nullptr);
            // Stored for losing references too: analyse_p16x8_8x16 may try a reference chosen by
            // one block and then needs the neighbouring block's vector for it.
            l0.mvc[r][k + 1][0] = m.mv[0];
            l0.mvc[r][k + 1][1] = m.mv[1];
            m.cost += m.ref_cost;
            if (m.cost < best->cost) *best = m;
        }
        cache_fill(mb, x, y, 2, 2, best->ref_index, best->mv);
        // Added after the choice because it is the same for every reference.
        best->cost += c.p->lambda;
        sum += best->cost;
    }
    // The references may differ here, so all four reference costs stay in the sum.
    l0.cost8x8 = sum;
    if (c.p->rd_mode) rd_p8x8(c);
}

// Chroma term of the sub-8x8 shapes of block k: the 4x4 chroma area of the
// block predicted piece by piece at each sub-block's vector.
int sub8x8_chroma_cost(const p_ctx &c, int k, int shape) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    const vorq_mb &mb = sl->mb;
    const mb_analysis_list &l0 = c.p->l0;
    const int r = l0.me8x8[k].ref_index;
    const int cs = h->fenc->stride[1];
    // Position of block k in chroma samples; each 8x8 luma block covers 4x4 there. The pieces are
    // joined in buf, whose rows are 8 apart, and compared once per plane.
    const int bx = 4 * (k & 1), by = 4 * (k >> 1);
    int cost = 0;
    for (int plane = 0; plane < 2; plane++) {
        ALIGNED_16(pixel buf[8 * 4]);
        const pixel *ref = mb.pic.ref[0][r][4 + plane] + (int64_t)by * cs + bx;
        switch (shape) {
        case SHAPE_8x4:
            for (int i = 0; i < 2; i++) {
                const int *v = l0.me8x4[k][i].mv;
                h->dsp.mc.chroma(ref + (int64_t)2 * i * cs, cs, buf + 2 * i * 8, 8, v[0], v[1], 4, 2);
            }
            break;
        case SHAPE_4x8:
            for (int i = 0; i < 2; i++) {
                const int *v = l0.me4x8[k][i].mv;
                h->dsp.mc.chroma(ref + 2 * i, cs, buf + 2 * i, 8, v[0], v[1], 2, 4);
            }
            break;
        default:
            for (int j = 0; j < 4; j++) {
                const int *v = l0.me4x4[k][j].mv;
                const int ox = 2 * (j & 1), oy = 2 * (j >> 1);
                h->dsp.mc.chroma(ref + (int64_t)oy * cs + ox, cs, buf + oy * 8 + ox, 8, v[0], v[1], 2, 2);
            }
            break;
        }
        const pixel *src = mb.pic.fenc[1 + plane] + (int64_t)by * cs + bx;
        cost += h->dsp.pix.mbcmp[PIXEL_4x4](src, cs, buf, 8);
    }
    return cost;
}

// Has to run before analyse_p8x4 and analyse_p4x8 for the same block, as both take the first 4x4
// vector as a candidate. The reference stays the one the 8x8 search chose.
void analyse_p4x4(const p_ctx &c, int k) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    vorq_mb &mb = sl->mb;
    mb_analysis_list &l0 = c.p->l0;
    const vorq_me &m8 = l0.me8x8[k];
    const int r = m8.ref_index;
    int sum = 0;
    for (int j = 0; j < 4; j++) {
        const int idx = 4 * k + j;
        vorq_me *m = &l0.me4x4[k][j];
        *m = vorq_me{};
        me_setup(c, m, PIXEL_4x4, r, 4 * blk_x(idx), 4 * blk_y(idx));
        predict(c, m, idx, 1);
        // The first sub-block also starts from the 8x8 vector; the other three have just their
        // predictor, which by then can draw on the sub-blocks before them.
        me_search_ref(h, &sl->mb, m, j == 0 ? &m8.mv : nullptr, j == 0 ? 1 : 0, nullptr);
        cache_fill_mv(mb, blk_x(idx), blk_y(idx), 1, 1, m->mv);
        sum += m->cost;
    }
    // One reference is coded for the whole 8x8 block, so its cost is added once. The sub-partition
    // type takes 5 bits for 4x4, against 3 for 8x4 or 4x8 and 1 for 8x8.
    l0.cost4x4[k] = sum + m8.ref_cost + 5 * c.p->lambda;
    if (mb.chroma_me) l0.cost4x4[k] += sub8x8_chroma_cost(c, k, SHAPE_4x4);
}

void analyse_p8x4(const p_ctx &c, int k) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    vorq_mb &mb = sl->mb;
    mb_analysis_list &l0 = c.p->l0;
    const vorq_me &m8 = l0.me8x8[k];
    int sum = 0;
    for (int i = 0; i < 2; i++) {
        // The halves lie one above the other, so they start at 4x4 blocks 0 and 2 of the 8x8
        // block; the 4x8 halves start at 0 and 1.
        const int idx = 4 * k + 2 * i;
        vorq_me *m = &l0.me8x4[k][i];
        *m = vorq_me{};
        me_setup(c, m, PIXEL_8x4, m8.ref_index, 4 * blk_x(idx), 4 * blk_y(idx));
        predict(c, m, idx, 2);
        me_search_ref(h, &sl->mb, m, i == 0 ? &l0.me4x4[k][0].mv : nullptr, i == 0 ? 1 : 0, nullptr);
        cache_fill_mv(mb, blk_x(idx), blk_y(idx), 2, 1, m->mv);
        sum += m->cost;
    }
    l0.cost8x4[k] = sum + m8.ref_cost + 3 * c.p->lambda;
    if (mb.chroma_me) l0.cost8x4[k] += sub8x8_chroma_cost(c, k, SHAPE_8x4);
}

void analyse_p4x8(const p_ctx &c, int k) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    vorq_mb &mb = sl->mb;
    mb_analysis_list &l0 = c.p->l0;
    const vorq_me &m8 = l0.me8x8[k];
    int sum = 0;
    for (int i = 0; i < 2; i++) {
        const int idx = 4 * k + i;
        vorq_me *m = &l0.me4x8[k][i];
        *m = vorq_me{};
        me_setup(c, m, PIXEL_4x8, m8.ref_index, 4 * blk_x(idx), 4 * blk_y(idx));
        predict(c, m, idx, 1);
        me_search_ref(h, &sl->mb, m, i == 0 ? &l0.me4x4[k][0].mv : nullptr, i == 0 ? 1 : 0, nullptr);
        cache_fill_mv(mb, blk_x(idx), blk_y(idx), 1, 2, m->mv);
        sum += m->cost;
    }
    l0.cost4x8[k] = sum + m8.ref_cost + 3 * c.p->lambda;
    if (mb.chroma_me) l0.cost4x8[k] += sub8x8_chroma_cost(c, k, SHAPE_4x8);
}

// The vectors of block k's current sub-partition into the cache.
void cache_mv_p8x8(const p_ctx &c, int k) {
    vorq_mb &mb = c.sl->mb;
    const mb_analysis_list &l0 = c.p->l0;
    const int x = 2 * (k & 1), y = 2 * (k >> 1);
    // Writes vectors only. The block's reference is the same for every shape and must already be
    // in the cache.
    switch (mb.sub_partition[k]) {
    case SUB_L0_8x8: cache_fill_mv(mb, x, y, 2, 2, l0.me8x8[k].mv); break;
    case SUB_L0_8x4:
        cache_fill_mv(mb, x, y, 2, 1, l0.me8x4[k][0].mv);
        cache_fill_mv(mb, x, y + 1, 2, 1, l0.me8x4[k][1].mv);
        break;
    case SUB_L0_4x8:
        cache_fill_mv(mb, x, y, 1, 2, l0.me4x8[k][0].mv);
        cache_fill_mv(mb, x + 1, y, 1, 2, l0.me4x8[k][1].mv);
        break;
    case SUB_L0_4x4:
        for (int j = 0; j < 4; j++) cache_fill_mv(mb, x + (j & 1), y + (j >> 1), 1, 1, l0.me4x4[k][j].mv);
        break;
    default: vorq_log(c.h, VORQ_LOG_ERROR, "internal error\n"); break;
    }
}

// 16x8 (rows) or 8x16 (columns): each half tries the references its two
// 8x8 blocks chose.
void analyse_p16x8_8x16(const p_ctx &c, bool rows) {
    const vorq_encoder *h = c.h;
    vorq_slice *sl = c.sl;
    vorq_mb &mb = sl->mb;
    mb_analysis_list &l0 = c.p->l0;
    mb.partition = rows ? PART_16x8 : PART_8x16;
    vorq_me *out = rows ? l0.me16x8 : l0.me8x16;
    int total = 0;
    for (int i = 0; i < 2; i++) {
        // The 8x8 blocks covered by half i. For i = 1 these are blocks 2 and 3 as a row, or 1 and
        // 3 as a column.
        const int b0 = rows ? 2 * i : i, b1 = rows ? 2 * i + 1 : i + 2;
        int refs[2] = {l0.me8x8[b0].ref_index, l0.me8x8[b1].ref_index};
        // When both blocks chose the same reference, a second search would only repeat the first.
        const int nr = refs[0] == refs[1] ? 1 : 2;
        vorq_me *best = &out[i];
        *best = vorq_me{};
        best->cost = INT_MAX;
        const int x = rows ? 0 : 2 * i, y = rows ? 2 * i : 0, w = rows ? 4 : 2, hgt = rows ? 2 : 4;
        for (int j = 0; j < nr; j++) {
            const int r = refs[j];
            vorq_me m{};
            me_setup(c, &m, rows ? PIXEL_16x8 : PIXEL_8x16, r, 4 * x, 4 * y);
            int cand[3][2];
            // Slots of the two covered blocks in mvc, each one above its block number: the lower
            // row reads 3 and 4, the right column 2 and 4.
            const int e1 = rows ? 2 * i + 1 : i + 1, e2 = rows ? 2 * i + 2 : i + 3;
            for (int d = 0; d < 2; d++) {
                cand[0][d] = l0.mvc[r][0][d];
                cand[1][d] = l0.mvc[r][e1][d];
                cand[2][d] = l0.mvc[r][e2][d];
            }
            cache_fill_ref(mb, x, y, w, hgt, r);
            // First 4x4 block of the half: the lower row begins at index 8, the right column at
            // index 4.
            predict(c, &m, rows ? 8 * i : 4 * i, rows ? 4 : 2);
            me_search_ref(h, &sl->mb, &m, cand, 3, nullptr);
            m.cost += m.ref_cost;
            if (m.cost < best->cost) *best = m;
        }
        // The second half predicts from a cache that must hold the first half's winner, and the RD
        // trial below needs both halves in place.
        cache_fill(mb, x, y, w, hgt, best->ref_index, best->mv);
        total += best->cost;
    }
    if (c.p->rd_mode) {
        c.p->best_satd = vmin(c.p->best_satd, total);
        total = rd_cost_as(h, sl, MB_P_L0, c.p->lambda2);
    }
    (rows ? l0.cost16x8 : l0.cost8x16) = total;
}

// The decided partition's references and vectors into the cache.
void p_update_cache(const p_ctx &c) {
    // Works from the search records, not from what the cache holds: the 16x8 and 8x16 trials
    // overwrite the cache even when they lose.
    vorq_mb &mb = c.sl->mb;
    const mb_analysis_list &l0 = c.p->l0;
    if (mb.type == MB_P_8x8) {
        for (int k = 0; k < 4; k++) {
            cache_fill_ref(mb, 2 * (k & 1), 2 * (k >> 1), 2, 2, l0.me8x8[k].ref_index);
            cache_mv_p8x8(c, k);
        }
        return;
    }
    switch (mb.partition) {
    case PART_16x16: cache_fill(mb, 0, 0, 4, 4, l0.me16x16.ref_index, l0.me16x16.mv); break;
    case PART_16x8:
        for (int i = 0; i < 2; i++) cache_fill(mb, 0, 2 * i, 4, 2, l0.me16x8[i].ref_index, l0.me16x8[i].mv);
        break;
    case PART_8x16:
        for (int i = 0; i < 2; i++) cache_fill(mb, 2 * i, 0, 2, 4, l0.me8x16[i].ref_index, l0.me8x16[i].mv);
        break;
    default: vorq_log(c.h, VORQ_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb.partition); break;
    }
}

bool neighbour_skipped(const vorq_mb &m) {
    return is_skip_class(m.type_left) || is_skip_class(m.type_top) || is_skip_class(m.type_topleft) ||
           is_skip_class(m.type_topright);
}

}  // namespace

// With one reference no index is coded, and with two it takes a single bit whichever is used.
// Beyond that the Exp-Golomb length counts: index 0 costs lambda, index 1 or 2 costs 3 * lambda,
// index 3 costs 5 * lambda.
int p_ref_cost(int lambda, int n, int r) {
    if (n <= 1) return 0;
    if (n == 2) return lambda;
    return lambda * bits_size_ue((uint32_t)r);
}

// *cost is written only when P_ANALYSIS_INTER is returned. It is then an RD cost in RD mode, and
// otherwise the sum of the refined metric costs.
int analyse_p_inter(const vorq_encoder *h, vorq_slice *sl, p_analysis *p, int lambda, int qp, int *cost) {
    vorq_mb &mb = sl->mb;
    const vorq_params &par = h->params;
    // Only the scalars: every search record and candidate vector is written
    // before it is read (clearing the ~6 KB of them cost more than the
    // integer search of a skipped macroblock).
    p->try_pskip = 0;
    p->mv_costs = nullptr;
    mb_analysis_list &l = p->l0;
    l.ref = 0;
    l.cost8x8 = l.cost16x8 = l.cost8x16 = 0;
    for (int k = 0; k < 4; k++) l.cost4x4[k] = l.cost8x4[k] = l.cost4x8[k] = 0;
    p->lambda = lambda;
    p->qp = qp;
    p->rd_mode = par.subme >= 6;
    p->lambda2 = lambda2_table[qp];
    p->best_satd = COST_MAX;
    const p_ctx c{h, sl, p, vmin(vmin(h->ref0_count, 16), vmax(mb.ref_count[0], 1))};

    if (par.fast_pskip) {
        // From subme 3 on, the skip test waits for the 16x16 search, which can compare its vector
        // with the skip predictor. Below that the probe runs at once, but only if a neighbour was
        // skipped.
        if (par.subme >= 3) {
            p->try_pskip = 1;
        } else if (neighbour_skipped(mb) && probe_skip(h, sl, 0)) {
            // Unlike the skip found in analyse_p16x16, this exit leaves the motion cache unfilled.
            mb.type = MB_P_SKIP;
            mb.partition = PART_16x16;
            return P_ANALYSIS_SKIP_EARLY;
        }
    }

    // me_setup copies this pointer into every record, so it has to be set before the first search.
    // An early skip does not need it.
    p->mv_costs = me_mv_costs(qp, lambda);
    if (analyse_p16x16(c)) return P_ANALYSIS_SKIP_DONE;

    mb_analysis_list &l0 = p->l0;
    const bool psub16 = par.inter & VORQ_ANALYSE_PSUB16x16;
    if (psub16) {
        if (par.mixed_ref) analyse_p8x8_mixed_ref(c);
        else analyse_p8x8(c);
    }

    int type = MB_P_L0, partition = PART_16x16, best = l0.me16x16.cost;
    if (psub16 && l0.cost8x8 < l0.me16x16.cost) {
        type = MB_P_8x8;
        partition = PART_8x8;
        best = l0.cost8x8;
        for (int k = 0; k < 4; k++) mb.sub_partition[k] = SUB_L0_8x8;
        if (par.inter & VORQ_ANALYSE_PSUB8x8) {
            const int before = best;
            bool changed = false;
            for (int k = 0; k < 4; k++) {
                // Still a metric cost in RD mode, as rd_p8x8 replaced only the total. The
                // comparison with the sub-partition costs is therefore on one scale.
                const int c8 = l0.me8x8[k].cost;
                analyse_p4x4(c, k);
                // 4x4 serves as the gate: if splitting that far does not beat 8x8, the 8x4 and 4x8
                // shapes are not searched for this block.
                if (l0.cost4x4[k] < c8) {
                    int s = l0.cost4x4[k];
                    mb.sub_partition[k] = SUB_L0_4x4;
                    analyse_p8x4(c, k);
                    if (l0.cost8x4[k] < s) {
                        mb.sub_partition[k] = SUB_L0_8x4;
                        s = l0.cost8x4[k];
                    }
                    analyse_p4x8(c, k);
                    if (l0.cost4x8[k] < s) {
                        mb.sub_partition[k] = SUB_L0_4x8;
                        s = l0.cost4x8[k];
                    }
                    // Swaps the block's share of the total: going from 400 to 360 lowers best by
                    // 40. In RD mode the sum is on mixed scales, but any change leads to the trial
                    // below, which replaces it.
                    best += s - c8;
                    changed = true;
                }
                // The searches leave the vectors of the last shape tried in the cache. The chosen
                // ones must be back before the next block is predicted.
                cache_mv_p8x8(c, k);
            }
            if (changed && p->rd_mode) {
                best = rd_cost_as(h, sl, MB_P_8x8, p->lambda2);
                // The metric chose the shapes, but the RD cost has the last word. If the split is
                // dearer, all four blocks return to 8x8, in sub_partition as well as in the cache.
                if (best > before) {
                    best = before;
                    for (int k = 0; k < 4; k++) {
                        mb.sub_partition[k] = SUB_L0_8x8;
                        cache_mv_p8x8(c, k);
                    }
                }
            }
        }
    }

    // Lets 16x8 and 8x16 be tried even when 8x8 loses narrowly. With 16x16 at 1000 and vector
    // costs of 12 and 8, an 8x8 cost of 1015 qualifies and 1020 does not.
    int threshold = psub16 ? l0.me8x8[1].mv_cost + l0.me8x8[2].mv_cost : 0;
    // In RD mode the costs compared are on the lambda2 scale.
    if (p->rd_mode) threshold = (int)((int64_t)threshold * p->lambda2 / lambda);
    if (psub16 && l0.cost8x8 < l0.me16x16.cost + threshold) {
        analyse_p16x8_8x16(c, true);
        if (l0.cost16x8 < best) {
            type = MB_P_L0;
            partition = PART_16x8;
            best = l0.cost16x8;
        }
        analyse_p16x8_8x16(c, false);
        if (l0.cost8x16 < best) {
            type = MB_P_L0;
            partition = PART_8x16;
            best = l0.cost8x16;
        }
    }

    // The trials changed mb.partition as they ran, so the winner is written back before anything
    // reads it.
    mb.type = type;
    mb.partition = partition;
    if (p->rd_mode) {
        // The RD costs stand; no final refinement. The winner's vectors go
        // into the cache before the transform-size trial.
        p_update_cache(c);
        rd_transform_choice(h, sl, p->lambda2, &best, &p->best_satd);
        *cost = best;
        return P_ANALYSIS_INTER;
    }
    // The final refinement; the refined records hold no reference costs.
    int total = 0;
    switch (partition) {
    case PART_16x16:
        me_refine_qpel(h, &sl->mb, &l0.me16x16);
        total = l0.me16x16.cost;
        break;
    case PART_16x8:
    case PART_8x16: {
        vorq_me *ms = partition == PART_16x8 ? l0.me16x8 : l0.me8x16;
        for (int i = 0; i < 2; i++) {
            me_refine_qpel(h, &sl->mb, &ms[i]);
            total += ms[i].cost;
        }
        break;
    }
    // The 8x8 case: each block refines only the records of its chosen shape, which number 1, 2 or
    // 4.
    default:
        for (int k = 0; k < 4; k++) {
            vorq_me *ms;
            int n;
            switch (mb.sub_partition[k]) {
            case SUB_L0_8x8: ms = &l0.me8x8[k], n = 1; break;
            case SUB_L0_8x4: ms = l0.me8x4[k], n = 2; break;
            case SUB_L0_4x8: ms = l0.me4x8[k], n = 2; break;
            case SUB_L0_4x4: ms = l0.me4x4[k], n = 4; break;
            default:
                vorq_log(h, VORQ_LOG_ERROR, "internal error (!8x8 && !4x4)\n");
                // A count of zero keeps the loop below from touching the null pointer.
                ms = nullptr, n = 0;
                break;
            }
            for (int j = 0; j < n; j++) {
                me_refine_qpel(h, &sl->mb, &ms[j]);
                total += ms[j].cost;
            }
        }
        break;
    }
    // Has to follow the refinement, which may move the vectors; the cache still holds those from
    // before it.
    p_update_cache(c);
    (void)best;
    *cost = total;
    return P_ANALYSIS_INTER;
}
