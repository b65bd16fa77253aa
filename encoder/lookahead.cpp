// The look-ahead: cheap cost estimates of pictures on their half-resolution
// planes, predicted from past and future pictures or intra only. The
// picture-type decision, the scene-cut test and rate control read them.
#include "encoder/lookahead.h"

#include <atomic>
#include <climits>
#include <initializer_list>

#include "core/mc.h"
#include "encoder/me.h"
#include "encoder/slice.h"
#include "encoder/threads.h"

namespace {

// The estimator works at a fixed quality: its costs compare pictures with
// each other, not with the real coding.
constexpr int LOWRES_QP = 12;
constexpr int LOWRES_SUBPEL = 4;
// Vector length is bounded only by the lowres planes' border.
constexpr int LOWRES_MV_RANGE = 2048;

}  // namespace

int lowres_interior_count(const vorq_encoder *h) {
    return vmax(h->mb_width - 2, 0) * vmax(h->mb_height - 2, 0);
}

void lookahead_init(const vorq_encoder *h, vorq_lookahead *a) {
    a->qp = LOWRES_QP;
    a->lambda = 1;
    a->mv_costs = me_mv_costs(a->qp, a->lambda);
    vorq_mb &m = a->mb;
    m.me_method = h->params.me == VORQ_ME_DIA ? VORQ_ME_DIA : VORQ_ME_HEX;
    m.subpel_refine = LOWRES_SUBPEL;
    m.chroma_me = 0;
}

