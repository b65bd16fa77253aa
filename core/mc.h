// Motion compensation: quarter-sample luma predictions from the full- and
// half-sample planes, eighth-sample chroma, bi-prediction averages, and the
// whole-picture passes that build half-sample, lowres and integral planes.
#pragma once

#include "core/common.h"

// Block sizes of the averaging slots, width x height: the seven luma sizes
// of PIXEL_16x16 ... PIXEL_4x4 followed by the chroma-only 4x2, 2x4, 2x2. A
// luma size index i pairs with the chroma size index i + 3.
enum { MC_SIZE_COUNT = 10, MC_LUMA_SIZE_COUNT = 7 };
extern const uint8_t mc_size_w[MC_SIZE_COUNT];
extern const uint8_t mc_size_h[MC_SIZE_COUNT];

// The luma sample at a quarter-sample vector is one half-sample plane's
// sample (s2 null) or the rounded average of two: src are the four planes
// (full, H, V, HV) at the block's origin, mvx, mvy in quarter samples. For
// the diagonal quarter positions the two are the H and V samples nearest.
struct mc_qpel_pair {
    const pixel *s1, *s2;
};
// The rule depends on the vector's quarter fractions alone: for each, the
// planes of the two half-sample positions (hx, hy) = (mvx >> 1, (mvy + 1 - k)
// >> 1) and ((mvx + 1) >> 1, (mvy + k) >> 1), k = 1 for the diagonal quarter
// positions nearest the H and V samples, as offsets from the whole-sample
// position (mvx >> 2, mvy >> 2): one lookup instead of the arithmetic per
// candidate.
struct mc_qpel_rule {
    uint8_t plane[2];
    int8_t dx[2], dy[2];
    bool two;
};
struct mc_qpel_rules {
    mc_qpel_rule by_fraction[16];
    constexpr mc_qpel_rules() : by_fraction{} {
        for (int f = 0; f < 16; f++) {
            const int fx = f & 3, fy = f >> 2;
            const int k = (fx & fy & 1) && ((fx ^ fy) & 2) ? 1 : 0;
            const int hx[2] = {fx >> 1, (fx + 1) >> 1}, hy[2] = {(fy + 1 - k) >> 1, (fy + k) >> 1};
            mc_qpel_rule &r = by_fraction[f];
            for (int i = 0; i < 2; i++) {
                r.plane[i] = (uint8_t)((hx[i] & 1) + 2 * (hy[i] & 1));
                r.dx[i] = (int8_t)(hx[i] >> 1);
                r.dy[i] = (int8_t)(hy[i] >> 1);
            }
            r.two = ((fx | fy) & 1) != 0;
        }
    }
};
inline constexpr mc_qpel_rules mc_qpel_table{};

// The same rule for a caller that costs many vectors of one block: only
// eight (plane, dx, dy) sources occur (dx and dy are never both 1, H has only
// dy, V only dx, HV neither), so they are formed once (mc_qpel_bases) and
// each vector then costs one lookup and one row offset.
constexpr int mc_qpel_base_index(int plane, int dx, int dy) { return plane == 0 && dx ? 7 : 2 * plane + dx + dy; }
struct mc_qpel_base_rules {
    uint8_t first[16], second[16];  // base of s1 and of s2 by fraction
    bool two[16];                   // s2 is used
    constexpr mc_qpel_base_rules() : first{}, second{}, two{} {
        for (int f = 0; f < 16; f++) {
            const mc_qpel_rule &r = mc_qpel_table.by_fraction[f];
            first[f] = (uint8_t)mc_qpel_base_index(r.plane[0], r.dx[0], r.dy[0]);
            second[f] = (uint8_t)mc_qpel_base_index(r.plane[1], r.dx[1], r.dy[1]);
            two[f] = r.two;
        }
    }
};
inline constexpr mc_qpel_base_rules mc_qpel_base_table{};
struct mc_qpel_bases {
    const pixel *base[8];
    int64_t stride;
    mc_qpel_bases(pixel *const src[4], int src_stride) : stride(src_stride) {
        for (int p = 0; p < 4; p++) base[mc_qpel_base_index(p, 0, 0)] = src[p];
        base[mc_qpel_base_index(0, 0, 1)] = src[0] + src_stride;
        base[mc_qpel_base_index(0, 1, 0)] = src[0] + 1;
        base[mc_qpel_base_index(1, 0, 1)] = src[1] + src_stride;
        base[mc_qpel_base_index(2, 1, 0)] = src[2] + 1;
    }
    // mc_qpel_sources of the planes given at construction.
    mc_qpel_pair sources(int mvx, int mvy) const {
        const int f = (mvx & 3) | (mvy & 3) << 2;
        const int64_t offset = (int64_t)(mvy >> 2) * stride + (mvx >> 2);
        const pixel *s1 = base[mc_qpel_base_table.first[f]] + offset;
        if (!mc_qpel_base_table.two[f]) return {s1, nullptr};
        return {s1, base[mc_qpel_base_table.second[f]] + offset};
    }
};

