// Quantisers and dequantisers, SSE2 variants, in 16-bit lanes with 32-bit
// products.
#include "core/x86/quant_x86.h"

#include <emmintrin.h>

namespace {

// Quantises 8 coefficients: magnitude times multiplier (an unsigned 32-bit
// product, at most 2^15 x (2^16 - 1)), plus the rounding offset, shifted,
// saturated to 32767 and given the coefficient's sign again (0 stays 0 for
// any offset below 2^shift, as in the plain code).
inline __m128i quant8(__m128i k, __m128i m, __m128i bias, __m128i shift) {
    // The sign mask is 0 or -1 in each lane, so the XOR and subtraction negate just the negative
    // lanes: -5 becomes 4 after the XOR, then 5.
    const __m128i sign = _mm_srai_epi16(k, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(k, sign), sign);  // |k|, 32768 as unsigned
    // The high half must come from the unsigned multiply, as a magnitude of 32768 or a multiplier
    // above 32767 would count as negative in the signed one.
    const __m128i lo = _mm_mullo_epi16(a, m), hi = _mm_mulhi_epu16(a, m);
    __m128i p0 = _mm_unpacklo_epi16(lo, hi), p1 = _mm_unpackhi_epi16(lo, hi);
    p0 = _mm_srl_epi32(_mm_add_epi32(p0, bias), shift);
    p1 = _mm_srl_epi32(_mm_add_epi32(p1, bias), shift);
    const __m128i r = _mm_packs_epi32(p0, p1);
    // With k = -100, m = 8192, bias = 10922 and shift = 15, the sum is 830122, the level 25 and
    // the result -25.
    return _mm_sub_epi16(_mm_xor_si128(r, sign), sign);
}

// Each zero lane sets two mask bits, so 0xffff means that all eight are zero; a non-zero lane 0
// alone gives 0xfffc.
inline int any_nonzero(__m128i acc) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(acc, _mm_setzero_si128())) != 0xffff;
}

// Quantises n coefficients in place, n being a multiple of 8, and returns 1 if a level is
// non-zero, else 0.
template <int n>
int quant_block(dctcoef *dct, const uint16_t *mf, int shift, int bias) {
    const __m128i b = _mm_set1_epi32(bias), s = _mm_cvtsi32_si128(shift);
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < n; i += 8) {
        __m128i r = quant8(_mm_loadu_si128((const __m128i *)(dct + i)), _mm_loadu_si128((const __m128i *)(mf + i)), b, s);
        _mm_storeu_si128((__m128i *)(dct + i), r);
        // OR keeps every set bit, where a sum could cancel levels such as 1 and -1.
        acc = _mm_or_si128(acc, r);
    }
    return any_nonzero(acc);
}

// Each block's two halves quantised, stored and tested for a non-zero level.
template <int blocks>
unsigned quant_mask(dctcoef (*dct)[16], const uint16_t *mf, int shift, int bias) {
    const __m128i b = _mm_set1_epi32(bias), s = _mm_cvtsi32_si128(shift);
    // The blocks share one set of 16 multipliers, loaded once ahead of the loop.
    const __m128i m0 = _mm_loadu_si128((const __m128i *)mf), m1 = _mm_loadu_si128((const __m128i *)(mf + 8));
    unsigned mask = 0;
    for (int i = 0; i < blocks; i++) {
        const __m128i r0 = quant8(_mm_loadu_si128((const __m128i *)dct[i]), m0, b, s);
        const __m128i r1 = quant8(_mm_loadu_si128((const __m128i *)(dct[i] + 8)), m1, b, s);
        _mm_storeu_si128((__m128i *)dct[i], r0);
        _mm_storeu_si128((__m128i *)(dct[i] + 8), r1);
        // Bit i stands for block i: non-zero levels in blocks 0 and 2 alone give 5.
        mask |= (unsigned)any_nonzero(_mm_or_si128(r0, r1)) << i;
    }
    return mask;
}

// Eight products k x m (signed 16 x 16 bits) as two registers of int32.
inline void mul32(__m128i k, __m128i m, __m128i &p0, __m128i &p1) {
    // Coefficients keep their sign here, so the high half is the signed one, unlike in quant8.
    const __m128i lo = _mm_mullo_epi16(k, m), hi = _mm_mulhi_epi16(k, m);
    p0 = _mm_unpacklo_epi16(lo, hi);
    p1 = _mm_unpackhi_epi16(lo, hi);
}

// k row[i] << up with int16 saturation (saturating doublings of the
// saturated product equal saturating the shifted product), or
// (k row[i] + round) >> down, saturated.
template <int n>
void dequant_block(dctcoef *dct, const int *row, int q6, int base) {
    // At most one of the two shifts is non-zero. With base 4, q6 = 6 gives up = 2, q6 = 1 gives
    // down = 3 with a rounding term of 4, and q6 = 4 gives neither.
    const int up = q6 >= base ? q6 - base : 0, down = q6 >= base ? 0 : base - q6;
    const __m128i round = _mm_set1_epi32(down ? 1 << (down - 1) : 0), s = _mm_cvtsi32_si128(down);
    for (int i = 0; i < n; i += 8) {
        __m128i p0, p1;
        // Dequantiser factors stay below 2^15 (at most 58 x 255).
        const __m128i m = _mm_packs_epi32(_mm_loadu_si128((const __m128i *)(row + i)),
                                          _mm_loadu_si128((const __m128i *)(row + i + 4)));
        mul32(_mm_loadu_si128((const __m128i *)(dct + i)), m, p0, p1);
        __m128i r;
        if (down) {
            // The arithmetic shift rounds halves upwards: with down = 3, a product of 12 gives 2
            // and -12 gives -1.
            r = _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(p0, round), s), _mm_sra_epi32(_mm_add_epi32(p1, round), s));
        } else {
            r = _mm_packs_epi32(p0, p1);
            // A product of 9000 with up = 2 goes to 18000, then stops at 32767; a lane at either
            // limit stays there.
            for (int j = 0; j < up; j++) r = _mm_adds_epi16(r, r);
        }
        _mm_storeu_si128((__m128i *)(dct + i), r);
    }
}

}  // namespace

