// Intra predictors: plain definitions and the table set-up.
#include "core/predict.h"

#include "core/cpu.h"
#include "core/macroblock.h"

#if VORQ_X86
#include "core/x86/predict_x86.h"
#endif

namespace {

// Predicts luma and chroma blocks from the samples around them, read from the same plane as the
// block itself: the row above, the column to the left and their shared corner. These neighbours
// must therefore hold their final values before a predictor runs. The 16x16, chroma and 4x4 modes
// sum or filter the raw samples and write rows directly, while the 8x8 modes first pass through
// load8, which smooths the edge into a local edge8. The init functions at the end put the plain
// functions into the caller's table and then, except for 8x8, call a vector set-up when the CPU
// flags allow.
inline pixel *at(pixel *p, int stride, int x, int y) { return p + (intptr_t)stride * y + x; }
// x = -1 gives the corner, the same sample left() returns for y = -1; plane() relies on both.
inline int top(const pixel *p, int stride, int x) { return p[x - stride]; }
inline int left(const pixel *p, int stride, int y) { return p[(intptr_t)stride * y - 1]; }

// Halves round up: 10 and 13 give (10 + 13 + 1) >> 1 = 12. With inputs in 0..255 the result stays
// in 0..255, so the cast loses nothing.
inline pixel avg2(int a, int b) { return (pixel)((a + b + 1) >> 1); }
inline pixel avg3(int a, int b, int c) { return (pixel)((a + 2 * b + c + 2) >> 2); }

// v has to be in 0..255, since memset keeps only its low byte; the rounded means passed in here
// satisfy that.
inline void fill(pixel *dst, int stride, int x0, int y0, int w, int h, int v) {
    for (int y = y0; y < y0 + h; y++) memset(at(dst, stride, x0, y), v, (size_t)w);
}

// ---- 16x16 ----

void pred16x16_v(pixel *dst, int stride) {
    for (int y = 0; y < 16; y++) memcpy(at(dst, stride, 0, y), dst - stride, 16);
}
void pred16x16_h(pixel *dst, int stride) {
    // The left column lies outside the block, so the rows already written do not disturb the
    // samples still to be read.
    for (int y = 0; y < 16; y++) memset(at(dst, stride, 0, y), left(dst, stride, y), 16);
}
int sum_top(const pixel *dst, int stride, int x0, int n) {
    int s = 0;
    for (int x = x0; x < x0 + n; x++) s += top(dst, stride, x);
    return s;
}
int sum_left(const pixel *dst, int stride, int y0, int n) {
    int s = 0;
    for (int y = y0; y < y0 + n; y++) s += left(dst, stride, y);
    return s;
}
void pred16x16_dc(pixel *dst, int stride) {
    // Rounded mean of 32 samples: 16 above at 100 and 16 left at 50 give (1600 + 800 + 16) >> 5 =
    // 75.
    fill(dst, stride, 0, 0, 16, 16, (sum_top(dst, stride, 0, 16) + sum_left(dst, stride, 0, 16) + 16) >> 5);
}
void pred16x16_dc_left(pixel *dst, int stride) { fill(dst, stride, 0, 0, 16, 16, (sum_left(dst, stride, 0, 16) + 8) >> 4); }
void pred16x16_dc_top(pixel *dst, int stride) { fill(dst, stride, 0, 0, 16, 16, (sum_top(dst, stride, 0, 16) + 8) >> 4); }
// Reads no neighbour at all, so it works for a block that has none; 128 is the middle of the 8-bit
// range.
void pred16x16_dc_128(pixel *dst, int stride) { fill(dst, stride, 0, 0, 16, 16, 128); }

// Plane prediction of an n x n block (16 luma, 8 chroma): the gradients are
// weighted sums of differences mirrored about the block's centre line, the
// corner sample entering as x = -1 / y = -1.
void plane(pixel *dst, int stride, int n, int bmul, int bshift) {
    // The last pass of the loop reaches index half - 2 - (half - 1) = -1, the corner, in both
    // directions. A top row rising by 1 per sample gives hs = 2 * (1 + 4 + ... + 64) = 408 for n =
    // 16.
    const int half = n / 2;
    int hs = 0, vs = 0;
    for (int i = 0; i < half; i++) {
        hs += (i + 1) * (top(dst, stride, half + i) - top(dst, stride, half - 2 - i));
        vs += (i + 1) * (left(dst, stride, half + i) - left(dst, stride, half - 2 - i));
    }
    const int round = 1 << (bshift - 1);
    // Gradients in 1/32 of a sample step. The ramp with hs = 408 gives b = (5 * 408 + 32) >> 6 =
    // 32, one level per sample; for n = 8 the same ramp has hs = 60 and (17 * 60 + 16) >> 5 is 32
    // as well.
    const int b = (bmul * hs + round) >> bshift, c = (bmul * vs + round) >> bshift;
    // 32 times the mean of the bottom-left and top-right neighbours, the level of the plane at x =
    // y = half - 1.
    const int a = 16 * (left(dst, stride, n - 1) + top(dst, stride, n - 1));
    for (int y = 0; y < n; y++) {
        pixel *row = at(dst, stride, 0, y);
        // Value at x = 0, with the rounding term 16 for the later shift by 5 already added, so
        // that the inner loop only has to add b.
        int v = a + c * (y - (half - 1)) - b * (half - 1) + 16;
        // The plane can leave 0..255 towards the block's corners even when every neighbour is in
        // range, so each sample is clipped.
        for (int x = 0; x < n; x++, v += b) row[x] = clip_pixel(v >> 5);
    }
}
void pred16x16_p(pixel *dst, int stride) { plane(dst, stride, 16, 5, 6); }

// ---- chroma 8x8 ----

void pred8x8c_v(pixel *dst, int stride) {
    for (int y = 0; y < 8; y++) memcpy(at(dst, stride, 0, y), dst - stride, 8);
}
void pred8x8c_h(pixel *dst, int stride) {
    for (int y = 0; y < 8; y++) memset(at(dst, stride, 0, y), left(dst, stride, y), 8);
}
// Each 4x4 quadrant has its own mean. The two on the main diagonal use 8 samples, from above and
// from the left; the top-right one uses only the samples above it and the bottom-left one only
// those to its left. With t0 = 400 and l0 = 200 the first quadrant becomes (400 + 200 + 4) >> 3 =
// 75.
void pred8x8c_dc(pixel *dst, int stride) {
    const int t0 = sum_top(dst, stride, 0, 4), t1 = sum_top(dst, stride, 4, 4);
    const int l0 = sum_left(dst, stride, 0, 4), l1 = sum_left(dst, stride, 4, 4);
    fill(dst, stride, 0, 0, 4, 4, (t0 + l0 + 4) >> 3);
    fill(dst, stride, 4, 0, 4, 4, (t1 + 2) >> 2);
    fill(dst, stride, 0, 4, 4, 4, (l1 + 2) >> 2);
    fill(dst, stride, 4, 4, 4, 4, (t1 + l1 + 4) >> 3);
}
// The upper and lower halves are averaged separately, each from the four left samples beside it.
void pred8x8c_dc_left(pixel *dst, int stride) {
    fill(dst, stride, 0, 0, 8, 4, (sum_left(dst, stride, 0, 4) + 2) >> 2);
    fill(dst, stride, 0, 4, 8, 4, (sum_left(dst, stride, 4, 4) + 2) >> 2);
}
// Here the split is vertical: each half, four samples wide, takes the mean of the four samples
// above it.
void pred8x8c_dc_top(pixel *dst, int stride) {
    fill(dst, stride, 0, 0, 4, 8, (sum_top(dst, stride, 0, 4) + 2) >> 2);
    fill(dst, stride, 4, 0, 4, 8, (sum_top(dst, stride, 4, 4) + 2) >> 2);
}
void pred8x8c_dc_128(pixel *dst, int stride) { fill(dst, stride, 0, 0, 8, 8, 128); }
// b = (17 H + 16) >> 5, the same value as (34 H + 32) >> 6.
void pred8x8c_p(pixel *dst, int stride) { plane(dst, stride, 8, 17, 5); }

// ---- 4x4 ----

// One row of four samples.
inline void row4(pixel *dst, int stride, int y, int a, int b, int c, int d) {
    // The arguments are narrowed to pixel, so they must already be in 0..255, as avg2 and avg3
    // results are.
    const pixel r[4] = {(pixel)a, (pixel)b, (pixel)c, (pixel)d};
    memcpy(at(dst, stride, 0, y), r, 4);
}
inline void fill4(pixel *dst, int stride, int v) {
    // The multiplication copies the byte into all four positions: 128 gives 0x80808080. A v above
    // 255 would carry into the next byte. As the bytes are equal, the byte order of the machine
    // does not matter.
    uint32_t w = 0x01010101u * (uint32_t)v;
    for (int y = 0; y < 4; y++) memcpy(at(dst, stride, 0, y), &w, 4);
}

void pred4x4_v(pixel *dst, int stride) {
    uint32_t w;
    // Going through memcpy keeps the four-byte accesses valid at any alignment of dst.
    memcpy(&w, dst - stride, 4);
    for (int y = 0; y < 4; y++) memcpy(at(dst, stride, 0, y), &w, 4);
}
void pred4x4_h(pixel *dst, int stride) {
    for (int y = 0; y < 4; y++) {
        const uint32_t w = 0x01010101u * left(dst, stride, y);
        memcpy(at(dst, stride, 0, y), &w, 4);
    }
}
void pred4x4_dc(pixel *dst, int stride) {
    fill4(dst, stride, (sum_top(dst, stride, 0, 4) + sum_left(dst, stride, 0, 4) + 4) >> 3);
}
void pred4x4_dc_left(pixel *dst, int stride) { fill4(dst, stride, (sum_left(dst, stride, 0, 4) + 2) >> 2); }
void pred4x4_dc_top(pixel *dst, int stride) { fill4(dst, stride, (sum_top(dst, stride, 0, 4) + 2) >> 2); }
void pred4x4_dc_128(pixel *dst, int stride) { fill4(dst, stride, 128); }

// The samples of the edges as named locals: t0..t7 above and above-right,
// l0..l3 to the left, q the corner.
#define TOP4                                                                       \
    const pixel *tp = dst - stride;                                                \
    const int t0 = tp[0], t1 = tp[1], t2 = tp[2], t3 = tp[3];
// Needs TOP4 before it in the same function, for tp. It reads beyond the block's own width, so
// only the two modes that look up and to the right use it.
#define TOPRIGHT4 const int t4 = tp[4], t5 = tp[5], t6 = tp[6], t7 = tp[7];
#define LEFT4                                                                      \
    const int l0 = left(dst, stride, 0), l1 = left(dst, stride, 1), l2 = left(dst, stride, 2), \
              l3 = left(dst, stride, 3);
#define CORNER4 const int q = dst[-stride - 1];

// Sample (x, y) is z[x + y], so each row is the one above moved one sample left.
void pred4x4_ddl(pixel *dst, int stride) {
    TOP4
    TOPRIGHT4
    const int z0 = avg3(t0, t1, t2), z1 = avg3(t1, t2, t3), z2 = avg3(t2, t3, t4), z3 = avg3(t3, t4, t5);
    // Nothing is read beyond t7, so z6 counts it three times: t6 = 10 and t7 = 20 give (10 + 60 +
    // 2) >> 2 = 18.
    const int z4 = avg3(t4, t5, t6), z5 = avg3(t5, t6, t7), z6 = avg3(t6, t7, t7);
    row4(dst, stride, 0, z0, z1, z2, z3);
    row4(dst, stride, 1, z1, z2, z3, z4);
    row4(dst, stride, 2, z2, z3, z4, z5);
    row4(dst, stride, 3, z3, z4, z5, z6);
}

// Sample (x, y) is z[4 + x - y]: each row is the one above moved one sample right, and the main
// diagonal is z4, centred on the corner.
void pred4x4_ddr(pixel *dst, int stride) {
    TOP4
    LEFT4
    CORNER4
    // Along the edge from the bottom-left up through the corner to the top-right.
    const int z1 = avg3(l3, l2, l1), z2 = avg3(l2, l1, l0), z3 = avg3(l1, l0, q), z4 = avg3(l0, q, t0);
    const int z5 = avg3(q, t0, t1), z6 = avg3(t0, t1, t2), z7 = avg3(t1, t2, t3);
    row4(dst, stride, 0, z4, z5, z6, z7);
    row4(dst, stride, 1, z3, z4, z5, z6);
    row4(dst, stride, 2, z2, z3, z4, z5);
    row4(dst, stride, 3, z1, z2, z3, z4);
}

// The direction moves one sample sideways for every two rows. Row 0 averages pairs and row 1
// triples of the edge above; rows 2 and 3 are rows 0 and 1 moved right, with a first sample taken
// from the left column. l3 is never reached, and the cast to void silences the warning for it.
void pred4x4_vr(pixel *dst, int stride) {
    TOP4
    LEFT4
    CORNER4
    (void)l3;
    const int a0 = avg2(q, t0), a1 = avg2(t0, t1), a2 = avg2(t1, t2), a3 = avg2(t2, t3);
    const int b0 = avg3(l0, q, t0), b1 = avg3(q, t0, t1), b2 = avg3(t0, t1, t2), b3 = avg3(t1, t2, t3);
    row4(dst, stride, 0, a0, a1, a2, a3);
    row4(dst, stride, 1, b0, b1, b2, b3);
    row4(dst, stride, 2, avg3(q, l0, l1), a0, a1, a2);
    row4(dst, stride, 3, avg3(l0, l1, l2), b0, b1, b2);
}

// pred4x4_vr with the roles of the top and left edges exchanged. Each row starts with a new pair
// from the left edge and continues with the first two samples of the row above; t3 is not needed.
void pred4x4_hd(pixel *dst, int stride) {
    TOP4
    LEFT4
    CORNER4
    (void)t3;
    const int p00 = avg2(q, l0), p01 = avg3(l0, q, t0);
    const int p10 = avg2(l0, l1), p11 = avg3(q, l0, l1);
    const int p20 = avg2(l1, l2), p21 = avg3(l0, l1, l2);
    const int p30 = avg2(l2, l3), p31 = avg3(l1, l2, l3);
    row4(dst, stride, 0, p00, p01, avg3(q, t0, t1), avg3(t0, t1, t2));
    row4(dst, stride, 1, p10, p11, p00, p01);
    row4(dst, stride, 2, p20, p21, p10, p11);
    row4(dst, stride, 3, p30, p31, p20, p21);
}

// Even rows average pairs, odd rows triples, and every second row starts one sample further right.
// The last sample, b4, reaches t6, so t7 goes unused.
void pred4x4_vl(pixel *dst, int stride) {
    TOP4
    TOPRIGHT4
    (void)t7;
    const int a0 = avg2(t0, t1), a1 = avg2(t1, t2), a2 = avg2(t2, t3), a3 = avg2(t3, t4), a4 = avg2(t4, t5);
    const int b0 = avg3(t0, t1, t2), b1 = avg3(t1, t2, t3), b2 = avg3(t2, t3, t4), b3 = avg3(t3, t4, t5);
    const int b4 = avg3(t4, t5, t6);
    row4(dst, stride, 0, a0, a1, a2, a3);
    row4(dst, stride, 1, b0, b1, b2, b3);
    row4(dst, stride, 2, a1, a2, a3, a4);
    row4(dst, stride, 3, b1, b2, b3, b4);
}

void pred4x4_hu(pixel *dst, int stride) {
    LEFT4
    // Positions z = x + 2y: even ones interpolate two left samples, odd ones
    // three; from z = 6 on the last left sample repeats.
    const int z0 = avg2(l0, l1), z1 = avg3(l0, l1, l2), z2 = avg2(l1, l2), z3 = avg3(l1, l2, l3);
    const int z4 = avg2(l2, l3), z5 = avg3(l2, l3, l3);
    row4(dst, stride, 0, z0, z1, z2, z3);
    row4(dst, stride, 1, z2, z3, z4, z5);
    // Sample (1, 2) has z = 5, the last interpolated value; (2, 2) has z = 6 and is the first
    // plain copy of l3.
    row4(dst, stride, 2, z4, z5, l3, l3);
    row4(dst, stride, 3, l3, l3, l3, l3);
}

#undef TOP4
#undef TOPRIGHT4
#undef LEFT4
#undef CORNER4

// ---- 8x8 ----

// Filtered reference samples (the standard's p'): e[8 + 1 + x] = p'[x, -1]
// for x = 0..15, e[8] = p'[-1, -1], e[7 - y] = p'[-1, y] for y = 0..7.
struct edge8 {
    // One continuous run from the lowest left sample at e[0], through the corner, to the last
    // above-right sample at e[24], so a filter can cross the corner with consecutive indices.
    int e[25];
    int t(int x) const { return e[9 + x]; }  // x = -1 is the corner
    int l(int y) const { return e[7 - y]; }  // y = -1 is the corner
};

// The parts of the edge a mode reads; load8 filters only those.
enum { EDGE_TOP8 = 1, EDGE_TOP16 = 2, EDGE_LEFT = 4, EDGE_CORNER = 8 };

// Parts that are not requested, or whose neighbour is missing, stay 0. A mode must therefore
// request every part it reads, and the caller must choose a mode whose neighbours exist. All
// filtering starts from raw samples in the plane, never from values already filtered.
edge8 load8(const pixel *dst, int stride, unsigned nb, unsigned parts) {
    edge8 f = {};
    const bool has_tl = nb & NEIGHBOUR_TOPLEFT, has_tr = nb & NEIGHBOUR_TOPRIGHT;
    const int q = has_tl ? dst[-stride - 1] : 0;
    if ((nb & NEIGHBOUR_TOP) && (parts & (EDGE_TOP8 | EDGE_TOP16))) {
        // Only n samples are filtered, but 16 are still gathered, because filtering x = 7 needs
        // the sample at x = 8.
        const int n = parts & EDGE_TOP16 ? 16 : 8;
        const pixel *tp = dst - stride;
        int t[17];
        for (int x = 0; x < 8; x++) t[x] = tp[x];
        if (has_tr)
            for (int x = 8; x < 16; x++) t[x] = tp[x];
        else
            for (int x = 8; x < 16; x++) t[x] = t[7];
        // Repeats the end of the row, so that the filter at x = 15 has a right-hand neighbour.
        t[16] = t[15];
        // Without a corner the first sample stands in for it: t[0] = 100 and t[1] = 104 give (100
        // + 200 + 104 + 2) >> 2 = 101.
        f.e[9] = ((has_tl ? q : t[0]) + 2 * t[0] + t[1] + 2) >> 2;
        for (int x = 1; x < n; x++) f.e[9 + x] = (t[x - 1] + 2 * t[x] + t[x + 1] + 2) >> 2;
    }
    if ((nb & NEIGHBOUR_LEFT) && (parts & EDGE_LEFT)) {
        int l[9];
        for (int y = 0; y < 8; y++) l[y] = left(dst, stride, y);
        // No sample below the left column is used; the last one repeats, which makes the lowest
        // result (l[6] + 3 * l[7] + 2) >> 2.
        l[8] = l[7];
        f.e[7] = ((has_tl ? q : l[0]) + 2 * l[0] + l[1] + 2) >> 2;
        for (int y = 1; y < 8; y++) f.e[7 - y] = (l[y - 1] + 2 * l[y] + l[y + 1] + 2) >> 2;
    }
    // The corner is used only by the modes that need all three neighbours.
    if ((parts & EDGE_CORNER) && has_tl && (nb & NEIGHBOUR_TOP) && (nb & NEIGHBOUR_LEFT))
        f.e[8] = (left(dst, stride, 0) + 2 * q + top(dst, stride, 0) + 2) >> 2;
    return f;
}

// Calls value(x, y) once per sample. The result is narrowed to pixel, so it must be in 0..255, as
// filtered edge samples are.
template <typename F>
void put8(pixel *dst, int stride, F value) {
    for (int y = 0; y < 8; y++) {
        pixel *row = at(dst, stride, 0, y);
        for (int x = 0; x < 8; x++) row[x] = (pixel)value(x, y);
    }
}

void pred8x8_v(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP8);
    put8(dst, stride, [&](int x, int) { return f.t(x); });
}
void pred8x8_h(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_LEFT);
    put8(dst, stride, [&](int, int y) { return f.l(y); });
}
// Adds the filtered samples rather than those in the plane, so the 8x8 DC modes can differ from a
// mean of the raw neighbours.
int sum8_top(const edge8 &f) {
    int s = 0;
    for (int x = 0; x < 8; x++) s += f.t(x);
    return s;
}
int sum8_left(const edge8 &f) {
    int s = 0;
    for (int y = 0; y < 8; y++) s += f.l(y);
    return s;
}
void pred8x8_dc(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP8 | EDGE_LEFT);
    fill(dst, stride, 0, 0, 8, 8, (sum8_top(f) + sum8_left(f) + 8) >> 4);
}
void pred8x8_dc_left(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_LEFT);
    fill(dst, stride, 0, 0, 8, 8, (sum8_left(f) + 4) >> 3);
}
void pred8x8_dc_top(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP8);
    fill(dst, stride, 0, 0, 8, 8, (sum8_top(f) + 4) >> 3);
}
void pred8x8_dc_128(pixel *dst, int stride, unsigned) { fill(dst, stride, 0, 0, 8, 8, 128); }