namespace {

// lowres_mb_cost, counting a P or intra estimate's intra blocks in *intra.
int mb_cost(const vorq_encoder *h, vorq_lookahead *a, vorq_frame **frames, int p0, int p1, int b, int dist_scale,
            int *intra) {
    vorq_mb &m = a->mb;
    vorq_frame *fb = frames[b];
    const int mbw = h->mb_width, mbh = h->mb_height;
    const int mb_x = m.mb_x, mb_y = m.mb_y;
    const bool bidir = b < p1;
    const int L = fb->stride_lowres;
    const int64_t o = 8 * (mb_x + (int64_t)mb_y * L);
    const int i = mb_x + mb_y * mbw;
    pixel *const src = fb->lowres[0] + o;
    int best = COST_MAX;

    if (p0 != b) {
        const int pos[2] = {mb_x, mb_y}, count[2] = {mbw, mbh};
        for (int d = 0; d < 2; d++) {
            m.mv_min_fpel[d] = -8 * pos[d] - 4;
            m.mv_max_fpel[d] = 8 * (count[d] - pos[d] - 1) + 4;
            m.mv_min_spel[d] = 4 * (m.mv_min_fpel[d] - 8);
            m.mv_max_spel[d] = 4 * (m.mv_max_fpel[d] + 8);
        }
        // The planes have the same border on every side; no search step,
        // however long the walk, reads beyond it.
        const int border = (L - 8 * mbw) / 2;
        me_set_limits(&m, mb_x, mb_y, mbw, mbh, 8, border, LOWRES_MV_RANGE);

        vorq_me me[2] = {};
        for (int l = 0; l < 1 + bidir; l++) {
            vorq_frame *ref = frames[l ? p1 : p0];
            me[l].block_size = PIXEL_8x8;
            me[l].mv_costs = a->mv_costs;
            me[l].stride[0] = L;
            me[l].src[0] = src;
            for (int k = 0; k < 4; k++) me[l].ref_planes[k] = ref->lowres[k] + o;
        }

        // A bi-predicted trial: the average of both lists' predictions.
        auto trial = [&](const int w0[2], const int w1[2], int penalty) {
            alignas(16) pixel pred[8 * 8];
            alignas(16) pixel buf[8 * 8];
            h->dsp.mc.luma(me[0].ref_planes, L, pred, 8, w0[0], w0[1], 8, 8);
            int stride = 8;
            const pixel *p = h->dsp.mc.get_ref(me[1].ref_planes, L, buf, &stride, w1[0], w1[1], 8, 8);
            h->dsp.mc.avg[PIXEL_8x8](pred, 8, p, stride);
            const int cost = penalty + h->dsp.pix.mbcmp[PIXEL_8x8](src, L, pred, 8);
            if (cost < best) {
                best = cost;
                for (int c = 0; c < 2; c++) {
                    fb->mv[0][i][c] = (int16_t)w0[c];
                    fb->mv[1][i][c] = (int16_t)w1[c];
                }
            }
        };

        if (bidir) {
            // Temporal: the future reference's own vector, split by distance.
            const int16_t *r = frames[p1]->mv[0][i];
            int w0[2], w1[2];
            for (int c = 0; c < 2; c++) {
                w0[c] = (r[c] * dist_scale + 128) >> 8;
                w1[c] = clip3(w0[c] - r[c], m.mv_min_spel[c], m.mv_max_spel[c]);
                w0[c] = clip3(w0[c], m.mv_min_spel[c], m.mv_max_spel[c]);
            }
            trial(w0, w1, 0);
            const int zero[2] = {0, 0};
            trial(zero, zero, 0);
        }

        const int b0 = best;
        for (int l = 0; l < 1 + bidir; l++) {
            int16_t(*mv)[2] = fb->mv[l];
            const int nb[4] = {i - 1, i - mbw, i - mbw + 1, i - mbw - 1};
            for (int c = 0; c < 2; c++) me[l].mvp[c] = median3(mv[nb[0]][c], mv[nb[1]][c], mv[nb[2]][c]);
            int mvc[4][2];
            for (int k = 0; k < 4; k++)
                for (int c = 0; c < 2; c++) mvc[k][c] = mv[nb[k]][c];
            me_search_ref(h, &a->mb, &me[l], mvc, 4, nullptr);
            best = vmin(best, me[l].cost + 3);
        }

        if (bidir && (me[0].mv[0] | me[0].mv[1] | me[1].mv[0] | me[1].mv[1])) trial(me[0].mv, me[1].mv, 5);
        if (best < b0) {
            for (int c = 0; c < 2; c++) fb->mv[0][i][c] = (int16_t)me[0].mv[c];
            if (bidir)
                for (int c = 0; c < 2; c++) fb->mv[1][i][c] = (int16_t)me[1].mv[c];
        }
    }

    // Intra: the chroma-style 8x8 predictors over the block's own edges.
    alignas(16) pixel edge[9 * 9];
    memcpy(edge, src - L - 1, 9);
    for (int y = 0; y < 8; y++) edge[9 * (y + 1)] = src[(int64_t)y * L - 1];
    const int before_intra = best;
    static const int modes[4] = {I_PRED_CHROMA_DC, I_PRED_CHROMA_H, I_PRED_CHROMA_V, I_PRED_CHROMA_P};
    for (int mode : modes) {
        h->dsp.predict.chroma[mode](edge + 10, 9);
        const int cost = h->dsp.pix.mbcmp[PIXEL_8x8](src, L, edge + 10, 9) + 5 + 10 * bidir;
        best = vmin(best, cost);
    }
    if (best < before_intra) {
        if (!bidir) ++*intra;
        if (p1 > p0 + 1) best = best * 9 / 8;
    }
    return best;
}

// The estimate on several threads, a row per job. A block's search starts
// from the vectors of its left, upper-left, upper and upper-right
// neighbours, so a row runs two blocks behind the row above it (a wavefront)
// and every block sees the neighbours the raster order gives it; the rows'
// sums and intra counts are added in row order afterwards.
struct lowres_wavefront {
    const vorq_encoder *h;
    const vorq_lookahead *a;
    vorq_frame **frames;
    int p0, p1, b, dist_scale;
};

void lowres_row_job(void *ctx, int job) {
    const lowres_wavefront *w = static_cast<const lowres_wavefront *>(ctx);
    const vorq_encoder *h = w->h;
    const int mbw = h->mb_width, last = mbw - 2;
    vorq_lookahead a = *w->a;
    vorq_lookahead_row &row = h->lookahead_rows[job];
    std::atomic_ref<int> done(row.done);
    int64_t sum = 0;
    int intra = 0;
    for (int x = 1; x <= last; x++) {
        if (job > 0) {
            std::atomic_ref<int> above(h->lookahead_rows[job - 1].done);
            const int need = vmin(x + 1, last);
            for (int v; (v = above.load(std::memory_order_acquire)) < need;) above.wait(v, std::memory_order_acquire);
        }
        a.mb.mb_x = x;
        a.mb.mb_y = job + 1;
        sum += mb_cost(h, &a, w->frames, w->p0, w->p1, w->b, w->dist_scale, &intra);
        done.store(x, std::memory_order_release);
        done.notify_all();
    }
    row.cost = sum;
    row.intra = intra;
}

}  // namespace

