// SAD and SATD of a block against the rounded average of two predictions,
// averaged with pavgb (exactly (a + b + 1) >> 1) as the rows are loaded, so
// the quarter-sample candidates of the refinement need no averaging pass and
// no buffer. Written once over the metric helpers of pixel_simd.h; each
// instruction-set file instantiates what it installs. Internal linkage.
#pragma once

#include "core/x86/pixel_simd.h"

namespace {

static inline __m128i avg8_u8(const pixel *a, const pixel *b) { return _mm_avg_epu8(load8_u8(a), load8_u8(b)); }
static inline __m128i avg16_u8(const pixel *a, const pixel *b) {
    return _mm_avg_epu8(load16_u8(a), load16_u8(b));
}
// Rows y0 and y1 of a 4-wide block in the low two 32-bit lanes.
static inline __m128i rows4x2_u8(const pixel *p, int stride, int y0, int y1) {
    return _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)load32(prow(p, stride, y0))),
                              _mm_cvtsi32_si128((int)load32(prow(p, stride, y1))));
}

// Differences s - p of the low 8 bytes as 8 int16 lanes.
static inline __m128i diff8_u8(__m128i s, __m128i p) {
#ifdef __SSSE3__
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(s, p), _mm_set1_epi16((int16_t)0xff01));
#else
    const __m128i z = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(s, z), _mm_unpacklo_epi8(p, z));
#endif
}

template <int w, int h>
static int sad_avg2_128(const pixel *s, int ss, const pixel *a, const pixel *b, int rs) {
    __m128i acc = _mm_setzero_si128();
    if (w == 16) {
        for (int y = 0; y < h; y++)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(load16_u8(prow(s, ss, y)), avg16_u8(prow(a, rs, y), prow(b, rs, y))));
    } else if (w == 8) {
        for (int y = 0; y < h; y += 2) {
            const __m128i p = _mm_avg_epu8(load8x2_u8(prow(a, rs, y), prow(a, rs, y + 1)),
                                           load8x2_u8(prow(b, rs, y), prow(b, rs, y + 1)));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(load8x2_u8(prow(s, ss, y), prow(s, ss, y + 1)), p));
        }
    } else {
        for (int y = 0; y < h; y += 4) {
            const __m128i p = _mm_avg_epu8(load4x4_u8(prow(a, rs, y), rs), load4x4_u8(prow(b, rs, y), rs));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(load4x4_u8(prow(s, ss, y), ss), p));
        }
    }
    return hsum64_sad(acc);
}

// The band and pair layout of satd_128.
template <int w, int h>
static int satd_avg2_128(const pixel *s, int ss, const pixel *a, const pixel *b, int rs) {
    __m128i acc = _mm_setzero_si128();
    if (w == 4 && h == 4) {
        __m128i r[4];
#ifdef __SSSE3__
        // Rows y and y + 1 per register, as satd4x4_rows2 takes them.
        for (int y = 0; y < 4; y += 2)
            r[y] = diff8_u8(rows4x2_u8(s, ss, y, y + 1),
                            _mm_avg_epu8(rows4x2_u8(a, rs, y, y + 1), rows4x2_u8(b, rs, y, y + 1)));
        return satd4x4_rows2(r[0], r[2]);
#else
        // One row per register, paired with zeros.
        for (int y = 0; y < 4; y++) {
            auto row = [y](const pixel *p, int stride) { return _mm_cvtsi32_si128((int)load32(prow(p, stride, y))); };
            r[y] = diff8_u8(row(s, ss), _mm_avg_epu8(row(a, rs), row(b, rs)));
        }
        acc = satd_pair<v128>(r);
#endif
    } else if (w == 4) {
        // The upper and lower 4x4 blocks side by side.
        __m128i r[4];
        for (int y = 0; y < 4; y++)
            r[y] = diff8_u8(rows4x2_u8(s, ss, y, y + 4),
                            _mm_avg_epu8(rows4x2_u8(a, rs, y, y + 4), rows4x2_u8(b, rs, y, y + 4)));
        acc = satd_pair<v128>(r);
    } else {
        for (int x = 0; x < w; x += 8)
            for (int y = 0; y < h; y += 4) {
                __m128i r[4];
                for (int k = 0; k < 4; k++)
                    r[k] = diff8_u8(load8_u8(prow(s, ss, y + k) + x),
                                    avg8_u8(prow(a, rs, y + k) + x, prow(b, rs, y + k) + x));
                acc = _mm_add_epi16(acc, satd_pair<v128>(r));
            }
    }
    return hsum16(acc);
}

#define MC_AVG_CMP_SIZES(fam) {fam<16, 16>, fam<16, 8>, fam<8, 16>, fam<8, 8>, fam<8, 4>, fam<4, 8>, fam<4, 4>}

}  // namespace
