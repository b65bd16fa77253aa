// Mode decision: intra 16x16 / 4x4 / 8x8 and chroma by cost, the macroblock's
// QP and its coding flags.
#include "encoder/analyse.h"
#include "encoder/me.h"

#include <cstddef>
#include <cstdlib>
#include <initializer_list>

#include "encoder/analyse_b.h"
#include "encoder/analyse_p.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"

const int lambda2_table[52] = {
    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    2,    2,    3,
    4,    5,    6,    7,    9,    11,   14,   18,   23,   29,   36,   46,   58,   73,   91,   115,  145,  183,
    230,  290,  366,  461,  581,  731,  922,  1161, 1463, 1843, 2322, 2926, 3686, 4645, 5852, 7373,
};

namespace {

struct mb_analysis {
    int lambda;
    int lambda2;
    int qp;
    int rd_mode;
    int fast_intra;
    int best_satd;
    int cost_i16x16, mode_i16x16;
    int cost_i8x8, modes_i8x8[2][2];
    int cost_i4x4, modes_i4x4[4][4];
    int cost_chroma, mode_chroma;
    // The 4x4 decision's coded luma, kept while the 8x8 decision overwrites
    // it, so that the coder can still reuse it when 4x4 wins.
    bool i4x4_kept;
    uint8_t i4x4_nnz[16];
    ALIGNED_16(pixel i4x4_recon[16 * 16]);
};

// The decision metric (SATD or SAD, fixed at open) of one block size.
int mbcmp(const vorq_encoder *h, int size, const pixel *src, int ss, const pixel *pred, int ps) {
    return h->dsp.pix.mbcmp[size](src, ss, pred, ps);
}

// Bits of ue(v) for the standard numbers of the 16x16 and chroma modes.
int ue_bits(int v) { return bits_size_ue((uint32_t)v); }
int i16x16_std(int mode) { return mode >= I_PRED_16x16_DC_LEFT ? I_PRED_16x16_DC : mode; }
int chroma_std(int mode) { return mode >= I_PRED_CHROMA_DC_LEFT ? I_PRED_CHROMA_DC : mode; }
int i4x4_std(int mode) { return mode >= I_PRED_4x4_DC_LEFT ? I_PRED_4x4_DC : mode; }

void analyse_init(const vorq_encoder *h, vorq_slice *sl, mb_analysis *a, int qp) {
    vorq_mb &m = sl->mb;
    memset(a, 0, offsetof(mb_analysis, i4x4_nnz));  // the kept blocks are written before they are read
    a->qp = qp;
    m.qp = qp;
    a->lambda = lambda_table[qp];
    a->lambda2 = lambda2_table[qp];
    // Rate-distortion decisions: B slices only with b-rdo.
    a->rd_mode = h->params.subme >= 6 && (sl->sh.slice_type != SLICE_TYPE_B || h->params.brdo);
    m.me_method = h->params.me;
    m.subpel_refine = h->params.subme;
    m.chroma_me = h->params.chroma_me && sl->sh.slice_type == SLICE_TYPE_P && h->params.subme >= 5;
    m.trellis_on = h->params.trellis == 2;
    m.denoise_on = 0;
    m.pred_ready = 0;
    m.intra4x4_ready = 0;
    m.transform_8x8 = 0;
    m.transform_8x8_allowed = 0;
    m.partition = PART_16x16;

    a->cost_i16x16 = a->cost_i8x8 = a->cost_i4x4 = a->cost_chroma = COST_MAX;
    a->best_satd = COST_MAX;
    a->fast_intra = 0;
    if (sl->sh.slice_type == SLICE_TYPE_I) return;

    // Vector limits: motion compensation may reach 24 samples beyond the
    // picture; the search starts within 8 and the vector length limit, and
    // the hard bounds keep every search and refinement inside the planes.
    me_set_window(&m, m.mb_x, m.mb_y, m.mb_width, m.mb_height, h->params.mv_range);

    const int first = sl->sh.first_mb;
    if (m.mb_xy - first >= 5 && !a->rd_mode) {
        bool keep = mb_is_intra_predicted(m.type_left) || mb_is_intra_predicted(m.type_top) || mb_is_intra_predicted(m.type_topleft) ||
                    mb_is_intra_predicted(m.type_topright);
        if (sl->sh.slice_type == SLICE_TYPE_P && h->ref0_count > 0 && mb_is_intra_predicted(h->ref0[0]->mb_type[m.mb_xy]))
            keep = true;
        if (m.mb_xy - first < 3 * sl->intra_count) keep = true;
        a->fast_intra = !keep;
    }
}

void analyse_intra_chroma(const vorq_encoder *h, vorq_slice *sl, mb_analysis *a) {
    if (a->cost_chroma < COST_MAX) return;
    vorq_mb &m = sl->mb;
    int modes[4];
    const int n = intra_chroma_candidates(m.neighbour, modes);
    const int ss = h->fenc->stride[1], ds = m.pic.stride[1];
    // With every neighbour present the first three modes (DC, H, V) are
    // costed without predicting into the reconstruction.
    int x3[3] = {0, 0, 0};
    const bool fast = n == 4;
    if (fast) {
        int cr[3];
        h->dsp.pix.intra_mbcmp_x3_8x8c(m.pic.fenc[1], ss, m.pic.fdec[1], ds, x3);
        h->dsp.pix.intra_mbcmp_x3_8x8c(m.pic.fenc[2], ss, m.pic.fdec[2], ds, cr);
        for (int k = 0; k < 3; k++) x3[k] += cr[k];
    }
    for (int i = 0; i < n; i++) {
        const int mode = modes[i];
        int sad;
        if (fast && mode < 3) {
            sad = x3[mode];
        } else {
            h->dsp.predict.chroma[mode](m.pic.fdec[1], ds);
            h->dsp.predict.chroma[mode](m.pic.fdec[2], ds);
            sad = mbcmp(h, PIXEL_8x8, m.pic.fenc[1], ss, m.pic.fdec[1], ds) +
                  mbcmp(h, PIXEL_8x8, m.pic.fenc[2], ss, m.pic.fdec[2], ds);
        }
        const int cost = sad + a->lambda * ue_bits(chroma_std(mode));
        if (cost < a->cost_chroma) {
            a->cost_chroma = cost;
            a->mode_chroma = mode;
        }
    }
    m.chroma_mode = a->mode_chroma;
}

// RD mode: an intra candidate whose metric cost (with the chroma term when
// chroma takes part in the inter metric) is within t of the best inter
// metric gets its real coded cost; the others keep their metric cost scaled
// by s / 256, the ratio of the inter candidate's RD cost to its metric cost.
struct rd_intra_scale {
    int64_t t;
    uint64_t s;
};

void rd_intra_cost(const vorq_encoder *h, vorq_slice *sl, mb_analysis *a, int type, int *cost,
                   const rd_intra_scale &sc) {
    if (*cost >= COST_MAX) return;
    if (sl->mb.chroma_me) *cost += a->cost_chroma;
    if (*cost < sc.t) {
        if (type == MB_I16x16) sl->mb.i16x16_mode = a->mode_i16x16;
        *cost = rd_cost_as(h, sl, type, a->lambda2);
    } else {
        const uint64_t v = ((uint64_t)*cost * sc.s) >> 8;
        *cost = v > (uint64_t)(COST_MAX - 1) ? COST_MAX - 1 : (int)v;
    }
}

// Kept out of line so that a profile can tell the intra decision from the
// inter one (one call per macroblock).
[[gnu::noinline]] void analyse_intra(const vorq_encoder *h, vorq_slice *sl, mb_analysis *a, int inter_cost) {
    vorq_mb &m = sl->mb;
    const bool b_slice = sl->sh.slice_type == SLICE_TYPE_B;
    const unsigned flags = sl->sh.slice_type == SLICE_TYPE_I ? h->params.intra : h->params.inter;
    const int lambda = a->lambda;
    pixel *dec = m.pic.fdec[0];
    const pixel *enc = m.pic.fenc[0];
    const int ds = m.pic.stride[0], ss = h->fenc->stride[0];

    int modes[9];
    int n = intra_16x16_candidates(m.neighbour, modes);
    // The four candidates come with every neighbour: V, H and DC by one call
    // that leaves the reconstruction alone.
    int x3[3];
    if (n == 4) h->dsp.pix.intra_mbcmp_x3_16x16(enc, ss, dec, ds, x3);
    for (int i = 0; i < n; i++) {
        int sad;
        if (n == 4 && modes[i] < 3) {
            sad = x3[modes[i]];
        } else {
            h->dsp.predict.i16x16[modes[i]](dec, ds);
            sad = mbcmp(h, PIXEL_16x16, enc, ss, dec, ds);
        }
        const int cost = sad + lambda * ue_bits(i16x16_std(modes[i]));
        if (cost < a->cost_i16x16) {
            a->cost_i16x16 = cost;
            a->mode_i16x16 = modes[i];
        }
    }
    rd_intra_scale sc{0, 0};
    if (a->rd_mode) {
        // Both in 64 bits: best_satd is COST_MAX where no inter candidate
        // was weighed, and inter_cost x 256 does not fit 32 bits.
        const int64_t bs = vmax(a->best_satd, 1);
        sc.t = b_slice ? bs * 9 / 8 : bs * 5 / 4 + 10 * (int64_t)lambda;
        sc.s = vmin((uint64_t)inter_cost * 256 / (uint64_t)bs + 1, (uint64_t)1 << 20);
        analyse_intra_chroma(h, sl, a);
        rd_intra_cost(h, sl, a, MB_I16x16, &a->cost_i16x16, sc);
    } else if (b_slice) {
        a->cost_i16x16 += 9 * lambda;
    }
    if (a->fast_intra && 2LL * inter_cost < a->cost_i16x16) return;

    // Without RD a 4x4 or 8x8 analysis stops once it cannot win (below): its
    // cost with `left` blocks still to come at lambda each and the terms
    // `after` the loop has reached `enough`; the cost then becomes that bound.
    const int64_t enough =
        a->rd_mode ? INT64_MAX : (int64_t)(b_slice ? vmin(a->cost_i16x16, inter_cost) : a->cost_i16x16);
    const auto stops = [&](int &cost, int left, int after) {
        if ((int64_t)cost + left * lambda + after < enough) return false;
        cost += left * lambda;
        return true;
    };

    if (flags & VORQ_ANALYSE_I4x4) {
        a->cost_i4x4 = 0;
        // Without RD the 4x4 cost only grows block by block. Once it (with
        // the terms added after the loop) reaches the 16x16 cost, 4x4 loses
        // every comparison the final one would lose: it is never chosen nor
        // the least intra cost, and "below the inter cost" is then true only
        // where 16x16 is below it too. The rest of its blocks need no
        // analysis, nor its samples any use. B pictures keep no intra sums:
        // there the inter cost bounds it as well. Every block still to come
        // costs at least lambda (its mode's bits), which is counted ahead.
        const int after = 24 * lambda + (b_slice ? 9 * lambda : 0);
        bool stopped = stops(a->cost_i4x4, 16, after);
        for (int i = 0; i < 16 && !stopped; i++) {
            const int pred = mb_predict_intra4x4_mode(&sl->mb, i);
            intra4x4_fill_topright(h, sl, i);
            pixel *bd = dec + block4_offset(i, ds);
            const pixel *be = enc + block4_offset(i, ss);
            n = intra_4x4_candidates(m.neighbour4[i], modes);
            int best = COST_MAX, best_mode = modes[0];
            int last = -1;  // the mode whose prediction is in the reconstruction
            if (n == 9) {
                // All nine modes (left and top present) are costed by one
                // call that leaves the reconstruction alone. Each is its own
                // standard mode here: the predicted one costs one bit and the
                // others four, so it is 3 lambda cheaper and 4 lambda are
                // added after the choice (the first of equal costs wins, as
                // in the loop below).
                int x9[9];
                h->dsp.pix.intra_mbcmp_x9_4x4(be, ss, bd, ds, x9);
                x9[pred] -= 3 * lambda;
                best = x9[best_mode];
                for (int k = 1; k < 9; k++)
                    if (x9[modes[k]] < best) {
                        best = x9[modes[k]];
                        best_mode = modes[k];
                    }
                best += 4 * lambda;
            } else {
                for (int k = 0; k < n; k++) {
                    h->dsp.predict.i4x4[modes[k]](bd, ds);
                    const int cost = mbcmp(h, PIXEL_4x4, be, ss, bd, ds) + lambda * (i4x4_std(modes[k]) == pred ? 1 : 4);
                    last = modes[k];
                    if (cost < best) {
                        best = cost;
                        best_mode = modes[k];
                    }
                }
            }
            a->cost_i4x4 += best;
            if ((stopped = stops(a->cost_i4x4, 15 - i, after))) break;
            a->modes_i4x4[block_idx_x[i]][block_idx_y[i]] = best_mode;
            if (best_mode != last) h->dsp.predict.i4x4[best_mode](bd, ds);
            // The block is coded with its mode in the cache (the lossless
            // residual depends on it).
            m.cache.intra4x4_pred_mode[scan8[i]] = (int8_t)best_mode;
            encode_intra4x4_block(h, sl, i, a->qp);
        }
        a->cost_i4x4 += 24 * lambda;
        // The coder quantises with the final settings: the trellis (on in
        // the decision only at level 2) and noise reduction (off in it).
        m.intra4x4_ready = !stopped && m.trellis_on == (h->params.trellis != 0) && h->params.nr == 0;
        if (a->rd_mode) rd_intra_cost(h, sl, a, MB_I4x4, &a->cost_i4x4, sc);
        else if (b_slice) a->cost_i4x4 += 9 * lambda;
    }

    if (flags & VORQ_ANALYSE_I8x8) {
        // Its blocks overwrite the 4x4 reconstruction and counts: keep them.
        if (m.intra4x4_ready) {
            for (int y = 0; y < 16; y++) memcpy(a->i4x4_recon + 16 * y, dec + y * ds, 16);
            for (int i = 0; i < 16; i++) a->i4x4_nnz[i] = m.cache.non_zero_count[scan8[i]];
            a->i4x4_kept = true;
        }
        m.intra4x4_ready = 0;
        a->cost_i8x8 = 0;
        // As for 4x4: once past the 16x16 cost (in B pictures past the inter
        // cost too) it cannot win, and 4x4 is below it exactly when it was
        // below the full 8x8 cost.
        const int after = b_slice ? 9 * lambda : 0;
        const bool stopped = stops(a->cost_i8x8, 4, after);
        for (int k = 0; k < 4 && !stopped; k++) {
            const int pred = mb_predict_intra4x4_mode(&sl->mb, 4 * k);
            pixel *bd = dec + block8_offset(k, ds);
            const pixel *be = enc + block8_offset(k, ss);
            n = intra_4x4_candidates(m.neighbour8[k], modes);
            int best = COST_MAX, best_mode = modes[0];
            for (int j = 0; j < n; j++) {
                h->dsp.predict.i8x8[modes[j]](bd, ds, m.neighbour8[k]);
                const int cost = mbcmp(h, PIXEL_8x8, be, ss, bd, ds) + lambda * (i4x4_std(modes[j]) == pred ? 1 : 4);
                if (cost < best) {
                    best = cost;
                    best_mode = modes[j];
                }
            }
            a->cost_i8x8 += best;
            if (stops(a->cost_i8x8, 3 - k, after)) break;
            a->modes_i8x8[k & 1][k >> 1] = best_mode;
            h->dsp.predict.i8x8[best_mode](bd, ds, m.neighbour8[k]);
            encode_intra8x8_block(h, sl, k, a->qp);
            for (int j = 0; j < 4; j++) m.cache.intra4x4_pred_mode[scan8[4 * k + j]] = (int8_t)best_mode;
        }
        if (a->rd_mode) rd_intra_cost(h, sl, a, MB_I8x8, &a->cost_i8x8, sc);
        else if (b_slice) a->cost_i8x8 += 9 * lambda;
    }
}

// List-0 reference and vector of the whole macroblock.
void fill_l0(const vorq_encoder *h, vorq_slice *sl, int ref, const int16_t mv[2]) {
    vorq_mb &m = sl->mb;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int e = scan8[0] + x + 8 * y;
            m.cache.ref[0][e] = (int8_t)ref;
            m.cache.mv[0][e][0] = mv[0];
            m.cache.mv[0][e][1] = mv[1];
        }
}

