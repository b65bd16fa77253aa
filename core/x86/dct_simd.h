// Residual transforms in 128-bit registers: the 1-D transforms of simd.h
// across registers. The inverse transforms keep the rows-then-columns order
// and the 16-bit wrapping of the plain definitions, so that results agree for
// every input; the forward ones see 8-bit samples only (see below). Included
// by dct_sse2.cpp and, for the VEX-encoded copies (three-operand forms
// without register moves), by dct_avx2.cpp; internal linkage keeps the two
// compilations apart.
#pragma once

#include "core/x86/dct_x86.h"
#include "core/x86/simd.h"

namespace {

inline const pixel *at(const pixel *p, int stride, int y) { return p + (intptr_t)stride * y; }
inline pixel *at(pixel *p, int stride, int y) { return p + (intptr_t)stride * y; }

inline __m128i widen4(const pixel *p) {
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)load32(p)), _mm_setzero_si128());
}
inline __m128i widen8(const pixel *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
}
inline __m128i load4c(const dctcoef *c) { return _mm_loadl_epi64((const __m128i *)c); }
inline __m128i load8c(const dctcoef *c) { return _mm_loadu_si128((const __m128i *)c); }

// The forward transforms run the vertical pass first, on the rows as they
// are loaded, and the horizontal one after a transpose. The plain code runs
// rows first, but from 8-bit samples no intermediate leaves 16 bits (at most
// 3 x 510 after one pass, 6 x 1530 after both), so the integer transform is
// the same either way. The horizontal pass leaves each register holding one
// frequency column; the first two stages of a transpose then put each
// block's coefficients row by row in two registers, stored whole.
inline void store_columns_pair(dctcoef *a, dctcoef *b, const __m128i c[4]) {
    const __m128i a0 = _mm_unpacklo_epi16(c[0], c[1]), a1 = _mm_unpackhi_epi16(c[0], c[1]);
    const __m128i a2 = _mm_unpacklo_epi16(c[2], c[3]), a3 = _mm_unpackhi_epi16(c[2], c[3]);
    _mm_storeu_si128((__m128i *)a, _mm_unpacklo_epi32(a0, a2));
    _mm_storeu_si128((__m128i *)(a + 8), _mm_unpackhi_epi32(a0, a2));
    _mm_storeu_si128((__m128i *)b, _mm_unpacklo_epi32(a1, a3));
    _mm_storeu_si128((__m128i *)(b + 8), _mm_unpackhi_epi32(a1, a3));
}

// Two 4x4 blocks side by side: rows y0..y0+3 of an 8-wide area.
inline void fdct4_pair(dctcoef *a, dctcoef *b, const pixel *src, int ss, const pixel *pred, int ps) {
    __m128i r[4];
    for (int y = 0; y < 4; y++) r[y] = _mm_sub_epi16(widen8(at(src, ss, y)), widen8(at(pred, ps, y)));
    fdct4_1d<v128>(r);
    transpose4x4_pair<v128>(r);
    fdct4_1d<v128>(r);
    store_columns_pair(a, b, r);
}

void residual_dct4x4_sse2(dctcoef dct[16], const pixel *src, int ss, const pixel *pred, int ps) {
    __m128i r[4];
    for (int y = 0; y < 4; y++) r[y] = _mm_sub_epi16(widen4(at(src, ss, y)), widen4(at(pred, ps, y)));
    fdct4_1d<v128>(r);
    transpose4x4_pair<v128>(r);
    fdct4_1d<v128>(r);
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a2 = _mm_unpacklo_epi16(r[2], r[3]);
    _mm_storeu_si128((__m128i *)dct, _mm_unpacklo_epi32(a0, a2));
    _mm_storeu_si128((__m128i *)(dct + 8), _mm_unpackhi_epi32(a0, a2));
}

