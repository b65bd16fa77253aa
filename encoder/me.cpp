// Motion estimation. Every candidate vector is checked against the
// macroblock's hard limits before any sample is read, so no walk, however
// long the range, reads outside the padded planes or yields a vector outside
// the declared range; inside the limits the decisions are those of the
// patterns alone.
#include "encoder/me.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "core/mc.h"
#include "encoder/encoder.h"

const int lambda_table[52] = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
    5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91,
};

namespace {

constexpr int MV_COST_SPAN = 16384;

struct mv_cost_slot {
    std::atomic<bool> ready{false};
    int16_t table[2 * MV_COST_SPAN + 1];
};
mv_cost_slot mv_cost_slots[52];
std::mutex mv_cost_lock;

// Block geometry by size index.
constexpr int bw_of[7] = {16, 16, 8, 8, 8, 4, 4};
constexpr int bh_of[7] = {16, 8, 16, 8, 4, 8, 4};
constexpr int size_shift_of[7] = {0, 1, 1, 2, 3, 3, 4};

// (refine half, refine quarter, search half, search quarter) by sub-pel level.
constexpr int subpel_iterations[7][4] = {
    {1, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 2, 1, 1}, {0, 2, 1, 2}, {0, 0, 2, 2},
};

constexpr int range_mul[4][4] = {{3, 3, 4, 4}, {3, 4, 4, 4}, {4, 4, 4, 5}, {4, 4, 5, 6}};

// Keeps a prediction inside the costing range of the tables: no valid vector
// or prediction is farther out, so this changes nothing for real inputs.
int cost_pred(int v) { return clip3(v, -MV_COST_SPAN / 2, MV_COST_SPAN / 2); }

constexpr int floor_div4(int v) { return v >> 2; }
constexpr int ceil_div4(int v) { return -((-v) >> 2); }

// Full-sample search state of one me_search_ref call.
struct fpel_search {
    const pixel *src;
    const pixel *ref;
    int stride;
    pixel_cmp_fn sad;
    pixel_cmp_limit_fn sad_limit;
    pixel_cmp_x3_fn sad_x3;
    pixel_cmp_x4_fn sad_x4;
    const int16_t *T;
    const int16_t *Tx, *Ty;  // T less the costing prediction, by full-sample component x 4
    int px, py;          // costing prediction
    int lim_min[2], lim_max[2];  // hard limits, full samples
    int win_min[2], win_max[2];  // window of the range tests
    int bx, by, bcost;