void analyse_update_cache(const vorq_encoder *h, vorq_slice *sl, mb_analysis *a) {
    vorq_mb &m = sl->mb;
    int8_t *modes = m.cache.intra4x4_pred_mode;
    switch (m.type) {
    case MB_I4x4:
        for (int i = 0; i < 16; i++) modes[scan8[i]] = (int8_t)a->modes_i4x4[block_idx_x[i]][block_idx_y[i]];
        if (a->i4x4_kept) {
            // The 4x4 levels are untouched by the 8x8 decision; its samples
            // and counts come back.
            const int ds = m.pic.stride[0];
            for (int y = 0; y < 16; y++) memcpy(m.pic.fdec[0] + y * ds, a->i4x4_recon + 16 * y, 16);
            for (int i = 0; i < 16; i++) m.cache.non_zero_count[scan8[i]] = a->i4x4_nnz[i];
            m.intra4x4_ready = 1;
        }
        analyse_intra_chroma(h, sl, a);
        break;
    case MB_I8x8:
        for (int k = 0; k < 4; k++)
            for (int j = 0; j < 4; j++) modes[scan8[4 * k + j]] = (int8_t)a->modes_i8x8[k & 1][k >> 1];
        analyse_intra_chroma(h, sl, a);
        break;
    case MB_I16x16:
        m.i16x16_mode = a->mode_i16x16;
        analyse_intra_chroma(h, sl, a);
        break;
    case MB_P_L0:
    case MB_P_8x8:
        // The P and B decisions left their references and vectors in the cache.
        break;
    case MB_P_SKIP: {
        int16_t mv[2];
        mb_predict_mv_pskip(&sl->mb, mv);
        m.partition = PART_16x16;
        fill_l0(h, sl, 0, mv);
        break;
    }
    case MB_B_SKIP:
    case MB_B_DIRECT:
        for (int k = 0; k < 4; k++) mb_load_mv_direct8x8(&sl->mb, k);
        break;
    default:
        // The B decision left the other B classes in the cache.
        if (m.type < MB_B_L0_L0 || m.type > MB_B_8x8)
            vorq_log(h, VORQ_LOG_ERROR, "internal error (invalid MB type)\n");
        break;
    }
}

