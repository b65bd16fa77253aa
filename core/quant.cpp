// Quantisation primitives: plain definitions and the table set-up.
#include "core/quant.h"

#include "core/cpu.h"
#include "core/tables.h"

#if VORQ_X86
#include "core/x86/quant_x86.h"
#endif

// Turns transform coefficients into levels and back, in place, and measures the resulting levels.
// The quantisers all go through quant_one and the dequantisers through scale_one, so rounding and
// saturation are each decided in one place. The scans copy a quantised block into zig-zag order,
// the order in which the decimation scores and last-coefficient searches read it. quant_init puts
// the plain functions into the caller's table and then lets vector set-ups run over it; the two DC
// dequantisers are not in the table and are called directly.
const uint8_t decimate_table4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t decimate_table8[64] = {
    3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// The limits are tested in 64 bits, before the cast: 40000 becomes 32767 instead of wrapping.
static inline dctcoef sat16(int64_t v) { return (dctcoef)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The magnitude is saturated to 32767 before the sign is applied, so that the
// quantiser stays exactly odd even at the limit.
static inline dctcoef quant_one(int k, int mf, int shift, int bias) {
    const int64_t km = (int64_t)k * mf;
    // Negative k is negated before the shift, because shifting a negative number rounds down and
    // would break the symmetry. With mf = 10000, shift = 15 and bias = 10922, k = 9 gives 100922
    // >> 15 = 3 and k = -9 gives -3.
    int64_t a = k > 0 ? (bias + km) >> shift : (bias - km) >> shift;
    if (a > 32767) a = 32767;
    return (dctcoef)(k > 0 ? a : -a);
}

template <int n>
static inline int quant_block(dctcoef *dct, const int *mf, int shift, int bias) {
    int nz = 0;
    for (int i = 0; i < n; i++) {
        dct[i] = quant_one(dct[i], mf[i], shift, bias);
        nz |= dct[i];
    }
    // Exactly 0 or 1, which quant_mask needs to shift the result into a single bit.
    return nz != 0;
}

// Same loop as quant_block, but one multiplier serves every coefficient.
template <int n>
static inline int quant_dc(dctcoef *dct, int mf, int shift, int bias) {
    int nz = 0;
    for (int i = 0; i < n; i++) {
        dct[i] = quant_one(dct[i], mf, shift, bias);
        nz |= dct[i];
    }
    return nz != 0;
}

// The unnamed 16-bit multipliers are only there to match the function type in the table.
int quantize_8x8_c(dctcoef dct[64], const int mf[64], const uint16_t *, int shift, int bias) {
    return quant_block<64>(dct, mf, shift, bias);
}
int quantize_4x4_c(dctcoef dct[16], const int mf[16], const uint16_t *, int shift, int bias) {
    return quant_block<16>(dct, mf, shift, bias);
}
template <int blocks>
static inline unsigned quant_mask(dctcoef (*dct)[16], const int *mf, int shift, int bias) {
    unsigned mask = 0;
    // With only blocks 0 and 2 non-zero the mask is 1 | 4 = 5.
    for (int i = 0; i < blocks; i++) mask |= (unsigned)quant_block<16>(dct[i], mf, shift, bias) << i;
    return mask;
}

unsigned quantize_4x4x4_c(dctcoef dct[][16], const int mf[16], const uint16_t *, int shift, int bias) {
    return quant_mask<4>(dct, mf, shift, bias);
}
unsigned quantize_4x4x16_c(dctcoef dct[][16], const int mf[16], const uint16_t *, int shift, int bias) {
    return quant_mask<16>(dct, mf, shift, bias);
}

int quantize_dc4x4_c(dctcoef dct[16], int mf, int shift, int bias) { return quant_dc<16>(dct, mf, shift, bias); }
int quantize_dc2x2_c(dctcoef dct[4], int mf, int shift, int bias) { return quant_dc<4>(dct, mf, shift, bias); }

// k * m * 2^up, or (k * m + round) >> down; `down` is 0 when `up` applies.
static inline dctcoef scale_one(int k, int m, int up, int down, int round) {
    const int64_t km = (int64_t)k * m;
    // Multiplies by a power of two because left-shifting a negative km is undefined before C++20.
    return up ? sat16(km * ((int64_t)1 << up)) : sat16((km + round) >> down);
}

static inline void dequant_block(dctcoef *dct, int n, const int *row, int q6, int base) {
    // base is 4 for the 4x4 transform, 6 for the 8x8 transform and luma DC.
    const int up = q6 >= base ? q6 - base : 0;
    const int down = q6 >= base ? 0 : base - q6;
    // At q6 == base both shifts are 0, and the test avoids a shift by -1. With base 4 and q6 = 3,
    // a level of 3 and a factor of 15 give (45 + 1) >> 1 = 23.
    const int round = down ? 1 << (down - 1) : 0;
    for (int i = 0; i < n; i++) dct[i] = scale_one(dct[i], row[i], up, down, round);
}

void dequantize_4x4_c(dctcoef dct[16], const int dequant_mf[6][16], int qp) {
    // qp = 27 selects row 3 with q6 = 4. qp must not be negative, as % would then give a negative
    // row.
    dequant_block(dct, 16, dequant_mf[qp % 6], qp / 6, 4);
}

void dequantize_8x8_c(dctcoef dct[64], const int dequant_mf[6][64], int qp) {
    dequant_block(dct, 64, dequant_mf[qp % 6], qp / 6, 6);
}

void dequantize_dc4x4(dctcoef dct[16], const int dequant_mf[6][16], int qp) {
    // All 16 values are DC coefficients, so entry 0 of the row scales each of them.
    const int q6 = qp / 6, m = dequant_mf[qp % 6][0];
    const int up = q6 >= 6 ? q6 - 6 : 0, down = q6 >= 6 ? 0 : 6 - q6;
    const int round = down ? 1 << (down - 1) : 0;
    for (int i = 0; i < 16; i++) dct[i] = scale_one(dct[i], m, up, down, round);
}

void dequantize_dc2x2(dctcoef dct[4], const int dequant_mf[6][16], int qp) {
    // No rounding term: the standard scales chroma DC by ((k m) << q6) >> 5.
    const int q6 = qp / 6, m = dequant_mf[qp % 6][0];
    // Without rounding the shift goes towards minus infinity: at q6 = 4, a product of 45 gives 22
    // but -45 gives -23.
    const int up = q6 >= 5 ? q6 - 5 : 0, down = q6 >= 5 ? 0 : 5 - q6;
    for (int i = 0; i < 4; i++) dct[i] = scale_one(dct[i], m, up, down, 0);
}

template <int n>
static inline int decimate_score(const int32_t *levels, const uint8_t *table) {
    int i = n - 1;
    while (i >= 0 && levels[i] == 0) i--;
    // Levels 1, 0, 0, -1 followed by zeros score table[2] + table[0] = 2 + 3 = 5 with the 4x4
    // table. An all-zero block scores 0, and many +-1 levels can add up to more than 9.
    int score = 0;
    while (i >= 0) {
        if (levels[i] > 1 || levels[i] < -1) return 9;
        int run = 0;
        // Leaves i on the next non-zero level, or at -1, which ends the outer loop.
        for (i--; i >= 0 && levels[i] == 0; i--) run++;
        score += table[run];
    }
    return score;
}

int decimate_score15_c(const int32_t *levels) { return decimate_score<15>(levels, decimate_table4); }
int decimate_score16_c(const int32_t *levels) { return decimate_score<16>(levels, decimate_table4); }
int decimate_score64_c(const int32_t *levels) { return decimate_score<64>(levels, decimate_table8); }

template <int n>
static inline int coeff_last(const int32_t *levels) {
    int i = n - 1;
    while (i >= 0 && levels[i] == 0) i--;
    return i;
}

int coeff_last15_c(const int32_t *levels) { return coeff_last<15>(levels); }
int coeff_last16_c(const int32_t *levels) { return coeff_last<16>(levels); }
int coeff_last64_c(const int32_t *levels) { return coeff_last<64>(levels); }

template <int first>
static inline int scan_4x4(int32_t *levels, const dctcoef *dct) {
    int n = 0;
    for (int k = first; k < 16; k++) {
        // Subtracting first moves the AC levels down, so scan position 1 lands in levels[0].
        levels[k - first] = dct[zigzag4x4[k]];
        n += dct[zigzag4x4[k]] != 0;
    }
    return n;
}

int scan_4x4_c(int32_t *levels, const dctcoef dct[16]) { return scan_4x4<0>(levels, dct); }
int scan_4x4_ac_c(int32_t *levels, const dctcoef dct[16]) { return scan_4x4<1>(levels, dct); }

void quant_init(unsigned int cpu, const vorq_cqm_tables *cqm, quant_table *t) {
    t->quantize_8x8 = quantize_8x8_c;
    t->quantize_4x4 = quantize_4x4_c;
    t->quantize_dc4x4 = quantize_dc4x4_c;
    t->quantize_dc2x2 = quantize_dc2x2_c;
    t->quantize_4x4x4 = quantize_4x4x4_c;
    t->quantize_4x4x16 = quantize_4x4x16_c;
    t->dequantize_4x4 = dequantize_4x4_c;
    t->dequantize_8x8 = dequantize_8x8_c;
    t->decimate_score15 = decimate_score15_c;
    t->decimate_score16 = decimate_score16_c;
    t->decimate_score64 = decimate_score64_c;
    t->coeff_last15 = coeff_last15_c;
    t->coeff_last16 = coeff_last16_c;
    t->coeff_last64 = coeff_last64_c;
    t->scan_4x4 = scan_4x4_c;
    t->scan_4x4_ac = scan_4x4_ac_c;

#if VORQ_X86
    // The flags are reduced before the tests below. The set-ups run from SSE2 up to AVX2, so a
    // later one has the last word on any slot it also sets.
    cpu = cpu_usable(cpu);
    if (cpu & VORQ_CPU_SSE2) quant_init_sse2(cpu, cqm, t);
    if (cpu & VORQ_CPU_SSSE3) quant_init_ssse3(cpu, t);
    if (cpu & VORQ_CPU_AVX2) quant_init_avx2(cpu, cqm, t);
#else
    (void)cpu;
    (void)cqm;
#endif
}
