// Sequence and picture parameter sets, the version SEI and the level table.
#pragma once

#include "core/bs.h"
#include "core/common.h"

struct vorq_sps {
    int id;
    int profile_idc;
    int level_idc;
    int constraint_set0;
    int constraint_set1;
    int constraint_set2;

    int log2_max_frame_num;
    int poc_type;
    int log2_max_poc_lsb;
    int num_ref_frames;
    int gaps_in_frame_num_value_allowed;
    int mb_width;
    int mb_height;
    int frame_mbs_only;
    int direct8x8_inference;

    int crop;  // frame_cropping_flag
    struct { int left, right, top, bottom; } crop_rect;  // in samples

    int vui_present;
    struct {
        int aspect_ratio_info_present;
        int sar_width;
        int sar_height;
        int overscan_info_present;
        int overscan_appropriate;
        int signal_type_present;
        int vidformat;
        int fullrange;
        int color_description_present;
        int colorprim;
        int transfer;
        int colmatrix;
        int chroma_loc_info_present;
        int chroma_loc_top;
        int chroma_loc_bottom;
        int timing_info_present;
        uint32_t num_units_in_tick;
        uint32_t time_scale;
        int fixed_frame_rate;
        int bitstream_restriction;
        int motion_vectors_over_pic_boundaries;
        int max_bytes_per_pic_denom;
        int max_bits_per_mb_denom;
        int log2_max_mv_length_horizontal;
        int log2_max_mv_length_vertical;
        int num_reorder_frames;
        int max_dec_frame_buffering;
    } vui;

    int qpprime_y_zero_transform_bypass;
};

struct vorq_pps {
    int id;
    int sps_id;
    int cabac;
    int pic_order;
    int num_slice_groups;
    int num_ref_idx_l0_active;
    int num_ref_idx_l1_active;
    int weighted_pred;
    int weighted_bipred;
    int pic_init_qp;
    int pic_init_qs;
    int chroma_qp_index_offset;
    int deblocking_filter_control;
    int constrained_intra_pred;
    int redundant_pic_cnt;
    int transform_8x8_mode;
    int cqm_preset;
    const uint8_t *scaling_list[6];  // raster order: 4x4 IY, PY, IC, PC; 8x8 IY, PY
};

struct vorq_level {
    int level_idc;
    int mbps;       // max macroblocks per second
    int frame_size; // max frame size in macroblocks
    int dpb;        // max decoded picture buffer in bytes
    int bitrate;    // max bit rate, kbit/s (VCL, Baseline/Main units)
    int cpb;        // max coded picture buffer, kbit
    int mv_range;   // max vertical vector range in pixels
    int mvs_per_2mb;
    int slice_rate;
    int bipred8x8;
    int direct8x8;
    int frame_only;
};
extern const vorq_level vorq_levels[];  // ended by a row of zeros
const vorq_level *vorq_level_find(int level_idc);

void sps_init(vorq_sps *sps, int id, const vorq_params *param);
void sps_write(vorq_bs *s, const vorq_sps *sps);
void pps_init(vorq_pps *pps, int id, const vorq_params *param, const vorq_sps *sps);
void pps_write(vorq_bs *s, const vorq_pps *pps);
// The user-data SEI naming the encoder and the options of `p`.
void sei_version_write(const vorq_params *p, vorq_bs *s);
// Warns (through the callback of `p`) about each limit of the chosen level
// that the stream of these settings and this SPS exceeds.
void validate_levels(const vorq_params *p, const vorq_sps *sps);