// Transform size of inter macroblocks, by the 8x8 against the 4x4 metric of
// the prediction.
void analyse_transform(const vorq_encoder *h, vorq_slice *sl) {
    vorq_mb &m = sl->mb;
    m.transform_8x8_allowed = h->params.dct8x8 && !mb_is_intra(m.type) && mb_transform_8x8_allowed(&sl->mb);
    if (!m.transform_8x8_allowed) return;
    mb_mc(&sl->mb);
    m.pred_ready = 1;
    const pixel *enc = m.pic.fenc[0], *dec = m.pic.fdec[0];
    const int ss = h->fenc->stride[0], ds = m.pic.stride[0];
    m.transform_8x8 = h->dsp.pix.sa8d[0](enc, ss, dec, ds) < h->dsp.pix.satd[PIXEL_16x16](enc, ss, dec, ds);
}

// The better of the three intra candidates (16x16 first among equals).
void decide_intra(const vorq_encoder *h, vorq_slice *sl, mb_analysis *a) {
    vorq_mb &m = sl->mb;
    m.type = MB_I16x16;
    int best = a->cost_i16x16;
    if (a->cost_i4x4 < best) {
        m.type = MB_I4x4;
        best = a->cost_i4x4;
    }
    if (a->cost_i8x8 < best) m.type = MB_I8x8;
}

}  // namespace

