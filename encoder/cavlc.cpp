// CAVLC macroblock writer (macroblock layer with ue/se/te codes and the
// context-adaptive residual code).
#include "encoder/cavlc.h"

#include "core/tables.h"

namespace {

// Intra mb_type values follow the P and B types in those slices.
int intra_mb_type_offset(int slice_type) {
    return slice_type == SLICE_TYPE_P ? 5 : slice_type == SLICE_TYPE_B ? 23 : 0;
}

// sub_mb_type codes by internal sub-macroblock value.
const uint8_t p_sub_mb_type_code[4] = {3, 1, 2, 0};
const uint8_t b_sub_mb_type_code[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};

// B mb_type codes of the classes MB_B_L0_L0 .. MB_B_BI_BI, by partition.
const uint8_t b_mb_type_code_16x8[9] = {4, 8, 12, 10, 6, 14, 16, 18, 20};
const uint8_t b_mb_type_code_8x16[9] = {5, 9, 13, 11, 7, 15, 17, 19, 21};

// Lists used by partitions 0 and 1 of the classes MB_B_L0_L0 .. MB_B_BI_BI
// (bit 0 list 0, bit 1 list 1).
const uint8_t b_part_lists[9][2] = {
    {1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3},
};

// Sub-macroblock value: shape (0 4x4, 1 8x4, 2 4x8, 3 8x8) and lists.
int sub_lists(int sub) { return sub == SUB_DIRECT_8x8 ? 0 : (sub >> 2) + 1; }

void put_vlc(vorq_bs *s, vlc_code c) { bits_put(s, c.length, c.bits); }

// te(v) with range r.
void put_te(vorq_bs *s, int r, int v) {
    if (r == 1)
        bits_put1(s, !v);
    else if (r > 1)
        bits_put_ue(s, (uint32_t)v);
}

// level_prefix: that many zeros, then a one (at most 20 bits: levels of
// 8-bit video need level_prefix 19 at most).
void put_level_prefix(vorq_bs *s, int prefix) { bits_put(s, prefix + 1, 1); }

// Largest levelCode the escape can carry at this suffixLength without
// level_prefix above 15.
int max_short_level_code(int suffix_length) {
    return (15 << suffix_length) + (suffix_length ? 0 : 15) + 4095;
}

// Largest |level| whose levelCode (with the first-level reduction `adjust`
// of 0 or 2) fits in max_code, for the sign of `level`.
int max_level_for_code(int max_code, int adjust, int level) {
    // positive: levelCode = 2L - 2 - adjust; negative: 2|L| - 1 - adjust.
    return level > 0 ? (max_code + 2 + adjust) / 2 : (max_code + 1 + adjust) / 2;
}

// Writes one level (levelCode already includes the first-level reduction);
// returns the level_prefix used.
int put_level_code(vorq_bs *s, int level_code, int suffix_length) {
    if ((level_code >> suffix_length) < 14) {
        put_level_prefix(s, level_code >> suffix_length);
        if (suffix_length) bits_put(s, suffix_length, (uint32_t)level_code);
        return level_code >> suffix_length;
    } else if (suffix_length == 0 && level_code < 30) {
        put_level_prefix(s, 14);
        bits_put(s, 4, (uint32_t)(level_code - 14));
        return 14;
    } else if (suffix_length > 0 && (level_code >> suffix_length) == 14) {
        put_level_prefix(s, 14);
        bits_put(s, suffix_length, (uint32_t)level_code);
        return 14;
    } else {
        int rem = level_code - (15 << suffix_length) - (suffix_length ? 0 : 15);
        // level_prefix p >= 15 carries rem in [2^(p-3) - 4096, 2^(p-2) - 4096)
        // with a (p - 3)-bit suffix; p = 15 is the 12-bit escape.
        int prefix = 15;
        while (rem >= (1 << (prefix - 2)) - 4096) prefix++;
        put_level_prefix(s, prefix);
        bits_put(s, prefix - 3, (uint32_t)(rem - ((1 << (prefix - 3)) - 4096)));
        return prefix;
    }
}

}  // namespace