void residual_dct4_8x8_sse2(dctcoef dct[4][16], const pixel *src, int ss, const pixel *pred, int ps) {
    fdct4_pair(dct[0], dct[1], src, ss, pred, ps);
    fdct4_pair(dct[2], dct[3], at(src, ss, 4), ss, at(pred, ps, 4), ps);
}

// H.264 block order: the 8x8 quadrants in raster order, each holding its
// four 4x4 blocks in raster order.
void residual_dct4_16x16_sse2(dctcoef dct[16][16], const pixel *src, int ss, const pixel *pred, int ps) {
    for (int q = 0; q < 4; q++) {
        const int x = 8 * (q & 1), y = 8 * (q >> 1);
        residual_dct4_8x8_sse2((dctcoef(*)[16])dct[4 * q], at(src, ss, y) + x, ss, at(pred, ps, y) + x, ps);
    }
}

// (r + 32) >> 6 without the 16-bit overflow of r + 32: equal to
// ((r >> 1) + 16) >> 5 for every r.
inline __m128i round6(__m128i r) { return _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(r, 1), _mm_set1_epi16(16)), 5); }

inline void idct4_pair_rows(__m128i r[4]) {
    transpose4x4_pair<v128>(r);
    idct4_1d<v128>(r);
    transpose4x4_pair<v128>(r);
    idct4_1d<v128>(r);
    for (int y = 0; y < 4; y++) r[y] = round6(r[y]);
}

void add_idct4x4_sse2(pixel *dst, int stride, const dctcoef dct[16]) {
    __m128i r[4];
    for (int v = 0; v < 4; v++) r[v] = load4c(dct + 4 * v);
    idct4_pair_rows(r);
    for (int y = 0; y < 4; y++) {
        pixel *d = at(dst, stride, y);
        const __m128i s = _mm_add_epi16(widen4(d), r[y]);
        store32(d, (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(s, s)));
    }
}

inline void add_idct4_pair(pixel *dst, int stride, const dctcoef *a, const dctcoef *b) {
    __m128i r[4];
    for (int v = 0; v < 4; v++) r[v] = _mm_unpacklo_epi64(load4c(a + 4 * v), load4c(b + 4 * v));
    idct4_pair_rows(r);
    for (int y = 0; y < 4; y++) {
        pixel *d = at(dst, stride, y);
        const __m128i s = _mm_add_epi16(widen8(d), r[y]);
        _mm_storel_epi64((__m128i *)d, _mm_packus_epi16(s, s));
    }
}

void add_idct4_8x8_sse2(pixel *dst, int stride, const dctcoef dct[4][16]) {
    add_idct4_pair(dst, stride, dct[0], dct[1]);
    add_idct4_pair(at(dst, stride, 4), stride, dct[2], dct[3]);
}

[[maybe_unused]] void add_idct4_16x16_sse2(pixel *dst, int stride, const dctcoef dct[16][16]) {
    for (int q = 0; q < 4; q++)
        add_idct4_8x8_sse2(at(dst, stride, 8 * (q >> 1)) + 8 * (q & 1), stride, (const dctcoef(*)[16])dct[4 * q]);
}

void residual_dct8_8x8_sse2(dctcoef dct[64], const pixel *src, int ss, const pixel *pred, int ps) {
    __m128i r[8];
    for (int y = 0; y < 8; y++) r[y] = _mm_sub_epi16(widen8(at(src, ss, y)), widen8(at(pred, ps, y)));
    transpose8x8<v128>(r);
    fdct8_1d<v128>(r);
    transpose8x8<v128>(r);
    fdct8_1d<v128>(r);
    for (int v = 0; v < 8; v++) _mm_storeu_si128((__m128i *)(dct + 8 * v), r[v]);
}

[[maybe_unused]] void residual_dct8_16x16_sse2(dctcoef dct[4][64], const pixel *src, int ss, const pixel *pred, int ps) {
    for (int i = 0; i < 4; i++) {
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        residual_dct8_8x8_sse2(dct[i], at(src, ss, y) + x, ss, at(pred, ps, y) + x, ps);
    }
}