    void set_prediction(int x, int y) {
        px = x, py = y;
        Tx = T - px, Ty = T - py;
    }
    bool inside(int x, int y) const {
        return x >= lim_min[0] && x <= lim_max[0] && y >= lim_min[1] && y <= lim_max[1];
    }
    // Every point within distance r (each axis) of (x, y) is inside.
    bool inside_all(int x, int y, int r) const {
        return x - r >= lim_min[0] && x + r <= lim_max[0] && y - r >= lim_min[1] && y + r <= lim_max[1];
    }
    bool in_window(int x, int y) const {
        return x >= win_min[0] && x <= win_max[0] && y >= win_min[1] && y <= win_max[1];
    }
    int mv_cost(int x, int y) const { return Tx[4 * x] + Ty[4 * y]; }
    const pixel *at(int x, int y) const { return ref + (int64_t)y * stride + x; }
    int sad_at(int x, int y) const { return sad(src, stride, at(x, y), stride); }
    // Returns whether the candidate became the best.
    bool try_mv(int x, int y) {
        if (!inside(x, y)) return false;
        const int cost = sad_at(x, y) + mv_cost(x, y);
        if (cost < bcost) {
            bcost = cost, bx = x, by = y;
            return true;
        }
        return false;
    }
    // The same decision, abandoning the SAD early where a limited form exists.
    bool try_mv_limited(int x, int y) {
        if (!sad_limit) return try_mv(x, y);
        if (!inside(x, y)) return false;
        const int mvc = mv_cost(x, y);
        const int limit = bcost - mvc;
        if (limit <= 0) return false;
        const int s = sad_limit(src, stride, at(x, y), stride, limit);
        if (s >= limit) return false;
        bcost = s + mvc, bx = x, by = y;
        return true;
    }
    // Several candidates around one centre, in order, with the SADs taken
    // together where all lie inside the limits (the same decisions as one
    // try_mv each, whatever the grouping: the costs are compared in the same
    // order). Returns the index of the last that became best, or -1. `reach`
    // bounds the pattern's offsets on each axis: a centre that far inside the
    // limits needs no test per point. Inlined with `d` a constant pattern, the
    // offsets and the cost lookups fold to constants and the state stays in
    // registers across the SAD calls.
    template <int count>
    [[gnu::always_inline]] int try_group(int cx, int cy, const int (*d)[2], int reach) {
        if (!sad_x4 || !sad_x3 || !inside_all(cx, cy, reach)) return try_group_edge<count>(cx, cy, d);
        // Groups of four, and of three where four do not divide the count.
        constexpr int threes = count % 4 == 0 ? 0 : count % 4 == 3 ? 1 : count % 4 == 2 ? 2 : 3;
        static_assert(count >= 3 * threes, "no grouping of the pattern");
        constexpr int fours = (count - 3 * threes) / 4;
        const pixel *const sp = src;
        const int st = stride;
        const pixel *const base = at(cx, cy);
        const int16_t *const tx = Tx + 4 * cx, *const ty = Ty + 4 * cy;
        const pixel_cmp_x4_fn x4 = sad_x4;
        const pixel_cmp_x3_fn x3 = sad_x3;
        int best = bcost, bdx = 0, bdy = 0, last = -1;
        auto rank = [&](const int *res, int k, int g) {
#pragma GCC unroll 4
            for (int j = 0; j < g; j++) {
                const int dx = d[k + j][0], dy = d[k + j][1];
                const int cost = res[j] + tx[4 * dx] + ty[4 * dy];
                if (cost < best) best = cost, bdx = dx, bdy = dy, last = k + j;
            }
        };
        auto ptr = [&](int k) { return base + (int64_t)d[k][1] * st + d[k][0]; };
#pragma GCC unroll 8
        for (int i = 0; i < fours; i++) {
            const int k = 4 * i;
            int res[4];
            x4(sp, st, ptr(k), ptr(k + 1), ptr(k + 2), ptr(k + 3), st, res);
            rank(res, k, 4);
        }
#pragma GCC unroll 3
        for (int i = 0; i < threes; i++) {
            const int k = 4 * fours + 3 * i;
            int res[4];
            x3(sp, st, ptr(k), ptr(k + 1), ptr(k + 2), st, res);
            rank(res, k, 3);
        }
        if (last >= 0) bcost = best, bx = cx + bdx, by = cy + bdy;
        return last;
    }
    // The same near the limits: every point is tested, and candidates are
    // grouped only while a whole group is inside.
    template <int count>
    [[gnu::noinline]] int try_group_edge(int cx, int cy, const int (*d)[2]) {
        int last = -1;
        int k = 0;
        const bool group = sad_x4 && sad_x3;
        const pixel *base = at(cx, cy);
        for (; group && k + 3 <= count; k += count - k >= 4 ? 4 : 3) {
            const int g = count - k >= 4 ? 4 : 3;
            bool all = true;
            for (int j = 0; j < g; j++) all = all && inside(cx + d[k + j][0], cy + d[k + j][1]);
            if (!all) break;
            const pixel *p[4];
            for (int j = 0; j < g; j++) p[j] = base + (int64_t)d[k + j][1] * stride + d[k + j][0];
            int res[4];
            if (g == 4) sad_x4(src, stride, p[0], p[1], p[2], p[3], stride, res);
            else sad_x3(src, stride, p[0], p[1], p[2], stride, res);
            for (int j = 0; j < g; j++) {
                const int x = cx + d[k + j][0], y = cy + d[k + j][1];
                const int cost = res[j] + mv_cost(x, y);
                if (cost < bcost) bcost = cost, bx = x, by = y, last = k + j;
            }
        }
        for (; k < count; k++)
            if (try_mv(cx + d[k][0], cy + d[k][1])) last = k;
        return last;
    }
    void dia_step(int cx, int cy) {
        static const int dia[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        try_group<4>(cx, cy, dia, 1);
    }
};

void search_dia(fpel_search &s, int range) {
    for (int i = 0; i < range; i++) {
        const int cx = s.bx, cy = s.by;
        s.dia_step(cx, cy);
        if (s.bx == cx && s.by == cy) break;
    }
}

// A local walk: it stops where none of its hexagon points is cheaper, then
// refines by one sample. On a fine texture that repeats every few samples
// (a checker two samples wide) every hexagon and square point can cost more
// than the centre while a cheaper match sits two samples across and one down;
// the walk then keeps the predicted motion, and only the wider patterns of
// umh and esa, or a candidate vector, reach the true one.
void search_hex(fpel_search &s, int range) {
    static const int hex[6][2] = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}};
    static const int hex2[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
    static const int mod6[8] = {5, 0, 1, 2, 3, 4, 5, 0};
    int cx = s.bx, cy = s.by;
    int dir = s.try_group<6>(cx, cy, hex, 2);
    if (dir >= 0) {
        for (int i = 1; i < range / 2; i++) {
            const int o = mod6[dir + 1];
            cx = s.bx, cy = s.by;
            const int j = s.try_group<3>(cx, cy, hex2 + o, 2);
            if (j < 0) break;
            dir = o - 1 + j;
        }
    }
    static const int square[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    s.try_group<8>(s.bx, s.by, square, 1);
}

// Tries O + (i, 0) and O - (i, 0) (or the vertical pair) for i = start,
// start + 2, ... < end, each only inside the window. The loop stops where
// both sides have left the window, so a huge range cannot spin.
void cross(fpel_search &s, int ox, int oy, int start, int end, int axis) {
    const int o = axis ? oy : ox;
    const int reach = vmax(s.win_max[axis] - o, o - s.win_min[axis]);
    end = vmin(end, reach + 1);
    for (int i = start; i < end; i += 2) {
        if (o + i <= s.win_max[axis]) axis ? s.try_mv(ox, oy + i) : s.try_mv(ox + i, oy);
        if (o - i >= s.win_min[axis]) axis ? s.try_mv(ox, oy - i) : s.try_mv(ox - i, oy);
    }
}

// In 64 bits: a caller's prediction or candidate may be any int.
int64_t vector_distance(const int a[2], const int b[2]) {
    return std::llabs((int64_t)a[0] - b[0]) + std::llabs((int64_t)a[1] - b[1]);
}

// The uneven multi-hexagon search after the start candidates. (px0, py0) is
// the rounded start point; a termination rule may end the whole search.
void search_umh(fpel_search &s, const vorq_me *m, const int (*mvc)[2], int n, int px0, int py0, int range) {
    const int shift = size_shift_of[m->block_size];
    auto t = [shift](int v) { return v >> shift; };
    const int u1 = s.bcost;
    s.dia_step(px0, py0);
    if (px0 || py0) s.dia_step(0, 0);
    if (m->block_size == PIXEL_4x4) {
        search_hex(s, range);
        return;
    }
    const int u2 = s.bcost;
    int cross_start = 3;
    if (!(s.bx == 0 && s.by == 0) && !(s.bx == px0 && s.by == py0)) {
        s.dia_step(s.bx, s.by);
        cross_start = s.bcost == u2 ? 3 : 1;
    }
    const int ox = s.bx, oy = s.by;
    if (s.bcost == u2 && s.bcost < t(2000)) {
        static const int eight[8][2] = {{0, -2}, {-1, -1}, {1, -1}, {-2, 0}, {2, 0}, {-1, 1}, {1, 1}, {0, 2}};
        s.try_group<8>(ox, oy, eight, 2);
        if (s.bcost == u1 && s.bcost < t(500)) return;
        if (s.bcost == u2) {
            const int r2 = (range >> 1) | 1;
            cross(s, ox, oy, 3, r2, 0);
            cross(s, ox, oy, 3, r2, 1);
            static const int knight[8][2] = {{-1, -2}, {1, -2}, {-2, -1}, {2, -1}, {-2, 1}, {2, 1}, {-1, 2}, {1, 2}};
            s.try_group<8>(ox, oy, knight, 2);
            if (s.bcost == u2) return;
            cross_start = r2 + 2;
        }
    }
    if (n > 0) {
        int64_t d;
        const bool big = m->block_size == PIXEL_16x16;
        if (n == 1) {
            d = big ? 25 : vector_distance(m->mvp, mvc[0]);
        } else {
            int64_t sum = 0;
            for (int i = 0; i + 1 < n; i++) sum += vector_distance(mvc[i], mvc[i + 1]);
            if (!big) sum += vector_distance(m->mvp, mvc[0]);
            d = sum / (big ? n - 1 : n);
        }
        const int sad_class = s.bcost < t(1000) ? 0 : s.bcost < t(2000) ? 1 : s.bcost < t(4000) ? 2 : 3;
        const int d_class = d < 10 ? 0 : d < 20 ? 1 : d < 40 ? 2 : 3;
        range = range * range_mul[d_class][sad_class] / 4;
    }
    cross(s, ox, oy, cross_start, range, 0);
    cross(s, ox, oy, cross_start, range / 2, 1);

    static const int sq5[24][2] = {{1, 0},  {0, 1},   {-1, 0}, {0, -1}, {1, 1},   {-1, 1},  {-1, -1}, {1, -1},
                                   {2, -1}, {2, 0},   {2, 1},  {2, 2},  {1, 2},   {0, 2},   {-1, 2},  {-2, 2},
                                   {-2, 1}, {-2, 0},  {-2, -1}, {-2, -2}, {-1, -2}, {0, -2}, {1, -2},  {2, -2}};
    const int skip = s.bcost == u2 ? 4 : 0;
    if (skip) s.try_group<20>(s.bx, s.by, sq5 + 4, 2);
    else s.try_group<24>(s.bx, s.by, sq5, 2);

    static const int grid[16][2] = {{-4, 2}, {-4, 1}, {-4, 0}, {-4, -1}, {-4, -2}, {4, -2}, {4, -1}, {4, 0},
                                    {4, 1},  {4, 2},  {2, 3},  {0, 4},   {-2, 3},  {-2, -3}, {0, -4}, {2, -3}};
    const int gx = s.bx, gy = s.by;
    const int dist = vmin(vmin(gx - s.win_min[0], s.win_max[0] - gx), vmin(gy - s.win_min[1], s.win_max[1] - gy));
    // Every grid point of step i lies at least 3i from G on some axis: beyond
    // the farthest window edge nothing is left to try.
    const int reach = vmax(vmax(gx - s.win_min[0], s.win_max[0] - gx), vmax(gy - s.win_min[1], s.win_max[1] - gy));
    const int steps = vmin(range / 4, reach / 3 + 1);
    for (int i = 1; i <= steps; i++) {
        const bool all_inside = 4 * i <= dist;
        for (auto &g : grid) {
            const int x = gx + i * g[0], y = gy + i * g[1];
            if (all_inside || s.in_window(x, y)) s.try_mv_limited(x, y);
        }
    }
    search_hex(s, range);
}

void search_esa(fpel_search &s, const vorq_me *m, int range, mc_ads_fn ads_fn) {
    const int bw = bw_of[m->block_size], bh = bh_of[m->block_size];
    // The block sums read the integral row above and column left of the
    // block: keep that inside the plane as well.
    const int x0 = vmax(vmax(s.bx - range, s.win_min[0]), s.lim_min[0] + 1);
    const int x1 = vmin(s.bx + range, s.win_max[0]);
    const int y0 = vmax(vmax(s.by - range, s.win_min[1]), s.lim_min[1] + 1);
    const int y1 = vmin(s.by + range, s.win_max[1]);
    int src_sum = 0;
    for (int y = 0; y < bh; y++)
        for (int x = 0; x < bw; x++) src_sum += s.src[(int64_t)y * s.stride + x];
    constexpr int CHUNK = 64;
    uint16_t ads[CHUNK];
    for (int y = y0; y <= y1; y++) {
        const uint16_t *top = m->integral + (int64_t)(y - 1) * s.stride - 1;
        const uint16_t *bottom = m->integral + (int64_t)(y + bh - 1) * s.stride - 1;
        for (int xc = x0; xc <= x1; xc += CHUNK) {
            const int n = vmin(CHUNK, x1 - xc + 1);
            ads_fn(top + xc, bottom + xc, bw, src_sum, ads, n);
            for (int i = 0; i < n; i++) {
                const int x = xc + i;
                if (ads[i] >= s.bcost - s.mv_cost(x, y)) continue;
                s.try_mv_limited(x, y);
            }
        }
    }
}

// Sub-sample refinement state. The metric and prediction functions and the
// block's planes are taken once per refinement, not per candidate.
struct subpel_search {
    vorq_me *m;
    int bw, bh, cw, ch;  // luma block and chroma block size
    const int16_t *Tx, *Ty;  // the vector cost table less the prediction
    int lim_min[2], lim_max[2];
    bool chroma;
    int bx, by, bcost;
    pixel_cmp_avg2_fn sad_avg2, cmp_avg2;
    mc_chroma_pair_fn mc_chroma;
    pixel_cmp_fn sad, cmp, cmp_chroma;
    // Chroma blocks 4 wide: Cb and Cr are compared as one block twice as
    // wide, the source planes side by side in csrc_pair. SAD and SATD (a
    // sum of 4x4 Hadamard sums, each even, halved) of that block are exactly
    // the sums of the two planes' costs, and a cost that has reached the best
    // stays there whatever is added, so the decisions are those of comparing
    // Cr only while it can matter. The 8-wide blocks keep that early stop:
    // there it saves more than the one call costs.
    // Nothing of this record is passed by address, so that the compiler can
    // keep its fields in registers across the calls of every candidate: the
    // side-by-side source lives with the caller.
    pixel_cmp_fn cmp_pair;
    pixel *csrc_pair;  // 8 x 8, stride 8
    const mc_qpel_bases *qpel;  // luma sources of every vector (full, H, V, HV planes)
    const pixel *const *cref;  // Cb, Cr
    const pixel *csrc[2];
    const pixel *src;
    int stride, cstride;

    void init(const vorq_encoder *h, vorq_me *me, const int16_t *T, int px, int py, bool with_chroma,
              pixel *pair_buf, const mc_qpel_bases *bases) {
        qpel = bases;
        m = me;
        const int size = me->block_size;
        bw = bw_of[size];
        bh = bh_of[size];
        cw = bw / 2;
        ch = bh / 2;
        Tx = T - px;
        Ty = T - py;
        sad_avg2 = h->dsp.mc.sad_avg2[size];
        cmp_avg2 = h->dsp.mc.mbcmp_avg2[size];
        mc_chroma = h->dsp.mc.chroma_pair[size];
        sad = h->dsp.pix.sad[size];
        cmp = h->dsp.pix.mbcmp[size];
        cmp_chroma = size + 3 < PIXEL_SIZE_COUNT ? h->dsp.pix.mbcmp[size + 3] : nullptr;
        src = me->src[0];
        stride = me->stride[0];
        cstride = me->stride[1];
        cref = me->ref_planes + 4;
        for (int c = 0; c < 2; c++) csrc[c] = me->src[1 + c];
        csrc_pair = pair_buf;
        chroma = with_chroma;
        cmp_pair = nullptr;
        if (chroma && cw == 4) {
            cmp_pair = h->dsp.pix.mbcmp[ch == 8 ? PIXEL_8x8 : PIXEL_8x4];
            auto copy = [&](auto rows) {
                for (int y = 0; y < rows(); y++)
                    for (int c = 0; c < 2; c++) memcpy(csrc_pair + 8 * y + 4 * c, csrc[c] + (int64_t)y * cstride, 4);
            };
            if (ch == 8) copy(std::integral_constant<int, 8>{});
            else copy(std::integral_constant<int, 4>{});
        }
    }
    bool inside(int x, int y) const {
        return x >= lim_min[0] && x <= lim_max[0] && y >= lim_min[1] && y <= lim_max[1];
    }
    int mv_cost(int x, int y) const { return Tx[x] + Ty[y]; }
    // A half-sample position is compared in its plane; a quarter-sample one
    // against the average of its two planes, formed as the metric loads them.
    int luma_cost(pixel_cmp_fn plane_cmp, pixel_cmp_avg2_fn avg_cmp, int x, int y) const {
        const mc_qpel_pair q = qpel->sources(x, y);
        return q.s2 ? avg_cmp(src, stride, q.s1, q.s2, stride) : plane_cmp(src, stride, q.s1, stride);
    }
    // `check`: the candidate may lie outside the limits.
    bool try_half(int x, int y, bool check = true) {
        if (check && !inside(x, y)) return false;
        const int cost = luma_cost(sad, sad_avg2, x, y) + mv_cost(x, y);
        if (cost < bcost) {
            bcost = cost, bx = x, by = y;
            return true;
        }
        return false;
    }
    bool try_decision(int x, int y, bool check = true) {
        if (check && !inside(x, y)) return false;
        int cost = luma_cost(cmp, cmp_avg2, x, y) + mv_cost(x, y);
        // Both chroma planes are predicted at once; Cr is compared only while
        // the cost can still beat the best.
        if (chroma && cost < bcost) {
            alignas(16) pixel cbuf[8 * 16];
            mc_chroma(cref, cstride, cbuf, 16, x, y);
            if (cmp_pair) {
                cost += cmp_pair(csrc_pair, 8, cbuf, 16);
            } else {
                cost += cmp_chroma(csrc[0], cstride, cbuf, 16);
                if (cost < bcost) cost += cmp_chroma(csrc[1], cstride, cbuf + cw, 16);
            }
        }
        if (cost < bcost) {
            bcost = cost, bx = x, by = y;
            return true;
        }
        return false;
    }
    // Up to `iterations` steps of the four-point pattern at distance `step`.
    // With `back`, the point behind the centre (the one it was reached from,
    // `arrived` the direction of that move, -1 none) is not tried: its cost
    // is above the centre's. The search always knows that; a refinement
    // only when its start cost is the start point's own. True when a step
    // found no better neighbour: every neighbour of the result is then known
    // not to beat it. `arrived` is left with the direction of the last move.
    bool steps(int iterations, int step, bool half, bool back, int &arrived) {
        static const int dirs[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        for (int i = 0; i < iterations; i++) {
            const int cx = bx, cy = by;
            // All four points inside, or each is tested.
            const bool check = !(cx - step >= lim_min[0] && cx + step <= lim_max[0] && cy - step >= lim_min[1] &&
                                 cy + step <= lim_max[1]);
            int moved = -1;
#pragma GCC unroll 4
            for (int d = 0; d < 4; d++) {
                if (back && (d ^ 1) == arrived) continue;
                const int x = cx + step * dirs[d][0], y = cy + step * dirs[d][1];
                if (half ? try_half(x, y, check) : try_decision(x, y, check)) moved = d;
            }
            if (moved < 0) return true;
            arrived = moved;
        }
        return false;
    }
};

// `start_arrived` >= 0 (refinement only): the start cost is the start
// point's own, reached by that direction in the search.
void refine_subpel(const vorq_encoder *h, const vorq_mb *mbp, vorq_me *m, int hpel_iters, int qpel_iters,
                   int *half_threshold, bool refine, bool start_known = false, int start_arrived = -1) {
    const vorq_mb &mb = *mbp;
    subpel_search s;
    alignas(16) pixel pair_buf[8 * 8];
    const mc_qpel_bases bases(m->ref_planes, m->stride[0]);
    s.init(h, m, m->mv_costs, cost_pred(m->mvp[0]), cost_pred(m->mvp[1]),
           mb.chroma_me && m->block_size <= PIXEL_8x8, pair_buf, &bases);
    for (int i = 0; i < 2; i++) s.lim_min[i] = mb.mv_limit_min[i], s.lim_max[i] = mb.mv_limit_max[i];
    s.bx = m->mv[0];
    s.by = m->mv[1];
    s.bcost = m->cost;

    if (hpel_iters > 0) {
        int p[2];
        for (int i = 0; i < 2; i++)
            p[i] = clip3(clip3(m->mvp[i], mb.mv_min_spel[i], mb.mv_max_spel[i]), s.lim_min[i], s.lim_max[i]);
        if (p[0] != s.bx || p[1] != s.by) s.try_half(p[0], p[1]);
    }
    int arrived = -1;
    s.steps(hpel_iters, 2, true, !refine, arrived);
    if (!refine) {
        s.bcost = COST_MAX;
        s.try_decision(s.bx, s.by);
    }
    if (half_threshold) {
        if (*half_threshold < (int)(((int64_t)s.bcost * 7) >> 3)) {
            m->cost = s.bcost;
            m->mv[0] = s.bx;
            m->mv[1] = s.by;
            m->end_known = false;
            return;
        }
        if (s.bcost < *half_threshold) *half_threshold = s.bcost;
    }
    arrived = refine ? start_arrived : -1;
    const bool settled = qpel_iters > 0 && s.steps(qpel_iters, 1, false, !refine || start_known, arrived);
    m->cost = s.bcost;
    m->mv[0] = s.bx;
    m->mv[1] = s.by;
    m->mv_cost = s.mv_cost(s.bx, s.by);
    m->settled = settled && !refine;
    m->settled_cost = s.bcost;
    m->settled_mv[0] = s.bx;
    m->settled_mv[1] = s.by;
    m->settled_from = arrived;
    m->end_known = !refine;
}

}  // namespace

const int16_t *me_mv_costs(int qp, int lambda) {
    qp = clip3(qp, 0, 51);
    mv_cost_slot &slot = mv_cost_slots[qp];
    if (!slot.ready.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mv_cost_lock);
        if (!slot.ready.load(std::memory_order_relaxed)) {
            int16_t *t = slot.table + MV_COST_SPAN;
            // se(k) codes 2|k| (k > 0) or 2|k| + 1 in ue(v): 2 floor(log2(2|k|)) + 1 bits,
            // one length for every |k| in [2^(b-1), 2^b): filled a run at a time.
            t[0] = (int16_t)clip3(lambda, 0, 32767);
            for (int lo = 1; lo <= MV_COST_SPAN; lo *= 2) {
                const int hi = vmin(2 * lo - 1, MV_COST_SPAN);
                const int16_t c = (int16_t)clip3(lambda * (2 * std::bit_width((unsigned)lo) + 1), 0, 32767);
                std::fill(t + lo, t + hi + 1, c);
                std::fill(t - hi, t - lo + 1, c);
            }
            slot.ready.store(true, std::memory_order_release);
        }
    }
    return slot.table + MV_COST_SPAN;
}

void me_set_limits(vorq_mb *mb, int mb_x, int mb_y, int mb_width, int mb_height, int mb_size, int border,
                   int mv_range) {
    const int r = clip3(mv_range, 1, 2048);
    const int pos[2] = {mb_x, mb_y}, count[2] = {mb_width, mb_height};
    for (int i = 0; i < 2; i++) {
        // Luma reads span floor(v/4) .. ceil(v/4) + size - 1 around the block;
        // the chroma block at half the vector and half the border needs the
        // maximum one quarter sample lower than the luma alone.
        const int lo = 4 * (-mb_size * pos[i] - border);
        const int hi = 4 * (mb_size * (count[i] - 1 - pos[i]) + border) - 1;
        mb->mv_limit_min[i] = vmax(lo, -4 * r);
        mb->mv_limit_max[i] = vmin(hi, 4 * r - 1);
    }
}

void me_set_window(vorq_mb *mb, int mb_x, int mb_y, int mb_width, int mb_height, int mv_range) {
    const int f = vmax(clip3(mv_range, 1, 2048) - 16, 0);
    const int pos[2] = {mb_x, mb_y}, count[2] = {mb_width, mb_height};
    for (int i = 0; i < 2; i++) {
        mb->mv_min[i] = 4 * (-16 * pos[i] - 24);
        mb->mv_max[i] = 4 * (16 * (count[i] - pos[i] - 1) + 24);
        mb->mv_min_fpel[i] = clip3(-16 * pos[i] - 8, -f, f);
        mb->mv_max_fpel[i] = clip3(16 * (count[i] - pos[i] - 1) + 8, -f, f);
        mb->mv_min_spel[i] = 4 * (mb->mv_min_fpel[i] - 16);
        mb->mv_max_spel[i] = 4 * (mb->mv_max_fpel[i] + 16);
    }
    me_set_limits(mb, mb_x, mb_y, mb_width, mb_height, 16, 32, mv_range);
}

int me_subpel_level(int subme) { return clip3(subme, 1, 6); }

void me_search_ref(const vorq_encoder *h, const vorq_mb *mbp, vorq_me *m, const int (*mvc)[2], int n, int *half_threshold) {
    const vorq_mb &mb = *mbp;
    const int method = mb.me_method;
    const int level = me_subpel_level(mb.subpel_refine);
    const int range = clip3(h->params.me_range, 1, ME_RANGE_MAX);

    fpel_search s;  // every field is set below
    s.src = m->src[0];
    s.ref = m->ref_planes[0];
    s.stride = m->stride[0];
    s.sad = h->dsp.pix.sad[m->block_size];
    s.sad_limit = h->dsp.pix.sad_limit[m->block_size];
    s.sad_x3 = h->dsp.pix.sad_x3[m->block_size];
    s.sad_x4 = h->dsp.pix.sad_x4[m->block_size];
    s.T = m->mv_costs;
    {
        int x = cost_pred(m->mvp[0]), y = cost_pred(m->mvp[1]);
        if (method == VORQ_ME_UMH) {
            x = clip3(x, mb.mv_min_spel[0], mb.mv_max_spel[0]);
            y = clip3(y, mb.mv_min_spel[1], mb.mv_max_spel[1]);
        }
        s.set_prediction(x, y);
    }
    for (int i = 0; i < 2; i++) {
        s.lim_min[i] = ceil_div4(mb.mv_limit_min[i]);
        s.lim_max[i] = floor_div4(mb.mv_limit_max[i]);
        s.win_min[i] = vmax(mb.mv_min_fpel[i], s.lim_min[i]);
        s.win_max[i] = vmin(mb.mv_max_fpel[i], s.lim_max[i]);
    }
    auto round_clamp = [&](int v, int i) {
        const int64_t r = ((int64_t)v + 2) >> 2;  // a caller's vector may be any int
        return r < s.win_min[i] ? s.win_min[i] : r > s.win_max[i] ? s.win_max[i] : (int)r;
    };

    // The start point is ranked by its SAD alone; its vector cost is added
    // back at the end if it stays best.
    const int px0 = round_clamp(cost_pred(m->mvp[0]), 0), py0 = round_clamp(cost_pred(m->mvp[1]), 1);
    s.bx = px0;
    s.by = py0;
    {
        const int64_t c = (int64_t)s.sad_at(px0, py0) + s.mv_cost(px0, py0);
        s.bcost = (int)(c < COST_MAX ? c : COST_MAX) - s.mv_cost(px0, py0);
    }
    // A point tried before cannot become best again (its cost stays what it
    // was, and the best only falls), nor can the start point, whose cost with
    // its vector cost is above the SAD it was ranked by: each point is costed
    // once. Callers pass a handful of candidates, often repeated.
    constexpr int TRIED = 8;
    int tried[TRIED][2];
    int ntried = 1;
    tried[0][0] = px0, tried[0][1] = py0;
    auto seen = [&](int x, int y) {
        for (int j = 0; j < ntried; j++)
            if (tried[j][0] == x && tried[j][1] == y) return true;
        if (ntried < TRIED) tried[ntried][0] = x, tried[ntried][1] = y, ntried++;
        return false;
    };
    for (int i = 0; i < n; i++) {
        const int cx = round_clamp(mvc[i][0], 0), cy = round_clamp(mvc[i][1], 1);
        if (!seen(cx, cy)) s.try_mv(cx, cy);
    }
    if (!seen(0, 0)) s.try_mv(0, 0);

    for (int i = 0; i < 2; i++) {
        s.win_min[i] = vmax(mb.mv_min_fpel[i] - 8, s.lim_min[i]);
        s.win_max[i] = vmin(mb.mv_max_fpel[i] + 8, s.lim_max[i]);
    }
    switch (method) {
    case VORQ_ME_DIA: search_dia(s, range); break;
    case VORQ_ME_UMH: search_umh(s, m, mvc, n, px0, py0, range); break;
    case VORQ_ME_ESA: search_esa(s, m, range, h->dsp.mc.ads); break;
    default: search_hex(s, range); break;
    }

    m->mv[0] = 4 * s.bx;
    m->mv[1] = 4 * s.by;
    m->mv_cost = s.T[m->mv[0] - s.px] + s.T[m->mv[1] - s.py];
    m->cost = s.bcost + (s.bx == px0 && s.by == py0 ? m->mv_cost : 0);

    m->settled = false;
    m->end_known = false;
    if (level >= 2)
        refine_subpel(h, mbp, m, subpel_iterations[level][2], subpel_iterations[level][3], half_threshold, false);
}

void me_refine_qpel(const vorq_encoder *h, const vorq_mb *mbp, vorq_me *m) {
    const int level = me_subpel_level(mbp->subpel_refine);
    if (m->block_size <= PIXEL_8x8 && h->slice_type == SLICE_TYPE_P) m->cost -= m->ref_cost;
    // Quarter-sample steps only, from where the search settled and at the
    // cost it settled on: the first step would try the same four neighbours
    // at the same costs, find none better and stop, changing nothing.
    // Where it did not settle but the cost is still the one it ended on, the
    // point the search last came from costs more: neither the first step nor
    // a later one need try the point behind its centre.
    const bool known = m->end_known && m->cost == m->settled_cost && m->mv[0] == m->settled_mv[0] &&
                       m->mv[1] == m->settled_mv[1] && subpel_iterations[level][0] == 0;
    const bool same = known && m->settled;
    m->settled = false;
    m->end_known = false;
    if (same) {
        m->mv_cost = m->mv_costs[m->mv[0] - cost_pred(m->mvp[0])] + m->mv_costs[m->mv[1] - cost_pred(m->mvp[1])];
        return;
    }
    refine_subpel(h, mbp, m, subpel_iterations[level][0], subpel_iterations[level][1], nullptr, true, known,
                  known ? m->settled_from : -1);
}

int me_refine_bidir(const vorq_encoder *h, const vorq_mb *mbp, vorq_me *m0, vorq_me *m1, int weight) {
    const vorq_mb &mb = *mbp;
    const int size = m0->block_size;
    const int bw = bw_of[size], bh = bh_of[size];
    const int16_t *T = m0->mv_costs;
    vorq_me *ms[2] = {m0, m1};
    int p[2][2], o[2][2];
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 2; i++) {
            p[l][i] = clip3(clip3(ms[l]->mvp[i], mb.mv_min_spel[i], mb.mv_max_spel[i]), mb.mv_limit_min[i],
                            mb.mv_limit_max[i]);
            o[l][i] = clip3(ms[l]->mv[i], mb.mv_limit_min[i], mb.mv_limit_max[i]);
        }
    auto inside = [&](int x, int y) {
        return x >= mb.mv_limit_min[0] && x <= mb.mv_limit_max[0] && y >= mb.mv_limit_min[1] && y <= mb.mv_limit_max[1];
    };

