// Pixel metrics: plain definitions, the table set-up and the plane SSD.
#include "core/pixel.h"

#include <cstdlib>

#include "core/cpu.h"
#include "core/predict.h"

#if VORQ_X86
#include "core/x86/intra_cost_x86.h"
#include "core/x86/pixel_x86.h"
#endif

// Entry i here, in pixel_size_h and in the PIXEL_SIZES list further down must describe the same
// block, because pixel_sad_limit_ref takes its loop bounds from these arrays while the templates
// have theirs built in.
const uint8_t pixel_size_w[PIXEL_SIZE_COUNT] = {16, 16, 8, 8, 8, 4, 4};
const uint8_t pixel_size_h[PIXEL_SIZE_COUNT] = {16, 8, 16, 8, 4, 8, 4};

namespace {

// The cast makes the product pointer-wide, so a large stride times y cannot overflow int. A y of
// -1 gives the row above the block, which intra_xn relies on.
inline const pixel *row(const pixel *p, int stride, int y) { return p + (intptr_t)stride * y; }

template <int w, int h>
int sad(const pixel *src, int ss, const pixel *pred, int ps) {
    int s = 0;
    for (int y = 0; y < h; y++) {
        const pixel *a = row(src, ss, y), *b = row(pred, ps, y);
        for (int x = 0; x < w; x++) s += a[x] > b[x] ? a[x] - b[x] : b[x] - a[x];
    }
    return s;
}

template <int w, int h>
int ssd(const pixel *src, int ss, const pixel *pred, int ps) {
    int s = 0;
    for (int y = 0; y < h; y++) {
        const pixel *a = row(src, ss, y), *b = row(pred, ps, y);
        for (int x = 0; x < w; x++) s += (a[x] - b[x]) * (a[x] - b[x]);
    }
    return s;
}

// Sum of |Hadamard| over one 4x4 block of differences (rows, then columns).
int hadamard4_abs(const pixel *src, int ss, const pixel *pred, int ps) {
    int t[4][4];
    for (int y = 0; y < 4; y++) {
        const pixel *a = row(src, ss, y), *b = row(pred, ps, y);
        const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2], d3 = a[3] - b[3];
        const int s01 = d0 + d1, s23 = d2 + d3, m01 = d0 - d1, m23 = d2 - d3;
        // The four results are the sums and differences of one row. Their order within the row
        // does not matter, since only absolute values are added up at the end.
        t[y][0] = s01 + s23;
        t[y][1] = s01 - s23;
        t[y][2] = m01 - m23;
        t[y][3] = m01 + m23;
    }
    int sum = 0;
    for (int x = 0; x < 4; x++) {
        const int s01 = t[0][x] + t[1][x], s23 = t[2][x] + t[3][x];
        const int m01 = t[0][x] - t[1][x], m23 = t[2][x] - t[3][x];
        sum += abs(s01 + s23) + abs(s01 - s23) + abs(m01 - m23) + abs(m01 + m23);
    }
    return sum;
}

// Tiles the block with 4x4 transforms and halves the total. The 16 coefficients of a tile all have
// the same parity, so the total is even and the division is exact. A 4x4 block that differs by 1
// everywhere has a single nonzero coefficient of 16 and costs 8.
template <int w, int h>
int satd(const pixel *src, int ss, const pixel *pred, int ps) {
    int total = 0;
    for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w; x += 4) total += hadamard4_abs(row(src, ss, y) + x, ss, row(pred, ps, y) + x, ps);
    return total / 2;
}

// In-place 8-point Hadamard in three butterfly stages, pairing elements 1, 2 and 4 apart. A step
// of 1 transforms a row and a step of 8 a column of an 8x8 array. The last stage reads only b, so
// writing back into v cannot disturb its own input.
void hadamard8_1d(int *v, int step) {
    int a[8];
    for (int i = 0; i < 8; i += 2) {
        a[i] = v[i * step] + v[(i + 1) * step];
        a[i + 1] = v[i * step] - v[(i + 1) * step];
    }
    int b[8];
    for (int i = 0; i < 8; i += 4)
        for (int j = 0; j < 2; j++) {
            b[i + j] = a[i + j] + a[i + j + 2];
            b[i + j + 2] = a[i + j] - a[i + j + 2];
        }
    for (int j = 0; j < 4; j++) {
        v[j * step] = b[j] + b[j + 4];
        v[(j + 4) * step] = b[j] - b[j + 4];
    }
}