// Rows from a line of values: row y is the 8 values from offset y * step.
inline void put8_rows(pixel *dst, int stride, const pixel *v, int first, int step) {
    // v needs 8 valid values at each offset: first = 7 with step -1 walks the start down to 0,
    // while first = 0 with step 2 ends with entries 14 to 21.
    for (int y = 0; y < 8; y++) memcpy(at(dst, stride, 0, y), v + first + step * y, 8);
}

void pred8x8_ddl(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP16);
    // Every sample lies on an anti-diagonal k = x + y.
    pixel z[15];
    for (int k = 0; k < 14; k++) z[k] = avg3(f.t(k), f.t(k + 1), f.t(k + 2));
    // The general formula would need f.t(16), one past the end of e, so the last sample takes that
    // place as well.
    z[14] = (pixel)((f.t(14) + 3 * f.t(15) + 2) >> 2);
    put8_rows(dst, stride, z, 0, 1);
}

void pred8x8_ddr(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP8 | EDGE_LEFT | EDGE_CORNER);
    // Along the edge from p'[-1, 7] up through the corner to p'[7, -1]:
    // sample (x, y) is z[7 + x - y].
    pixel z[15];
    // k is the centre in edge order, so z[7] is centred on the corner, e[8]. Row 0 starts there
    // and row 7 starts at z[0].
    for (int k = 1; k < 16; k++) z[k - 1] = avg3(f.e[k - 1], f.e[k], f.e[k + 1]);
    put8_rows(dst, stride, z, 7, -1);
}

