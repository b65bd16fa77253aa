// CABAC macroblock writer. Every function is a template on the engine form:
// C = false writes through the coder, C = true only prices the bins.
#include "encoder/cabac_mb.h"

#include <cstdlib>

namespace {

// 4x4 luma block positions in 4-sample units, and the inverse.
const uint8_t block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
const uint8_t block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
const uint8_t block_at[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

// Bin strings of Table 9-37 (B slices, b0 first) by mb_type value: 0 direct,
// 1..21 the partitioned types, 22 B_8x8, 23 the prefix of intra types.
const char *const b_mb_type_bins[24] = {
    "0",       "100",     "101",     "110000",  "110001",  "110010",  "110011",  "110100",
    "110101",  "110110",  "110111",  "111110",  "1110000", "1110001", "1110010", "1110011",
    "1110100", "1110101", "1110110", "1110111", "1111000", "1111001", "111111",  "111101",
};
// Table 9-38, B sub_mb_type value 0..12.
const char *const b_sub_mb_type_bins[13] = {
    "0", "100", "101", "11000", "11001", "11010", "11011", "111000", "111001", "111010", "111011", "11110", "11111",
};

// B mb_type values (Table 7-14) of classes 8..16 by partition.
const uint8_t b_type_16x8[9] = {4, 8, 12, 10, 6, 14, 16, 18, 20};
const uint8_t b_type_8x16[9] = {5, 9, 13, 11, 7, 15, 17, 19, 21};
// B sub_mb_type values (Table 7-18) by internal sub-macroblock type.
const uint8_t b_sub_type[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};

// Folded (coded) intra modes: the edge-limited DC variants are DC.
inline int fold_intra4x4(int m) { return m > 8 ? 2 : m; }
inline int fold_intra16x16(int m) { return m > 3 ? 2 : m; }
// Chroma numbers its DC mode 0 where both luma forms use 2, so the three folds need different
// fallback values.
inline int fold_chroma(int m) { return m > 3 ? 0 : m; }

inline bool is_skip(int t) { return t == MB_P_SKIP || t == MB_B_SKIP; }

template <bool C>
inline void decision(vorq_cabac *cb, int ctx, int bin) {
    if constexpr (C)
        cabac_count_decision(cb, ctx, bin);
    else
        cabac_put_decision(cb, ctx, bin);
}

template <bool C>
inline void bypass(vorq_cabac *cb, int bin) {
    if constexpr (C)
        cabac_count_bypass(cb, bin);
    else
        cabac_put_bypass(cb, bin);
}

template <bool C>
inline void bypass_bits(vorq_cabac *cb, int n, uint32_t v) {
    if constexpr (C)
        cabac_count_bypass_bits(cb, n, v);
    else
        cabac_put_bypass_bits(cb, n, v);
}

template <bool C>
inline void terminate(vorq_cabac *cb, int bin) {
    if constexpr (C)
        cabac_count_terminate(cb, bin);
    else
        cabac_put_terminate(cb, bin);
}

template <bool C>
void bypass_expgolomb(vorq_cabac *cb, int k, uint32_t v) {
    // Escape part: each 1 bin takes 2^k off v and widens the suffix by one bit, a 0 bin ends it,
    // and k bits of the remainder follow. With k = 3 and v = 20, 20 >= 8 gives a 1 and leaves 12
    // with k = 4; 12 < 16 gives the 0, then 1100 is sent. The bound on k keeps the shift inside 32
    // bits.
    while (k < 31 && v >= (1u << k)) {
        bypass<C>(cb, 1);
        v -= 1u << k;
        k++;
    }
    bypass<C>(cb, 0);
    while (k > 0) {
        // The suffix goes out high bits first in chunks of at most 8. v is not masked between
        // chunks, so a later chunk still has the bits already sent above its low n; the bypass
        // call must take just the low n bits.
        const int n = k < 8 ? k : 8;
        k -= n;
        bypass_bits<C>(cb, n, v >> k);
    }
}

// The left (A) and upper (B) neighbour macroblocks.
struct neighbours {
    bool avail[2];
    int type[2];
    int cbp[2];  // stored pattern word
    int xy[2];
};

neighbours mb_neighbours(const vorq_mb &m) {
    neighbours n;
    n.avail[0] = (m.neighbour & NEIGHBOUR_LEFT) != 0;
    n.avail[1] = (m.neighbour & NEIGHBOUR_TOP) != 0;
    // These indices are formed even when the neighbour does not exist, and may then point outside
    // the picture arrays. Test avail before indexing anything with them.
    n.xy[0] = m.mb_xy - 1;
    n.xy[1] = m.mb_xy - m.mb_stride;
    n.type[0] = m.type_left;
    n.type[1] = m.type_top;
    // An absent neighbour, or a missing pattern array, reads as 0. The context functions still
    // test avail themselves, because 0 from a real neighbour means "nothing coded", which can
    // select a different context from "no neighbour".
    for (int i = 0; i < 2; i++) n.cbp[i] = n.avail[i] && m.cbp_array ? m.cbp_array[n.xy[i]] : 0;
    return n;
}

template <bool C>
void write_skip_flag(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int skipped) {
    const vorq_mb &m = sl->mb;
    int ctx = sl->sh.slice_type == SLICE_TYPE_B ? CTX_MB_SKIP_B : CTX_MB_SKIP_P;
    // The increment is 0..2: one for the left and one for the upper macroblock when it is
    // available and was not skipped.
    ctx += ((m.neighbour & NEIGHBOUR_LEFT) && !is_skip(m.type_left)) +
           ((m.neighbour & NEIGHBOUR_TOP) && !is_skip(m.type_top));
    decision<C>(cb, ctx, skipped != 0);
}

// Bins of the I-slice mb_type binarisation after its first one: c0 codes
// I_NxN against the others, c1..c5 the I16x16 details.
template <bool C>
void write_intra_type(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int c0, int c1, int c2, int c3, int c4,
                      int c5) {
    const vorq_mb &m = sl->mb;
    // I4x4 and I8x8 share this one bin. The transform flag that write_macroblock sends straight
    // afterwards tells them apart.
    if (m.type == MB_I4x4 || m.type == MB_I8x8) {
        decision<C>(cb, c0, 0);
        return;
    }
    decision<C>(cb, c0, 1);
    if (m.type == MB_IPCM) {
        // A terminate bin of 1 marks I_PCM and ends the arithmetic codeword; the writing form of
        // write_macroblock then finishes the coder before it copies samples. Other I16x16 types
        // pay for a terminate bin of 0 at the same place.
        terminate<C>(cb, 1);
        return;
    }
    terminate<C>(cb, 0);
    // An I16x16 type carries its own coded block pattern, which is why write_macroblock sends no
    // separate one for it. Luma is just zero or non-zero here. With luma coded, chroma pattern 1
    // and mode 2, the bins after the terminate bin are 1, 1, 0, 1, 0.
    decision<C>(cb, c1, m.cbp_luma != 0);
    decision<C>(cb, c2, m.cbp_chroma != 0);
    if (m.cbp_chroma) decision<C>(cb, c3, m.cbp_chroma == 2);
    const int mode = fold_intra16x16(m.i16x16_mode);
    decision<C>(cb, c4, mode >> 1);
    decision<C>(cb, c5, mode & 1);
}

template <bool C>
void write_b_bins(vorq_cabac *cb, const char *bins, int ctx0) {
    // The first bin uses the neighbour-dependent context and the second a fixed one. The third
    // depends on the second: it sits one context below the suffix context when that bin was 1.
    // Later bins share the suffix context.
    decision<C>(cb, ctx0, bins[0] - '0');
    if (!bins[1]) return;
    const int b1 = bins[1] - '0';
    decision<C>(cb, CTX_MB_TYPE_B_PREFIX + 3, b1);
    for (int i = 2; bins[i]; i++) decision<C>(cb, i == 2 ? CTX_MB_TYPE_B_SUFFIX - b1 : CTX_MB_TYPE_B_SUFFIX, bins[i] - '0');
}

template <bool C>
void write_mb_type(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, const neighbours &n) {
    const vorq_mb &m = sl->mb;
    const int type = m.type;
    const int slice_type = sl->sh.slice_type;
    if (slice_type == SLICE_TYPE_I) {
        const int inc = (n.avail[0] && n.type[0] != MB_I4x4) + (n.avail[1] && n.type[1] != MB_I4x4);
        write_intra_type<C>(h, sl, cb, CTX_MB_TYPE_I + inc, 6, 7, 8, 9, 10);
    } else if (slice_type == SLICE_TYPE_P) {
        const int p = CTX_MB_TYPE_P_PREFIX;
        if (mb_is_intra(type)) {
            decision<C>(cb, p, 1);
            write_intra_type<C>(h, sl, cb, CTX_MB_TYPE_P_SUFFIX, 18, 19, 19, 20, 20);
        } else if (type == MB_P_8x8) {
            decision<C>(cb, p, 0);
            decision<C>(cb, p + 1, 0);
            decision<C>(cb, p + 2, 1);
        } else if (m.partition == PART_16x16) {
            decision<C>(cb, p, 0);
            decision<C>(cb, p + 1, 0);
            decision<C>(cb, p + 2, 0);
        } else {
            decision<C>(cb, p, 0);
            decision<C>(cb, p + 1, 1);
            // The inter types thus come out as 000 for 16x16, 001 for 8x8, 010 for 8x16 and 011
            // for 16x8. The third bin uses p + 2 after a second bin of 0 and p + 3 after a 1.
            decision<C>(cb, p + 3, m.partition == PART_16x8);
        }
    } else if (slice_type == SLICE_TYPE_B) {
        // A neighbour raises the context only if it exists and is neither skipped nor direct.
        auto counts = [&](int i) { return n.avail[i] && n.type[i] != MB_B_SKIP && n.type[i] != MB_B_DIRECT; };
        const int ctx0 = CTX_MB_TYPE_B_PREFIX + counts(0) + counts(1);
        if (mb_is_intra(type)) {
            write_b_bins<C>(cb, b_mb_type_bins[23], ctx0);
            write_intra_type<C>(h, sl, cb, CTX_MB_TYPE_B_SUFFIX, 33, 34, 34, 35, 35);
        } else if (type == MB_B_DIRECT) {
            write_b_bins<C>(cb, b_mb_type_bins[0], ctx0);
        } else if (type == MB_B_8x8) {
            write_b_bins<C>(cb, b_mb_type_bins[22], ctx0);
        } else {
            write_b_bins<C>(cb, b_mb_type_bins[cabac_b_mb_type_value(type, m.partition)], ctx0);
        }
    } else {
        vorq_log(h, VORQ_LOG_ERROR, "unknown SLICE_TYPE unsupported in vorq_macroblock_write_cabac\n");
    }
}

template <bool C>
void write_intra_modes(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb) {
    const vorq_mb &m = sl->mb;
    // An I8x8 macroblock sends one mode per 8x8 block, read at its first 4x4 block: 0, 4, 8 and
    // 12.
    const int step = m.type == MB_I8x8 ? 4 : 1;
    for (int i = 0; i < 16; i += step) {
        const int pred = mb_predict_intra4x4_mode(&sl->mb, i);
        const int mode = fold_intra4x4(m.cache.intra4x4_pred_mode[scan8[i]]);
        if (mode == pred) {
            decision<C>(cb, CTX_PREV_INTRA_PRED_MODE_FLAG, 1);
        } else {
            decision<C>(cb, CTX_PREV_INTRA_PRED_MODE_FLAG, 0);
            // The mode equal to the prediction is already ruled out, so modes above it move down
            // by one and the nine modes fit in 3 bits. With prediction 2 and mode 5, rem is 4,
            // sent lowest bit first as 0, 0, 1.
            const int rem = mode < pred ? mode : mode - 1;
            for (int b = 0; b < 3; b++) decision<C>(cb, CTX_REM_INTRA_PRED_MODE, (rem >> b) & 1);
        }
    }
}

template <bool C>
void write_chroma_mode(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, const neighbours &n) {
    const vorq_mb &m = sl->mb;
    int inc = 0;
    for (int i = 0; i < 2; i++) inc += n.avail[i] && m.chroma_pred_mode_array[n.xy[i]] != 0;
    const int mode = fold_chroma(m.chroma_mode);
    // Truncated unary with a maximum of 3: modes 0 to 3 become 0, 10, 110 and 111. Mode 3 needs no
    // closing 0.
    decision<C>(cb, CTX_INTRA_CHROMA_PRED_MODE + inc, mode != 0);
    if (mode == 0) return;
    decision<C>(cb, CTX_INTRA_CHROMA_PRED_MODE + 3, mode != 1);
    if (mode == 1) return;
    decision<C>(cb, CTX_INTRA_CHROMA_PRED_MODE + 3, mode != 2);
}

// Whether the 4x4 block left of (dir 0) or above (dir 1) block idx of the
// current macroblock belongs to a direct-coded partition.
bool neighbour_direct(const vorq_encoder *h, const vorq_slice *sl, int idx, int dir) {
    const vorq_mb &m = sl->mb;
    const int x = block_x[idx] - (dir == 0), y = block_y[idx] - (dir == 1);
    // Inside the macroblock the answer comes from the sub-partition that holds the neighbouring
    // block; for block 4 looking left, x becomes 1 and y stays 0, so sub-partition 0 is tested.
    // Outside it, the cached direct flags are used, and they are consulted in B slices only.
    if (x >= 0 && y >= 0) {
        return m.type == MB_B_8x8 && m.sub_partition[(y >> 1) * 2 + (x >> 1)] == SUB_DIRECT_8x8;
    }
    return sl->sh.slice_type == SLICE_TYPE_B && m.cache.direct[scan8[idx] - (dir ? 8 : 1)] != 0;
}

template <bool C>
void write_ref(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int list, int idx) {
    const vorq_mb &m = sl->mb;
    const int i8 = scan8[idx];
    const int8_t *refs = m.cache.ref[list];
    // The > 0 test treats reference 0 and negative cache entries alike. A direct neighbour does
    // not count even if its derived reference is above 0, because that index was never coded.
    const int cond_a = refs[i8 - 1] > 0 && !neighbour_direct(h, sl, idx, 0);
    const int cond_b = refs[i8 - 8] > 0 && !neighbour_direct(h, sl, idx, 1);
    int ctx = CTX_REF_IDX + cond_a + 2 * cond_b;
    const int ref = refs[i8];
    // Unary code: reference 2 is 1, 1, 0. Only the first bin uses the neighbour context; the
    // second uses offset 4 and all later ones offset 5.
    for (int k = 0; k < ref; k++) {
        decision<C>(cb, ctx, 1);
        ctx = k == 0 ? CTX_REF_IDX + 4 : CTX_REF_IDX + 5;
    }
    decision<C>(cb, ctx, 0);
}

template <bool C>
void write_mvd_component(vorq_cabac *cb, int offset, int sum, int v) {
    static const uint8_t next_inc[9] = {3, 4, 5, 6, 6, 6, 6, 6, 6};
    // Negating in unsigned arithmetic stays defined for the most negative int.
    const uint32_t a = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    int ctx = offset + (sum < 3 ? 0 : sum <= 32 ? 1 : 2);
    // Magnitudes below 9 are unary with a closing 0; from 9 on, nine 1 bins are followed by an
    // order-3 Exp-Golomb escape. For v = -11 that is nine 1 bins, the escape of 2 (0, then 010)
    // and the sign 1.
    const int prefix = a < 9 ? (int)a : 9;
    for (int i = 0; i < prefix; i++) {
        decision<C>(cb, ctx, 1);
        ctx = offset + next_inc[i];
    }
    if (a < 9)
        decision<C>(cb, ctx, 0);
    else
        bypass_expgolomb<C>(cb, 3, a - 9);
    // Zero has no sign bin.
    if (a) bypass<C>(cb, v < 0);
}

inline int16_t clip_int16(int v) { return (int16_t)clip3(v, -32768, 32767); }

template <bool C>
void write_mvd(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int list, int idx, int width, int height) {
    vorq_mb &m = sl->mb;
    const int i8 = scan8[idx];
    int16_t mvp[2];
    // The predictor is formed from the cached vectors, so the macroblock's final vectors and
    // references must be in the cache before its partitions are written, and width must match the
    // shape being coded.
    mb_predict_mv(&sl->mb, list, idx, width, mvp);
    const int dx = m.cache.mv[list][i8][0] - mvp[0];
    const int dy = m.cache.mv[list][i8][1] - mvp[1];
    int16_t(*mvd)[2] = m.cache.mvd[list];
    // The context of a component depends on how large the differences to the left and above were.
    // Entries outside the macroblock come from its neighbours; entries inside it are 0 until
    // write_mvd fills them, so partitions must be coded in stream order.
    const int sx = abs(mvd[i8 - 1][0]) + abs(mvd[i8 - 8][0]);
    const int sy = abs(mvd[i8 - 1][1]) + abs(mvd[i8 - 8][1]);
    write_mvd_component<C>(cb, CTX_MVD_X, sx, dx);
    write_mvd_component<C>(cb, CTX_MVD_Y, sy, dy);
    // The difference is spread over the whole partition so that a later partition finds it
    // whichever of its blocks it touches. Clipping to 16 bits cannot change a context: a clipped
    // value is at least 32767 in magnitude, far above the threshold of 32.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            mvd[i8 + x + 8 * y][0] = clip_int16(dx);
            mvd[i8 + x + 8 * y][1] = clip_int16(dy);
        }
}

inline bool sub_uses_list(int sub, int list) {
    if (sub == SUB_DIRECT_8x8) return false;
    // A sub-macroblock value is 4 x prediction + shape. Value 9 gives prediction 2 (bi) and shape
    // 1 (8x4), so it is coded in both lists.
    const int pred = sub >> 2;  // 0 L0, 1 L1, 2 bi
    return pred == 2 || pred == list;
}

template <bool C>
void write_sub_mvds(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int list) {
    const vorq_mb &m = sl->mb;
    for (int j = 0; j < 4; j++) {
        const int sub = m.sub_partition[j];
        if (!sub_uses_list(sub, list)) continue;
        const int b = 4 * j;
        // The second 8x4 half starts at block b + 2, the row below, and the second 4x8 half at b +
        // 1, the column to the right. Each write_mvd call reads what the previous ones stored, so
        // this order must match the stream's.
        switch (sub & 3) {
        case 3: write_mvd<C>(h, sl, cb, list, b, 2, 2); break;  // 8x8
        case 1:                                              // 8x4
            write_mvd<C>(h, sl, cb, list, b, 2, 1);
            write_mvd<C>(h, sl, cb, list, b + 2, 2, 1);
            break;
        case 2:  // 4x8
            write_mvd<C>(h, sl, cb, list, b, 1, 2);
            write_mvd<C>(h, sl, cb, list, b + 1, 1, 2);
            break;
        default:  // 4x4
            for (int k = 0; k < 4; k++) write_mvd<C>(h, sl, cb, list, b + k, 1, 1);
            break;
        }
    }
}

// The partitions of a P_L0 or B 16x16/16x8/8x16 macroblock: first block,
// width and height in 4x4 blocks, and the prediction (0 L0, 1 L1, 2 bi).
struct partition {
    int block, width, height, pred;
};

int partitions(const vorq_mb &m, partition p[2]) {
    int pred0 = 0, pred1 = 0;
    // The nine classes are ordered as 3 x first prediction + second. An offset of 5 gives 1 and 2:
    // list 1 for the first half, both lists for the second. MB_P_L0 lies outside the range and
    // keeps list 0 for both.
    if (m.type >= MB_B_L0_L0 && m.type <= MB_B_BI_BI) {
        pred0 = (m.type - MB_B_L0_L0) / 3;
        pred1 = (m.type - MB_B_L0_L0) % 3;
    }
    switch (m.partition) {
    case PART_16x8:
        // Block 8 starts the lower half and, in the 8x16 case below, block 4 starts the right
        // half, because blocks are numbered in zigzag order within each 8x8.
        p[0] = {0, 4, 2, pred0};
        p[1] = {8, 4, 2, pred1};
        return 2;
    case PART_8x16:
        p[0] = {0, 2, 4, pred0};
        p[1] = {4, 2, 4, pred1};
        return 2;
    default: p[0] = {0, 4, 4, pred0}; return 1;
    }
}

template <bool C>
void write_sub_mb_types(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb) {
    const vorq_mb &m = sl->mb;
    for (int j = 0; j < 4; j++) {
        const int sub = m.sub_partition[j];
        if (sl->sh.slice_type == SLICE_TYPE_P) {
            const int c = CTX_SUB_MB_TYPE_P;
            // The P shapes code as 1 for 8x8, 00 for 8x4, 011 for 4x8 and 010 for 4x4, the default
            // case.
            switch (sub) {
            case SUB_L0_8x8: decision<C>(cb, c, 1); break;
            case SUB_L0_8x4:
                decision<C>(cb, c, 0);
                decision<C>(cb, c + 1, 0);
                break;
            case SUB_L0_4x8:
                decision<C>(cb, c, 0);
                decision<C>(cb, c + 1, 1);
                decision<C>(cb, c + 2, 1);
                break;
            default:
                decision<C>(cb, c, 0);
                decision<C>(cb, c + 1, 1);
                decision<C>(cb, c + 2, 0);
                break;
            }
        } else {
            const char *bins = b_sub_mb_type_bins[cabac_b_sub_mb_type_value(sub)];
            const int c = CTX_SUB_MB_TYPE_B;
            decision<C>(cb, c, bins[0] - '0');
            if (!bins[1]) continue;
            const int b1 = bins[1] - '0';
            decision<C>(cb, c + 1, b1);
            for (int i = 2; bins[i]; i++) decision<C>(cb, i == 2 && b1 ? c + 2 : c + 3, bins[i] - '0');
        }
    }
}

template <bool C>
void write_cbp(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, const neighbours &n) {
    const vorq_mb &m = sl->mb;
    // A context term is set when the adjoining 8x8 block has no luma coefficients, the reverse of
    // the usual sense; an absent neighbour gives 0. Block 2, for example, looks left at bit 3 of
    // the left macroblock's pattern and up at bit 0 of its own.
    for (int b = 0; b < 4; b++) {
        int cond_a, cond_b;
        if (b & 1)
            cond_a = !((m.cbp_luma >> (b - 1)) & 1);
        else
            cond_a = n.avail[0] && !((n.cbp[0] >> (b + 1)) & 1);
        if (b & 2)
            cond_b = !((m.cbp_luma >> (b - 2)) & 1);
        else
            cond_b = n.avail[1] && !((n.cbp[1] >> (b + 2)) & 1);
        decision<C>(cb, CTX_CBP_LUMA + cond_a + 2 * cond_b, (m.cbp_luma >> b) & 1);
    }
    // Bits 4 and 5 of the stored word hold the neighbour's chroma pattern. The first bin asks
    // whether it was non-zero, the second whether it was 2, meaning AC levels too.
    int cond_a = n.avail[0] && ((n.cbp[0] >> 4) & 3) != 0;
    int cond_b = n.avail[1] && ((n.cbp[1] >> 4) & 3) != 0;
    decision<C>(cb, CTX_CBP_CHROMA + cond_a + 2 * cond_b, m.cbp_chroma != 0);
    if (!m.cbp_chroma) return;
    cond_a = n.avail[0] && ((n.cbp[0] >> 4) & 3) == 2;
    cond_b = n.avail[1] && ((n.cbp[1] >> 4) & 3) == 2;
    decision<C>(cb, CTX_CBP_CHROMA + 4 + cond_a + 2 * cond_b, m.cbp_chroma == 2);
}

template <bool C>
void write_qp_delta(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb) {
    const vorq_mb &m = sl->mb;
    int d = m.qp - m.last_qp;
    // mb_qp_delta is coded modulo 52 within -26..25.
    if (d < -26) d += 52;
    // A step from QP 40 to 10 is -30, sent as 22: 40 + 22 = 62, which is 10 modulo 52.
    if (d > 25) d -= 52;
    const int address = m.mb_x + m.mb_y * m.mb_width;
    // The context depends on whether the previous macroblock changed the QP. The first macroblock
    // of a slice has no predecessor there, so last_dqp is ignored for it.
    int ctx = CTX_MB_QP_DELTA + (address > m.slice_first_mb && m.last_dqp != 0);
    // Signed values map to unary lengths: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4, so -26 costs 52
    // ones and a closing 0.
    const int k = d > 0 ? 2 * d - 1 : -2 * d;
    for (int i = 0; i < k; i++) {
        decision<C>(cb, ctx, 1);
        ctx = i == 0 ? CTX_MB_QP_DELTA + 2 : CTX_MB_QP_DELTA + 3;
    }
    decision<C>(cb, ctx, 0);
}

// coded_block_flag condition of the neighbour of luma 4x4 block idx to the
// left (dir 0) or above (dir 1).
int luma_cbf_cond(const vorq_encoder *h, const vorq_slice *sl, const neighbours &n, int idx, int dir) {
    const vorq_mb &m = sl->mb;
    const int x = block_x[idx] - (dir == 0), y = block_y[idx] - (dir == 1);
    const int nnz = m.cache.non_zero_count[scan8[idx] - (dir ? 8 : 1)];
    // The pattern bit is tested along with the count, so a count left in the cache for an 8x8
    // block that is not coded has no effect.
    if (x >= 0 && y >= 0) return ((m.cbp_luma >> ((y >> 1) * 2 + (x >> 1))) & 1) && nnz > 0;
    // At a picture or slice edge the flag is assumed set for an intra macroblock and clear for an
    // inter one. An I_PCM neighbour always counts as coded.
    if (!n.avail[dir]) return mb_is_intra(m.type);
    if (n.type[dir] == MB_IPCM) return 1;
    // Picks the neighbour's 8x8 block that touches this one: 1 or 3 in the right column of the
    // left macroblock, 2 or 3 in the bottom row of the upper one. Block 10 is in row 3, so looking
    // left it gets 3.
    const int b8 = dir ? 2 + (block_x[idx] >> 1) : (block_y[idx] >> 1) * 2 + 1;
    return ((n.cbp[dir] >> b8) & 1) && nnz > 0;
}

int chroma_ac_cbf_cond(const vorq_encoder *h, const vorq_slice *sl, const neighbours &n, int idx, int dir) {
    const vorq_mb &m = sl->mb;
    const int k = (idx - 16) & 3;  // raster position in the plane's 2x2
    const int nnz = m.cache.non_zero_count[scan8[idx] - (dir ? 8 : 1)];
    // An odd k has its left neighbour, and a k of 2 or 3 its upper neighbour, inside the same
    // plane of this macroblock. No pattern test is needed there, since AC blocks are written only
    // when the chroma pattern is 2.
    if (dir ? (k & 2) : (k & 1)) return nnz > 0;
    if (!n.avail[dir]) return mb_is_intra(m.type);
    if (n.type[dir] == MB_IPCM) return 1;
    return ((n.cbp[dir] >> 4) & 3) == 2 && nnz > 0;
}

// `n` is the macroblock's neighbour record, formed once per macroblock.
int cbf_ctx(const vorq_encoder *h, const vorq_slice *sl, const neighbours &n, int cat, int idx) {
    const vorq_mb &m = sl->mb;
    const int intra = mb_is_intra(m.type);
    int cond[2];
    for (int dir = 0; dir < 2; dir++) {
        switch (cat) {
        case 0:
            // Luma DC exists only in I16x16 macroblocks, so other neighbour types, I_PCM apart,
            // give 0. Bit 8 of the stored word records whether that DC block had levels.
            if (!n.avail[dir])
                cond[dir] = intra;
            else
                cond[dir] = n.type[dir] == MB_IPCM || (n.type[dir] == MB_I16x16 && ((n.cbp[dir] >> 8) & 1));
            break;
        case 3:
            // For chroma DC, idx is the plane, and bits 9 and 10 of the stored word hold the flags
            // of the two planes.
            if (!n.avail[dir])
                cond[dir] = intra;
            else
                cond[dir] = n.type[dir] == MB_IPCM ||
                            (((n.cbp[dir] >> 4) & 3) != 0 && ((n.cbp[dir] >> (9 + idx)) & 1));
            break;
        case 4: cond[dir] = chroma_ac_cbf_cond(h, sl, n, idx, dir); break;
        default: cond[dir] = luma_cbf_cond(h, sl, n, idx, dir); break;
        }
    }
    return cabac_ctx_coded_block_flag[cat] + cond[0] + 2 * cond[1];
}

template <bool C>
void write_block(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, const neighbours &n, int cat, int idx,
                 const int32_t *l, int count) {
    int last = count - 1;
    while (last >= 0 && !l[last]) last--;
    // The 64-level block has no coded_block_flag, so category 5 never reaches cbf_ctx.
    if (count != 64) {
        decision<C>(cb, cbf_ctx(h, sl, n, cat, idx), last >= 0);
    }
    // An 8x8 block is only written under its pattern bit, so it has a level;
    // nothing can code an empty one.
    if (last < 0) return;

    const int sig = cabac_ctx_significant[cat], lst = cabac_ctx_last[cat];
    const bool b8 = cat == 5;
    // The last position gets no bins: if no earlier "last" bin was 1, the decoder infers a level
    // there. For the four levels 5, 0, -1, 0 the pairs are significant/not last, not significant,
    // significant/last, and coding stops.
    for (int i = 0; i < count - 1 && i <= last; i++) {
        const int s = l[i] != 0;
        decision<C>(cb, sig + (b8 ? cabac_significant_8x8_inc[i] : i), s);
        if (s) decision<C>(cb, lst + (b8 ? cabac_last_8x8_inc[i] : i), i == last);
    }

    const int abs_ctx = cabac_ctx_abs_level[cat];
    const int gt1_max = cat == 3 ? 3 : 4;
    int eq1 = 0, gt1 = 0;
    // Levels are coded from the last one back to the first, since the contexts adapt to the counts
    // of ones and larger levels already seen.
    for (int i = last; i >= 0; i--) {
        if (!l[i]) continue;
        const uint32_t v = (l[i] < 0 ? 0u - (uint32_t)l[i] : (uint32_t)l[i]) - 1;
        // The context climbs with the number of ones seen, up to 4, and drops to 0 for good after
        // the first level above one.
        const int ctx0 = abs_ctx + (gt1 ? 0 : vmin(4, eq1 + 1));
        if (v == 0) {
            decision<C>(cb, ctx0, 0);
            eq1++;
        } else {
            decision<C>(cb, ctx0, 1);
            const int ctx1 = abs_ctx + 5 + vmin(gt1_max, gt1);
            // v is the magnitude less one, in unary up to 14 and then an order-0 Exp-Golomb
            // escape. Level -17 has v = 16: a 1 on ctx0, thirteen 1 bins on ctx1, the escape of 2
            // (1, 0, 1) and the sign 1.
            const int prefix = v < 14 ? (int)v : 14;
            for (int k = 1; k < prefix; k++) decision<C>(cb, ctx1, 1);
            if (prefix < 14)
                decision<C>(cb, ctx1, 0);
            else
                bypass_expgolomb<C>(cb, 0, v - 14);
            gt1++;
        }
        bypass<C>(cb, l[i] < 0);
    }
}

// I_PCM samples from the source picture, raw into the bit writer.
void write_pcm_samples(const vorq_encoder *h, vorq_slice *sl, vorq_bs *bs) {
    const vorq_mb &m = sl->mb;
    const vorq_frame *f = h->fenc;
    for (int p = 0; p < 3; p++) {
        const int size = p ? 8 : 16;
        const uint8_t *src = f->plane[p] + ((int64_t)m.mb_y * f->stride[p] + m.mb_x) * size;
        for (int y = 0; y < size; y++, src += f->stride[p]) {
            // A row is copied whole or not at all. If it does not fit, the overflow flag is set
            // and the remaining rows and planes are dropped, so the caller must check the flag.
            // The bytes go straight to bs->cur, so the writer has to be byte-aligned here.
            if (bs->end - bs->cur >= size) {
                memcpy(bs->cur, src, (size_t)size);
                bs->cur += size;
            } else {
                bs->overflow = 1;
                return;
            }
        }
    }
}

template <bool C>
void write_macroblock(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb) {
    vorq_mb &m = sl->mb;
    const int type = m.type;
    const neighbours n = mb_neighbours(m);
    int64_t start = 0;
    if constexpr (!C) start = cabac_position(cb);

    if (!mb_is_intra(type)) {
        // Differences of this macroblock are filled in as they are coded;
        // blocks that code none (direct, unused lists) read as 0.
        for (int l = 0; l < 2; l++)
            for (int y = 0; y < 4; y++) memset(m.cache.mvd[l][scan8[0] + 8 * y], 0, 4 * sizeof(m.cache.mvd[l][0]));
    }

    write_mb_type<C>(h, sl, cb, n);

    if (type == MB_IPCM) {
        if constexpr (!C) {
            // The coder must be flushed before raw bytes go in and restarted after them. The
            // counting form skips this and returns with just the cost of mb_type.
            cabac_finish(cb);
            const int64_t samples = bits_position(cb->bs);
            write_pcm_samples(h, sl, cb->bs);
            sl->stats.header_bits += samples - start;
            sl->stats.intra_texture_bits += bits_position(cb->bs) - samples;
            cabac_start(cb, cb->bs);
        }
        return;
    }

    if (type == MB_I4x4 || type == MB_I8x8) {
        // Intra macroblocks send the transform flag before the prediction modes, because it
        // decides whether 4 or 16 modes follow. Inter ones send it after the pattern, further
        // down.
        if (h->pps.transform_8x8_mode)
            decision<C>(cb, CTX_TRANSFORM_8x8 + m.neighbour_transform_8x8_count, type == MB_I8x8);
        write_intra_modes<C>(h, sl, cb);
    }
    if (mb_is_intra(type)) {
        write_chroma_mode<C>(h, sl, cb, n);
    } else if (type == MB_P_L0 || (type >= MB_B_L0_L0 && type <= MB_B_BI_BI)) {
        partition p[2];
        const int np = partitions(m, p);
        const int lists = sl->sh.slice_type == SLICE_TYPE_B ? 2 : 1;
        // All references of both lists come before the first vector difference. With a single
        // active reference the index is not sent, since the decoder infers 0.
        for (int l = 0; l < lists; l++) {
            if (m.ref_count[l] <= 1) continue;
            for (int i = 0; i < np; i++)
                if (p[i].pred == 2 || p[i].pred == l) write_ref<C>(h, sl, cb, l, p[i].block);
        }
        for (int l = 0; l < lists; l++)
            for (int i = 0; i < np; i++)
                if (p[i].pred == 2 || p[i].pred == l) write_mvd<C>(h, sl, cb, l, p[i].block, p[i].width, p[i].height);
    } else if (type == MB_P_8x8 || type == MB_B_8x8) {
        write_sub_mb_types<C>(h, sl, cb);
        const int lists = type == MB_B_8x8 ? 2 : 1;
        for (int l = 0; l < lists; l++) {
            if (m.ref_count[l] <= 1) continue;
            for (int j = 0; j < 4; j++)
                if (sub_uses_list(m.sub_partition[j], l)) write_ref<C>(h, sl, cb, l, 4 * j);
        }
        for (int l = 0; l < lists; l++) write_sub_mvds<C>(h, sl, cb, l);
    }

    int64_t mid = 0;
    if constexpr (!C) {
        // The header share ends here, so the pattern, transform flag and QP delta are booked as
        // texture bits.
        mid = cabac_position(cb);
        sl->stats.header_bits += mid - start;
    }

    if (type != MB_I16x16) write_cbp<C>(h, sl, cb, n);
    // The inter flag is sent only when there is luma to transform and the partitioning allows 8x8.
    if (m.transform_8x8_allowed && h->pps.transform_8x8_mode && m.cbp_luma && !mb_is_intra(type))
        decision<C>(cb, CTX_TRANSFORM_8x8 + m.neighbour_transform_8x8_count, m.transform_8x8 != 0);

    // The QP delta is sent only when residual follows. I16x16 always has it, because its DC block
    // is written even with an empty pattern.
    if (m.cbp_luma || m.cbp_chroma || type == MB_I16x16) {
        write_qp_delta<C>(h, sl, cb);
        const mb_levels &lv = m.levels;
        if (type == MB_I16x16) {
            write_block<C>(h, sl, cb, n, 0, 0, lv.dc_luma, 16);
            if (m.cbp_luma)
                for (int i = 0; i < 16; i++) write_block<C>(h, sl, cb, n, 1, i, lv.levels4x4[i], 15);
        } else if (m.transform_8x8) {
            for (int j = 0; j < 4; j++)
                if ((m.cbp_luma >> j) & 1) write_block<C>(h, sl, cb, n, 5, j, lv.levels8x8[j], 64);
        } else {
            for (int i = 0; i < 16; i++)
                if ((m.cbp_luma >> (i >> 2)) & 1) write_block<C>(h, sl, cb, n, 2, i, lv.levels4x4[i], 16);
        }
        // Both DC blocks precede any AC block; AC blocks 16..19 belong to the first chroma plane
        // and 20..23 to the second.
        if (m.cbp_chroma) {
            write_block<C>(h, sl, cb, n, 3, 0, lv.dc_chroma[0], 4);
            write_block<C>(h, sl, cb, n, 3, 1, lv.dc_chroma[1], 4);
            if (m.cbp_chroma == 2)
                for (int i = 16; i < 24; i++) write_block<C>(h, sl, cb, n, 4, i, lv.levels4x4[i], 15);
        }
    }

    if constexpr (!C) {
        const int64_t bits = cabac_position(cb) - mid;
        if (mb_is_intra(type))
            sl->stats.intra_texture_bits += bits;
        else
            sl->stats.inter_texture_bits += bits;
    }
}

}  // namespace

