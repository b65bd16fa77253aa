// SSSE3 variants of the motion-compensation primitives.
//
// Chroma: each output is A·P00 + B·P10 + C·P01 + D·P11 with the four
// weights summing to 64. The samples of a row are interleaved with their
// right neighbours and pmaddubsw forms A·P00 + B·P10 (or C·P01 + D·P11) in
// one step; no partial sum exceeds 64 · 255, so nothing saturates and the
// result is exact. Each row's pairs serve as the lower row of one output row
// and the upper row of the next. Every load reads exactly the w + 1 samples
// per row that the plain code reads.
#include <tmmintrin.h>

#include <cstring>

#include "core/x86/mc_x86.h"

namespace {

template <int W>
inline __m128i load_pairs(const pixel *p) {
    if constexpr (W == 8) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_loadl_epi64((const __m128i *)(p + 1)));
    } else if constexpr (W == 4) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + 1, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)a), _mm_cvtsi32_si128((int)b));
    } else {
        uint16_t a, b;
        memcpy(&a, p, 2);
        memcpy(&b, p + 1, 2);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
    }
}

template <int W>
inline void store_row(pixel *d, __m128i v) {
    if constexpr (W == 8) {
        _mm_storel_epi64((__m128i *)d, v);
    } else if constexpr (W == 4) {
        const uint32_t x = (uint32_t)_mm_cvtsi128_si32(v);
        memcpy(d, &x, 4);
    } else {
        const uint16_t x = (uint16_t)_mm_cvtsi128_si32(v);
        memcpy(d, &x, 2);
    }
}

template <int W>
void chroma_w(const pixel *src, int ss, pixel *dst, int ds, int dx, int dy, int h) {
    const int a = (8 - dx) * (8 - dy), b = dx * (8 - dy), c = (8 - dx) * dy, d = dx * dy;
    const __m128i top = _mm_set1_epi16((int16_t)((b << 8) | a)), bottom = _mm_set1_epi16((int16_t)((d << 8) | c));
    const __m128i r32 = _mm_set1_epi16(32);
    __m128i above = load_pairs<W>(src);
    for (int y = 0; y < h; y++) {
        const __m128i below = load_pairs<W>(src + (int64_t)(y + 1) * ss);
        __m128i s = _mm_add_epi16(_mm_maddubs_epi16(above, top), _mm_maddubs_epi16(below, bottom));
        s = _mm_srli_epi16(_mm_add_epi16(s, r32), 6);
        store_row<W>(dst + (int64_t)y * ds, _mm_packus_epi16(s, s));
        above = below;
    }
}

void mc_chroma_ssse3(const pixel *src, int ss, pixel *dst, int ds, int mvx, int mvy, int w, int h) {
    src += (int64_t)(mvy >> 3) * ss + (mvx >> 3);
    const int dx = mvx & 7, dy = mvy & 7;
    switch (w) {
    case 8: return chroma_w<8>(src, ss, dst, ds, dx, dy, h);
    case 4: return chroma_w<4>(src, ss, dst, ds, dx, dy, h);
    case 2: return chroma_w<2>(src, ss, dst, ds, dx, dy, h);
    default: return mc_chroma_c(src - (int64_t)(mvy >> 3) * ss - (mvx >> 3), ss, dst, ds, mvx, mvy, w, h);
    }
}

}  // namespace

void mc_init_ssse3(unsigned int, mc_table *t) { t->chroma = mc_chroma_ssse3; }