// The value of one sample of vertical-right, by its position.
inline pixel vr_sample(const edge8 &f, int x, int y) {
    // z tells which edge the sample projects onto: 0 or more is the top, -1 the corner, less the
    // left column. Sample (3, 1) has z = 5 and c = 3 and averages f.t(1), f.t(2) and f.t(3).
    const int z = 2 * x - y, c = x - (y >> 1);
    if (z >= 0) return z & 1 ? avg3(f.t(c - 2), f.t(c - 1), f.t(c)) : avg2(f.t(c - 1), f.t(c));
    if (z == -1) return avg3(f.l(0), f.t(-1), f.t(0));
    // r is at least 2 here, so the lowest index is -1, the corner. Sample (0, 4) has r = 4 and
    // uses f.l(3), f.l(2) and f.l(1).
    const int r = y - 2 * x;
    return avg3(f.l(r - 1), f.l(r - 2), f.l(r - 3));
}

void pred8x8_vr(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP8 | EDGE_LEFT | EDGE_CORNER);
    // Row y + 2 is row y moved one sample right, with a new first sample.
    pixel rows[8][8];
    for (int y = 0; y < 8; y++) {
        if (y < 2) {
            for (int x = 0; x < 8; x++) rows[y][x] = vr_sample(f, x, y);
        } else {
            rows[y][0] = vr_sample(f, 0, y);
            // Valid because (x, y) and (x - 1, y - 2) have the same z and c in vr_sample, and so
            // the same value.
            memcpy(&rows[y][1], rows[y - 2], 7);
        }
        memcpy(at(dst, stride, 0, y), rows[y], 8);
    }
}

