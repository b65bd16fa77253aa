// Pixel metrics written once over the lane operations of simd.h; each
// instruction-set file includes this and instantiates what it installs.
// Internal linkage throughout (see simd.h).
#pragma once

#include "core/x86/simd.h"

namespace {

static inline const pixel *prow(const pixel *p, int stride, int y) { return p + (intptr_t)stride * y; }

static inline __m128i load8_u8(const pixel *p) { return _mm_loadl_epi64((const __m128i *)p); }
static inline __m128i load16_u8(const pixel *p) { return _mm_loadu_si128((const __m128i *)p); }
// v's lower 8 bytes with 8 bytes at p above them.
static inline __m128i _mm_loadh_pd_u8(__m128i v, const pixel *p) {
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(v), (const double *)p));
}
// Two rows of 8 samples in one register.
static inline __m128i load8x2_u8(const pixel *a, const pixel *b) {
    return _mm_unpacklo_epi64(load8_u8(a), load8_u8(b));
}
// Four rows of 4 samples in one register.
static inline __m128i load4x4_u8(const pixel *p, int stride) {
    return _mm_setr_epi32((int)load32(p), (int)load32(prow(p, stride, 1)), (int)load32(prow(p, stride, 2)),
                          (int)load32(prow(p, stride, 3)));
}
static inline int hsum64_sad(__m128i s) { return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))); }

// ---- SAD ----

template <int h>
static int sad16_sse2(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < h; y++) acc = _mm_add_epi32(acc, _mm_sad_epu8(load16_u8(prow(s, ss, y)), load16_u8(prow(p, ps, y))));
    return hsum64_sad(acc);
}

// Four rows a step, two to a register (the upper half loaded straight
// into place), addressed from one pointer per plane; the prediction is the
// operand psadbw overwrites.
template <int h>
static int sad8_sse2(const pixel *s, int ss, const pixel *p, int ps) {
    const intptr_t s1 = ss, p1 = ps, s3 = 3 * s1, p3 = 3 * p1;
    __m128i a = _mm_setzero_si128(), b = a;
#pragma GCC unroll 1
    for (int y = 0; y < h; y += 4) {
        a = _mm_add_epi32(a, _mm_sad_epu8(_mm_loadh_pd_u8(load8_u8(p), p + p1), _mm_loadh_pd_u8(load8_u8(s), s + s1)));
        b = _mm_add_epi32(b, _mm_sad_epu8(_mm_loadh_pd_u8(load8_u8(p + 2 * p1), p + p3),
                                          _mm_loadh_pd_u8(load8_u8(s + 2 * s1), s + s3)));
        s += 4 * s1;
        p += 4 * p1;
    }
    return hsum64_sad(_mm_add_epi32(a, b));
}

template <int h>
static int sad4_sse2(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < h; y += 4)
        acc = _mm_add_epi32(acc, _mm_sad_epu8(load4x4_u8(prow(s, ss, y), ss), load4x4_u8(prow(p, ps, y), ps)));
    return hsum64_sad(acc);
}

// Gives up after the first half of the rows when that part reaches the limit.
template <int w, int h>
static int sad_limit_sse2(const pixel *s, int ss, const pixel *p, int ps, int limit) {
    auto part = [&](int y0) {
        __m128i acc = _mm_setzero_si128();
        for (int y = y0; y < y0 + h / 2; y++) {
            __m128i a = w == 16 ? load16_u8(prow(s, ss, y)) : load8_u8(prow(s, ss, y));
            __m128i b = w == 16 ? load16_u8(prow(p, ps, y)) : load8_u8(prow(p, ps, y));
            acc = _mm_add_epi32(acc, _mm_sad_epu8(a, b));
        }
        return hsum64_sad(acc);
    };
    const int first = part(0);
    if (first >= limit) return 0xffff;
    return first + part(h / 2);
}