    // pred[l][(dy + 1) * 3 + dx + 1]: list l's prediction at O_l + (dx, dy).
    alignas(16) pixel pred[2][9][16 * 16];
    bool have[2][9] = {};
    auto fill = [&](int l, int k) {
        const int x = o[l][0] + k % 3 - 1, y = o[l][1] + k / 3 - 1;
        have[l][k] = inside(x, y);
        if (have[l][k]) h->dsp.mc.luma(ms[l]->ref_planes, ms[l]->stride[0], pred[l][k], 16, x, y, bw, bh);
    };
    static uint8_t visited_init[4096];
    uint8_t visited[4096];
    memcpy(visited, visited_init, sizeof visited);
    int best = COST_MAX, best_mv[2][2] = {{o[0][0], o[0][1]}, {o[1][0], o[1][1]}};
    bool first_pass = true;
    auto eval = [&](int d0x, int d0y, int d1x, int d1y) {
        const int k0 = (d0y + 1) * 3 + d0x + 1, k1 = (d1y + 1) * 3 + d1x + 1;
        if (!have[0][k0] || !have[1][k1]) return;
        const int a0x = o[0][0] + d0x, a0y = o[0][1] + d0y, a1x = o[1][0] + d1x, a1y = o[1][1] + d1y;
        const int idx = ((a0x & 7) << 9) | ((a0y & 7) << 6) | ((a1x & 7) << 3) | (a1y & 7);
        if (!first_pass && visited[idx]) return;
        visited[idx] = 1;
        alignas(16) pixel avg[16 * 16];
        for (int y = 0; y < bh; y++) memcpy(avg + 16 * y, pred[0][k0] + 16 * y, (size_t)bw);
        if (weight == 32) h->dsp.mc.avg[size](avg, 16, pred[1][k1], 16);
        else h->dsp.mc.avg_weight[size](avg, 16, pred[1][k1], 16, weight);
        const int cost = h->dsp.pix.mbcmp[size](m0->src[0], m0->stride[0], avg, 16) + T[a0x - p[0][0]] +
                         T[a0y - p[0][1]] + T[a1x - p[1][0]] + T[a1y - p[1][1]];
        if (cost < best) {
            best = cost;
            best_mv[0][0] = a0x, best_mv[0][1] = a0y, best_mv[1][0] = a1x, best_mv[1][1] = a1y;
        }
    };
    static const int8_t pairs[32][4] = {
        {0, 0, 0, 1},   {0, 0, 0, -1},  {0, 0, 1, 0},   {0, 0, -1, 0},  {0, 1, 0, 0},   {0, -1, 0, 0},
        {1, 0, 0, 0},   {-1, 0, 0, 0},  {0, 0, 1, 1},   {0, 0, -1, -1}, {0, 1, 1, 0},   {0, -1, -1, 0},
        {1, 1, 0, 0},   {-1, -1, 0, 0}, {1, 0, 0, 1},   {-1, 0, 0, -1}, {0, 1, 0, 1},   {0, -1, 0, -1},
        {1, 0, 1, 0},   {-1, 0, -1, 0}, {0, 0, -1, 1},  {0, 0, 1, -1},  {0, -1, 1, 0},  {0, 1, -1, 0},
        {-1, 1, 0, 0},  {1, -1, 0, 0},  {1, 0, 0, -1},  {-1, 0, 0, 1},  {0, -1, 0, 1},  {0, 1, 0, -1},
        {-1, 0, 1, 0},  {1, 0, -1, 0},
    };
    fill(0, 4);
    fill(1, 4);
    eval(0, 0, 0, 0);
    for (int pass = 0; pass < 8; pass++) {
        for (int l = 0; l < 2; l++)
            for (int k = 0; k < 9; k++)
                if (k != 4) fill(l, k);
        for (auto &q : pairs) eval(q[0], q[1], q[2], q[3]);
        first_pass = false;
        if (best_mv[0][0] == o[0][0] && best_mv[0][1] == o[0][1] && best_mv[1][0] == o[1][0] &&
            best_mv[1][1] == o[1][1])
            break;
        for (int l = 0; l < 2; l++) {
            o[l][0] = best_mv[l][0], o[l][1] = best_mv[l][1];
            fill(l, 4);
        }
    }
    for (int l = 0; l < 2; l++) ms[l]->mv[0] = best_mv[l][0], ms[l]->mv[1] = best_mv[l][1];
    return best;
}