inline pixel hd_sample(const edge8 &f, int x, int y) {
    // vr_sample with x and y, and the top and left edges, exchanged: (2, 3) has z = 4 and c = 2
    // and averages f.l(1) and f.l(2).
    const int z = 2 * y - x, c = y - (x >> 1);
    if (z >= 0) return z & 1 ? avg3(f.l(c - 2), f.l(c - 1), f.l(c)) : avg2(f.l(c - 1), f.l(c));
    if (z == -1) return avg3(f.l(0), f.t(-1), f.t(0));
    const int r = x - 2 * y;
    return avg3(f.t(r - 1), f.t(r - 2), f.t(r - 3));
}

void pred8x8_hd(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP8 | EDGE_LEFT | EDGE_CORNER);
    // Row y is two new samples and then the first six of row y - 1.
    pixel rows[8][8];
    for (int y = 0; y < 8; y++) {
        if (y == 0) {
            for (int x = 0; x < 8; x++) rows[0][x] = hd_sample(f, x, 0);
        } else {
            rows[y][0] = hd_sample(f, 0, y);
            rows[y][1] = hd_sample(f, 1, y);
            // Moving two samples right and one row down leaves z and c in hd_sample unchanged, so
            // these six need no new filtering.
            memcpy(&rows[y][2], rows[y - 1], 6);
        }
        memcpy(at(dst, stride, 0, y), rows[y], 8);
    }
}

