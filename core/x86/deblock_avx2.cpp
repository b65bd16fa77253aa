// AVX2 luma deblocking filters: all 16 lines of an edge in one register of
// 16-bit lanes. Vertical edges hold lines 0..7 in the lower and 8..15 in the
// upper half, transposed within each half.
#include "core/deblock.h"
#include "core/x86/deblock_simd.h"

namespace {

__m256i load16_16(const pixel *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p)); }
void store16_16(pixel *p, __m256i v) {
    _mm_storeu_si128((__m128i *)p, _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

__m256i segments16(const int8_t v[4]) {
    const int16_t a = v[0], b = v[1], c = v[2], d = v[3];
    return _mm256_set_epi16(d, d, d, d, c, c, c, c, b, b, b, b, a, a, a, a);
}

void load_transposed(__m256i r[8], const pixel *pix, intptr_t stride) {
    for (int i = 0; i < 8; i++)
        r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(load8_16(pix - 4 + i * stride)),
                                       load8_16(pix - 4 + (i + 8) * stride), 1);
    transpose8x8<v256>(r);
}
void store_transposed(__m256i r[8], pixel *pix, intptr_t stride) {
    transpose8x8<v256>(r);
    for (int i = 0; i < 8; i++) {
        store8_16(pix - 4 + i * stride, _mm256_castsi256_si128(r[i]));
        store8_16(pix - 4 + (i + 8) * stride, _mm256_extracti128_si256(r[i], 1));
    }
}

}  // namespace

void deblock_h_luma_avx2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    const __m256i a = _mm256_set1_epi16((int16_t)alpha), b = _mm256_set1_epi16((int16_t)beta);
    __m256i p2 = load16_16(pix - 3 * stride), p1 = load16_16(pix - 2 * stride), p0 = load16_16(pix - stride);
    __m256i q0 = load16_16(pix), q1 = load16_16(pix + stride), q2 = load16_16(pix + 2 * stride);
    luma_normal_lanes(p2, p1, p0, q0, q1, q2, a, b, segments16(tc0));
    store16_16(pix - 2 * stride, p1);
    store16_16(pix - stride, p0);
    store16_16(pix, q0);
    store16_16(pix + stride, q1);
}

void deblock_v_luma_avx2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    const __m256i a = _mm256_set1_epi16((int16_t)alpha), b = _mm256_set1_epi16((int16_t)beta);
    __m256i r[8];
    load_transposed(r, pix, stride);
    luma_normal_lanes(r[1], r[2], r[3], r[4], r[5], r[6], a, b, segments16(tc0));
    store_transposed(r, pix, stride);
}

void deblock_h_luma_intra_avx2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m256i a = _mm256_set1_epi16((int16_t)alpha), b = _mm256_set1_epi16((int16_t)beta);
    __m256i p3 = load16_16(pix - 4 * stride), p2 = load16_16(pix - 3 * stride);
    __m256i p1 = load16_16(pix - 2 * stride), p0 = load16_16(pix - stride);
    __m256i q0 = load16_16(pix), q1 = load16_16(pix + stride);
    __m256i q2 = load16_16(pix + 2 * stride), q3 = load16_16(pix + 3 * stride);
    luma_intra_lanes(p3, p2, p1, p0, q0, q1, q2, q3, a, b);
    store16_16(pix - 3 * stride, p2);
    store16_16(pix - 2 * stride, p1);
    store16_16(pix - stride, p0);
    store16_16(pix, q0);
    store16_16(pix + stride, q1);
    store16_16(pix + 2 * stride, q2);
}

void deblock_v_luma_intra_avx2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m256i a = _mm256_set1_epi16((int16_t)alpha), b = _mm256_set1_epi16((int16_t)beta);
    __m256i r[8];
    load_transposed(r, pix, stride);
    luma_intra_lanes(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], a, b);
    store_transposed(r, pix, stride);
}