int lowres_mb_cost(const vorq_encoder *h, vorq_lookahead *a, vorq_frame **frames, int p0, int p1, int b,
                   int dist_scale) {
    return mb_cost(h, a, frames, p0, p1, b, dist_scale, &frames[b]->intra_mb_count[b - p0]);
}

int lowres_frame_cost(const vorq_encoder *h, vorq_lookahead *a, vorq_frame **frames, int p0, int p1, int b) {
    constexpr int span = (int)(sizeof(frames[0]->cost_est) / sizeof(frames[0]->cost_est[0]));
    if (p0 > b || b > p1 || b - p0 >= span || p1 - b >= span) return 0;  // no such triple
    vorq_frame *fb = frames[b];
    int &cached = fb->cost_est[b - p0][p1 - b];
    if (cached >= 0) return cached;
    if (!fb->lowres[0] || !frames[p0]->lowres[0] || !frames[p1]->lowres[0]) return 0;
    // Planes left to the coming slices' batch are made here when asked for
    // first: the same planes, only sooner.
    for (vorq_frame *f : {fb, frames[p0], frames[p1]}) {
        input_convert_pending(h, f);
        vorq_frame_finish_lowres(&h->dsp.mc, f);
    }
    const bool bidir = b < p1;
    // B estimates need the second vector array, which only B-capable
    // encoders allocate.
    if (bidir && (!fb->mv[1] || !frames[p1]->mv[0])) return 0;

    const int mbw = h->mb_width, mbh = h->mb_height;
    memset(fb->mv[0], 0, sizeof(*fb->mv[0]) * mbw * mbh);
    if (!bidir)
        fb->intra_mb_count[b - p0] = 0;
    else
        memset(fb->mv[1], 0, sizeof(*fb->mv[1]) * mbw * mbh);

    const int s = p0 == p1 ? 128 : (((b - p0) << 8) + ((p1 - p0) >> 1)) / (p1 - p0);
    // 64 bits: large or noisy pictures pass 2^31 here, more so after the
    // x100 of the B scaling.
    int64_t sum = 0;
    const int rows = mbh - 2;
    if (h->pool && h->lookahead_rows && rows > 1 && mbw > 2) {
        for (int y = 0; y < rows; y++) h->lookahead_rows[y].done = 0;
        lowres_wavefront w = {h, a, frames, p0, p1, b, s};
        pool_run(h->pool, rows, lowres_row_job, &w);
        for (int y = 0; y < rows; y++) {
            sum += h->lookahead_rows[y].cost;
            if (!bidir) fb->intra_mb_count[b - p0] += h->lookahead_rows[y].intra;
        }
    } else {
        for (int y = 1; y < mbh - 1; y++)
            for (int x = 1; x < mbw - 1; x++) {
                a->mb.mb_x = x;
                a->mb.mb_y = y;
                sum += lowres_mb_cost(h, a, frames, p0, p1, b, s);
            }
    }
    if (bidir) sum = sum * 100 / (120 + h->params.b_bias);
    cached = (int)(sum < INT_MAX ? sum : INT_MAX);
    return cached;
}


int lookahead_frame_cost(const vorq_encoder *h) {
    vorq_frame *f = h->fenc;
    if (!f) return 0;
    vorq_lookahead a;
    vorq_frame *frames[18] = {};
    if (f->type == VORQ_TYPE_IDR || f->type == VORQ_TYPE_I || h->ref0_count == 0) {
        frames[0] = f;
        lookahead_init(h, &a);
        return lowres_frame_cost(h, &a, frames, 0, 0, 0);
    }
    const int k = vmin(h->params.bframes, 16);
    int lead = 0;
    while (lead < k && h->frames.current[lead] && VORQ_TYPE_IS_B(h->frames.current[lead]->type)) lead++;
    if (f->cost_est[lead + 1][0] >= 0) return f->cost_est[lead + 1][0];
    frames[0] = h->ref0[0];
    frames[lead + 1] = f;
    lookahead_init(h, &a);
    return lowres_frame_cost(h, &a, frames, 0, lead + 1, lead + 1);
}
