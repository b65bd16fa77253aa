// SSE2 deblocking filters: 8 lines at a time in 16-bit lanes; the luma filters
// run twice over the 16 samples of an edge, vertical edges through an 8x8
// transpose.
#include "core/x86/deblock_x86.h"
#include "core/x86/deblock_simd.h"

namespace {

// Horizontal luma edge, 8 columns, with the two segment values of those columns.
void luma_h8(pixel *pix, intptr_t stride, __m128i alpha, __m128i beta, __m128i tc0) {
    __m128i p2 = load8_16(pix - 3 * stride), p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride), q2 = load8_16(pix + 2 * stride);
    luma_normal_lanes(p2, p1, p0, q0, q1, q2, alpha, beta, tc0);
    store8_16(pix - 2 * stride, p1);
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
    store8_16(pix + stride, q1);
}

void luma_intra_h8(pixel *pix, intptr_t stride, __m128i alpha, __m128i beta) {
    __m128i p3 = load8_16(pix - 4 * stride), p2 = load8_16(pix - 3 * stride);
    __m128i p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride);
    __m128i q2 = load8_16(pix + 2 * stride), q3 = load8_16(pix + 3 * stride);
    luma_intra_lanes(p3, p2, p1, p0, q0, q1, q2, q3, alpha, beta);
    store8_16(pix - 3 * stride, p2);
    store8_16(pix - 2 * stride, p1);
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
    store8_16(pix + stride, q1);
    store8_16(pix + 2 * stride, q2);
}

// Vertical edges: rows p3..q3 of 8 lines become lanes of r[0..7] and back.
// p3 and q3 are written back unchanged.
void load_transposed(__m128i r[8], const pixel *pix, intptr_t stride) {
    for (int i = 0; i < 8; i++) r[i] = load8_16(pix - 4 + i * stride);
    transpose8x8<v128>(r);
}
void store_transposed(__m128i r[8], pixel *pix, intptr_t stride) {
    transpose8x8<v128>(r);
    for (int i = 0; i < 8; i++) store8_16(pix - 4 + i * stride, r[i]);
}

}  // namespace

void deblock_h_luma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    for (int half = 0; half < 2; half++)
        if (tc0[2 * half] >= 0 || tc0[2 * half + 1] >= 0) luma_h8(pix + 8 * half, stride, a, b, segments8(tc0, 2 * half));
}

void deblock_v_luma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    for (int half = 0; half < 2; half++) {
        if (tc0[2 * half] < 0 && tc0[2 * half + 1] < 0) continue;
        pixel *p = pix + 8 * half * stride;
        __m128i r[8];
        load_transposed(r, p, stride);
        luma_normal_lanes(r[1], r[2], r[3], r[4], r[5], r[6], a, b, segments8(tc0, 2 * half));
        store_transposed(r, p, stride);
    }
}

void deblock_h_luma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    luma_intra_h8(pix, stride, a, b);
    luma_intra_h8(pix + 8, stride, a, b);
}

void deblock_v_luma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    for (int half = 0; half < 2; half++) {
        pixel *p = pix + 8 * half * stride;
        __m128i r[8];
        load_transposed(r, p, stride);
        luma_intra_lanes(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], a, b);
        store_transposed(r, p, stride);
    }
}

void deblock_h_chroma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    __m128i p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride);
    chroma_normal_lanes(p1, p0, q0, q1, a, b, segments8_pairs(tc));
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
}

void deblock_h_chroma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    __m128i p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride);
    chroma_intra_lanes(p1, p0, q0, q1, a, b);
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
}

// Vertical chroma edges: the 4 samples p1 p0 q0 q1 of each of the 8 rows are
// transposed as bytes into p1|p0 and q0|q1; only p0 and q0 go back, as one
// 16-bit store per row.
namespace {
struct chroma_columns {
    __m128i p1, p0, q0, q1;
};
chroma_columns chroma_load_columns(const pixel *pix, intptr_t stride) {
    __m128i r[8];
    for (int i = 0; i < 8; i++) r[i] = _mm_cvtsi32_si128((int)load32(pix - 2 + i * stride));
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpacklo_epi16(t2, t3);
    const __m128i p = _mm_unpacklo_epi32(u0, u1), q = _mm_unpackhi_epi32(u0, u1);  // p1|p0, q0|q1
    const __m128i zero = _mm_setzero_si128();
    return {_mm_unpacklo_epi8(p, zero), _mm_unpackhi_epi8(p, zero), _mm_unpacklo_epi8(q, zero),
            _mm_unpackhi_epi8(q, zero)};
}
void chroma_store_columns(pixel *pix, intptr_t stride, __m128i p0, __m128i q0) {
    const __m128i b = _mm_packus_epi16(p0, q0);                      // p0 of rows 0..7, then q0
    const __m128i pairs = _mm_unpacklo_epi8(b, _mm_srli_si128(b, 8));  // p0 q0 per row
    alignas(16) uint8_t rows[16];
    _mm_store_si128((__m128i *)rows, pairs);
    for (int i = 0; i < 8; i++) memcpy(pix - 1 + i * stride, rows + 2 * i, 2);
}
}  // namespace

void deblock_v_chroma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    chroma_columns c = chroma_load_columns(pix, stride);
    chroma_normal_lanes(c.p1, c.p0, c.q0, c.q1, a, b, segments8_pairs(tc));
    chroma_store_columns(pix, stride, c.p0, c.q0);
}

void deblock_v_chroma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    chroma_columns c = chroma_load_columns(pix, stride);
    chroma_intra_lanes(c.p1, c.p0, c.q0, c.q1, a, b);
    chroma_store_columns(pix, stride, c.p0, c.q0);
}

void deblock_init_sse2(unsigned int, deblock_table *t) {
    t->deblock_luma[0] = deblock_h_luma_sse2;
    t->deblock_luma[1] = deblock_v_luma_sse2;
    t->deblock_chroma[0] = deblock_h_chroma_sse2;
    t->deblock_chroma[1] = deblock_v_chroma_sse2;
    t->deblock_luma_intra[0] = deblock_h_luma_intra_sse2;
    t->deblock_luma_intra[1] = deblock_v_luma_intra_sse2;
    t->deblock_chroma_intra[0] = deblock_h_chroma_intra_sse2;
    t->deblock_chroma_intra[1] = deblock_v_chroma_intra_sse2;
}