int hadamard8_abs(const pixel *src, int ss, const pixel *pred, int ps) {
    int d[64];
    for (int y = 0; y < 8; y++) {
        const pixel *a = row(src, ss, y), *b = row(pred, ps, y);
        for (int x = 0; x < 8; x++) d[8 * y + x] = a[x] - b[x];
        hadamard8_1d(&d[8 * y], 1);
    }
    int sum = 0;
    for (int x = 0; x < 8; x++) {
        // Columns can be transformed only now, when all eight rows are done; each column is final
        // after its pass and can be summed at once.
        hadamard8_1d(&d[x], 8);
        for (int y = 0; y < 8; y++) sum += abs(d[8 * y + x]);
    }
    return sum;
}

template <int w, int h>
int sa8d(const pixel *src, int ss, const pixel *pred, int ps) {
    int total = 0;
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) total += hadamard8_abs(row(src, ss, y) + x, ss, row(pred, ps, y) + x, ps);
    // Rounded once on the total of all 8x8 tiles, not per tile. One 8x8 tile with a constant
    // difference of 1 sums to 64 and gives (64 + 2) >> 2 = 16.
    return (total + 2) >> 2;
}

template <int w, int h>
void sad_x3(const pixel *src, int ss, const pixel *p0, const pixel *p1, const pixel *p2, int ps, int res[3]) {
    res[0] = sad<w, h>(src, ss, p0, ps);
    res[1] = sad<w, h>(src, ss, p1, ps);
    res[2] = sad<w, h>(src, ss, p2, ps);
}

template <int w, int h>
void sad_x4(const pixel *src, int ss, const pixel *p0, const pixel *p1, const pixel *p2, const pixel *p3, int ps,
            int res[4]) {
    res[0] = sad<w, h>(src, ss, p0, ps);
    res[1] = sad<w, h>(src, ss, p1, ps);
    res[2] = sad<w, h>(src, ss, p2, ps);
    res[3] = sad<w, h>(src, ss, p3, ps);
}

template <int n>
uint64_t var(const pixel *pix, int stride) {
    uint32_t sum = 0, sqr = 0;
    for (int y = 0; y < n; y++) {
        const pixel *p = row(pix, stride, y);
        for (int x = 0; x < n; x++) {
            sum += p[x];
            sqr += (uint32_t)p[x] * p[x];
        }
    }
    // The shifted square sum has zeros in its low 32 bits, so adding the sample sum never carries
    // into the high half. An 8x8 block of samples all equal to 2 packs 128 low and 256 high; the
    // mean is not subtracted here.
    return sum + ((uint64_t)sqr << 32);
}

// The intra x3 and x9 helpers predict into a scratch block that carries a
// copy of the neighbours, so the reconstruction is never written. The first
// `count` modes of the table are costed; V, H and DC need no samples
// above-right, the other 4x4 modes four of them.
template <int n, int count = 3, typename Table>
void intra_xn(const pixel *src, int ss, const pixel *dec, int ds, int *res, void (*init)(unsigned, Table),
              pixel_cmp_fn cmp) {
    constexpr int stride = 32, top_end = count > 3 ? 2 * n : n;
    alignas(16) pixel buf[(n + 1) * stride];
    // Leaves one row above the block and eight columns to its left inside buf, so the corner at
    // blk[-stride - 1] and the left column at blk[-1] are valid addresses.
    pixel *blk = buf + stride + 8;
    // Starts at -1 to take the corner sample along with the row above.
    for (int x = -1; x < top_end; x++) blk[x - stride] = row(dec, ds, -1)[x];
    for (int y = 0; y < n; y++) blk[y * stride - 1] = row(dec, ds, y)[-1];
    // Built once per template instantiation, on the first call, with no CPU flags passed to the
    // fill function. Later calls ignore their init argument, so callers that share n, count and
    // Table must all pass the same one.
    static const struct plain {
        predict_fn f[I_PRED_4x4_COUNT];
        explicit plain(void (*fill)(unsigned, Table)) { fill(0, f); }
    } table(init);
    const predict_fn *pf = table.f;
    // Each predictor overwrites the previous prediction in blk, while the copied neighbours around
    // it stay as they were, so the modes can run one after another without copying again.
    for (int mode = 0; mode < count; mode++) {
        pf[mode](blk, stride);
        res[mode] = cmp(src, ss, blk, stride);
    }
}
void intra_sad_x3_16x16(const pixel *s, int ss, const pixel *d, int ds, int res[3]) {
    intra_xn<16>(s, ss, d, ds, res, predict_16x16_init, sad<16, 16>);
}
void intra_satd_x3_16x16(const pixel *s, int ss, const pixel *d, int ds, int res[3]) {
    intra_xn<16>(s, ss, d, ds, res, predict_16x16_init, satd<16, 16>);
}
void intra_sad_x3_8x8c(const pixel *s, int ss, const pixel *d, int ds, int res[3]) {
    intra_xn<8>(s, ss, d, ds, res, predict_chroma_init, sad<8, 8>);
}
void intra_satd_x3_8x8c(const pixel *s, int ss, const pixel *d, int ds, int res[3]) {
    intra_xn<8>(s, ss, d, ds, res, predict_chroma_init, satd<8, 8>);
}
void intra_sad_x9_4x4(const pixel *s, int ss, const pixel *d, int ds, int res[9]) {
    intra_xn<4, 9>(s, ss, d, ds, res, predict_4x4_init, sad<4, 4>);
}
void intra_satd_x9_4x4(const pixel *s, int ss, const pixel *d, int ds, int res[9]) {
    intra_xn<4, 9>(s, ss, d, ds, res, predict_4x4_init, satd<4, 4>);
}

}  // namespace

