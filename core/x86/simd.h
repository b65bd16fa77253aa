// 16-bit lane operations shared by the vector variants, written once for
// 128-bit and 256-bit registers.
//
// Everything here has internal linkage on purpose: this header is compiled
// into files built for different instruction sets, and an inline function or
// template with external linkage would let the linker keep the AVX2 copy for
// the SSE2 callers.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/common.h"

namespace {

static inline uint32_t load32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline void store32(void *p, uint32_t v) { memcpy(p, &v, 4); }

// 128-bit registers: 8 lanes of int16.
struct v128 {
    typedef __m128i t;
    static t zero() { return _mm_setzero_si128(); }
    static t set1(int16_t v) { return _mm_set1_epi16(v); }
    static t add(t a, t b) { return _mm_add_epi16(a, b); }
    static t sub(t a, t b) { return _mm_sub_epi16(a, b); }
    template <int n> static t sra(t a) { return _mm_srai_epi16(a, n); }
    static t max(t a, t b) { return _mm_max_epi16(a, b); }
    static t abs(t a) {
#ifdef __SSSE3__
        return _mm_abs_epi16(a);
#else
        return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a));
#endif
    }
    static t madd(t a, t b) { return _mm_madd_epi16(a, b); }
    static t add32(t a, t b) { return _mm_add_epi32(a, b); }
    static t lo16(t a, t b) { return _mm_unpacklo_epi16(a, b); }
    static t hi16(t a, t b) { return _mm_unpackhi_epi16(a, b); }
    static t lo32(t a, t b) { return _mm_unpacklo_epi32(a, b); }
    static t hi32(t a, t b) { return _mm_unpackhi_epi32(a, b); }
    static t lo64(t a, t b) { return _mm_unpacklo_epi64(a, b); }
    static t hi64(t a, t b) { return _mm_unpackhi_epi64(a, b); }
    static int hsum32(t a) {
        a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
        a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtsi128_si32(a);
    }
};

