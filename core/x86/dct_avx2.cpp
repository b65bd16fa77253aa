// Residual transforms, AVX2 level. The 16x16 areas of 8x8 blocks have
// 256-bit forms: each register holds a 16-sample row, its two 128-bit halves
// transformed as two independent 8-wide areas with the same arithmetic as the
// SSE2 variants. The other forms installed here are the 128-bit ones of dct_simd.h
// compiled with VEX encoding (dct_init_avx2); 256-bit 4x4-block forms lost to
// SSE2 on processors that split 256-bit operations, so there are none.
#include "core/x86/dct_simd.h"

namespace {

inline __m256i widen16(const pixel *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p)); }
inline __m256i diff16(const pixel *s, const pixel *p) { return _mm256_sub_epi16(widen16(s), widen16(p)); }

// Adds 16 int16 values onto a 16-sample row with clipping.
inline void add_row16(pixel *d, __m256i r) {
    const __m256i s = _mm256_add_epi16(widen16(d), r);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s, s), 0x08);
    _mm_storeu_si128((__m128i *)d, _mm256_castsi256_si128(packed));
}

inline __m256i round6(__m256i r) {
    return _mm256_srai_epi16(_mm256_add_epi16(_mm256_srai_epi16(r, 1), _mm256_set1_epi16(16)), 5);
}


void residual_dct8_16x16_avx2(dctcoef dct[4][64], const pixel *src, int ss, const pixel *pred, int ps) {
    for (int band = 0; band < 2; band++) {
        __m256i r[8];
        for (int y = 0; y < 8; y++) r[y] = diff16(at(src, ss, 8 * band + y), at(pred, ps, 8 * band + y));
        transpose8x8<v256>(r);
        fdct8_1d<v256>(r);
        transpose8x8<v256>(r);
        fdct8_1d<v256>(r);
        for (int v = 0; v < 8; v++) {
            _mm_storeu_si128((__m128i *)(dct[2 * band] + 8 * v), _mm256_castsi256_si128(r[v]));
            _mm_storeu_si128((__m128i *)(dct[2 * band + 1] + 8 * v), _mm256_extracti128_si256(r[v], 1));
        }
    }
}

void add_idct8_16x16_avx2(pixel *dst, int stride, const dctcoef dct[4][64]) {
    // The rounding offset, added to the DC of both blocks of a band.
    const __m256i dc32 = _mm256_setr_epi16(32, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0);
    for (int band = 0; band < 2; band++) {
        __m256i r[8];
        for (int v = 0; v < 8; v++)
            r[v] = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(dct[2 * band] + 8 * v))),
                _mm_loadu_si128((const __m128i *)(dct[2 * band + 1] + 8 * v)), 1);
        r[0] = _mm256_add_epi16(r[0], dc32);
        transpose8x8<v256>(r);
        idct8_1d<v256>(r);
        transpose8x8<v256>(r);
        idct8_1d<v256>(r);
        for (int y = 0; y < 8; y++) add_row16(at(dst, stride, 8 * band + y), _mm256_srai_epi16(r[y], 6));
    }
}

}  // namespace

void dct_init_avx2(unsigned int cpu, dct_table *t) {
    (void)cpu;
    // The 128-bit forms of dct_simd.h compiled with VEX encoding, where
    // they measured faster (add_idct4_16x16 and ihadamard4x4_dc tied and
    // keep their SSE2 forms).
    t->residual_dct4x4 = residual_dct4x4_sse2;
    t->add_idct4x4 = add_idct4x4_sse2;
    t->residual_dct4_8x8 = residual_dct4_8x8_sse2;
    t->add_idct4_8x8 = add_idct4_8x8_sse2;
    t->residual_dct4_16x16 = residual_dct4_16x16_sse2;
    t->residual_dct8_8x8 = residual_dct8_8x8_sse2;
    t->add_idct8_8x8 = add_idct8_8x8_sse2;
    t->hadamard4x4_dc = hadamard4x4_dc_sse2;
    t->residual_dct8_16x16 = residual_dct8_16x16_avx2;
    t->add_idct8_16x16 = add_idct8_16x16_avx2;
}