void pred8x8_vl(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_TOP16);
    // Even rows average two samples above, odd rows three, starting y / 2
    // further right.
    pixel a2[11], a3[11];
    // Row 7 starts at offset 3 and ends at entry 10, hence 11 entries; a3[10] reads up to f.t(12),
    // well into the above-right samples.
    for (int c = 0; c < 11; c++) {
        a2[c] = avg2(f.t(c), f.t(c + 1));
        a3[c] = avg3(f.t(c), f.t(c + 1), f.t(c + 2));
    }
    for (int y = 0; y < 8; y++) memcpy(at(dst, stride, 0, y), (y & 1 ? a3 : a2) + (y >> 1), 8);
}

void pred8x8_hu(pixel *dst, int stride, unsigned nb) {
    const edge8 f = load8(dst, stride, nb, EDGE_LEFT);
    // Sample (x, y) depends on z = x + 2y only.
    pixel u[22];
    for (int z = 0; z < 22; z++) {
        const int c = z >> 1;
        // The order of the tests matters: 13 is odd and would otherwise take the three-sample case
        // and ask for f.l(8), which lies before the start of e. The largest z is 7 + 2 * 7 = 21.
        u[z] = z > 13    ? (pixel)f.l(7)
               : z == 13 ? (pixel)((f.l(6) + 3 * f.l(7) + 2) >> 2)
               : z & 1   ? avg3(f.l(c), f.l(c + 1), f.l(c + 2))
                         : avg2(f.l(c), f.l(c + 1));
    }
    put8_rows(dst, stride, u, 0, 2);
}

}  // namespace

