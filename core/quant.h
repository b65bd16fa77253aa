// Scalar quantisers and dequantisers, decimation scores and last-coefficient
// search, reached through `quant_table`.
//
// Multipliers and dequantiser tables come from the quantisation matrices
// (vorq_cqm_tables, core/cqm.h): `quantize_4x4` takes quant4_mf[list][QP % 6]
// and quant4_mf16[list][QP % 6], `quantize_8x8` quant8_mf[list][QP % 6] and
// quant8_mf16[list][QP % 6], the DC quantisers one multiplier (the
// row's entry 0); the dequantisers take all six rows of one list,
// dequant4_mf[list] or dequant8_mf[list], and pick the row themselves.
#pragma once

#include "core/cqm.h"
#include "core/dct.h"

// Each quantiser returns 1 when some level is non-zero, else 0. The block
// quantisers take one row of multipliers in both forms of vorq_cqm_tables
// (quant4_mf and quant4_mf16 of the same list and QP % 6): the plain code
// reads the full one, the vector code the 16-bit one, built once at init
// instead of narrowed on every call.
typedef int (*quant_8x8_fn)(dctcoef dct[64], const int mf[64], const uint16_t mf16[64], int shift, int bias);
typedef int (*quant_4x4_fn)(dctcoef dct[16], const int mf[16], const uint16_t mf16[16], int shift, int bias);
typedef int (*quant_dc4x4_fn)(dctcoef dct[16], int mf, int shift, int bias);
// Quantises consecutive 4x4 blocks in place, each as the 4x4 quantiser does,
// and returns the mask of the blocks left with a non-zero level (bit i for
// block i): one call where many blocks share their multipliers and most come
// out empty.
typedef unsigned (*quant_4x4_mask_fn)(dctcoef dct[][16], const int mf[16], const uint16_t mf16[16], int shift,
                                      int bias);
typedef int (*quant_dc2x2_fn)(dctcoef dct[4], int mf, int shift, int bias);
typedef void (*dequant_4x4_fn)(dctcoef dct[16], const int dequant_mf[6][16], int qp);
typedef void (*dequant_8x8_fn)(dctcoef dct[64], const int dequant_mf[6][64], int qp);
// Over the quantised levels as mb_levels stores them (zig-zag order).
typedef int (*decimate_score_fn)(const int32_t *levels);
typedef int (*coeff_last_fn)(const int32_t *levels);
// Zig-zag scan of a 4x4 block of levels into mb_levels' form: all 16 from
// position 0, or the 15 from position 1 (AC blocks; levels[15] is left as it
// is). Returns the number of non-zero levels written.
typedef int (*scan_4x4_fn)(int32_t *levels, const dctcoef dct[16]);

struct quant_table {
    quant_8x8_fn quantize_8x8;
    quant_4x4_fn quantize_4x4;
    quant_dc4x4_fn quantize_dc4x4;
    quant_dc2x2_fn quantize_dc2x2;
    quant_4x4_mask_fn quantize_4x4x4;    // the 4 blocks of an 8x8 area
    quant_4x4_mask_fn quantize_4x4x16;   // the 16 blocks of a macroblock
    dequant_4x4_fn dequantize_4x4;
    dequant_8x8_fn dequantize_8x8;
    decimate_score_fn decimate_score15;  // the 15 AC levels of a block
    decimate_score_fn decimate_score16;
    decimate_score_fn decimate_score64;
    coeff_last_fn coeff_last15;  // index of the last non-zero level, -1 when none
    coeff_last_fn coeff_last16;
    coeff_last_fn coeff_last64;
    scan_4x4_fn scan_4x4;
    scan_4x4_fn scan_4x4_ac;
};

// Fills every slot with the plain definition, then with the vector variants
// the usable CPU flags and the size of the multipliers in `cqm` allow; `cqm`
// must therefore be built first (null: the quantisers stay plain). Every
// quantiser is then called only with multipliers from `cqm`.
void quant_init(unsigned int cpu, const vorq_cqm_tables *cqm, quant_table *t);

