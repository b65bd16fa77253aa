// The arithmetic of the deblocking filters on lanes of int16, one lane per
// line across the edge, written once for 128-bit and 256-bit registers. Every
// step is the plain definition's (core/deblock.cpp) with the per-line
// branches turned into lane masks.
//
// Internal linkage throughout, for the reason given in core/x86/simd.h.
#pragma once

#include "core/x86/simd.h"

namespace {

static inline __m128i lt16(__m128i a, __m128i b) { return _mm_cmplt_epi16(a, b); }
static inline __m128i and_(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
static inline __m128i andnot_(__m128i m, __m128i b) { return _mm_andnot_si128(m, b); }
static inline __m128i or_(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
static inline __m128i add16(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
static inline __m128i sub16(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
static inline __m128i min16(__m128i a, __m128i b) { return _mm_min_epi16(a, b); }
static inline __m128i max16(__m128i a, __m128i b) { return _mm_max_epi16(a, b); }
static inline __m128i abs16(__m128i a) { return v128::abs(a); }
template <int n> static inline __m128i sra16(__m128i a) { return _mm_srai_epi16(a, n); }
template <int n> static inline __m128i sll16(__m128i a) { return _mm_slli_epi16(a, n); }
static inline void splat(__m128i &v, int16_t x) { v = _mm_set1_epi16(x); }

#ifdef __AVX2__
static inline __m256i lt16(__m256i a, __m256i b) { return _mm256_cmpgt_epi16(b, a); }
static inline __m256i and_(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
static inline __m256i andnot_(__m256i m, __m256i b) { return _mm256_andnot_si256(m, b); }
static inline __m256i or_(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
static inline __m256i add16(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
static inline __m256i sub16(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
static inline __m256i min16(__m256i a, __m256i b) { return _mm256_min_epi16(a, b); }
static inline __m256i max16(__m256i a, __m256i b) { return _mm256_max_epi16(a, b); }
static inline __m256i abs16(__m256i a) { return _mm256_abs_epi16(a); }
template <int n> static inline __m256i sra16(__m256i a) { return _mm256_srai_epi16(a, n); }
template <int n> static inline __m256i sll16(__m256i a) { return _mm256_slli_epi16(a, n); }
static inline void splat(__m256i &v, int16_t x) { v = _mm256_set1_epi16(x); }
#endif

template <class T>
static inline T select16(T m, T a, T b) {
    return or_(and_(m, a), andnot_(m, b));
}

template <class T>
static inline T absdiff16(T a, T b) {
    return abs16(sub16(a, b));
}

// |p0 - q0| < alpha, |p1 - p0| < beta and |q1 - q0| < beta.
template <class T>
static inline T filter_mask(T p1, T p0, T q0, T q1, T alpha, T beta) {
    return and_(and_(lt16(absdiff16(p0, q0), alpha), lt16(absdiff16(p1, p0), beta)), lt16(absdiff16(q1, q0), beta));
}

// ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3 clipped to [-tc, tc].
template <class T>
static inline T normal_delta(T p1, T p0, T q0, T q1, T tc) {
    T four;
    splat(four, 4);
    T d = sra16<3>(add16(add16(sll16<2>(sub16(q0, p0)), sub16(p1, q1)), four));
    T zero = sub16(tc, tc);
    return min16(max16(d, sub16(zero, tc)), tc);
}

// The normal luma filter on lanes; tc0 < 0 leaves a lane alone. p0 and q0 may
// leave 0..255 here: the caller's saturating pack clips them.
template <class T>
static inline void luma_normal_lanes(T &p2, T &p1, T &p0, T &q0, T &q1, T &q2, T alpha, T beta, T tc0) {
    T zero = sub16(tc0, tc0), one;
    splat(one, 1);
    T m = andnot_(lt16(tc0, zero), filter_mask(p1, p0, q0, q1, alpha, beta));
    T ap = and_(lt16(absdiff16(p2, p0), beta), m);
    T aq = and_(lt16(absdiff16(q2, q0), beta), m);
    T avg = sra16<1>(add16(add16(p0, q0), one));
    T ntc0 = sub16(zero, tc0);
    T dp1 = min16(max16(sub16(sra16<1>(add16(p2, avg)), p1), ntc0), tc0);
    T dq1 = min16(max16(sub16(sra16<1>(add16(q2, avg)), q1), ntc0), tc0);
    T tc = sub16(sub16(tc0, ap), aq);  // the masks are -1: tc0 + 1 per side
    T delta = and_(normal_delta(p1, p0, q0, q1, tc), m);
    p1 = add16(p1, and_(dp1, ap));
    q1 = add16(q1, and_(dq1, aq));
    p0 = add16(p0, delta);
    q0 = sub16(q0, delta);
    (void)p2;
    (void)q2;
}

// The strong luma filter on lanes.
template <class T>
static inline void luma_intra_lanes(T p3, T &p2, T &p1, T &p0, T &q0, T &q1, T &q2, T q3, T alpha, T beta) {
    T two, four;
    splat(two, 2);
    splat(four, 4);
    T m = filter_mask(p1, p0, q0, q1, alpha, beta);
    T small_gap = lt16(absdiff16(p0, q0), add16(sra16<2>(alpha), two));
    T ap = and_(and_(lt16(absdiff16(p2, p0), beta), small_gap), m);
    T aq = and_(and_(lt16(absdiff16(q2, q0), beta), small_gap), m);

    T p0q0 = add16(p0, q0);
    // p side
    T p0s = sra16<3>(add16(add16(add16(p2, sll16<1>(add16(p1, p0q0))), q1), four));
    T p1s = sra16<2>(add16(add16(add16(p2, p1), p0q0), two));
    T p2s = sra16<3>(add16(add16(add16(sll16<1>(p3), add16(sll16<1>(p2), p2)), add16(p1, p0q0)), four));
    T p0w = sra16<2>(add16(add16(add16(sll16<1>(p1), p0), q1), two));
    // q side
    T q0s = sra16<3>(add16(add16(add16(q2, sll16<1>(add16(q1, p0q0))), p1), four));
    T q1s = sra16<2>(add16(add16(add16(q2, q1), p0q0), two));
    T q2s = sra16<3>(add16(add16(add16(sll16<1>(q3), add16(sll16<1>(q2), q2)), add16(q1, p0q0)), four));
    T q0w = sra16<2>(add16(add16(add16(sll16<1>(q1), q0), p1), two));

    T np0 = select16(ap, p0s, select16(m, p0w, p0));
    T nq0 = select16(aq, q0s, select16(m, q0w, q0));
    p1 = select16(ap, p1s, p1);
    p2 = select16(ap, p2s, p2);
    q1 = select16(aq, q1s, q1);
    q2 = select16(aq, q2s, q2);
    p0 = np0;
    q0 = nq0;
}

// The normal chroma filter on lanes; tc <= 0 leaves a lane alone.
template <class T>
static inline void chroma_normal_lanes(T p1, T &p0, T &q0, T q1, T alpha, T beta, T tc) {
    T zero = sub16(tc, tc);
    T m = and_(lt16(zero, tc), filter_mask(p1, p0, q0, q1, alpha, beta));
    T delta = and_(normal_delta(p1, p0, q0, q1, tc), m);
    p0 = add16(p0, delta);
    q0 = sub16(q0, delta);
}

template <class T>
static inline void chroma_intra_lanes(T p1, T &p0, T &q0, T q1, T alpha, T beta) {
    T two;
    splat(two, 2);
    T m = filter_mask(p1, p0, q0, q1, alpha, beta);
    T p0n = sra16<2>(add16(add16(add16(sll16<1>(p1), p0), q1), two));
    T q0n = sra16<2>(add16(add16(add16(sll16<1>(q1), q0), p1), two));
    p0 = select16(m, p0n, p0);
    q0 = select16(m, q0n, q0);
}

// 8 bytes widened to 8 lanes, and back with saturation.
static inline __m128i load8_16(const pixel *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
}
static inline void store8_16(pixel *p, __m128i v) { _mm_storel_epi64((__m128i *)p, _mm_packus_epi16(v, v)); }
static inline __m128i load4_16(const pixel *p) {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)load32(p)), _mm_setzero_si128());
}
static inline void store4_16(pixel *p, __m128i v) { store32(p, (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(v, v))); }

// Lane j of n lanes holds v[j / (n / 4)]: one value per segment of an edge.
static inline __m128i segments8(const int8_t v[4], int first) {
    const int16_t a = v[first], b = v[first + 1];
    return _mm_set_epi16(b, b, b, b, a, a, a, a);
}
static inline __m128i segments8_pairs(const int8_t v[4]) {
    return _mm_set_epi16(v[3], v[3], v[2], v[2], v[1], v[1], v[0], v[0]);
}

}  // namespace