int cavlc_level_limit(int profile_idc) { return profile_idc >= 100 ? 32767 : 2063; }

int cavlc_clip_levels(int32_t *levels, int count, int limit) {
    int changed = 0;
    for (int i = 0; i < count; i++) {
        if (levels[i] > limit) {
            levels[i] = limit;
            changed++;
        } else if (levels[i] < -limit) {
            levels[i] = -limit;
            changed++;
        }
    }
    return changed;
}

int cavlc_write_residual(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, int nc, const int32_t *levels, int count,
                         int long_escape) {
    int level[16], run[16];
    int total = 0, total_zeros = 0, trailing = 0;
    unsigned signs = 0;

    int last = count - 1;
    while (last >= 0 && !levels[last]) last--;
    bool ones = true;
    for (int i = last; i >= 0;) {
        const int v = levels[i];
        int r = 0;
        for (i--; i >= 0 && !levels[i]; i--) r++;
        if (ones && (v == 1 || v == -1) && trailing < 3) {
            signs = signs << 1 | (v < 0);
            trailing++;
        } else {
            ones = false;
        }
        level[total] = v;
        run[total] = r;
        total_zeros += r;
        total++;
    }

    const int cls = coeff_token_class(nc);
    put_vlc(s, cavlc_coeff_token[cls][total][trailing]);
    if (!total) return 0;

    int status = total;
    int suffix_length = total > 10 && trailing < 3 ? 1 : 0;
    if (trailing) bits_put(s, trailing, signs);
    for (int i = trailing; i < total; i++) {
        int v = level[i];
        const int adjust = i == trailing && trailing < 3 ? 2 : 0;
        // Past the escape's reach (or, with the long escapes, past the
        // coefficient range of 8-bit video) the level is clipped so that the
        // block still decodes.
        const int lim = long_escape ? 32767 : max_level_for_code(max_short_level_code(suffix_length), adjust, v);
        if (v > lim || v < -lim) {
            const int64_t code = v > 0 ? 2 * (int64_t)v - 2 - adjust : -2 * (int64_t)v - 1 - adjust;
            vorq_log(h, VORQ_LOG_ERROR, "OVERFLOW levelcode=%lld\n", (long long)code);
            v = v > 0 ? lim : -lim;
            status = -1;
        }
        const int level_code = (v > 0 ? 2 * v - 2 : -2 * v - 1) - adjust;
        if (put_level_code(s, level_code, suffix_length) > 15) sl->mb.cavlc_long_escape = 1;
        if (suffix_length == 0) suffix_length = 1;
        const int mag = v < 0 ? -v : v;
        if (mag > (3 << (suffix_length - 1)) && suffix_length < 6) suffix_length++;
    }

    if (total < count) {
        if (nc == -1)
            put_vlc(s, cavlc_total_zeros_dc[total - 1][total_zeros]);
        else
            put_vlc(s, cavlc_total_zeros[total - 1][total_zeros]);
    }
    int zeros_left = total_zeros;
    for (int i = 0; i < total - 1 && zeros_left > 0; i++) {
        put_vlc(s, cavlc_run_before[vmin(zeros_left - 1, 6)][run[i]]);
        zeros_left -= run[i];
    }
    return status;
}

void cavlc_write_block(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, int idx, const int32_t *levels, int count) {
    const int nc = idx == BLOCK_INDEX_CHROMA_DC ? -1
                   : idx == BLOCK_INDEX_LUMA_DC ? mb_predict_non_zero_code(&sl->mb, 0)
                                                : mb_predict_non_zero_code(&sl->mb, idx);
    cavlc_write_residual(h, sl, s, nc, levels, count, h->sps.profile_idc >= 100);
}