namespace {

// 16x16 luma and chroma blocks offer the same four predictions in different
// numbering; which of them an edge allows does not depend on the plane.
struct whole_block_modes {
    int v, h, dc, plane, dc_left, dc_top, dc_128;
};

int whole_block_candidates(unsigned neighbour, const whole_block_modes &n, int modes[4]) {
    if (neighbour & NEIGHBOUR_TOPLEFT) {
        modes[0] = n.v;
        modes[1] = n.h;
        modes[2] = n.dc;
        modes[3] = n.plane;
        return 4;
    }
    if (neighbour & NEIGHBOUR_LEFT) {
        modes[0] = n.dc_left;
        modes[1] = n.h;
        return 2;
    }
    if (neighbour & NEIGHBOUR_TOP) {
        modes[0] = n.dc_top;
        modes[1] = n.v;
        return 2;
    }
    modes[0] = n.dc_128;
    return 1;
}

}  // namespace

int intra_16x16_candidates(unsigned neighbour, int modes[4]) {
    static const whole_block_modes n = {I_PRED_16x16_V,       I_PRED_16x16_H,      I_PRED_16x16_DC,    I_PRED_16x16_P,
                                        I_PRED_16x16_DC_LEFT, I_PRED_16x16_DC_TOP, I_PRED_16x16_DC_128};
    return whole_block_candidates(neighbour, n, modes);
}

