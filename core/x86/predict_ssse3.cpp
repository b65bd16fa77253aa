// Intra predictors, SSSE3 variants: the six directional 4x4 modes. Every
// sample of these modes is a two- or three-tap average of neighbouring edge
// samples, so each predictor lines its edge up in one register, forms all the
// averages at once and picks the block's 16 samples out of them with one
// byte shuffle. The three-tap average is exact in bytes: with
// m = (a + c) >> 1 = pavgb(a, c) - ((a ^ c) & 1), (m + b + 1) >> 1 equals
// (a + 2b + c + 2) >> 2.
#include <tmmintrin.h>

#include "core/x86/predict_x86.h"
#include "core/x86/simd.h"

namespace {

// [three-tap averages 0..7 | two-tap averages 0..7] of the edge e, where
// average i starts at sample i.
inline __m128i edge_averages(__m128i e) {
    const __m128i e1 = _mm_srli_si128(e, 1), e2 = _mm_srli_si128(e, 2);
    const __m128i a2 = _mm_avg_epu8(e, e1);
    const __m128i m = _mm_sub_epi8(_mm_avg_epu8(e, e2), _mm_and_si128(_mm_xor_si128(e, e2), _mm_set1_epi8(1)));
    const __m128i a3 = _mm_avg_epu8(m, e1);
    return _mm_unpacklo_epi64(a3, a2);
}

inline void store_block(pixel *dst, int stride, __m128i v) {
    for (int y = 0; y < 4; y++) {
        store32(dst + (intptr_t)stride * y, (uint32_t)_mm_cvtsi128_si32(v));
        v = _mm_srli_si128(v, 4);
    }
}

inline int left4(const pixel *dst, int stride, int y) { return dst[(intptr_t)stride * y - 1]; }

// t0 .. t7 and t7 again.
inline __m128i edge_top(const pixel *dst, int stride) {
    const __m128i t = _mm_loadl_epi64((const __m128i *)(dst - stride));
    return _mm_shuffle_epi8(t, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7));
}

// l3 l2 l1 l0 q t0 .. t6.
inline __m128i edge_corner(const pixel *dst, int stride) {
    const __m128i t = _mm_slli_si128(_mm_loadl_epi64((const __m128i *)(dst - stride - 1)), 4);
    const uint32_t l = (uint32_t)left4(dst, stride, 3) | (uint32_t)left4(dst, stride, 2) << 8 |
                       (uint32_t)left4(dst, stride, 1) << 16 | (uint32_t)left4(dst, stride, 0) << 24;
    return _mm_or_si128(t, _mm_cvtsi32_si128((int)l));
}

// l0 l1 l2 l3 and l3 repeated.
inline __m128i edge_left(const pixel *dst, int stride) {
    const uint32_t l = (uint32_t)left4(dst, stride, 0) | (uint32_t)left4(dst, stride, 1) << 8 |
                       (uint32_t)left4(dst, stride, 2) << 16 | (uint32_t)left4(dst, stride, 3) << 24;
    return _mm_shuffle_epi8(_mm_cvtsi32_si128((int)l), _mm_setr_epi8(0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3));
}

// Shuffle indices: 0..7 pick three-tap averages, 8..15 two-tap ones.
void pred4x4_ddl_ssse3(pixel *dst, int stride) {
    const __m128i c = edge_averages(edge_top(dst, stride));
    store_block(dst, stride, _mm_shuffle_epi8(c, _mm_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6)));
}
void pred4x4_vl_ssse3(pixel *dst, int stride) {
    const __m128i c = edge_averages(edge_top(dst, stride));
    store_block(dst, stride, _mm_shuffle_epi8(c, _mm_setr_epi8(8, 9, 10, 11, 0, 1, 2, 3, 9, 10, 11, 12, 1, 2, 3, 4)));
}
void pred4x4_ddr_ssse3(pixel *dst, int stride) {
    const __m128i c = edge_averages(edge_corner(dst, stride));
    store_block(dst, stride, _mm_shuffle_epi8(c, _mm_setr_epi8(3, 4, 5, 6, 2, 3, 4, 5, 1, 2, 3, 4, 0, 1, 2, 3)));
}
void pred4x4_vr_ssse3(pixel *dst, int stride) {
    const __m128i c = edge_averages(edge_corner(dst, stride));
    store_block(dst, stride,
                _mm_shuffle_epi8(c, _mm_setr_epi8(12, 13, 14, 15, 3, 4, 5, 6, 2, 12, 13, 14, 1, 3, 4, 5)));
}
void pred4x4_hd_ssse3(pixel *dst, int stride) {
    const __m128i c = edge_averages(edge_corner(dst, stride));
    store_block(dst, stride, _mm_shuffle_epi8(c, _mm_setr_epi8(11, 3, 4, 5, 10, 2, 11, 3, 9, 1, 10, 2, 8, 0, 9, 1)));
}
void pred4x4_hu_ssse3(pixel *dst, int stride) {
    const __m128i c = edge_averages(edge_left(dst, stride));
    store_block(dst, stride,
                _mm_shuffle_epi8(c, _mm_setr_epi8(8, 0, 9, 1, 9, 1, 10, 2, 10, 2, 11, 11, 11, 11, 11, 11)));
}

}  // namespace

void predict_4x4_init_ssse3(predict_fn pf[I_PRED_4x4_COUNT]) {
    pf[I_PRED_4x4_DDL] = pred4x4_ddl_ssse3;
    pf[I_PRED_4x4_DDR] = pred4x4_ddr_ssse3;
    pf[I_PRED_4x4_VR] = pred4x4_vr_ssse3;
    pf[I_PRED_4x4_HD] = pred4x4_hd_ssse3;
    pf[I_PRED_4x4_VL] = pred4x4_vl_ssse3;
    pf[I_PRED_4x4_HU] = pred4x4_hu_ssse3;
}