// One source block against n = 3 or 4 predictions. An 8-wide block puts
// two rows in each register, so one psadbw covers both. Each accumulator
// holds two 64-bit partial sums, each lane the SAD of 8 columns over at
// most 16 rows (at most 16 * 8 * 255 < 2^15), so two accumulators pack
// into one register as 32-bit lanes (which needs only sums below 2^32) and
// the final sums take two adds for all of them.
template <int w, int h, int n>
static inline void sad_xn_sse2(const pixel *s, int ss, const pixel *p0, const pixel *p1, const pixel *p2,
                               const pixel *p3, int ps, int *res) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    const intptr_t sst = ss, pst = ps;
    auto row = [](const pixel *p, intptr_t st) {
        return w == 16 ? load16_u8(p) : _mm_loadh_pd_u8(load8_u8(p), p + st);
    };
    // Unrolled in full, the compiler hoists every psadbw ahead of the adds
    // and spills them; a few rows a turn keep everything in registers. The
    // prediction is the operand psadbw overwrites, so the source is never
    // copied.
#pragma GCC unroll 2
    for (int y = 0; y < h; y += w == 16 ? 1 : 2) {
        const __m128i v = row(s, sst);
        a0 = _mm_add_epi32(a0, _mm_sad_epu8(row(p0, pst), v));
        a1 = _mm_add_epi32(a1, _mm_sad_epu8(row(p1, pst), v));
        a2 = _mm_add_epi32(a2, _mm_sad_epu8(row(p2, pst), v));
        if (n == 4) a3 = _mm_add_epi32(a3, _mm_sad_epu8(row(p3, pst), v));
        const intptr_t dy = w == 16 ? 1 : 2;
        s += dy * sst;
        p0 += dy * pst;
        p1 += dy * pst;
        p2 += dy * pst;
        if (n == 4) p3 += dy * pst;
    }
    // [a0 lo, a1 lo, a0 hi, a1 hi] and the same of a2, a3
    const __m128i a01 = _mm_or_si128(a0, _mm_slli_epi64(a1, 32));
    const __m128i a23 = _mm_or_si128(a2, _mm_slli_epi64(a3, 32));
    const __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(a01, a23), _mm_unpackhi_epi64(a01, a23));
    if (n == 4) _mm_storeu_si128((__m128i *)res, sum);
    else {
        _mm_storel_epi64((__m128i *)res, sum);
        res[2] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum));
    }
}

template <int w, int h>
static void sad_x3_sse2(const pixel *s, int ss, const pixel *p0, const pixel *p1, const pixel *p2, int ps, int res[3]) {
    sad_xn_sse2<w, h, 3>(s, ss, p0, p1, p2, p2, ps, res);
}

template <int w, int h>
static void sad_x4_sse2(const pixel *s, int ss, const pixel *p0, const pixel *p1, const pixel *p2, const pixel *p3,
                        int ps, int res[4]) {
    sad_xn_sse2<w, h, 4>(s, ss, p0, p1, p2, p3, ps, res);
}

// ---- SSD ----

static inline __m128i sq_diff_lo(__m128i a, __m128i b) {
    const __m128i z = _mm_setzero_si128();
    const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    return _mm_madd_epi16(d, d);
}
static inline __m128i sq_diff_hi(__m128i a, __m128i b) {
    const __m128i z = _mm_setzero_si128();
    const __m128i d = _mm_sub_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
    return _mm_madd_epi16(d, d);
}