int intra_chroma_candidates(unsigned neighbour, int modes[4]) {
    static const whole_block_modes n = {I_PRED_CHROMA_V,       I_PRED_CHROMA_H,
                                        I_PRED_CHROMA_DC,      I_PRED_CHROMA_P,
                                        I_PRED_CHROMA_DC_LEFT, I_PRED_CHROMA_DC_TOP,
                                        I_PRED_CHROMA_DC_128};
    return whole_block_candidates(neighbour, n, modes);
}

int intra_4x4_candidates(unsigned neighbour, int modes[9]) {
    if ((neighbour & NEIGHBOUR_LEFT) && (neighbour & NEIGHBOUR_TOP)) {
        static const int all[9] = {I_PRED_4x4_DC,  I_PRED_4x4_H,  I_PRED_4x4_V,  I_PRED_4x4_DDL, I_PRED_4x4_DDR,
                                   I_PRED_4x4_VR,  I_PRED_4x4_HD, I_PRED_4x4_VL, I_PRED_4x4_HU};
        memcpy(modes, all, sizeof(all));
        return 9;
    }
    if (neighbour & NEIGHBOUR_LEFT) {
        modes[0] = I_PRED_4x4_DC_LEFT;
        modes[1] = I_PRED_4x4_H;
        modes[2] = I_PRED_4x4_HU;
        return 3;
    }
    if (neighbour & NEIGHBOUR_TOP) {
        modes[0] = I_PRED_4x4_DC_TOP;
        modes[1] = I_PRED_4x4_V;
        modes[2] = I_PRED_4x4_DDL;
        modes[3] = I_PRED_4x4_VL;
        return 4;
    }
    modes[0] = I_PRED_4x4_DC_128;
    return 1;
}