int cabac_b_mb_type_value(int type, int partition) {
    // Classes without a value return -1. write_mb_type indexes its bin table with the result
    // unchecked, so it must handle every other B class before calling this.
    if (type < MB_B_L0_L0 || type > MB_B_BI_BI) return type == MB_B_DIRECT ? 0 : type == MB_B_8x8 ? 22 : -1;
    const int i = type - MB_B_L0_L0;
    if (partition == PART_16x8) return b_type_16x8[i];
    if (partition == PART_8x16) return b_type_8x16[i];
    // 16x16 exists only with the same prediction for both halves.
    return type == MB_B_L0_L0 ? 1 : type == MB_B_L1_L1 ? 2 : 3;
}

// Out-of-range values map to 0, the same as direct.
int cabac_b_sub_mb_type_value(int sub) { return sub >= 0 && sub <= 12 ? b_sub_type[sub] : 0; }

void cabac_write_skip_flag(const vorq_encoder *h, vorq_slice *sl, int skipped) {
    write_skip_flag<false>(h, sl, &sl->cabac, skipped);
}
void cabac_write_macroblock(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb) {
    write_macroblock<false>(h, sl, cb);
}
void cabac_write_block(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int cat, int idx, const int32_t *levels,
                       int count) {
    // cbf_ctx reads the cached non-zero counts for the 4x4 luma and chroma AC categories, so the
    // counts of adjoining blocks must be in the cache before this call.
    write_block<false>(h, sl, cb, mb_neighbours(sl->mb), cat, idx, levels, count);
}
void cabac_write_ref(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int list, int idx) {
    write_ref<false>(h, sl, cb, list, idx);
}
void cabac_write_mvd(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int list, int idx, int width, int height) {
    write_mvd<false>(h, sl, cb, list, idx, width, height);
}
void cabac_write_bypass_expgolomb(vorq_cabac *cb, int k, uint32_t value) { bypass_expgolomb<false>(cb, k, value); }

void cabac_count_skip_flag(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int skipped) {
    write_skip_flag<true>(h, sl, cb, skipped);
}
void cabac_count_macroblock(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb) {
    // Pricing still clears and refills the vector differences of an inter macroblock in sl->mb, so
    // it is not free of side effects. A later pass starts by clearing them again, so the two do
    // not mix.
    write_macroblock<true>(h, sl, cb);
}
void cabac_count_block(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int cat, int idx, const int32_t *levels,
                       int count) {
    write_block<true>(h, sl, cb, mb_neighbours(sl->mb), cat, idx, levels, count);
}
