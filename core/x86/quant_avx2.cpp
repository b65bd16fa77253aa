// Quantisers, AVX2 variants: a whole 4x4 block (or two 8x8 rows) per 256-bit
// register, with the 32-bit products of the SSE2 variants.
#include "core/x86/quant_x86.h"

#include <immintrin.h>

namespace {

// Quantises 16 coefficients as the SSE2 variant quantises 8. The unpacks and
// the pack work inside each 128-bit half, so the order comes back unchanged.
// The sign goes back on with psignw, which also turns the level of a zero
// coefficient into 0 where the plain code gives bias >> shift: the two agree
// because every offset is below 2^shift.
inline __m256i quant16(__m256i k, __m256i m, __m256i bias, __m128i shift) {
    const __m256i a = _mm256_abs_epi16(k);  // 32768 as unsigned for -32768
    const __m256i lo = _mm256_mullo_epi16(a, m), hi = _mm256_mulhi_epu16(a, m);
    const __m256i p0 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), bias), shift);
    const __m256i p1 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), bias), shift);
    return _mm256_sign_epi16(_mm256_packs_epi32(p0, p1), k);
}

inline __m256i load(const dctcoef *c) { return _mm256_loadu_si256((const __m256i *)c); }
inline void store(dctcoef *c, __m256i v) { _mm256_storeu_si256((__m256i *)c, v); }

template <int n>
int quant_block(dctcoef *dct, const uint16_t *mf, int shift, int bias) {
    const __m256i b = _mm256_set1_epi32(bias);
    const __m128i s = _mm_cvtsi32_si128(shift);
    __m256i acc = _mm256_setzero_si256();
    for (int i = 0; i < n; i += 16) {
        const __m256i r = quant16(load(dct + i), load((const dctcoef *)(mf + i)), b, s);
        store(dct + i, r);
        acc = _mm256_or_si256(acc, r);
    }
    return !_mm256_testz_si256(acc, acc);
}

template <int blocks>
unsigned quant_mask(dctcoef (*dct)[16], const uint16_t *mf, int shift, int bias) {
    const __m256i b = _mm256_set1_epi32(bias), m = load((const dctcoef *)mf);
    const __m128i s = _mm_cvtsi32_si128(shift);
    unsigned mask = 0;
    for (int i = 0; i < blocks; i++) {
        const __m256i r = quant16(load(dct[i]), m, b, s);
        store(dct[i], r);
        mask |= (unsigned)!_mm256_testz_si256(r, r) << i;
    }
    return mask;
}

}  // namespace

int quantize_8x8_avx2(dctcoef dct[64], const int *, const uint16_t mf16[64], int shift, int bias) {
    return quant_block<64>(dct, mf16, shift, bias);
}
unsigned quantize_4x4x4_avx2(dctcoef dct[][16], const int *, const uint16_t mf16[16], int shift, int bias) {
    return quant_mask<4>(dct, mf16, shift, bias);
}
unsigned quantize_4x4x16_avx2(dctcoef dct[][16], const int *, const uint16_t mf16[16], int shift, int bias) {
    return quant_mask<16>(dct, mf16, shift, bias);
}

void quant_init_avx2(unsigned int, const vorq_cqm_tables *cqm, quant_table *t) {
    const quant_fit fit = quant_fit16(cqm);
    if (fit.q8) t->quantize_8x8 = quantize_8x8_avx2;
    // A lone 4x4 block measured slower than its SSE2 form: only the mask
    // forms, which loop over blocks, take the 256-bit one.
    if (fit.q4) {
        t->quantize_4x4x4 = quantize_4x4x4_avx2;
        t->quantize_4x4x16 = quantize_4x4x16_avx2;
    }
}