void macroblock_analyse(const vorq_encoder *h, vorq_slice *sl) {
    vorq_mb &m = sl->mb;
    mb_analysis a;
    analyse_init(h, sl, &a, sl->sh.qp);
    const int slice_type = sl->sh.slice_type;
    const int lambda = a.lambda;

    // Inter candidates: the P decision with motion search (analyse_p.cpp).
    int inter_type = -1, inter_cost = COST_MAX;
    b_analysis ba;
    if (slice_type == SLICE_TYPE_P && h->ref0_count > 0) {
        p_analysis pa;
        const int r = analyse_p_inter(h, sl, &pa, lambda, a.qp, &inter_cost);
        // Either skip result comes straight from a successful skip probe,
        // which left the skip prediction in the reconstruction.
        if (r == P_ANALYSIS_SKIP_DONE) {
            m.pred_ready = 1;
            return;
        }
        if (r == P_ANALYSIS_SKIP_EARLY) {
            m.pred_ready = 1;
            analyse_update_cache(h, sl, &a);
            if (!a.rd_mode) analyse_transform(h, sl);
            m.trellis_on = h->params.trellis != 0;
            m.denoise_on = h->params.nr != 0;
            return;
        }
        inter_type = m.type;
        if (a.rd_mode) a.best_satd = pa.best_satd;
    } else if (slice_type == SLICE_TYPE_B && h->ref0_count > 0 && h->ref1_count > 0) {
        // The B decision with motion search over both lists (analyse_b.cpp).
        if (analyse_b_inter(h, sl, &ba, lambda, a.qp, &inter_cost) == B_ANALYSIS_SKIP) {
            analyse_update_cache(h, sl, &a);
            if (!a.rd_mode) analyse_transform(h, sl);
            m.trellis_on = h->params.trellis != 0;
            m.denoise_on = h->params.nr != 0;
            return;
        }
        inter_type = m.type;
        if (a.rd_mode) a.best_satd = ba.best_satd;
    }

    analyse_intra(h, sl, &a, inter_cost);
    if (slice_type == SLICE_TYPE_B) {
        // Each intra class in turn against the best so far.
        int best = inter_cost;
        m.type = inter_type >= 0 ? inter_type : MB_I16x16;
        if (a.cost_i16x16 < best || inter_type < 0) {
            m.type = MB_I16x16;
            best = a.cost_i16x16;
        }
        if (a.cost_i8x8 < best) {
            m.type = MB_I8x8;
            best = a.cost_i8x8;
        }
        if (a.cost_i4x4 < best) m.type = MB_I4x4;
        if (!mb_is_intra(m.type) && m.type != MB_B_DIRECT) analyse_b_finish(h, sl, &ba);
    } else if (slice_type == SLICE_TYPE_P) {
        // With chroma in the inter metric, intra candidates that might win
        // carry their chroma cost too.
        if (m.chroma_me && !a.rd_mode &&
            (a.cost_i16x16 < inter_cost || a.cost_i8x8 < inter_cost || a.cost_i4x4 < inter_cost)) {
            analyse_intra_chroma(h, sl, &a);
            for (int *c : {&a.cost_i16x16, &a.cost_i8x8, &a.cost_i4x4})
                if (*c < COST_MAX) *c += a.cost_chroma;
        }
        int type = MB_I16x16, best = a.cost_i16x16;
        if (a.cost_i8x8 < best) {
            type = MB_I8x8;
            best = a.cost_i8x8;
        }
        if (a.cost_i4x4 < a.cost_i16x16 && a.cost_i4x4 < a.cost_i8x8) {
            type = MB_I4x4;
            best = a.cost_i4x4;
        }
        m.type = inter_type >= 0 && !(best < inter_cost) ? inter_type : type;
        if (inter_type >= 0) {
            // The scene-cut test weighs these sums.
            sl->stats.intra_cost += best;
            sl->stats.inter_cost += best < inter_cost ? best : inter_cost;
        }
    } else {
        decide_intra(h, sl, &a);
    }

    analyse_update_cache(h, sl, &a);
    if (!a.rd_mode) analyse_transform(h, sl);
    m.trellis_on = h->params.trellis != 0;
    m.denoise_on = h->params.nr != 0;
}