namespace {

void put_mvd(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, int list, int idx, int width) {
    int16_t mvp[2];
    mb_predict_mv(&sl->mb, list, idx, width, mvp);
    const int16_t *mv = sl->mb.cache.mv[list][scan8[idx]];
    bits_put_se(s, mv[0] - mvp[0]);
    bits_put_se(s, mv[1] - mvp[1]);
}

int ref_at(const vorq_encoder *h, const vorq_slice *sl, int list, int idx) {
    return sl->mb.cache.ref[list][scan8[idx]];
}

int list_refs(const vorq_encoder *h, const vorq_slice *sl, int list) {
    return list ? sl->sh.num_ref_idx_l1_active : sl->sh.num_ref_idx_l0_active;
}

// The 16x16, 16x8 and 8x16 partitions: refs of every partition that uses a
// list, list 0 first, then the vector differences in the same order.
void put_partitions(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, const uint8_t lists[2]) {
    const int part = sl->mb.partition;
    const int count = part == PART_16x16 ? 1 : 2;
    const int second = part == PART_16x8 ? 8 : 4;
    const int width = part == PART_8x16 ? 2 : 4;
    for (int l = 0; l < 2; l++) {
        const int refs = list_refs(h, sl, l);
        if (refs <= 1) continue;
        for (int p = 0; p < count; p++)
            if (lists[p] >> l & 1) put_te(s, refs - 1, ref_at(h, sl, l, p ? second : 0));
    }
    for (int l = 0; l < 2; l++)
        for (int p = 0; p < count; p++)
            if (lists[p] >> l & 1) put_mvd(h, sl, s, l, p ? second : 0, width);
}

void put_pcm(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s) {
    bits_align_zero(s);  // pcm_alignment_zero_bit
    for (int i = 0; i < 3; i++) {
        const int size = i ? 8 : 16;
        const pixel *p = sl->mb.pic.fenc[i];
        const int stride = sl->mb.pic.stride[i];
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) bits_put(s, 8, p[y * stride + x]);
    }
}

void put_qp_delta(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s) {
    // mb_qp_delta is taken modulo 52 by the decoder; keep it in -26..25.
    int dqp = sl->mb.qp - sl->mb.last_qp;
    if (dqp < -26) dqp += 52;
    if (dqp > 25) dqp -= 52;
    bits_put_se(s, dqp);
}

}  // namespace

void cavlc_write_sub_mvds(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, int list) {
    for (int j = 0; j < 4; j++) {
        const int sub = sl->mb.sub_partition[j];
        if (!(sub_lists(sub) >> list & 1)) continue;
        switch (sub & 3) {
        case 3:  // 8x8
            put_mvd(h, sl, s, list, 4 * j, 2);
            break;
        case 1:  // 8x4
            put_mvd(h, sl, s, list, 4 * j, 2);
            put_mvd(h, sl, s, list, 4 * j + 2, 2);
            break;
        case 2:  // 4x8
            put_mvd(h, sl, s, list, 4 * j, 1);
            put_mvd(h, sl, s, list, 4 * j + 1, 1);
            break;
        default:  // 4x4
            for (int k = 0; k < 4; k++) put_mvd(h, sl, s, list, 4 * j + k, 1);
            break;
        }
    }
}