#define PIXEL_SIZES(f) {f<16, 16>, f<16, 8>, f<8, 16>, f<8, 8>, f<8, 4>, f<4, 8>, f<4, 4>}
const pixel_cmp_fn pixel_sad_c[PIXEL_SIZE_COUNT] = PIXEL_SIZES(sad);
const pixel_cmp_fn pixel_ssd_c[PIXEL_SIZE_COUNT] = PIXEL_SIZES(ssd);
const pixel_cmp_fn pixel_satd_c[PIXEL_SIZE_COUNT] = PIXEL_SIZES(satd);
// Written out by hand because the 8x8 transform cannot tile 8x4, 4x8 or 4x4. The four entries
// match the first four size indices.
const pixel_cmp_fn pixel_sa8d_c[PIXEL_SA8D_COUNT] = {sa8d<16, 16>, sa8d<16, 8>, sa8d<8, 16>, sa8d<8, 8>};
const pixel_cmp_x3_fn pixel_sad_x3_c[PIXEL_SIZE_COUNT] = PIXEL_SIZES(sad_x3);
const pixel_cmp_x4_fn pixel_sad_x4_c[PIXEL_SIZE_COUNT] = PIXEL_SIZES(sad_x4);
#undef PIXEL_SIZES

uint64_t pixel_var_16x16_c(const pixel *pix, int stride) { return var<16>(pix, stride); }
uint64_t pixel_var_8x8_c(const pixel *pix, int stride) { return var<8>(pix, stride); }

int pixel_sad_limit_ref(int size, const pixel *src, int ss, const pixel *pred, int ps, int limit) {
    const int w = pixel_size_w[size], h = pixel_size_h[size];
    int s = 0;
    for (int y = 0; y < h; y++) {
        // The limit is tested once, before the second half is added. For 16x16 with a limit of
        // 1000, a sum of 1000 after eight rows returns 0xffff, while 999 goes on to the full sum,
        // even if that ends above the limit.
        if (y == h / 2 && s >= limit) return 0xffff;
        const pixel *a = row(src, ss, y), *b = row(pred, ps, y);
        for (int x = 0; x < w; x++) s += a[x] > b[x] ? a[x] - b[x] : b[x] - a[x];
    }
    return s;
}

// Clearing the table first leaves sad_limit null, as no plain function is stored there. The plain
// functions go in before the vector set-up, so a slot that no variant replaces still works.
void pixel_init(unsigned int cpu, pixel_table *t) {
    *t = pixel_table{};
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) {
        t->sad[i] = pixel_sad_c[i];
        t->ssd[i] = pixel_ssd_c[i];
        t->satd[i] = pixel_satd_c[i];
        t->sad_x3[i] = pixel_sad_x3_c[i];
        t->sad_x4[i] = pixel_sad_x4_c[i];
    }
    for (int i = 0; i < PIXEL_SA8D_COUNT; i++) t->sa8d[i] = pixel_sa8d_c[i];
    t->var_16x16 = pixel_var_16x16_c;
    t->var_8x8 = pixel_var_8x8_c;
    t->intra_sad_x3_16x16 = intra_sad_x3_16x16;
    t->intra_satd_x3_16x16 = intra_satd_x3_16x16;
    t->intra_sad_x3_8x8c = intra_sad_x3_8x8c;
    t->intra_satd_x3_8x8c = intra_satd_x3_8x8c;
    t->intra_sad_x9_4x4 = intra_sad_x9_4x4;
    t->intra_satd_x9_4x4 = intra_satd_x9_4x4;

