// Sequence and picture parameter sets, the version SEI and the level table.
#include "core/set.h"

#include <cinttypes>
#include <cstdio>

#include "core/cqm.h"
#include "core/params.h"

// H.264 Table A-1. MaxDPB is kept in bytes (the table's 1024-byte units
// times 1024); MaxBR and MaxCPB in 1000 bits (/s), the units of vbv_maxrate
// and vbv_bufsize; MaxVmvR as the magnitude of the vertical range in whole
// pixels. Level 1b (level_idc 11 with constraint_set3_flag) is not offered:
// the encoder writes no constraint flags, so level_idc 11 means level 1.1.
// MaxMvsPer2Mb 0 means no limit. The last four columns (slice rate and the
// Table A-4 restrictions) are not checked by the encoder and are left 0.
const vorq_level vorq_levels[] = {
    {10, 1485, 99, 152064, 64, 175, 64, 0, 0, 0, 0, 0},
    {11, 3000, 396, 345600, 192, 500, 128, 0, 0, 0, 0, 0},
    {12, 6000, 396, 912384, 384, 1000, 128, 0, 0, 0, 0, 0},
    {13, 11880, 396, 912384, 768, 2000, 128, 0, 0, 0, 0, 0},
    {20, 11880, 396, 912384, 2000, 2000, 128, 0, 0, 0, 0, 0},
    {21, 19800, 792, 1824768, 4000, 4000, 256, 0, 0, 0, 0, 0},
    {22, 20250, 1620, 3110400, 4000, 4000, 256, 0, 0, 0, 0, 0},
    {30, 40500, 1620, 3110400, 10000, 10000, 256, 32, 0, 0, 0, 0},
    {31, 108000, 3600, 6912000, 14000, 14000, 512, 16, 0, 0, 0, 0},
    {32, 216000, 5120, 7864320, 20000, 20000, 512, 16, 0, 0, 0, 0},
    {40, 245760, 8192, 12582912, 20000, 25000, 512, 16, 0, 0, 0, 0},
    {41, 245760, 8192, 12582912, 50000, 62500, 512, 16, 0, 0, 0, 0},
    {42, 522240, 8704, 13369344, 50000, 62500, 512, 16, 0, 0, 0, 0},
    {50, 589824, 22080, 42393600, 135000, 135000, 512, 16, 0, 0, 0, 0},
    {51, 983040, 36864, 70778880, 240000, 240000, 512, 16, 0, 0, 0, 0},
    {52, 2073600, 36864, 70778880, 240000, 240000, 512, 16, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

const vorq_level *vorq_level_find(int level_idc) {
    for (const vorq_level *l = vorq_levels; l->level_idc; l++)
        if (l->level_idc == level_idc) return l;
    return nullptr;
}

namespace {

// H.264 Table E-1, aspect_ratio_idc 1..13. Idc 14..16 (4:3, 3:2, 2:1) came
// with a later amendment and are not understood by every decoder, so those
// ratios are sent as Extended_SAR instead.
const struct { uint8_t idc; uint8_t w, h; } sar_table[] = {
    {1, 1, 1},    {2, 12, 11},  {3, 10, 11}, {4, 16, 11},  {5, 40, 33},  {6, 24, 11}, {7, 20, 11},
    {8, 32, 11},  {9, 80, 33},  {10, 18, 11}, {11, 15, 11}, {12, 64, 33}, {13, 160, 99},
};
const int EXTENDED_SAR = 255;

// Frame zig-zag scans (clauses 8.5.6, 8.5.7): scan position -> raster index.
const uint8_t zigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t zigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                               12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                               35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                               58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The default (JVT) list of each PPS list index.
const uint8_t *jvt_list(int i) {
    static const uint8_t *const lists[6] = {cqm_jvt4i, cqm_jvt4p, cqm_jvt4i, cqm_jvt4p, cqm_jvt8i, cqm_jvt8p};
    return lists[i];
}

// H.264 caps both log2_max_frame_num and log2_max_pic_order_cnt_lsb at 16
// (their _minus4 elements at 12); a larger value makes decoders refuse the SPS.
const int LOG2_MAX_FRAME_NUM_LIMIT = 16;

bool lossless(const vorq_params *p) { return !p->use_bitrate && p->qp == 0; }

}  // namespace

void sps_init(vorq_sps *sps, int id, const vorq_params *p) {
    memset(sps, 0, sizeof(*sps));
    sps->id = id;
    const bool is_lossless = lossless(p);
    // Lossless coding is High 4:4:4 Predictive (244), the profile of the
    // transform bypass since the first High 4:4:4 (144) left the standard:
    // decoders of today refuse 144. Its intra residual is sent as
    // differences along vertical and horizontal prediction (the macroblock
    // coder does that).
    if (is_lossless)
        sps->profile_idc = 244;
    else if (p->dct8x8 || p->cqm)
        sps->profile_idc = 100;
    else if (p->cabac || p->bframes > 0)
        sps->profile_idc = 77;
    else
        sps->profile_idc = 66;
    sps->level_idc = p->level_idc;
    sps->qpprime_y_zero_transform_bypass = is_lossless;

    // frame_num must not wrap within one keyframe interval. The standard's
    // limit wins over that for very long intervals: frame_num and the POC lsb
    // then wrap, which decoders handle.
    int log2 = 4;
    while (log2 < 31 && ((int64_t)1 << log2) <= p->keyint) log2++;
    log2++;
    sps->log2_max_frame_num = vmin(log2, LOG2_MAX_FRAME_NUM_LIMIT);
    sps->poc_type = 0;
    sps->log2_max_poc_lsb = vmin(log2 + 1, LOG2_MAX_FRAME_NUM_LIMIT);

    sps->vui.num_reorder_frames = p->b_pyramid ? 2 : p->bframes > 0 ? 1 : 0;
    sps->num_ref_frames = vmin(16, p->ref + sps->vui.num_reorder_frames + (p->b_pyramid ? 1 : 0));
    sps->gaps_in_frame_num_value_allowed = 0;
    sps->mb_width = (p->width + 15) / 16;
    sps->mb_height = (p->height + 15) / 16;
    sps->frame_mbs_only = 1;
    // Sub-8x8 vectors in P pictures would want per-4x4 direct prediction,
    // but from level 3 on every stream must infer direct vectors per 8x8
    // block (from the co-located block's corner), and decoders hold us to it.
    sps->direct8x8_inference = (p->inter & VORQ_ANALYSE_PSUB8x8) && p->level_idc < 30 ? 0 : 1;

    sps->crop_rect.left = 0;
    sps->crop_rect.top = 0;
    sps->crop_rect.right = (16 - p->width % 16) % 16;
    sps->crop_rect.bottom = (16 - p->height % 16) % 16;
    sps->crop = sps->crop_rect.right || sps->crop_rect.bottom;

    sps->vui_present = 1;
    auto &v = sps->vui;
    v.aspect_ratio_info_present = p->sar_width > 0 && p->sar_height > 0;
    if (v.aspect_ratio_info_present) {
        v.sar_width = p->sar_width;
        v.sar_height = p->sar_height;
    }
    v.overscan_info_present = p->overscan != 0;
    v.overscan_appropriate = p->overscan == 2;

    v.vidformat = p->videoformat >= 0 && p->videoformat <= 5 ? p->videoformat : 5;
    v.fullrange = p->fullrange != 0;
    v.colorprim = p->colorprim >= 0 && p->colorprim <= 9 ? p->colorprim : 2;
    v.transfer = p->transfer >= 0 && p->transfer <= 11 ? p->transfer : 2;
    v.colmatrix = p->colormatrix >= 0 && p->colormatrix <= 9 ? p->colormatrix : 2;
    v.color_description_present = v.colorprim != 2 || v.transfer != 2 || v.colmatrix != 2;
    v.signal_type_present = v.vidformat != 5 || v.fullrange || v.color_description_present;

    // The syntax allows locations 0 to 5 only; any other value (the library
    // takes the record from any caller) is left unsignalled.
    const int chromaloc = p->chromaloc >= 0 && p->chromaloc <= 5 ? p->chromaloc : 0;
    v.chroma_loc_info_present = chromaloc != 0;
    v.chroma_loc_top = v.chroma_loc_bottom = chromaloc;

    v.timing_info_present = p->fps_num > 0 && p->fps_den > 0;
    if (v.timing_info_present) {
        v.num_units_in_tick = (uint32_t)p->fps_den;
        v.time_scale = 2u * (uint32_t)p->fps_num;  // fits: fps_num < 2^31
        v.fixed_frame_rate = 1;
    }

    v.bitstream_restriction = 1;
    v.motion_vectors_over_pic_boundaries = 1;
    v.max_bytes_per_pic_denom = 0;
    v.max_bits_per_mb_denom = 0;
    // Vectors are in quarter pixels: the longest one is 4 * mv_range - 1.
    const int64_t mv_max = 4 * (int64_t)vmax(p->mv_range, 1) - 1;
    v.log2_max_mv_length_horizontal = v.log2_max_mv_length_vertical = 64 - __builtin_clzll((uint64_t)mv_max);
    v.max_dec_frame_buffering = sps->num_ref_frames;
}

void sps_write(vorq_bs *s, const vorq_sps *sps) {
    bits_put(s, 8, (uint32_t)sps->profile_idc);
    bits_put1(s, sps->constraint_set0);
    bits_put1(s, sps->constraint_set1);
    bits_put1(s, sps->constraint_set2);
    bits_put(s, 5, 0);
    bits_put(s, 8, (uint32_t)sps->level_idc);
    bits_put_ue(s, (uint32_t)sps->id);

    if (sps->profile_idc >= 100) {
        bits_put_ue(s, 1);  // chroma_format_idc: 4:2:0
        bits_put_ue(s, 0);  // bit_depth_luma_minus8
        bits_put_ue(s, 0);  // bit_depth_chroma_minus8
        bits_put1(s, sps->qpprime_y_zero_transform_bypass);
        bits_put1(s, 0);    // seq_scaling_matrix_present_flag: matrices live in the PPS
    }

    bits_put_ue(s, (uint32_t)(sps->log2_max_frame_num - 4));
    bits_put_ue(s, (uint32_t)sps->poc_type);
    bits_put_ue(s, (uint32_t)(sps->log2_max_poc_lsb - 4));

    bits_put_ue(s, (uint32_t)sps->num_ref_frames);
    bits_put1(s, sps->gaps_in_frame_num_value_allowed);
    bits_put_ue(s, (uint32_t)(sps->mb_width - 1));
    bits_put_ue(s, (uint32_t)(sps->mb_height - 1));
    bits_put1(s, sps->frame_mbs_only);
    bits_put1(s, sps->direct8x8_inference);
    bits_put1(s, sps->crop);
    if (sps->crop) {
        // 4:2:0 crop units are two samples in each direction.
        bits_put_ue(s, (uint32_t)(sps->crop_rect.left / 2));
        bits_put_ue(s, (uint32_t)(sps->crop_rect.right / 2));
        bits_put_ue(s, (uint32_t)(sps->crop_rect.top / 2));
        bits_put_ue(s, (uint32_t)(sps->crop_rect.bottom / 2));
    }

    bits_put1(s, sps->vui_present);
    if (sps->vui_present) {
        const auto &v = sps->vui;
        bits_put1(s, v.aspect_ratio_info_present);
        if (v.aspect_ratio_info_present) {
            int idc = EXTENDED_SAR;
            for (const auto &row : sar_table)
                if (row.w == v.sar_width && row.h == v.sar_height) {
                    idc = row.idc;
                    break;
                }
            bits_put(s, 8, (uint32_t)idc);
            if (idc == EXTENDED_SAR) {
                bits_put(s, 16, (uint32_t)v.sar_width);
                bits_put(s, 16, (uint32_t)v.sar_height);
            }
        }

        bits_put1(s, v.overscan_info_present);
        if (v.overscan_info_present) bits_put1(s, v.overscan_appropriate);

        bits_put1(s, v.signal_type_present);
        if (v.signal_type_present) {
            bits_put(s, 3, (uint32_t)v.vidformat);
            bits_put1(s, v.fullrange);
            bits_put1(s, v.color_description_present);
            if (v.color_description_present) {
                bits_put(s, 8, (uint32_t)v.colorprim);
                bits_put(s, 8, (uint32_t)v.transfer);
                bits_put(s, 8, (uint32_t)v.colmatrix);
            }
        }

        bits_put1(s, v.chroma_loc_info_present);
        if (v.chroma_loc_info_present) {
            bits_put_ue(s, (uint32_t)v.chroma_loc_top);
            bits_put_ue(s, (uint32_t)v.chroma_loc_bottom);
        }

        bits_put1(s, v.timing_info_present);
        if (v.timing_info_present) {
            bits_put(s, 32, v.num_units_in_tick);
            bits_put(s, 32, v.time_scale);
            bits_put1(s, v.fixed_frame_rate);
        }

        bits_put1(s, 0);  // nal_hrd_parameters_present_flag
        bits_put1(s, 0);  // vcl_hrd_parameters_present_flag
        bits_put1(s, 0);  // pic_struct_present_flag

        bits_put1(s, v.bitstream_restriction);
        if (v.bitstream_restriction) {
            bits_put1(s, v.motion_vectors_over_pic_boundaries);
            bits_put_ue(s, (uint32_t)v.max_bytes_per_pic_denom);
            bits_put_ue(s, (uint32_t)v.max_bits_per_mb_denom);
            bits_put_ue(s, (uint32_t)v.log2_max_mv_length_horizontal);
            bits_put_ue(s, (uint32_t)v.log2_max_mv_length_vertical);
            bits_put_ue(s, (uint32_t)v.num_reorder_frames);
            bits_put_ue(s, (uint32_t)v.max_dec_frame_buffering);
        }
    }
    bits_put_trailing(s);
}

void pps_init(vorq_pps *pps, int id, const vorq_params *p, const vorq_sps *sps) {
    memset(pps, 0, sizeof(*pps));
    pps->id = id;
    pps->sps_id = sps->id;
    pps->cabac = p->cabac != 0;
    pps->pic_order = 0;
    pps->num_slice_groups = 1;
    pps->num_ref_idx_l0_active = 1;
    pps->num_ref_idx_l1_active = 1;
    pps->weighted_pred = 0;
    // Implicit weighting only means something in B slices; a stream without
    // them (Baseline in particular) must not signal it.
    pps->weighted_bipred = p->weightb && p->bframes > 0 ? 2 : 0;
    pps->pic_init_qp = p->use_bitrate ? 26 : p->qp;
    pps->pic_init_qs = 26;
    pps->chroma_qp_index_offset = p->chroma_qp_offset;
    pps->deblocking_filter_control = 1;
    pps->constrained_intra_pred = 0;
    pps->redundant_pic_cnt = 0;
    pps->transform_8x8_mode = p->dct8x8 != 0;
    pps->cqm_preset = p->cqm;

    switch (p->cqm) {
    case 1:
        for (int i = 0; i < 6; i++) pps->scaling_list[i] = jvt_list(i);
        break;
    case 2: {
        const uint8_t *custom[6] = {p->cqm_4iy, p->cqm_4py, p->cqm_4ic, p->cqm_4pc, p->cqm_8iy, p->cqm_8py};
        for (int i = 0; i < 6; i++) {
            // A 0 weight cannot be transmitted (it means "use the default")
            // and would divide by zero in the quantiser tables.
            const int len = i < 4 ? 16 : 64;
            bool has_zero = false;
            for (int j = 0; j < len; j++) has_zero |= custom[i][j] == 0;
            pps->scaling_list[i] = has_zero ? jvt_list(i) : custom[i];
        }
        break;
    }
    default:
        for (int i = 0; i < 6; i++) pps->scaling_list[i] = cqm_flat16;
        break;
    }
}

namespace {

void scaling_list_write(vorq_bs *s, const vorq_pps *pps, int idx) {
    const int len = idx < 4 ? 16 : 64;
    const uint8_t *zz = idx < 4 ? zigzag4x4 : zigzag8x8;
    const uint8_t *list = pps->scaling_list[idx];
    const uint8_t *def = jvt_list(idx);
    // What the decoder uses when the list is absent: the chroma lists fall
    // back to the luma list before them, the others to the default.
    const uint8_t *fallback = idx == 2 ? pps->scaling_list[0] : idx == 3 ? pps->scaling_list[1] : def;
    if (!memcmp(list, fallback, (size_t)len)) {
        bits_put1(s, 0);
        return;
    }
    bits_put1(s, 1);
    if (!memcmp(list, def, (size_t)len)) {
        bits_put_se(s, -8);  // next scale 0 at the first entry: use the default list
        return;
    }
    // A next scale of 0 repeats the last value to the end of the list, so an
    // equal tail costs one delta instead of a zero delta per entry.
    int run = len;
    while (run > 1 && list[zz[run - 1]] == list[zz[run - 2]]) run--;
    if (run < len && len - run < bits_size_se((int8_t)-list[zz[run]])) run = len;
    for (int j = 0; j < run; j++) bits_put_se(s, (int8_t)(list[zz[j]] - (j ? list[zz[j - 1]] : 8)));
    if (run < len) bits_put_se(s, (int8_t)-list[zz[run]]);
}

}  // namespace

void pps_write(vorq_bs *s, const vorq_pps *pps) {
    bits_put_ue(s, (uint32_t)pps->id);
    bits_put_ue(s, (uint32_t)pps->sps_id);
    bits_put1(s, pps->cabac);
    bits_put1(s, pps->pic_order);
    bits_put_ue(s, (uint32_t)(pps->num_slice_groups - 1));
    bits_put_ue(s, (uint32_t)(pps->num_ref_idx_l0_active - 1));
    bits_put_ue(s, (uint32_t)(pps->num_ref_idx_l1_active - 1));
    bits_put1(s, pps->weighted_pred);
    bits_put(s, 2, (uint32_t)pps->weighted_bipred);
    bits_put_se(s, pps->pic_init_qp - 26);
    bits_put_se(s, pps->pic_init_qs - 26);
    bits_put_se(s, pps->chroma_qp_index_offset);
    bits_put1(s, pps->deblocking_filter_control);
    bits_put1(s, pps->constrained_intra_pred);
    bits_put1(s, pps->redundant_pic_cnt);
    if (pps->transform_8x8_mode || pps->cqm_preset) {
        bits_put1(s, pps->transform_8x8_mode);
        bits_put1(s, pps->cqm_preset != 0);
        if (pps->cqm_preset) {
            // Syntax order: intra Y, Cb, Cr, inter Y, Cb, Cr. Cr uses the
            // same list as Cb, which is exactly the absent list's fall-back.
            scaling_list_write(s, pps, 0);
            scaling_list_write(s, pps, 2);
            bits_put1(s, 0);
            scaling_list_write(s, pps, 1);
            scaling_list_write(s, pps, 3);
            bits_put1(s, 0);
            if (pps->transform_8x8_mode) {
                scaling_list_write(s, pps, 4);
                scaling_list_write(s, pps, 5);
            }
        }
        bits_put_se(s, pps->chroma_qp_index_offset);  // second_chroma_qp_index_offset
    }
    bits_put_trailing(s);
}

// Identifies this encoder's user data in the version SEI.
static const uint8_t version_uuid[16] = {0xd0, 0x2e, 0x6e, 0x9a, 0xc2, 0xe4, 0x48, 0xa4,
                                         0x87, 0xbf, 0x22, 0x7b, 0xa6, 0x3d, 0xd7, 0xf5};

#define VERSION_NOTICE "Copyleft 2026 - https://vorq.dev/"

void sei_version_write(const vorq_params *p, vorq_bs *s) {
    // Room for the fixed parts (the build number has at most 11 digits) and
    // the longest options text: the message is never cut.
    static const char prefix_fmt[] = "vorq - core %d%s - H.264/MPEG-4 AVC codec - " VERSION_NOTICE " - options: ";
    char text[sizeof(prefix_fmt) + sizeof(VORQ_VERSION) + 16 + PARAM_STRING_SIZE];
    int len = snprintf(text, sizeof(text), prefix_fmt, VORQ_BUILD, VORQ_VERSION);
    if (len < 0) len = 0;
    len += param_render(p, 0, text + len);

    bits_put(s, 8, 5);  // payloadType: user_data_unregistered
    int payload_size = 16 + len + 1;  // the NUL is part of the payload
    for (; payload_size >= 255; payload_size -= 255) bits_put(s, 8, 0xff);
    bits_put(s, 8, (uint32_t)payload_size);
    for (uint8_t b : version_uuid) bits_put(s, 8, b);
    for (int i = 0; i <= len; i++) bits_put(s, 8, (uint8_t)text[i]);
    bits_put_trailing(s);
}

void validate_levels(const vorq_params *p, const vorq_sps *sps) {
    const vorq_level *l = vorq_level_find(p->level_idc);
    if (!l) {
        // Validation refuses unknown levels; should one get here, the zero
        // row makes every check warn.
        l = vorq_levels;
        while (l->level_idc) l++;
    }
    // 64 bits throughout: the DPB size of a large picture with 16 references
    // is well beyond 2^31.
    const int64_t w = sps->mb_width, ht = sps->mb_height;
    const int64_t fs = l->frame_size;
    if (w * ht > fs || 8 * fs < w * w || 8 * fs < ht * ht)
        vorq_log_params(p, VORQ_LOG_WARNING, "frame MB size (%dx%d) > level limit (%d)\n", (int)w, (int)ht,
                        l->frame_size);

    const int64_t dpb = w * ht * sps->num_ref_frames * 384;
    if (dpb > l->dpb)
        vorq_log_params(p, VORQ_LOG_WARNING, "DPB size (%" PRId64 ") > level limit (%d)\n", dpb, l->dpb);
    if (p->vbv_maxrate > l->bitrate)
        vorq_log_params(p, VORQ_LOG_WARNING, "VBV bitrate (%d) > level limit (%d)\n", p->vbv_maxrate, l->bitrate);
    if (p->vbv_bufsize > l->cpb)
        vorq_log_params(p, VORQ_LOG_WARNING, "VBV buffer (%d) > level limit (%d)\n", p->vbv_bufsize, l->cpb);
    if (p->mv_range > l->mv_range)
        vorq_log_params(p, VORQ_LOG_WARNING, "MV range (%d) > level limit (%d)\n", p->mv_range, l->mv_range);
    if (p->fps_den > 0) {
        const int64_t rate = (int64_t)p->fps_num * w * ht / p->fps_den;
        if (rate > l->mbps)
            vorq_log_params(p, VORQ_LOG_WARNING, "MB rate (%" PRId64 ") > level limit (%d)\n", rate, l->mbps);
    }
}