void cavlc_write_macroblock(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s) {
    vorq_mb *mb = &sl->mb;
    const int slice_type = sl->sh.slice_type;
    const int64_t start = bits_position(s);
    if (slice_type != SLICE_TYPE_I && slice_type != SLICE_TYPE_P && slice_type != SLICE_TYPE_B) {
        vorq_log(h, VORQ_LOG_ERROR, "internal error or slice unsupported\n");
        return;
    }
    const int offset = intra_mb_type_offset(slice_type);
    const int type = mb->type;
    const bool intra = mb_is_intra(type);

    switch (type) {
    case MB_IPCM: {
        bits_put_ue(s, (uint32_t)(offset + 25));
        const int64_t samples = bits_position(s);
        put_pcm(h, sl, s);
        sl->stats.header_bits += samples - start;
        sl->stats.intra_texture_bits += bits_position(s) - samples;
        return;
    }
    case MB_I4x4:
    case MB_I8x8: {
        bits_put_ue(s, (uint32_t)offset);
        if (h->pps.transform_8x8_mode) bits_put1(s, type == MB_I8x8);
        const int step = type == MB_I8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += step) {
            const int pred = mb_predict_intra4x4_mode(&sl->mb, i);
            const int m = cavlc_fold_intra4x4_mode(mb->cache.intra4x4_pred_mode[scan8[i]]);
            if (m == pred) {
                bits_put1(s, 1);
            } else {
                bits_put1(s, 0);
                bits_put(s, 3, (uint32_t)(m < pred ? m : m - 1));
            }
        }
        bits_put_ue(s, (uint32_t)cavlc_fold_chroma_mode(mb->chroma_mode));
        break;
    }
    case MB_I16x16:
        bits_put_ue(s, (uint32_t)(offset + 1 + cavlc_fold_intra16x16_mode(mb->i16x16_mode) + 4 * mb->cbp_chroma +
                                  (mb->cbp_luma ? 12 : 0)));
        bits_put_ue(s, (uint32_t)cavlc_fold_chroma_mode(mb->chroma_mode));
        break;
    case MB_P_L0: {
        static const uint8_t l0[2] = {1, 1};
        bits_put_ue(s, mb->partition == PART_16x16 ? 0 : mb->partition == PART_16x8 ? 1 : 2);
        put_partitions(h, sl, s, l0);
        break;
    }
    case MB_P_8x8: {
        const bool ref0 = !ref_at(h, sl, 0, 0) && !ref_at(h, sl, 0, 4) && !ref_at(h, sl, 0, 8) && !ref_at(h, sl, 0, 12);
        bits_put_ue(s, ref0 ? 4 : 3);
        for (int j = 0; j < 4; j++) bits_put_ue(s, p_sub_mb_type_code[mb->sub_partition[j] & 3]);
        const int refs = list_refs(h, sl, 0);
        if (!ref0 && refs > 1)
            for (int j = 0; j < 4; j++) put_te(s, refs - 1, ref_at(h, sl, 0, 4 * j));
        cavlc_write_sub_mvds(h, sl, s, 0);
        break;
    }
    case MB_B_8x8:
        bits_put_ue(s, 22);
        for (int j = 0; j < 4; j++) bits_put_ue(s, b_sub_mb_type_code[mb->sub_partition[j]]);
        for (int l = 0; l < 2; l++) {
            const int refs = list_refs(h, sl, l);
            for (int j = 0; j < 4; j++)
                if (sub_lists(mb->sub_partition[j]) >> l & 1) put_te(s, refs - 1, ref_at(h, sl, l, 4 * j));
        }
        cavlc_write_sub_mvds(h, sl, s, 0);
        cavlc_write_sub_mvds(h, sl, s, 1);
        break;
    case MB_B_DIRECT:
        bits_put_ue(s, 0);
        break;
    default:
        if (type >= MB_B_L0_L0 && type <= MB_B_BI_BI) {
            const int k = type - MB_B_L0_L0;
            int code;
            if (mb->partition == PART_16x16)
                code = type == MB_B_L0_L0 ? 1 : type == MB_B_L1_L1 ? 2 : 3;
            else
                code = mb->partition == PART_16x8 ? b_mb_type_code_16x8[k] : b_mb_type_code_8x16[k];
            bits_put_ue(s, (uint32_t)code);
            put_partitions(h, sl, s, b_part_lists[k]);
            break;
        }
        vorq_log(h, VORQ_LOG_ERROR, "internal error: macroblock class %d cannot be written\n", type);
        return;
    }

    const int64_t texture = bits_position(s);
    sl->stats.header_bits += texture - start;

    if (type == MB_I4x4 || type == MB_I8x8)
        bits_put_ue(s, cbp_to_codenum[0][mb->cbp_chroma * 16 + mb->cbp_luma]);
    else if (type != MB_I16x16)
        bits_put_ue(s, cbp_to_codenum[1][mb->cbp_chroma * 16 + mb->cbp_luma]);

    const bool flag = !intra && mb->cbp_luma && mb->transform_8x8_allowed && h->pps.transform_8x8_mode;
    if (flag) bits_put1(s, mb->transform_8x8);
    // An 8x8 transform the stream cannot signal still parses (its levels go
    // out as four 4x4 lists with their real counts), but it reconstructs
    // differently: say so.
    if ((mb->transform_8x8 && mb->cbp_luma && !intra && !flag) || (type == MB_I8x8 && !h->pps.transform_8x8_mode))
        vorq_log(h, VORQ_LOG_ERROR, "internal error: 8x8 transform that the stream cannot signal\n");

    mb_levels *lv = &mb->levels;
    if (type == MB_I16x16) {
        put_qp_delta(h, sl, s);
        cavlc_write_block(h, sl, s, BLOCK_INDEX_LUMA_DC, lv->dc_luma, 16);
        if (mb->cbp_luma)
            for (int i = 0; i < 16; i++) cavlc_write_block(h, sl, s, i, lv->levels4x4[i], 15);
    } else if (mb->cbp_luma || mb->cbp_chroma) {
        put_qp_delta(h, sl, s);
        if (mb->transform_8x8) {
            // CAVLC codes an 8x8 block as four 4x4 blocks taking every fourth
            // level; their counts replace the 8x8 flags so that the nC of later
            // blocks (here and in the neighbours) sees real counts.
            int32_t dealt[4][4][16];
            for (int j = 0; j < 4; j++) {
                if (!(mb->cbp_luma >> j & 1)) continue;
                for (int k = 0; k < 4; k++) {
                    int nz = 0;
                    for (int n = 0; n < 16; n++) {
                        dealt[j][k][n] = lv->levels8x8[j][k + 4 * n];
                        nz += dealt[j][k][n] != 0;
                    }
                    mb->cache.non_zero_count[scan8[4 * j + k]] = (uint8_t)nz;
                }
            }
            for (int j = 0; j < 4; j++)
                if (mb->cbp_luma >> j & 1)
                    for (int k = 0; k < 4; k++) cavlc_write_block(h, sl, s, 4 * j + k, dealt[j][k], 16);
        } else {
            for (int j = 0; j < 4; j++)
                if (mb->cbp_luma >> j & 1)
                    for (int k = 0; k < 4; k++) cavlc_write_block(h, sl, s, 4 * j + k, lv->levels4x4[4 * j + k], 16);
        }
    }
    if (mb->cbp_chroma) {
        cavlc_write_block(h, sl, s, BLOCK_INDEX_CHROMA_DC, lv->dc_chroma[0], 4);
        cavlc_write_block(h, sl, s, BLOCK_INDEX_CHROMA_DC, lv->dc_chroma[1], 4);
        if (mb->cbp_chroma == 2)
            for (int i = 0; i < 8; i++) cavlc_write_block(h, sl, s, 16 + i, lv->levels4x4[16 + i], 15);
    }

    if (intra)
        sl->stats.intra_texture_bits += bits_position(s) - texture;
    else
        sl->stats.inter_texture_bits += bits_position(s) - texture;
}

// The counting forms write into scratch space: the largest macroblock (16x16
// levels at the longest escapes, about 14000 bits, or I_PCM) fits many times.
int cavlc_size_macroblock(const vorq_encoder *h, vorq_slice *sl) {
    uint8_t scratch[8192];
    vorq_bs s;
    bits_init(&s, scratch, (int)sizeof scratch);
    const vorq_frame_stats stats = sl->stats;
    cavlc_write_macroblock(h, sl, &s);
    sl->stats = stats;
    return (int)bits_position(&s);
}

int cavlc_size_block(const vorq_encoder *h, vorq_slice *sl, int idx, const int32_t *levels, int count) {
    uint8_t scratch[1024];
    vorq_bs s;
    bits_init(&s, scratch, (int)sizeof scratch);
    cavlc_write_block(h, sl, &s, idx, levels, count);
    return (int)bits_position(&s);
}