#ifdef __AVX2__
// 256-bit registers: two independent 128-bit halves of 8 int16 lanes each
// (the unpack operations work within each half).
struct v256 {
    typedef __m256i t;
    static t zero() { return _mm256_setzero_si256(); }
    static t set1(int16_t v) { return _mm256_set1_epi16(v); }
    static t add(t a, t b) { return _mm256_add_epi16(a, b); }
    static t sub(t a, t b) { return _mm256_sub_epi16(a, b); }
    template <int n> static t sra(t a) { return _mm256_srai_epi16(a, n); }
    static t max(t a, t b) { return _mm256_max_epi16(a, b); }
    static t abs(t a) { return _mm256_abs_epi16(a); }
    static t madd(t a, t b) { return _mm256_madd_epi16(a, b); }
    static t add32(t a, t b) { return _mm256_add_epi32(a, b); }
    static t lo16(t a, t b) { return _mm256_unpacklo_epi16(a, b); }
    static t hi16(t a, t b) { return _mm256_unpackhi_epi16(a, b); }
    static t lo32(t a, t b) { return _mm256_unpacklo_epi32(a, b); }
    static t hi32(t a, t b) { return _mm256_unpackhi_epi32(a, b); }
    static t lo64(t a, t b) { return _mm256_unpacklo_epi64(a, b); }
    static t hi64(t a, t b) { return _mm256_unpackhi_epi64(a, b); }
    static int hsum32(t a) {
        return v128::hsum32(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
    }
};
#endif

// In each half, in[k] = [A_k(4 lanes) | B_k(4 lanes)] for two 4x4 matrices A and
// B; afterwards r[j] = [A_0..3 at j | B_0..3 at j].
template <class V>
static inline void transpose4x4_pair(typename V::t r[4]) {
    typename V::t a0 = V::lo16(r[0], r[1]), a1 = V::hi16(r[0], r[1]);
    typename V::t a2 = V::lo16(r[2], r[3]), a3 = V::hi16(r[2], r[3]);
    typename V::t b0 = V::lo32(a0, a2), b1 = V::hi32(a0, a2);
    typename V::t b2 = V::lo32(a1, a3), b3 = V::hi32(a1, a3);
    r[0] = V::lo64(b0, b2);
    r[1] = V::hi64(b0, b2);
    r[2] = V::lo64(b1, b3);
    r[3] = V::hi64(b1, b3);
}

// Transposes the 8x8 matrix of 16-bit lanes held in r[0..7] (in each half).
template <class V>
static inline void transpose8x8(typename V::t r[8]) {
    typename V::t a0 = V::lo16(r[0], r[1]), a1 = V::hi16(r[0], r[1]);
    typename V::t a2 = V::lo16(r[2], r[3]), a3 = V::hi16(r[2], r[3]);
    typename V::t a4 = V::lo16(r[4], r[5]), a5 = V::hi16(r[4], r[5]);
    typename V::t a6 = V::lo16(r[6], r[7]), a7 = V::hi16(r[6], r[7]);
    typename V::t b0 = V::lo32(a0, a2), b1 = V::hi32(a0, a2);
    typename V::t b2 = V::lo32(a1, a3), b3 = V::hi32(a1, a3);
    typename V::t b4 = V::lo32(a4, a6), b5 = V::hi32(a4, a6);
    typename V::t b6 = V::lo32(a5, a7), b7 = V::hi32(a5, a7);
    r[0] = V::lo64(b0, b4);
    r[1] = V::hi64(b0, b4);
    r[2] = V::lo64(b1, b5);
    r[3] = V::hi64(b1, b5);
    r[4] = V::lo64(b2, b6);
    r[5] = V::hi64(b2, b6);
    r[6] = V::lo64(b3, b7);
    r[7] = V::hi64(b3, b7);
}

// The 1-D transforms across registers, in the arithmetic of the plain
// definitions (core/dct.cpp): the same named intermediates, the same shifts.
template <class V>
static inline void fdct4_1d(typename V::t r[4]) {
    typename V::t s03 = V::add(r[0], r[3]), s12 = V::add(r[1], r[2]);
    typename V::t d03 = V::sub(r[0], r[3]), d12 = V::sub(r[1], r[2]);
    r[0] = V::add(s03, s12);
    r[1] = V::add(V::add(d03, d03), d12);
    r[2] = V::sub(s03, s12);
    r[3] = V::sub(d03, V::add(d12, d12));
}

template <class V>
static inline void idct4_1d(typename V::t r[4]) {
    typename V::t e = V::add(r[0], r[2]), f = V::sub(r[0], r[2]);
    typename V::t g = V::sub(V::template sra<1>(r[1]), r[3]);
    typename V::t h = V::add(r[1], V::template sra<1>(r[3]));
    r[0] = V::add(e, h);
    r[1] = V::add(f, g);
    r[2] = V::sub(f, g);
    r[3] = V::sub(e, h);
}

template <class V>
static inline void fdct8_1d(typename V::t r[8]) {
    typedef typename V::t T;
    T s07 = V::add(r[0], r[7]), s16 = V::add(r[1], r[6]);
    T s25 = V::add(r[2], r[5]), s34 = V::add(r[3], r[4]);
    T d07 = V::sub(r[0], r[7]), d16 = V::sub(r[1], r[6]);
    T d25 = V::sub(r[2], r[5]), d34 = V::sub(r[3], r[4]);
    T a0 = V::add(s07, s34), a1 = V::add(s16, s25);
    T a2 = V::sub(s07, s34), a3 = V::sub(s16, s25);
    T a4 = V::add(V::add(d16, d25), V::add(d07, V::template sra<1>(d07)));
    T a5 = V::sub(V::sub(d07, d34), V::add(d25, V::template sra<1>(d25)));
    T a6 = V::sub(V::add(d07, d34), V::add(d16, V::template sra<1>(d16)));
    T a7 = V::add(V::sub(d16, d25), V::add(d34, V::template sra<1>(d34)));
    r[0] = V::add(a0, a1);
    r[4] = V::sub(a0, a1);
    r[2] = V::add(a2, V::template sra<1>(a3));
    r[6] = V::sub(V::template sra<1>(a2), a3);
    r[1] = V::add(a4, V::template sra<2>(a7));
    r[3] = V::add(a5, V::template sra<2>(a6));
    r[5] = V::sub(a6, V::template sra<2>(a5));
    r[7] = V::sub(V::template sra<2>(a4), a7);
}

template <class V>
static inline void idct8_1d(typename V::t r[8]) {
    typedef typename V::t T;
    T a0 = V::add(r[0], r[4]);
    T a4 = V::sub(r[0], r[4]);
    T a2 = V::sub(V::template sra<1>(r[2]), r[6]);
    T a6 = V::add(r[2], V::template sra<1>(r[6]));
    T b0 = V::add(a0, a6);
    T b2 = V::add(a4, a2);
    T b4 = V::sub(a4, a2);
    T b6 = V::sub(a0, a6);
    T a1 = V::sub(V::sub(r[5], r[3]), V::add(r[7], V::template sra<1>(r[7])));
    T a3 = V::sub(V::add(r[1], r[7]), V::add(r[3], V::template sra<1>(r[3])));
    T a5 = V::add(V::sub(r[7], r[1]), V::add(r[5], V::template sra<1>(r[5])));
    T a7 = V::add(V::add(r[3], r[5]), V::add(r[1], V::template sra<1>(r[1])));
    T b1 = V::add(a1, V::template sra<2>(a7));
    T b7 = V::sub(a7, V::template sra<2>(a1));
    T b3 = V::add(a3, V::template sra<2>(a5));
    T b5 = V::sub(V::template sra<2>(a3), a5);
    r[0] = V::add(b0, b7);
    r[1] = V::add(b2, b5);
    r[2] = V::add(b4, b3);
    r[3] = V::add(b6, b1);
    r[4] = V::sub(b6, b1);
    r[5] = V::sub(b4, b3);
    r[6] = V::sub(b2, b5);
    r[7] = V::sub(b0, b7);
}

// Unnormalised Hadamard butterflies across registers (output order is
// irrelevant to the metrics that use them).
template <class V>
static inline void hadamard4_1d(typename V::t r[4]) {
    typename V::t a0 = V::add(r[0], r[1]), a1 = V::sub(r[0], r[1]);
    typename V::t a2 = V::add(r[2], r[3]), a3 = V::sub(r[2], r[3]);
    r[0] = V::add(a0, a2);
    r[1] = V::sub(a0, a2);
    r[2] = V::add(a1, a3);
    r[3] = V::sub(a1, a3);
}

// Sum of |x| over the 4-point Hadamard of r[0..3], halved, as 16-bit lanes:
// the last butterfly is folded in with |a + b| + |a - b| = 2 max(|a|, |b|).
template <class V>
static inline typename V::t hadamard4_abs_half(const typename V::t r[4]) {
    typename V::t a0 = V::add(r[0], r[1]), a1 = V::sub(r[0], r[1]);
    typename V::t a2 = V::add(r[2], r[3]), a3 = V::sub(r[2], r[3]);
    return V::add(V::max(V::abs(a0), V::abs(a2)), V::max(V::abs(a1), V::abs(a3)));
}

// SATD of a pair of 4x4 blocks side by side (per half): rows r[0..3] hold the
// differences. Returns per-lane partial sums of the halved SATD (each at most
// 4 * 2 * 255 * 2 = 4080).
template <class V>
static inline typename V::t satd_pair(typename V::t r[4]) {
    hadamard4_1d<V>(r);
    transpose4x4_pair<V>(r);
    return hadamard4_abs_half<V>(r);
}

// Halved sum of |x| over the 8x8 Hadamard of the differences in r[0..7], as
// per-lane 16-bit partial sums (each at most 4 * 8160 = 32640).
template <class V>
static inline typename V::t sa8d_8x8_half(typename V::t r[8]) {
    typedef typename V::t T;
    for (int k = 0; k < 8; k += 2) {
        T a = V::add(r[k], r[k + 1]), b = V::sub(r[k], r[k + 1]);
        r[k] = a;
        r[k + 1] = b;
    }
    for (int k = 0; k < 8; k += 4)
        for (int j = 0; j < 2; j++) {
            T a = V::add(r[k + j], r[k + j + 2]), b = V::sub(r[k + j], r[k + j + 2]);
            r[k + j] = a;
            r[k + j + 2] = b;
        }
    for (int j = 0; j < 4; j++) {
        T a = V::add(r[j], r[j + 4]), b = V::sub(r[j], r[j + 4]);
        r[j] = a;
        r[j + 4] = b;
    }
    transpose8x8<V>(r);
    for (int k = 0; k < 8; k += 2) {
        T a = V::add(r[k], r[k + 1]), b = V::sub(r[k], r[k + 1]);
        r[k] = a;
        r[k + 1] = b;
    }
    for (int k = 0; k < 8; k += 4)
        for (int j = 0; j < 2; j++) {
            T a = V::add(r[k + j], r[k + j + 2]), b = V::sub(r[k + j], r[k + j + 2]);
            r[k + j] = a;
            r[k + j + 2] = b;
        }
    T s = V::zero();
    for (int j = 0; j < 4; j++) s = V::add(s, V::max(V::abs(r[j]), V::abs(r[j + 4])));
    return s;
}

#ifdef __SSSE3__
// The halved SATD of one 4x4 block from its differences d01 = [row 0 |
// row 1] and d23 = [row 2 | row 3] (16-bit lanes), as four 32-bit partial
// sums, every lane used and no transpose: the column transform combines the
// halves of the two registers; the row transform's first stage pairs columns
// (0, 2) and (1, 3) with a swap of 32-bit elements and a sign pattern, and
// its last stage, columns (0, 1) and (2, 3), folds into |a + b| + |a - b| =
// 2 max(|a|, |b|) taken between neighbouring lanes. The halved SATD is then
// the sum of the maxima (the even lanes).
static inline __m128i satd4x4_rows2_sums(__m128i d01, __m128i d23) {
    const __m128i s = _mm_add_epi16(d01, d23), t = _mm_sub_epi16(d01, d23);  // rows 0 +- 2 | 1 +- 3
    const __m128i u = _mm_unpacklo_epi64(s, t), v = _mm_unpackhi_epi64(s, t);
    const __m128i m = _mm_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1);
    auto rows = [&](__m128i x) {
        x = _mm_abs_epi16(_mm_add_epi16(_mm_shuffle_epi32(x, 0xb1), _mm_sign_epi16(x, m)));
        return _mm_max_epi16(x, _mm_srli_epi32(x, 16));  // even lanes: the maxima
    };
    return _mm_madd_epi16(_mm_add_epi16(rows(_mm_add_epi16(u, v)), rows(_mm_sub_epi16(u, v))), _mm_set1_epi32(1));
}
#endif

}  // namespace
