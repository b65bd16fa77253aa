// AVX2 strong luma filter of horizontal edges: all 16 lines of an edge in one
// register of 16-bit lanes. (The other AVX2 filters lost to their SSE2 forms
// on processors that split 256-bit operations, so they are gone.)
#include "core/deblock.h"
#include "core/x86/deblock_simd.h"

namespace {

__m256i load16_16(const pixel *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p)); }
void store16_16(pixel *p, __m256i v) {
    _mm_storeu_si128((__m128i *)p, _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

}  // namespace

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