#if VORQ_X86
    // Drops the flags that cannot be used before any of them is tested. The calls below share one
    // table, so where two set the same slot the later one wins; keep their order.
    cpu = cpu_usable(cpu);
    if (cpu & VORQ_CPU_SSE2) pixel_init_sse2(cpu, t);
    if (cpu & VORQ_CPU_SSSE3) pixel_init_ssse3(cpu, t);
    if (cpu & VORQ_CPU_AVX2) pixel_init_avx2(cpu, t);
    if (cpu & VORQ_CPU_SSSE3) intra_cost_init_ssse3(cpu, t);
    if (cpu & VORQ_CPU_AVX2) intra_cost_init_avx2(cpu, t);
#else
    (void)cpu;
#endif
    // Must come after the vector set-up, or these slots would keep the plain functions. It also
    // undoes an earlier pixel_select_mbcmp.
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) t->mbcmp[i] = t->sad[i];
    t->intra_mbcmp_x3_16x16 = t->intra_sad_x3_16x16;
    t->intra_mbcmp_x3_8x8c = t->intra_sad_x3_8x8c;
    t->intra_mbcmp_x9_4x4 = t->intra_sad_x9_4x4;
}

bool pixel_mbcmp_is_satd(int subme, int lossless) { return subme >= 2 && !lossless; }

// Switches the block and intra slots together, so that their costs stay on one scale: a 4x4 block
// differing by 1 everywhere costs 16 as SAD but 8 as SATD. The source slots are left alone, so the
// choice can be made again.
void pixel_select_mbcmp(pixel_table *t, int subme, int lossless) {
    const bool use_satd = pixel_mbcmp_is_satd(subme, lossless);
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) t->mbcmp[i] = use_satd ? t->satd[i] : t->sad[i];
    t->intra_mbcmp_x3_16x16 = use_satd ? t->intra_satd_x3_16x16 : t->intra_sad_x3_16x16;
    t->intra_mbcmp_x3_8x8c = use_satd ? t->intra_satd_x3_8x8c : t->intra_sad_x3_8x8c;
    t->intra_mbcmp_x9_4x4 = use_satd ? t->intra_satd_x9_4x4 : t->intra_sad_x9_4x4;
}

// Covers the half-open ranges x0..x1 and y0..y1, so an empty range gives 0.
static uint64_t ssd_plain(const pixel *p1, int s1, const pixel *p2, int s2, int x0, int x1, int y0, int y1) {
    uint64_t sum = 0;
    for (int y = y0; y < y1; y++) {
        const pixel *a = row(p1, s1, y), *b = row(p2, s2, y);
        for (int x = x0; x < x1; x++) sum += (uint64_t)((a[x] - b[x]) * (a[x] - b[x]));
    }
    return sum;
}

// For 30x26, the 16-row band uses one 16x16 and one 8x16 block, and the 8-row band three 8x8
// blocks, covering 24x24. The plain sums add the 6x24 strip on the right and the 30x2 strip below:
// 576 + 144 + 60 = 780 samples, which is 30 * 26.
uint64_t pixel_ssd_wxh(const pixel_table *t, const pixel *p1, int s1, const pixel *p2, int s2, int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    uint64_t sum = 0;
    int y = 0;
    for (; y + 16 <= h; y += 16) {
        int x = 0;
        for (; x + 16 <= w; x += 16) sum += (uint64_t)t->ssd[PIXEL_16x16](row(p1, s1, y) + x, s1, row(p2, s2, y) + x, s2);
        // Fewer than 16 columns remain here, so at most one 8-wide block fits.
        if (x + 8 <= w) sum += (uint64_t)t->ssd[PIXEL_8x16](row(p1, s1, y) + x, s1, row(p2, s2, y) + x, s2);
    }
    if (y + 8 <= h) {
        for (int x = 0; x + 8 <= w; x += 8) sum += (uint64_t)t->ssd[PIXEL_8x8](row(p1, s1, y) + x, s1, row(p2, s2, y) + x, s2);
    }
    const int w8 = w & ~7, h8 = h & ~7;
    // The right strip stops at h8 because the bottom strip spans the full width; running it down
    // to h would count the corner twice.
    if (w8 != w) sum += ssd_plain(p1, s1, p2, s2, w8, w, 0, h8);
    sum += ssd_plain(p1, s1, p2, s2, 0, w, h8, h);
    return sum;
}