// Shifts and rounding offsets of the non-trellis quantisation: 4x4 blocks
// shift by 15 + QP / 6, 8x8 blocks and both DC arrays by 16 + QP / 6; the
// offset is 2^shift / 3 for intra macroblocks and 2^shift / 6 for inter ones,
// a wider dead zone for inter.
static inline int quant_shift_4x4(int qp) { return 15 + qp / 6; }
static inline int quant_shift_8x8(int qp) { return 16 + qp / 6; }
static inline int quant_shift_dc(int qp) { return 16 + qp / 6; }
// (Two constant divisions, which compile to multiplications; a divisor chosen
// at run time would be a hardware division on every block.)
static inline int quant_bias(int shift, int intra) { return intra ? (1 << shift) / 3 : (1 << shift) / 6; }

// Zero-run weights of the decimation score, by the run of zeros before a +-1
// level: 4x4 blocks (16 entries) and 8x8 blocks (64 entries).
extern const uint8_t decimate_table4[16];
extern const uint8_t decimate_table8[64];

// Plain definitions.
//
// Quantiser: a coefficient k with multiplier m becomes (bias + k m) >> shift
// for k > 0 and -((bias - k m) >> shift) otherwise; with bias < 2^shift (as
// every caller's rounding offset is) 0 stays 0 and -k gives
// exactly the negative of k. The products are formed in 64 bits (a custom
// matrix weight of 1 gives multipliers up to 2^17.7, beyond what k m fits in
// 32 bits) and a level's magnitude beyond 16 bits is saturated to 32767.
int quantize_8x8_c(dctcoef dct[64], const int mf[64], const uint16_t mf16[64], int shift, int bias);
int quantize_4x4_c(dctcoef dct[16], const int mf[16], const uint16_t mf16[16], int shift, int bias);
int quantize_dc4x4_c(dctcoef dct[16], int mf, int shift, int bias);
int quantize_dc2x2_c(dctcoef dct[4], int mf, int shift, int bias);
unsigned quantize_4x4x4_c(dctcoef dct[][16], const int mf[16], const uint16_t mf16[16], int shift, int bias);
unsigned quantize_4x4x16_c(dctcoef dct[][16], const int mf[16], const uint16_t mf16[16], int shift, int bias);
// Dequantisers, with q6 = qp / 6 and row = dequant_mf[qp % 6]:
//   4x4: q6 >= 4 ? k row[i] << (q6 - 4) : (k row[i] + 2^(3 - q6)) >> (4 - q6)
//   8x8: q6 >= 6 ? k row[i] << (q6 - 6) : (k row[i] + 2^(5 - q6)) >> (6 - q6)
//   luma DC (after ihadamard4x4_dc), m = row[0]: as 8x8 with m for every k
//   chroma DC (after the 2x2 transform): q6 >= 5 ? k (m << (q6 - 5)) : (k m) >> (5 - q6)
// Formed in 64 bits; results beyond 16 bits (no level an encoder produces for
// 8-bit video comes near) are saturated rather than wrapped.
void dequantize_4x4_c(dctcoef dct[16], const int dequant_mf[6][16], int qp);
void dequantize_8x8_c(dctcoef dct[64], const int dequant_mf[6][64], int qp);
void dequantize_dc4x4(dctcoef dct[16], const int dequant_mf[6][16], int qp);
void dequantize_dc2x2(dctcoef dct[4], const int dequant_mf[6][16], int qp);
// Decimation score: from the last non-zero level towards the first, 9 at once
// for a magnitude above 1, else the weight of the run of zeros before each +-1.
int decimate_score15_c(const int32_t *levels);
int decimate_score16_c(const int32_t *levels);
int decimate_score64_c(const int32_t *levels);
int coeff_last15_c(const int32_t *levels);
int coeff_last16_c(const int32_t *levels);
int coeff_last64_c(const int32_t *levels);
int scan_4x4_c(int32_t *levels, const dctcoef dct[16]);
int scan_4x4_ac_c(int32_t *levels, const dctcoef dct[16]);