// The plain functions go in first, so every slot is valid whether or not the vector set-up runs
// after them.
void predict_16x16_init(unsigned int cpu, predict_fn pf[I_PRED_16x16_COUNT]) {
    pf[I_PRED_16x16_V] = pred16x16_v;
    pf[I_PRED_16x16_H] = pred16x16_h;
    pf[I_PRED_16x16_DC] = pred16x16_dc;
    pf[I_PRED_16x16_P] = pred16x16_p;
    pf[I_PRED_16x16_DC_LEFT] = pred16x16_dc_left;
    pf[I_PRED_16x16_DC_TOP] = pred16x16_dc_top;
    pf[I_PRED_16x16_DC_128] = pred16x16_dc_128;
#if VORQ_X86
    if (cpu_usable(cpu) & VORQ_CPU_SSE2) predict_16x16_init_sse2(pf);
#else
    (void)cpu;
#endif
}

// The order of modes differs from the 16x16 table: DC is 0 and vertical is 2 here, so an index for
// one table must not be used with the other.
void predict_chroma_init(unsigned int cpu, predict_fn pf[I_PRED_CHROMA_COUNT]) {
    pf[I_PRED_CHROMA_DC] = pred8x8c_dc;
    pf[I_PRED_CHROMA_H] = pred8x8c_h;
    pf[I_PRED_CHROMA_V] = pred8x8c_v;
    pf[I_PRED_CHROMA_P] = pred8x8c_p;
    pf[I_PRED_CHROMA_DC_LEFT] = pred8x8c_dc_left;
    pf[I_PRED_CHROMA_DC_TOP] = pred8x8c_dc_top;
    pf[I_PRED_CHROMA_DC_128] = pred8x8c_dc_128;
#if VORQ_X86
    if (cpu_usable(cpu) & VORQ_CPU_SSE2) predict_chroma_init_sse2(pf);
#else
    (void)cpu;
#endif
}