static inline mc_qpel_pair mc_qpel_sources(pixel *const src[4], int stride, int mvx, int mvy) {
    const mc_qpel_rule &r = mc_qpel_table.by_fraction[(mvx & 3) | (mvy & 3) << 2];
    const int64_t x = mvx >> 2, y = mvy >> 2;
    const pixel *s1 = src[r.plane[0]] + (y + r.dy[0]) * stride + x + r.dx[0];
    if (!r.two) return {s1, nullptr};
    return {s1, src[r.plane[1]] + (y + r.dy[1]) * stride + x + r.dx[1]};
}

// `src` are the four luma planes (full, H, V, HV) at the block's origin;
// mvx, mvy in quarter samples relative to it.
typedef void (*mc_luma_fn)(pixel *const src[4], int src_stride, pixel *dst, int dst_stride, int mvx, int mvy,
                           int width, int height);
// As mc_luma, but a full- or half-sample vector returns a pointer into the
// plane (and *stride becomes the plane's stride) instead of copying; other
// vectors are averaged into `dst` with the stride given in *stride.
typedef pixel *(*mc_get_ref_fn)(pixel *const src[4], int src_stride, pixel *dst, int *stride, int mvx, int mvy,
                                int width, int height);
// Chroma at the block position; mvx, mvy in eighth samples.
typedef void (*mc_chroma_fn)(const pixel *src, int src_stride, pixel *dst, int dst_stride, int mvx, int mvy,
                             int width, int height);
// Chroma of both planes (src: Cb, Cr at the block position) at one vector,
// one entry per luma block size (the chroma block is half as wide and
// high), for the sub-sample refinement, which costs every candidate on both:
// row y of the Cb prediction at dst + y * dst_stride, of the Cr prediction
// right beside it at dst + y * dst_stride + width, so dst_stride must be at
// least twice the chroma width.
typedef void (*mc_chroma_pair_fn)(const pixel *const src[2], int src_stride, pixel *dst, int dst_stride, int mvx,
                                  int mvy);
// dst = (dst + src + 1) >> 1.
typedef void (*pixel_avg_fn)(pixel *dst, int dst_stride, const pixel *src, int src_stride);
// SAD or SATD of `src` against the quarter-sample prediction
// (a + b + 1) >> 1 of a luma block of the slot's size (the two sources of
// mc_qpel_sources), a and b with the same stride, without building the
// prediction: the refinement compares every quarter-sample candidate so.
typedef int (*pixel_cmp_avg2_fn)(const pixel *src, int src_stride, const pixel *a, const pixel *b, int ref_stride);
// dst = clip((dst * w + src * (64 - w) + 32) >> 6): implicit weighted
// bi-prediction with the list-0 prediction in dst.
typedef void (*pixel_avg_weight_fn)(pixel *dst, int dst_stride, const pixel *src, int src_stride, int weight);
// Half-sample planes of a width x height region of `src` (every output
// sample reads src columns x-2 .. x+3 and rows y-2 .. y+3).
typedef void (*hpel_filter_fn)(pixel *dst_h, pixel *dst_v, pixel *dst_hv, const pixel *src, int stride, int width,
                               int height);

// The block-sum test of the exhaustive search for `count` candidates side by
// side: out[i] = |S - R(i)|, R(i) the sum of the w-wide block whose integral
// entries are top[i], top[i + w] (the row above the block, the column left
// of it and its last column) and bottom[i], bottom[i + w] (its last row).
typedef void (*mc_ads_fn)(const uint16_t *top, const uint16_t *bottom, int w, int src_sum, uint16_t *out,
                          int count);

// The four half-resolution planes of a luma plane (see mc_lowres_planes).
typedef void (*lowres_fn)(const pixel *src, int src_stride, pixel *const lowres[4], int lowres_stride, int width,
                          int height);

