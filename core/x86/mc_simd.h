// Pieces of the motion-compensation variants shared by the files of several
// instruction sets. Internal linkage throughout, for the reason given in
// core/x86/simd.h.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/common.h"

namespace {

// Eight centre samples of the half-sample filter from the vertical sums
// v[-2 .. 10]: the 6-tap filter over the sums in 32-bit lanes, as three
// pmaddwd of neighbouring pairs, rounded and narrowed (saturating) to int16.
static inline __m128i hpel_centre8(const int16_t *v) {
    auto ld = [](const int16_t *p) { return _mm_loadu_si128((const __m128i *)p); };
    const __m128i t0 = ld(v - 2), t1 = ld(v - 1), t2 = ld(v), t3 = ld(v + 1), t4 = ld(v + 2), t5 = ld(v + 3);
    const __m128i k01 = _mm_set1_epi32((int)0xfffb0001u);  // 1, -5
    const __m128i k23 = _mm_set1_epi32(20 << 16 | 20);
    const __m128i k45 = _mm_set1_epi32(1 << 16 | 0xfffb);  // -5, 1
    const __m128i r512 = _mm_set1_epi32(512);
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t0, t1), k01),
                               _mm_madd_epi16(_mm_unpacklo_epi16(t2, t3), k23));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(t0, t1), k01),
                               _mm_madd_epi16(_mm_unpackhi_epi16(t2, t3), k23));
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(t4, t5), k45));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(t4, t5), k45));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, r512), 10);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, r512), 10);
    return _mm_packs_epi32(lo, hi);
}

// The columns and outputs the vector loops of the half-sample filter leave
// over, plainly: the vertical sum of column i (c at its row), and the three
// outputs at x (c the source sample, v its vertical sum).
static inline int16_t hpel_vsum_plain(const pixel *c, int64_t s) {
    return (int16_t)(c[-2 * s] - 5 * c[-s] + 20 * c[0] + 20 * c[s] - 5 * c[2 * s] + c[3 * s]);
}
static inline void hpel_out_plain(pixel *h, pixel *vo, pixel *hv, const pixel *c, const int16_t *v) {
    *h = clip_pixel((c[-2] - 5 * c[-1] + 20 * c[0] + 20 * c[1] - 5 * c[2] + c[3] + 16) >> 5);
    *vo = clip_pixel((v[0] + 16) >> 5);
    *hv = clip_pixel((v[-2] - 5 * v[-1] + 20 * v[0] + 20 * v[1] - 5 * v[2] + v[3] + 512) >> 10);
}

// Two-wide chroma: each row's three samples become the 16-bit lanes
// a0 a1 a1 a2, so that one pmaddwd forms both outputs' upper (or lower) pair
// of terms. Reads the w + 1 = 3 samples per row the plain form reads.
static inline __m128i chroma2_row(const pixel *p) {
    uint16_t a, b;
    memcpy(&a, p, 2);
    memcpy(&b, p + 1, 2);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)((uint32_t)a | (uint32_t)b << 16)), _mm_setzero_si128());
}

// Both planes of a two-wide block (src at the block, dx, dy the fractions):
// the lanes of a Cb row and of the Cr row side by side, one pmaddwd pair per
// output row. SSSE3 has nothing faster for so few samples.
static inline void chroma_pair2(const pixel *cb, const pixel *cr, int ss, pixel *dst, int ds, int dx, int dy, int h) {
    const int c00 = (8 - dx) * (8 - dy), c10 = dx * (8 - dy), c01 = (8 - dx) * dy, c11 = dx * dy;
    const __m128i top = _mm_set1_epi32((int)((uint32_t)c10 << 16 | (uint32_t)c00));
    const __m128i bottom = _mm_set1_epi32((int)((uint32_t)c11 << 16 | (uint32_t)c01));
    const __m128i r32 = _mm_set1_epi32(32);
    auto row = [&](int y) {
        const int64_t o = (int64_t)y * ss;
        return _mm_unpacklo_epi64(chroma2_row(cb + o), chroma2_row(cr + o));
    };
    __m128i above = row(0);
    for (int y = 0; y < h; y++) {
        const __m128i below = row(y + 1);
        __m128i s = _mm_add_epi32(_mm_madd_epi16(above, top), _mm_madd_epi16(below, bottom));
        s = _mm_srli_epi32(_mm_add_epi32(s, r32), 6);
        s = _mm_packs_epi32(s, s);
        const uint32_t out = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(s, s));
        memcpy(dst + (int64_t)y * ds, &out, 4);
        above = below;
    }
}

}  // namespace
