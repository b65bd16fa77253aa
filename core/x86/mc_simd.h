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
// v[-2 .. 10], in 16-bit lanes. With a = v0 + v5, b = v1 + v4, c = v2 + v3
// (each in -5100 .. 21420) the filter is n = a - 5b + 20c, and
// m = (((a - b) >> 2) - b + c) >> 2) + c is (n - e) / 16 for some e in
// 0 .. 15. n - e + 512 = 16 (m + 32) is a multiple of 16, so adding e < 16
// cannot reach the next multiple of 1024: (m + 32) >> 6 equals
// (n + 512) >> 10 exactly. The one sum that can leave 16 bits,
// ((a - b) >> 2) - b + c, saturates only where c is below -4718 or above
// 21037, and there both forms clip to the same 0 or 255.
static inline __m128i hpel_centre8(const int16_t *v) {
    auto ld = [](const int16_t *p) { return _mm_loadu_si128((const __m128i *)p); };
    const __m128i a = _mm_add_epi16(ld(v - 2), ld(v + 3));
    const __m128i b = _mm_add_epi16(ld(v - 1), ld(v + 2));
    const __m128i c = _mm_add_epi16(ld(v), ld(v + 1));
    __m128i t = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    t = _mm_srai_epi16(_mm_adds_epi16(t, _mm_sub_epi16(c, b)), 2);
    return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t, c), _mm_set1_epi16(32)), 6);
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

// The half-sample filter's loop, for the kernels K of one instruction set:
// K::vsum16 / K::vsum8 store the vertical sums of 16 / 8 columns, K::h16 /
// K::h8 give 16 / 8 horizontal outputs as bytes. Each row goes in chunks
// whose vertical sums stay in L1; a vector step reads only columns that the
// plain form reads for the row (to 3 right of its last output), the rest of
// the sums and outputs are formed plainly.
template <class K>
static inline void hpel_filter_loop(pixel *dst_h, pixel *dst_v, pixel *dst_hv, const pixel *src, int stride, int width,
                                    int height) {
    constexpr int CHUNK = 512;
    alignas(16) int16_t vsum[CHUNK + 32];
    const __m128i r16 = _mm_set1_epi16(16);
    const int64_t s = stride;
    for (int y = 0; y < height; y++) {
        const int64_t o = (int64_t)y * stride;
        for (int x0 = 0; x0 < width; x0 += CHUNK) {
            const int n = width - x0 < CHUNK ? width - x0 : CHUNK;
            const int lim = width - x0 + 3;
            const pixel *c = src + o + x0;
            pixel *dh = dst_h + o + x0, *dv = dst_v + o + x0, *dc = dst_hv + o + x0;
            // Vertical sums of columns -2 .. n + 2 at vsum[0 ..].
            int i = -2;
            for (; i < n + 3 && i + 16 <= lim; i += 16) K::vsum16(c + i, s, vsum + (i + 2));
            for (; i < n + 3 && i + 8 <= lim; i += 8) K::vsum8(c + i, s, vsum + (i + 2));
            for (; i < n + 3; i++) vsum[i + 2] = hpel_vsum_plain(c + i, s);
            int x = 0;
            for (; x + 16 <= n; x += 16) {
                const int16_t *v = vsum + x + 2;
                const __m128i v0 = _mm_loadu_si128((const __m128i *)v), v1 = _mm_loadu_si128((const __m128i *)(v + 8));
                _mm_storeu_si128((__m128i *)(dh + x), K::h16(c + x));
                _mm_storeu_si128((__m128i *)(dv + x), _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(v0, r16), 5),
                                                                       _mm_srai_epi16(_mm_add_epi16(v1, r16), 5)));
                _mm_storeu_si128((__m128i *)(dc + x), _mm_packus_epi16(hpel_centre8(v), hpel_centre8(v + 8)));
            }
            for (; x + 8 <= n; x += 8) {
                const int16_t *v = vsum + x + 2;
                const __m128i vr = _mm_srai_epi16(_mm_add_epi16(_mm_loadu_si128((const __m128i *)v), r16), 5);
                const __m128i hv = hpel_centre8(v);
                _mm_storel_epi64((__m128i *)(dh + x), K::h8(c + x));
                _mm_storel_epi64((__m128i *)(dv + x), _mm_packus_epi16(vr, vr));
                _mm_storel_epi64((__m128i *)(dc + x), _mm_packus_epi16(hv, hv));
            }
            for (; x < n; x++) hpel_out_plain(dh + x, dv + x, dc + x, c + x, vsum + x + 2);
        }
    }
}

// The row loop of the two-plane chroma kernels of one instruction set, for
// widths 8 and 4 and H rows: k.load8 reads one plane's row of 8 (and its
// right neighbours), k.load4x2 the rows of 4 of both planes side by side,
// k.filter forms 16-bit outputs from an upper and a lower row. Each row read
// serves as the lower row of one output row and the upper of the next; Cr
// lands right beside Cb in dst.
template <int W, int H, class K>
static inline void chroma_pair_rows(const K &k, const pixel *cb, const pixel *cr, int ss, pixel *dst, int ds) {
    if constexpr (W == 8) {
        auto au = k.load8(cb), av = k.load8(cr);
        for (int y = 0; y < H; y++) {
            const int64_t o = (int64_t)(y + 1) * ss;
            const auto bu = k.load8(cb + o), bv = k.load8(cr + o);
            _mm_storeu_si128((__m128i *)(dst + (int64_t)y * ds), _mm_packus_epi16(k.filter(au, bu), k.filter(av, bv)));
            au = bu, av = bv;
        }
    } else {
        auto above = k.load4x2(cb, cr);
        for (int y = 0; y < H; y++) {
            const int64_t o = (int64_t)(y + 1) * ss;
            const auto below = k.load4x2(cb + o, cr + o);
            const __m128i s = k.filter(above, below);
            _mm_storel_epi64((__m128i *)(dst + (int64_t)y * ds), _mm_packus_epi16(s, s));
            above = below;
        }
    }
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