template <int w, int h>
static int ssd_sse2(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i acc = _mm_setzero_si128();
    if (w == 16) {
        for (int y = 0; y < h; y++) {
            const __m128i a = load16_u8(prow(s, ss, y)), b = load16_u8(prow(p, ps, y));
            acc = _mm_add_epi32(acc, _mm_add_epi32(sq_diff_lo(a, b), sq_diff_hi(a, b)));
        }
    } else if (w == 8) {
        for (int y = 0; y < h; y += 2) {
            const __m128i a = load8x2_u8(prow(s, ss, y), prow(s, ss, y + 1));
            const __m128i b = load8x2_u8(prow(p, ps, y), prow(p, ps, y + 1));
            acc = _mm_add_epi32(acc, _mm_add_epi32(sq_diff_lo(a, b), sq_diff_hi(a, b)));
        }
    } else {
        for (int y = 0; y < h; y += 4) {
            const __m128i a = load4x4_u8(prow(s, ss, y), ss), b = load4x4_u8(prow(p, ps, y), ps);
            acc = _mm_add_epi32(acc, _mm_add_epi32(sq_diff_lo(a, b), sq_diff_hi(a, b)));
        }
    }
    return v128::hsum32(acc);
}

// ---- SATD / SA8D ----

// Differences of 8 samples as 8 int16 lanes.
static inline __m128i diff8(const pixel *s, const pixel *p) {
#ifdef __SSSE3__
    // s and p interleaved, then s * 1 + p * -1 in one step.
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(load8_u8(s), load8_u8(p)), _mm_set1_epi16((int16_t)0xff01));
#else
    const __m128i z = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(load8_u8(s), z), _mm_unpacklo_epi8(load8_u8(p), z));
#endif
}
// Differences of 4 samples of row a and 4 of row b: [a | b].
static inline __m128i diff4x2(const pixel *sa, const pixel *pa, const pixel *sb, const pixel *pb) {
    const __m128i z = _mm_setzero_si128();
    const __m128i s = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)load32(sa)), _mm_cvtsi32_si128((int)load32(sb)));
    const __m128i p = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)load32(pa)), _mm_cvtsi32_si128((int)load32(pb)));
    return _mm_sub_epi16(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(p, z));
}

static inline int hsum16(__m128i v) { return v128::hsum32(_mm_madd_epi16(v, _mm_set1_epi16(1))); }

#ifdef __SSSE3__
// Differences of 4 samples of row a and 4 of row b, [a | b], in one
// pmaddubsw over s and p interleaved.
static inline __m128i diff4x2_ssse3(const pixel *sa, const pixel *pa, const pixel *sb, const pixel *pb) {
    const __m128i s = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)load32(sa)), _mm_cvtsi32_si128((int)load32(sb)));
    const __m128i p = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)load32(pa)), _mm_cvtsi32_si128((int)load32(pb)));
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(s, p), _mm_set1_epi16((int16_t)0xff01));
}

// SATD of one 4x4 block from its differences (core/x86/simd.h).
static inline int satd4x4_rows2(__m128i d01, __m128i d23) { return v128::hsum32(satd4x4_rows2_sums(d01, d23)); }
#endif

// Every 8-wide 4-row band is one pair of 4x4 blocks; a 4-wide block pairs
// its upper and lower 4x4 blocks (or a 4x4 block with zeros). The 16-bit
// partial sums stay below 2^15 for up to 8 pairs (16x16).
template <int w, int h>
static int satd_128(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i acc = _mm_setzero_si128();
#ifdef __SSSE3__
    if (w == 4 && h == 4)
        return satd4x4_rows2(diff4x2_ssse3(s, p, prow(s, ss, 1), prow(p, ps, 1)),
                             diff4x2_ssse3(prow(s, ss, 2), prow(p, ps, 2), prow(s, ss, 3), prow(p, ps, 3)));
#endif
    if (w == 4) {
        __m128i r[4];
        for (int y = 0; y < 4; y++) {
            if (h == 8) r[y] = diff4x2(prow(s, ss, y), prow(p, ps, y), prow(s, ss, y + 4), prow(p, ps, y + 4));
            else {
                const __m128i z = _mm_setzero_si128();
                r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128((int)load32(prow(s, ss, y))), z),
                                     _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)load32(prow(p, ps, y))), z));
            }
        }
        acc = satd_pair<v128>(r);
    } else {
        for (int x = 0; x < w; x += 8)
            for (int y = 0; y < h; y += 4) {
                __m128i r[4];
                for (int k = 0; k < 4; k++) r[k] = diff8(prow(s, ss, y + k) + x, prow(p, ps, y + k) + x);
                acc = _mm_add_epi16(acc, satd_pair<v128>(r));
            }
    }
    return hsum16(acc);
}

