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

#include "core/x86/mc_simd.h"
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

// The byte pairs of weights for pmaddubsw by eighth-sample fraction: (A, B)
// for the upper row, (C, D) for the lower, A = (8 - dx)(8 - dy), B = dx(8 - dy),
// C = (8 - dx)dy, D = dx dy.
struct weight_table {
    int16_t w[8][8][2];
    constexpr weight_table() : w{} {
        for (int dy = 0; dy < 8; dy++)
            for (int dx = 0; dx < 8; dx++) {
                w[dy][dx][0] = (int16_t)((dx * (8 - dy)) << 8 | (8 - dx) * (8 - dy));
                w[dy][dx][1] = (int16_t)((dx * dy) << 8 | (8 - dx) * dy);
            }
    }
};
constexpr weight_table weights{};
constexpr const int16_t (&weight_pairs)[8][8][2] = weights.w;

template <int W>
void chroma_w(const pixel *src, int ss, pixel *dst, int ds, int dx, int dy, int h) {
    const __m128i top = _mm_set1_epi16(weight_pairs[dy][dx][0]), bottom = _mm_set1_epi16(weight_pairs[dy][dx][1]);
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

// Widths 4 and 2 fill half a register or less per row: two output rows at a
// time, the pairs of rows y and y + 1 side by side (and of y + 1 and y + 2).
template <int W>
void chroma_2rows(const pixel *src, int ss, pixel *dst, int ds, int dx, int dy, int h) {
    const __m128i top = _mm_set1_epi16(weight_pairs[dy][dx][0]), bottom = _mm_set1_epi16(weight_pairs[dy][dx][1]);
    const __m128i r32 = _mm_set1_epi16(32);
    auto join = [](__m128i x, __m128i y) { return W == 4 ? _mm_unpacklo_epi64(x, y) : _mm_unpacklo_epi32(x, y); };
    __m128i above = load_pairs<W>(src);
    for (int y = 0; y < h; y += 2) {
        const __m128i mid = load_pairs<W>(src + (int64_t)(y + 1) * ss);
        const __m128i below = load_pairs<W>(src + (int64_t)(y + 2) * ss);
        __m128i s = _mm_add_epi16(_mm_maddubs_epi16(join(above, mid), top), _mm_maddubs_epi16(join(mid, below), bottom));
        s = _mm_srli_epi16(_mm_add_epi16(s, r32), 6);
        const __m128i out = _mm_packus_epi16(s, s);
        store_row<W>(dst + (int64_t)y * ds, out);
        store_row<W>(dst + (int64_t)(y + 1) * ds, _mm_srli_si128(out, W));
        above = below;
    }
}

void mc_chroma_ssse3(const pixel *src, int ss, pixel *dst, int ds, int mvx, int mvy, int w, int h) {
    src += (int64_t)(mvy >> 3) * ss + (mvx >> 3);
    const int dx = mvx & 7, dy = mvy & 7;
    switch (w) {
    case 8: return chroma_w<8>(src, ss, dst, ds, dx, dy, h);
    case 4: return h & 1 ? chroma_w<4>(src, ss, dst, ds, dx, dy, h) : chroma_2rows<4>(src, ss, dst, ds, dx, dy, h);
    case 2: return h & 1 ? chroma_w<2>(src, ss, dst, ds, dx, dy, h) : chroma_2rows<2>(src, ss, dst, ds, dx, dy, h);
    default: return mc_chroma_c(src - (int64_t)(mvy >> 3) * ss - (mvx >> 3), ss, dst, ds, mvx, mvy, w, h);
    }
}

// Both planes of a block (chroma_pair_rows, mc_simd.h), with byte pairs and
// their weights: one pmaddubsw per row and weight pair. Width 8: a register
// per plane and row; width 4: Cb and Cr side by side in one. Width 2 stays
// with the SSE2 form, which pmaddubsw does not beat.
struct chroma_pair_ssse3_kernel {
    __m128i top, bottom, r32;
    chroma_pair_ssse3_kernel(int dx, int dy)
        : top(_mm_set1_epi16(weight_pairs[dy][dx][0])), bottom(_mm_set1_epi16(weight_pairs[dy][dx][1])),
          r32(_mm_set1_epi16(32)) {}
    __m128i load8(const pixel *p) const { return load_pairs<8>(p); }
    __m128i load4x2(const pixel *u, const pixel *v) const {
        return _mm_unpacklo_epi64(load_pairs<4>(u), load_pairs<4>(v));
    }
    __m128i filter(__m128i a, __m128i b) const {
        const __m128i s = _mm_add_epi16(_mm_maddubs_epi16(a, top), _mm_maddubs_epi16(b, bottom));
        return _mm_srli_epi16(_mm_add_epi16(s, r32), 6);
    }
};

template <int W, int H>
void mc_chroma_pair_ssse3(const pixel *const src[2], int ss, pixel *dst, int ds, int mvx, int mvy) {
    const int64_t o = (int64_t)(mvy >> 3) * ss + (mvx >> 3);
    chroma_pair_rows<W, H>(chroma_pair_ssse3_kernel(mvx & 7, mvy & 7), src[0] + o, src[1] + o, ss, dst, ds);
}

// The half-sample filter with pmaddubsw: the 6-tap filter over samples is
// three multiply-adds of neighbouring pairs with the weights (1, -5), (20,
// 20), (-5, 1). Vertically the pairs are two rows interleaved; horizontally
// the pairs of a load are those of the even outputs, and a load one sample
// further those of the odd ones. No sum of two products saturates (at most
// 20 * 255 * 2). The centre pass works on the vertical sums in 16-bit lanes
// (core/x86/mc_simd.h).
// Every load stays within the columns and rows the plain form reads.
inline __m128i taps_bytes(__m128i a, __m128i b, __m128i c) {
    const __m128i k15 = _mm_set1_epi16((int16_t)0xfb01), k20 = _mm_set1_epi16(0x1414), k51 = _mm_set1_epi16(0x01fb);
    return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(a, k15), _mm_maddubs_epi16(b, k20)),
                         _mm_maddubs_epi16(c, k51));
}

