// Standard H.264 tables used by the entropy coders, the transforms and the
// deblocking filter. The data lives in core/tables.cpp, generated from the
// plain-text transcriptions by tools/gen_tables.py.
#pragma once

#include <cstdint>

// A variable-length code word: `length` bits, the first transmitted bit being
// the most significant of the low `length` bits of `bits`. Length 0 marks a
// combination that has no code.
struct vlc_code {
    uint8_t length;
    uint16_t bits;
};

// coeff_token by [nC class][TotalCoeff 0..16][TrailingOnes 0..3]; classes as
// coeff_token_class() returns them (class 4, chroma DC, has TotalCoeff <= 4).
extern const vlc_code cavlc_coeff_token[5][17][4];
// total_zeros of 4x4 blocks by [TotalCoeff - 1][total_zeros].
extern const vlc_code cavlc_total_zeros[15][16];
// total_zeros of 4:2:0 chroma DC by [TotalCoeff - 1][total_zeros].
extern const vlc_code cavlc_total_zeros_dc[3][4];
// run_before by [min(zerosLeft, 7) - 1][run_before].
extern const vlc_code cavlc_run_before[7][15];

static inline int coeff_token_class(int nc) {
    return nc < 0 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
}

// coded_block_pattern (CodedBlockPatternChroma * 16 + CodedBlockPatternLuma)
// and its codeNum, [0] for Intra_4x4 / Intra_8x8, [1] for inter macroblocks.
extern const uint8_t cbp_to_codenum[2][48];
extern const uint8_t codenum_to_cbp[2][48];

// Frame zig-zag scans: scan position -> raster index (4 * row + column, or
// 8 * row + column), row being the vertical frequency.
extern const uint8_t zigzag4x4[16];
extern const uint8_t zigzag8x8[64];

// QPc by qPI 0..51 (qPI = luma QP + chroma offset, clipped to 0..51 first).
extern const uint8_t chroma_qp_table[52];

// Deblocking thresholds by indexA / indexB 0..51 and tC0 by indexA and bS 1..3
// (column bS - 1), all for 8-bit samples.
extern const uint8_t deblock_alpha_table[52];
extern const uint8_t deblock_beta_table[52];
extern const uint8_t deblock_tc0_table[52][3];

// Macroblock and sub-macroblock type meanings. The prediction values are bit
// sets: list l is used when (pred >> l) & 1.
enum {
    MB_PRED_NA = 0,
    MB_PRED_L0 = 1,
    MB_PRED_L1 = 2,
    MB_PRED_BI = 3,
    MB_PRED_DIRECT = 4,
};

struct i_mb_type_info {
    int8_t pred_mode;   // Intra16x16PredMode, -1 for I_NxN and I_PCM
    uint8_t cbp_chroma;
    uint8_t cbp_luma;   // 0 or 15
};

struct mb_type_info {
    uint8_t part_count;  // 0 for B_Direct_16x16
    uint8_t part_width;
    uint8_t part_height;
    uint8_t pred[2];     // per partition; P_8x8 and B_8x8 take theirs from sub_mb_type
};

struct sub_mb_type_info {
    uint8_t part_count;
    uint8_t part_width;
    uint8_t part_height;
    uint8_t pred;
};

extern const i_mb_type_info i_mb_types[26];
extern const mb_type_info p_mb_types[5];
extern const mb_type_info b_mb_types[23];
extern const sub_mb_type_info p_sub_mb_types[4];
extern const sub_mb_type_info b_sub_mb_types[13];

// Position of luma 4x4 block i (H.264 block order: the 8x8 quadrants in raster
// order, each holding four 4x4 blocks in raster order), in 4-sample units.
static const uint8_t block_idx_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
static const uint8_t block_idx_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