// Each 8x8 block is one register of eight rows of differences; its halved
// partial sums (below 2^15 per lane) widen to 32 bits before blocks add up.
// The plain result (sum + 2) >> 2 of the full sum is (half + 1) >> 1.
static inline __m128i sa8d_8x8_block(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i r[8];
    for (int k = 0; k < 8; k++) r[k] = diff8(prow(s, ss, k), prow(p, ps, k));
    return _mm_madd_epi16(sa8d_8x8_half<v128>(r), _mm_set1_epi16(1));
}

template <int w, int h>
static int sa8d_128(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 1
    for (int i = 0; i < (w / 8) * (h / 8); i++) {
        const int x = (i % (w / 8)) * 8, y = (i / (w / 8)) * 8;
        acc = _mm_add_epi32(acc, sa8d_8x8_block(prow(s, ss, y) + x, ss, prow(p, ps, y) + x, ps));
    }
    return (v128::hsum32(acc) + 1) >> 1;
}

// ---- variance ----

template <int n>
static uint64_t var_sse2(const pixel *pix, int stride) {
    const __m128i z = _mm_setzero_si128();
    __m128i sum = z, sqr = z;
    // Unrolled in full over 16 rows, the compiler hoists the rows' work
    // ahead of the adds and spills it to the stack; 8 rows a turn do not.
#pragma GCC unroll 8
    for (int y = 0; y < n; y++) {
        const __m128i v = n == 16 ? load16_u8(prow(pix, stride, y)) : load8_u8(prow(pix, stride, y));
        sum = _mm_add_epi32(sum, _mm_sad_epu8(v, z));
        const __m128i lo = _mm_unpacklo_epi8(v, z);
        sqr = _mm_add_epi32(sqr, _mm_madd_epi16(lo, lo));
        if (n == 16) {
            const __m128i hi = _mm_unpackhi_epi8(v, z);
            sqr = _mm_add_epi32(sqr, _mm_madd_epi16(hi, hi));
        }
    }
    return (uint32_t)hsum64_sad(sum) + ((uint64_t)(uint32_t)v128::hsum32(sqr) << 32);
}

// ---- intra x3 ----

// V, H and DC of a 16x16 luma block (n = 16) or an 8x8 chroma block (n = 8)
// against the source, the predictions formed in registers. Luma DC is one
// value; chroma DC has one per 4x4 quadrant: the corners on the diagonal
// from both edges, the others from the nearer edge only. Results in the
// order of the predictor table: luma V, H, DC; chroma DC, H, V.
struct intra_edges {
    int16_t top[16];
    int16_t left[16];
    int16_t dc[2][4];  // [row band of 8 or 4][4x4 column]; luma: every entry the same
};

template <int n>
static inline void intra_load_edges(const pixel *d, int ds, intra_edges *e) {
    const pixel *top = d - ds;
    for (int x = 0; x < n; x++) e->top[x] = top[x];
    for (int y = 0; y < n; y++) e->left[y] = prow(d, ds, y)[-1];
    if (n == 16) {
        int sum = 16;
        for (int k = 0; k < 16; k++) sum += e->top[k] + e->left[k];
        for (int b = 0; b < 2; b++)
            for (int k = 0; k < 4; k++) e->dc[b][k] = (int16_t)(sum >> 5);
    } else {
        const int t0 = e->top[0] + e->top[1] + e->top[2] + e->top[3];
        const int t1 = e->top[4] + e->top[5] + e->top[6] + e->top[7];
        const int l0 = e->left[0] + e->left[1] + e->left[2] + e->left[3];
        const int l1 = e->left[4] + e->left[5] + e->left[6] + e->left[7];
        e->dc[0][0] = (int16_t)((t0 + l0 + 4) >> 3);
        e->dc[0][1] = (int16_t)((t1 + 2) >> 2);
        e->dc[1][0] = (int16_t)((l1 + 2) >> 2);
        e->dc[1][1] = (int16_t)((t1 + l1 + 4) >> 3);
    }
}