// Multipliers are read from mf16 alone; the unnamed int table only fills its place in the
// signature.
int quantize_8x8_sse2(dctcoef dct[64], const int *, const uint16_t mf16[64], int shift, int bias) {
    return quant_block<64>(dct, mf16, shift, bias);
}
int quantize_4x4_sse2(dctcoef dct[16], const int *, const uint16_t mf16[16], int shift, int bias) {
    return quant_block<16>(dct, mf16, shift, bias);
}

unsigned quantize_4x4x4_sse2(dctcoef dct[][16], const int *, const uint16_t mf16[16], int shift, int bias) {
    return quant_mask<4>(dct, mf16, shift, bias);
}
unsigned quantize_4x4x16_sse2(dctcoef dct[][16], const int *, const uint16_t mf16[16], int shift, int bias) {
    return quant_mask<16>(dct, mf16, shift, bias);
}

int quantize_dc4x4_sse2(dctcoef dct[16], int mf, int shift, int bias) {
    // The cast keeps the low 16 bits, which quant8 reads as unsigned: 40000 is stored as -25536
    // and multiplies as 40000 again. From 65536 up the value would be lost, hence the dc test in
    // quant_fit16.
    const __m128i m = _mm_set1_epi16((short)mf), b = _mm_set1_epi32(bias), s = _mm_cvtsi32_si128(shift);
    const __m128i r0 = quant8(_mm_loadu_si128((const __m128i *)dct), m, b, s);
    const __m128i r1 = quant8(_mm_loadu_si128((const __m128i *)(dct + 8)), m, b, s);
    _mm_storeu_si128((__m128i *)dct, r0);
    _mm_storeu_si128((__m128i *)(dct + 8), r1);
    return any_nonzero(_mm_or_si128(r0, r1));
}

int quantize_dc2x2_sse2(dctcoef dct[4], int mf, int shift, int bias) {
    const __m128i m = _mm_set1_epi16((short)mf), b = _mm_set1_epi32(bias), s = _mm_cvtsi32_si128(shift);
    const __m128i r = quant8(_mm_loadl_epi64((const __m128i *)dct), m, b, s);  // upper lanes are 0 in, 0 out
    _mm_storel_epi64((__m128i *)dct, r);
    // The test covers the four unused lanes too, so a bias of 2^shift or more would report a level
    // even for an all-zero block.
    return any_nonzero(r);
}

// The remainder of qp by 6 picks the factor row and the quotient sets the shift: qp 27 takes row 3
// unshifted here, while the 8x8 form, with base 6, shifts down by 2.
void dequantize_4x4_sse2(dctcoef dct[16], const int dequant_mf[6][16], int qp) {
    dequant_block<16>(dct, dequant_mf[qp % 6], qp / 6, 4);
}

void dequantize_8x8_sse2(dctcoef dct[64], const int dequant_mf[6][64], int qp) {
    dequant_block<64>(dct, dequant_mf[qp % 6], qp / 6, 6);
}

quant_fit quant_fit16(const vorq_cqm_tables *cqm) {
    quant_fit f = {false, false, false};
    if (!cqm) return f;
    int m4 = 0, m8 = 0, mdc = 0;
    for (int k = 0; k < 4; k++)
        for (int m = 0; m < 6; m++)
            for (int i = 0; i < 16; i++) m4 = vmax(m4, cqm->quant4_mf[k][m][i]);
    // Only entry 0 of each 4x4 list counts for the DC forms, so dc can hold where q4 fails, but
    // not the reverse.
    for (int k = 0; k < 4; k++)
        for (int m = 0; m < 6; m++) mdc = vmax(mdc, cqm->quant4_mf[k][m][0]);
    for (int k = 0; k < 2; k++)
        for (int m = 0; m < 6; m++)
            for (int i = 0; i < 64; i++) m8 = vmax(m8, cqm->quant8_mf[k][m][i]);
    f.q4 = m4 < 0x10000;
    f.q8 = m8 < 0x10000;
    f.dc = mdc < 0x10000;
    return f;
}

// The dequantisers go in whatever the multipliers are, even with a null cqm; a quantiser whose
// test fails leaves its slot as it was. Run after quant_init_avx2, this would replace the wider
// variants.
void quant_init_sse2(unsigned int, const vorq_cqm_tables *cqm, quant_table *t) {
    t->dequantize_4x4 = dequantize_4x4_sse2;
    t->dequantize_8x8 = dequantize_8x8_sse2;
    const quant_fit fit = quant_fit16(cqm);
    if (fit.q8) t->quantize_8x8 = quantize_8x8_sse2;
    if (fit.q4) {
        t->quantize_4x4 = quantize_4x4_sse2;
        t->quantize_4x4x4 = quantize_4x4x4_sse2;
        t->quantize_4x4x16 = quantize_4x4x16_sse2;
    }
    if (fit.dc) {
        t->quantize_dc4x4 = quantize_dc4x4_sse2;
        t->quantize_dc2x2 = quantize_dc2x2_sse2;
    }
}
