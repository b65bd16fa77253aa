// Pixel metrics written once over the lane operations of simd.h; each
// instruction-set file includes this and instantiates what it installs.
// Internal linkage throughout (see simd.h).
#pragma once

#include "core/x86/simd.h"

namespace {

static inline const pixel *prow(const pixel *p, int stride, int y) { return p + (intptr_t)stride * y; }

static inline __m128i load8_u8(const pixel *p) { return _mm_loadl_epi64((const __m128i *)p); }
static inline __m128i load16_u8(const pixel *p) { return _mm_loadu_si128((const __m128i *)p); }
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

template <int h>
static int sad8_sse2(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < h; y += 2)
        acc = _mm_add_epi32(acc, _mm_sad_epu8(load8x2_u8(prow(s, ss, y), prow(s, ss, y + 1)),
                                              load8x2_u8(prow(p, ps, y), prow(p, ps, y + 1))));
    return hsum64_sad(acc);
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

template <int w, int h>
static void sad_x3_sse2(const pixel *s, int ss, const pixel *p0, const pixel *p1, const pixel *p2, int ps, int res[3]) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0;
    for (int y = 0; y < h; y++) {
        const __m128i v = w == 16 ? load16_u8(prow(s, ss, y)) : load8_u8(prow(s, ss, y));
        const pixel *q0 = prow(p0, ps, y), *q1 = prow(p1, ps, y), *q2 = prow(p2, ps, y);
        a0 = _mm_add_epi32(a0, _mm_sad_epu8(v, w == 16 ? load16_u8(q0) : load8_u8(q0)));
        a1 = _mm_add_epi32(a1, _mm_sad_epu8(v, w == 16 ? load16_u8(q1) : load8_u8(q1)));
        a2 = _mm_add_epi32(a2, _mm_sad_epu8(v, w == 16 ? load16_u8(q2) : load8_u8(q2)));
    }
    res[0] = hsum64_sad(a0);
    res[1] = hsum64_sad(a1);
    res[2] = hsum64_sad(a2);
}

template <int w, int h>
static void sad_x4_sse2(const pixel *s, int ss, const pixel *p0, const pixel *p1, const pixel *p2, const pixel *p3,
                        int ps, int res[4]) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (int y = 0; y < h; y++) {
        const __m128i v = w == 16 ? load16_u8(prow(s, ss, y)) : load8_u8(prow(s, ss, y));
        const pixel *q0 = prow(p0, ps, y), *q1 = prow(p1, ps, y), *q2 = prow(p2, ps, y), *q3 = prow(p3, ps, y);
        a0 = _mm_add_epi32(a0, _mm_sad_epu8(v, w == 16 ? load16_u8(q0) : load8_u8(q0)));
        a1 = _mm_add_epi32(a1, _mm_sad_epu8(v, w == 16 ? load16_u8(q1) : load8_u8(q1)));
        a2 = _mm_add_epi32(a2, _mm_sad_epu8(v, w == 16 ? load16_u8(q2) : load8_u8(q2)));
        a3 = _mm_add_epi32(a3, _mm_sad_epu8(v, w == 16 ? load16_u8(q3) : load8_u8(q3)));
    }
    res[0] = hsum64_sad(a0);
    res[1] = hsum64_sad(a1);
    res[2] = hsum64_sad(a2);
    res[3] = hsum64_sad(a3);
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
    const __m128i z = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(load8_u8(s), z), _mm_unpacklo_epi8(load8_u8(p), z));
}
// Differences of 4 samples of row a and 4 of row b: [a | b].
static inline __m128i diff4x2(const pixel *sa, const pixel *pa, const pixel *sb, const pixel *pb) {
    const __m128i z = _mm_setzero_si128();
    const __m128i s = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)load32(sa)), _mm_cvtsi32_si128((int)load32(sb)));
    const __m128i p = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)load32(pa)), _mm_cvtsi32_si128((int)load32(pb)));
    return _mm_sub_epi16(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(p, z));
}

static inline int hsum16(__m128i v) { return v128::hsum32(_mm_madd_epi16(v, _mm_set1_epi16(1))); }

// Every 8-wide 4-row band is one pair of 4x4 blocks; a 4-wide block pairs
// its upper and lower 4x4 blocks (or a 4x4 block with zeros). The 16-bit
// partial sums stay below 2^15 for up to 8 pairs (16x16).
template <int w, int h>
static int satd_128(const pixel *s, int ss, const pixel *p, int ps) {
    __m128i acc = _mm_setzero_si128();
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

// ---- variance ----

template <int n>
static uint64_t var_sse2(const pixel *pix, int stride) {
    const __m128i z = _mm_setzero_si128();
    __m128i sum = z, sqr = z;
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

}  // namespace