// Horizontal outputs x .. x + 15 (W = 16) or x .. x + 7 (W = 8) of the row at c.
template <int W>
inline __m128i hpel_h(const pixel *c) {
    auto ld = [](const pixel *p) {
        return W == 16 ? _mm_loadu_si128((const __m128i *)p) : _mm_loadl_epi64((const __m128i *)p);
    };
    const __m128i r16 = _mm_set1_epi16(16);
    const __m128i even = _mm_srai_epi16(_mm_add_epi16(taps_bytes(ld(c - 2), ld(c), ld(c + 2)), r16), 5);
    const __m128i odd = _mm_srai_epi16(_mm_add_epi16(taps_bytes(ld(c - 1), ld(c + 1), ld(c + 3)), r16), 5);
    return _mm_unpacklo_epi8(_mm_packus_epi16(even, even), _mm_packus_epi16(odd, odd));
}

// Vertical sums of W = 16 or 8 columns from c (rows c - 2 s .. c + 3 s).
template <int W>
inline void hpel_v(const pixel *c, int64_t s, int16_t *out) {
    __m128i r[6];
    for (int k = 0; k < 6; k++)
        r[k] = W == 16 ? _mm_loadu_si128((const __m128i *)(c + (k - 2) * s))
                       : _mm_loadl_epi64((const __m128i *)(c + (k - 2) * s));
    _mm_storeu_si128((__m128i *)out, taps_bytes(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]),
                                                _mm_unpacklo_epi8(r[4], r[5])));
    if (W == 16)
        _mm_storeu_si128((__m128i *)(out + 8), taps_bytes(_mm_unpackhi_epi8(r[0], r[1]), _mm_unpackhi_epi8(r[2], r[3]),
                                                          _mm_unpackhi_epi8(r[4], r[5])));
}

struct hpel_ssse3 {
    static void vsum16(const pixel *c, int64_t s, int16_t *out) { hpel_v<16>(c, s, out); }
    static void vsum8(const pixel *c, int64_t s, int16_t *out) { hpel_v<8>(c, s, out); }
    static __m128i h16(const pixel *c) { return hpel_h<16>(c); }
    static __m128i h8(const pixel *c) { return hpel_h<8>(c); }
};

void hpel_filter_ssse3(pixel *dst_h, pixel *dst_v, pixel *dst_hv, const pixel *src, int stride, int width,
                       int height) {
    hpel_filter_loop<hpel_ssse3>(dst_h, dst_v, dst_hv, src, stride, width, height);
}

}  // namespace

void mc_init_ssse3(unsigned int, mc_table *t) {
    t->chroma = mc_chroma_ssse3;
    // Two-wide pairs keep the SSE2 form.
    t->chroma_pair[0] = mc_chroma_pair_ssse3<8, 8>;
    t->chroma_pair[1] = mc_chroma_pair_ssse3<8, 4>;
    t->chroma_pair[2] = mc_chroma_pair_ssse3<4, 8>;
    t->chroma_pair[3] = mc_chroma_pair_ssse3<4, 4>;
    t->chroma_pair[4] = mc_chroma_pair_ssse3<4, 2>;
    t->hpel_filter = hpel_filter_ssse3;
}
