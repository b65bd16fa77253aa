// Zig-zag scans of 4x4 levels, SSSE3 variants: two byte shuffles gather
// each half of the scan from the two halves of the block, and the non-zero
// levels are counted from one compare per half.
#include "core/x86/quant_x86.h"

#include <tmmintrin.h>

namespace {


inline __m128i widen_lo(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i widen_hi(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

// The number of non-zero lanes of two registers of 8 levels.
inline int count16(__m128i lo, __m128i hi) {
    const __m128i z = _mm_setzero_si128();
    const __m128i zero = _mm_packs_epi16(_mm_cmpeq_epi16(lo, z), _mm_cmpeq_epi16(hi, z));
    const __m128i s = _mm_sad_epu8(_mm_and_si128(zero, _mm_set1_epi8(1)), z);
    return 16 - _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_unpackhi_epi64(s, s)));
}

// Byte shuffles for the scan 0 1 4 8 5 2 3 6 | 9 12 13 10 7 11 14 15: per
// output half, the lanes taken from coefficients 0-7 and those from 8-15
// (-1 leaves a byte 0, so that the OR of the two picks is the scan).
#define W(i) (char)(2 * (i)), (char)(2 * (i) + 1)
#define Z (char)-1, (char)-1

// Scans the block with the shuffles of the four masks (the two halves of the
// output, each from coefficients 0-7 and 8-15) and stores `count` levels
// (16, or 15 for the AC scan, whose last output lane is 0).
template <int count>
int scan_with(int32_t *levels, const dctcoef *dct, __m128i lo_a, __m128i lo_b, __m128i hi_a, __m128i hi_b) {
    const __m128i a = _mm_loadu_si128((const __m128i *)dct), b = _mm_loadu_si128((const __m128i *)(dct + 8));
    const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(a, lo_a), _mm_shuffle_epi8(b, lo_b));
    const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(a, hi_a), _mm_shuffle_epi8(b, hi_b));
    _mm_storeu_si128((__m128i *)levels, widen_lo(lo));
    _mm_storeu_si128((__m128i *)(levels + 4), widen_hi(lo));
    _mm_storeu_si128((__m128i *)(levels + 8), widen_lo(hi));
    const __m128i top = widen_hi(hi);
    if (count == 16) {
        _mm_storeu_si128((__m128i *)(levels + 12), top);
    } else {
        // Levels 12-14 only: the 16th entry is not the block's.
        _mm_storel_epi64((__m128i *)(levels + 12), top);
        levels[14] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(top, top));
    }
    return count16(lo, hi);
}

int scan_4x4_ssse3(int32_t *levels, const dctcoef dct[16]) {
    return scan_with<16>(levels, dct, _mm_setr_epi8(W(0), W(1), W(4), Z, W(5), W(2), W(3), W(6)),
                         _mm_setr_epi8(Z, Z, Z, W(0), Z, Z, Z, Z), _mm_setr_epi8(Z, Z, Z, Z, W(7), Z, Z, Z),
                         _mm_setr_epi8(W(1), W(4), W(5), W(2), Z, W(3), W(6), W(7)));
}

// From position 1: 1 4 8 5 2 3 6 9 | 12 13 10 7 11 14 15, and a 0 after.
int scan_4x4_ac_ssse3(int32_t *levels, const dctcoef dct[16]) {
    return scan_with<15>(levels, dct, _mm_setr_epi8(W(1), W(4), Z, W(5), W(2), W(3), W(6), Z),
                         _mm_setr_epi8(Z, Z, W(0), Z, Z, Z, Z, W(1)), _mm_setr_epi8(Z, Z, Z, W(7), Z, Z, Z, Z),
                         _mm_setr_epi8(W(4), W(5), W(2), Z, W(3), W(6), W(7), Z));
}

#undef W
#undef Z

}  // namespace

void quant_init_ssse3(unsigned int, quant_table *t) {
    t->scan_4x4 = scan_4x4_ssse3;
    t->scan_4x4_ac = scan_4x4_ac_ssse3;
}