struct mc_table {
    mc_luma_fn luma;
    mc_get_ref_fn get_ref;
    mc_chroma_fn chroma;
    mc_chroma_pair_fn chroma_pair[MC_LUMA_SIZE_COUNT];
    pixel_avg_fn avg[MC_SIZE_COUNT];
    pixel_avg_weight_fn avg_weight[MC_SIZE_COUNT];
    pixel_cmp_avg2_fn sad_avg2[MC_LUMA_SIZE_COUNT];
    pixel_cmp_avg2_fn satd_avg2[MC_LUMA_SIZE_COUNT];
    pixel_cmp_avg2_fn mbcmp_avg2[MC_LUMA_SIZE_COUNT];  // satd_avg2 or sad_avg2, as the pixel table's mbcmp
    hpel_filter_fn hpel_filter;
    mc_ads_fn ads;
    lowres_fn lowres;
};

void mc_init(unsigned int cpu, mc_table *t);
// Points mbcmp_avg2 at the SATD or the SAD forms, the choice of
// pixel_select_mbcmp.
void mc_select_mbcmp(mc_table *t, bool satd);

// Plain definitions, for the variant checks.
void mc_luma_c(pixel *const src[4], int src_stride, pixel *dst, int dst_stride, int mvx, int mvy, int width,
               int height);
pixel *mc_get_ref_c(pixel *const src[4], int src_stride, pixel *dst, int *stride, int mvx, int mvy, int width,
                    int height);
void mc_chroma_c(const pixel *src, int src_stride, pixel *dst, int dst_stride, int mvx, int mvy, int width,
                 int height);
void hpel_filter_c(pixel *dst_h, pixel *dst_v, pixel *dst_hv, const pixel *src, int stride, int width, int height);
void mc_ads_c(const uint16_t *top, const uint16_t *bottom, int w, int src_sum, uint16_t *out, int count);
extern const pixel_avg_fn pixel_avg_c[MC_SIZE_COUNT];
extern const pixel_avg_weight_fn pixel_avg_weight_c[MC_SIZE_COUNT];
extern const mc_chroma_pair_fn mc_chroma_pair_c[MC_LUMA_SIZE_COUNT];
extern const pixel_cmp_avg2_fn pixel_sad_avg2_c[MC_LUMA_SIZE_COUNT];
extern const pixel_cmp_avg2_fn pixel_satd_avg2_c[MC_LUMA_SIZE_COUNT];

// One column x of the four half-resolution rows built from source rows s0,
// s1, s2: the plain rule, shared by every variant for the columns its
// vector loop leaves over. The shifted means of the last column would reach
// past it, so they average the one column that exists.
static inline void mc_lowres_column(const pixel *s0, const pixel *s1, const pixel *s2, pixel *d0, pixel *d1,
                                    pixel *d2, pixel *d3, int x, int width) {
    const int c = 2 * x;
    d0[x] = (pixel)((s0[c] + s0[c + 1] + s1[c] + s1[c + 1] + 2) >> 2);
    d2[x] = (pixel)((s1[c] + s1[c + 1] + s2[c] + s2[c + 1] + 2) >> 2);
    if (x + 1 < width) {
        d1[x] = (pixel)((s0[c + 1] + s0[c + 2] + s1[c + 1] + s1[c + 2] + 2) >> 2);
        d3[x] = (pixel)((s1[c + 1] + s1[c + 2] + s2[c + 1] + s2[c + 2] + 2) >> 2);
    } else {
        d1[x] = (pixel)((s0[c + 1] + s1[c + 1] + 1) >> 1);
        d3[x] = (pixel)((s1[c + 1] + s2[c + 1] + 1) >> 1);
    }
}

// The half-resolution planes of one luma plane (see vorq_frame_init_lowres):
// lowres width x height samples, lowres[k] written with lowres_stride; the
// last column and row follow the frame rules so that no sample right of or
// below the source picture is read.
void mc_lowres_planes(const pixel *src, int src_stride, pixel *const lowres[4], int lowres_stride, int width,
                      int height);

// 16-bit wrapping integral image of a padded luma plane: `rows` rows from
// `src` (the first row at the top of the border), each `stride` wide; row 0
// of `dst` is all zeros and row r sums the samples of rows 1 .. r, columns
// 1 .. c, of the region.
void mc_integral(uint16_t *dst, const pixel *src, int stride, int rows);

// Sum of the w x h samples whose top-left is `p` in an integral plane made
// by mc_integral, modulo 65536. Needs the row above and the column left.
static inline int integral_block_sum(const uint16_t *p, int stride, int w, int h) {
    const uint16_t *a = p - stride - 1, *b = p + (int64_t)(h - 1) * stride - 1;
    return (uint16_t)(b[w] - b[0] - a[w] + a[0]);
}