void add_idct8_8x8_sse2(pixel *dst, int stride, const dctcoef dct[64]) {
    __m128i r[8];
    for (int v = 0; v < 8; v++) r[v] = load8c(dct + 8 * v);
    // The rounding offset enters through the DC, wrapping as the plain code's.
    r[0] = _mm_add_epi16(r[0], _mm_cvtsi32_si128(32));
    transpose8x8<v128>(r);
    idct8_1d<v128>(r);
    transpose8x8<v128>(r);
    idct8_1d<v128>(r);
    for (int y = 0; y < 8; y++) {
        pixel *d = at(dst, stride, y);
        const __m128i s = _mm_add_epi16(widen8(d), _mm_srai_epi16(r[y], 6));
        _mm_storel_epi64((__m128i *)d, _mm_packus_epi16(s, s));
    }
}

[[maybe_unused]] void add_idct8_16x16_sse2(pixel *dst, int stride, const dctcoef dct[4][64]) {
    for (int i = 0; i < 4; i++) add_idct8_8x8_sse2(at(dst, stride, 8 * (i >> 1)) + 8 * (i & 1), stride, dct[i]);
}

// The DC Hadamard needs 32-bit lanes: its sums reach 16 x 16-bit values.
inline void had4_1d_32(__m128i r[4]) {
    const __m128i s01 = _mm_add_epi32(r[0], r[1]), s23 = _mm_add_epi32(r[2], r[3]);
    const __m128i d01 = _mm_sub_epi32(r[0], r[1]), d23 = _mm_sub_epi32(r[2], r[3]);
    r[0] = _mm_add_epi32(s01, s23);
    r[1] = _mm_sub_epi32(s01, s23);
    r[2] = _mm_sub_epi32(d01, d23);
    r[3] = _mm_add_epi32(d01, d23);
}

inline void transpose4x4_32(__m128i r[4]) {
    const __m128i a0 = _mm_unpacklo_epi32(r[0], r[1]), a1 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi32(r[2], r[3]), a3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(a0, a2);
    r[1] = _mm_unpackhi_epi64(a0, a2);
    r[2] = _mm_unpacklo_epi64(a1, a3);
    r[3] = _mm_unpackhi_epi64(a1, a3);
}

inline void hadamard4x4_32(__m128i r[4], const dctcoef dct[16]) {
    for (int y = 0; y < 4; y++) r[y] = _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), load4c(dct + 4 * y)), 16);
    had4_1d_32(r);  // vertical
    transpose4x4_32(r);
    had4_1d_32(r);  // horizontal
    transpose4x4_32(r);
}

void hadamard4x4_dc_sse2(dctcoef dct[16]) {
    __m128i r[4];
    hadamard4x4_32(r, dct);
    const __m128i one = _mm_set1_epi32(1);
    for (int y = 0; y < 4; y++) r[y] = _mm_srai_epi32(_mm_add_epi32(r[y], one), 1);
    // Saturating packs: the plain definition clips to the int16 range.
    _mm_storeu_si128((__m128i *)dct, _mm_packs_epi32(r[0], r[1]));
    _mm_storeu_si128((__m128i *)(dct + 8), _mm_packs_epi32(r[2], r[3]));
}

[[maybe_unused]] void ihadamard4x4_dc_sse2(dctcoef dct[16]) {
    __m128i r[4];
    hadamard4x4_32(r, dct);
    // Keep the low 16 bits of each sum, as the plain conversion does.
    for (int y = 0; y < 4; y++) r[y] = _mm_srai_epi32(_mm_slli_epi32(r[y], 16), 16);
    _mm_storeu_si128((__m128i *)dct, _mm_packs_epi32(r[0], r[1]));
    _mm_storeu_si128((__m128i *)(dct + 8), _mm_packs_epi32(r[2], r[3]));
}

}  // namespace