// As for the larger blocks, plain entries first; the vector set-up here depends on SSSE3 instead
// of SSE2.
void predict_4x4_init(unsigned int cpu, predict_fn pf[I_PRED_4x4_COUNT]) {
    pf[I_PRED_4x4_V] = pred4x4_v;
    pf[I_PRED_4x4_H] = pred4x4_h;
    pf[I_PRED_4x4_DC] = pred4x4_dc;
    pf[I_PRED_4x4_DDL] = pred4x4_ddl;
    pf[I_PRED_4x4_DDR] = pred4x4_ddr;
    pf[I_PRED_4x4_VR] = pred4x4_vr;
    pf[I_PRED_4x4_HD] = pred4x4_hd;
    pf[I_PRED_4x4_VL] = pred4x4_vl;
    pf[I_PRED_4x4_HU] = pred4x4_hu;
    pf[I_PRED_4x4_DC_LEFT] = pred4x4_dc_left;
    pf[I_PRED_4x4_DC_TOP] = pred4x4_dc_top;
    pf[I_PRED_4x4_DC_128] = pred4x4_dc_128;
#if VORQ_X86
    if (cpu_usable(cpu) & VORQ_CPU_SSSE3) predict_4x4_init_ssse3(pf);
#else
    (void)cpu;
#endif
}

// Shares the 4x4 mode numbers but stores functions that also take the neighbour flags. No vector
// set-up follows, so cpu has no effect.
void predict_8x8_init(unsigned int cpu, predict8x8_fn pf[I_PRED_4x4_COUNT]) {
    pf[I_PRED_4x4_V] = pred8x8_v;
    pf[I_PRED_4x4_H] = pred8x8_h;
    pf[I_PRED_4x4_DC] = pred8x8_dc;
    pf[I_PRED_4x4_DDL] = pred8x8_ddl;
    pf[I_PRED_4x4_DDR] = pred8x8_ddr;
    pf[I_PRED_4x4_VR] = pred8x8_vr;
    pf[I_PRED_4x4_HD] = pred8x8_hd;
    pf[I_PRED_4x4_VL] = pred8x8_vl;
    pf[I_PRED_4x4_HU] = pred8x8_hu;
    pf[I_PRED_4x4_DC_LEFT] = pred8x8_dc_left;
    pf[I_PRED_4x4_DC_TOP] = pred8x8_dc_top;
    pf[I_PRED_4x4_DC_128] = pred8x8_dc_128;
    (void)cpu;
}
