// Intra predictors, SSE2 variants: plane prediction, the one predictor that
// computes every sample, forms a row of 8 or 16 samples per step in 16-bit
// lanes. For 8-bit samples no lane leaves the int16 range: the gradients are
// at most 717 (luma) and 1355 (chroma) in magnitude, so every sum stays
// within about +-20000 before the shift, and the saturating pack is the clip.
#include "core/x86/predict_x86.h"
#include "core/x86/simd.h"

namespace {

template <int n>
void plane_sse2(pixel *dst, int stride) {
    constexpr int half = n / 2;
    constexpr int bmul = n == 16 ? 5 : 17, bshift = n == 16 ? 6 : 5;
    const pixel *top = dst - stride;
    int hs = 0, vs = 0;
    for (int i = 0; i < half; i++) {
        hs += (i + 1) * (top[half + i] - top[half - 2 - i]);
        vs += (i + 1) * (dst[(intptr_t)stride * (half + i) - 1] - dst[(intptr_t)stride * (half - 2 - i) - 1]);
    }
    const int round = 1 << (bshift - 1);
    const int b = (bmul * hs + round) >> bshift, c = (bmul * vs + round) >> bshift;
    const int a = 16 * (dst[(intptr_t)stride * (n - 1) - 1] + top[n - 1]);
    const __m128i bv = _mm_set1_epi16((int16_t)b);
    const __m128i xb0 = _mm_mullo_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), bv);
    const __m128i xb1 = _mm_mullo_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), bv);
    for (int y = 0; y < n; y++) {
        const __m128i base = _mm_set1_epi16((int16_t)(a + c * (y - (half - 1)) - b * (half - 1) + 16));
        const __m128i lo = _mm_srai_epi16(_mm_add_epi16(base, xb0), 5);
        pixel *row = dst + (intptr_t)stride * y;
        if (n == 16) {
            const __m128i hi = _mm_srai_epi16(_mm_add_epi16(base, xb1), 5);
            _mm_storeu_si128((__m128i *)row, _mm_packus_epi16(lo, hi));
        } else {
            _mm_storel_epi64((__m128i *)row, _mm_packus_epi16(lo, lo));
        }
    }
}

}  // namespace

void predict_16x16_init_sse2(predict_fn pf[I_PRED_16x16_COUNT]) { pf[I_PRED_16x16_P] = plane_sse2<16>; }

void predict_chroma_init_sse2(predict_fn pf[I_PRED_CHROMA_COUNT]) { pf[I_PRED_CHROMA_P] = plane_sse2<8>; }