template <int n>
static void intra_satd_x3_sse2(const pixel *s, int ss, const pixel *d, int ds, int res[3]) {
    intra_edges e;
    intra_load_edges<n>(d, ds, &e);
    const __m128i z = _mm_setzero_si128();
    __m128i av = z, ah = z, adc = z;
    for (int x = 0; x < n; x += 8) {
        const __m128i t = _mm_loadu_si128((const __m128i *)&e.top[x]);
        for (int y = 0; y < n; y += 4) {
            const int16_t *dc = n == 16 ? e.dc[0] : e.dc[y >> 2];
            const __m128i dcv = n == 16 ? _mm_set1_epi16(dc[0])
                                        : _mm_setr_epi16(dc[0], dc[0], dc[0], dc[0], dc[1], dc[1], dc[1], dc[1]);
            __m128i rv[4], rh[4], rd[4];
            for (int k = 0; k < 4; k++) {
                const __m128i row = _mm_unpacklo_epi8(load8_u8(prow(s, ss, y + k) + x), z);
                rv[k] = _mm_sub_epi16(row, t);
                rh[k] = _mm_sub_epi16(row, _mm_set1_epi16(e.left[y + k]));
                rd[k] = _mm_sub_epi16(row, dcv);
            }
            av = _mm_add_epi16(av, satd_pair<v128>(rv));
            ah = _mm_add_epi16(ah, satd_pair<v128>(rh));
            adc = _mm_add_epi16(adc, satd_pair<v128>(rd));
        }
    }
    res[n == 16 ? 0 : 2] = hsum16(av);
    res[1] = hsum16(ah);
    res[n == 16 ? 2 : 0] = hsum16(adc);
}

template <int n>
static void intra_sad_x3_sse2(const pixel *s, int ss, const pixel *d, int ds, int res[3]) {
    intra_edges e;
    intra_load_edges<n>(d, ds, &e);
    const pixel *top = d - ds;
    const __m128i t = n == 16 ? load16_u8(top) : load8_u8(top);
    __m128i av = _mm_setzero_si128(), ah = av, adc = av;
    // 8 rows a turn, as in var_sse2.
#pragma GCC unroll 8
    for (int y = 0; y < n; y++) {
        const int16_t *dc = n == 16 ? e.dc[0] : e.dc[y >> 2];
        const __m128i row = n == 16 ? load16_u8(prow(s, ss, y)) : load8_u8(prow(s, ss, y));
        // For 8 wide rows the upper 8 bytes of every operand are zero.
        const __m128i hp = n == 16 ? _mm_set1_epi8((char)e.left[y]) : _mm_set1_epi16((int16_t)(e.left[y] * 0x101));
        const __m128i dp = n == 16 ? _mm_set1_epi8((char)dc[0])
                                   : _mm_setr_epi32((int)(0x01010101u * dc[0]), (int)(0x01010101u * dc[1]), 0, 0);
        av = _mm_add_epi32(av, _mm_sad_epu8(row, t));
        ah = _mm_add_epi32(ah, _mm_sad_epu8(row, n == 16 ? hp : _mm_unpacklo_epi64(hp, _mm_setzero_si128())));
        adc = _mm_add_epi32(adc, _mm_sad_epu8(row, dp));
    }
    res[n == 16 ? 0 : 2] = hsum64_sad(av);
    res[1] = hsum64_sad(ah);
    res[n == 16 ? 2 : 0] = hsum64_sad(adc);
}

}  // namespace
