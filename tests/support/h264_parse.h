// Test-side parsers of H.264 parameter sets and slice headers, written from
// the standard's syntax tables, independently of the encoder's writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bitreader.h"

struct parsed_sps {
    int profile_idc = 0, constraint_flags = 0, level_idc = 0, id = 0;
    int chroma_format_idc = 1, bit_depth_luma = 8, bit_depth_chroma = 8;
    int qpprime_y_zero_transform_bypass = 0, seq_scaling_matrix_present = 0;
    int log2_max_frame_num = 0, poc_type = 0, log2_max_poc_lsb = 0;
    int num_ref_frames = 0, gaps_allowed = 0;
    int mb_width = 0, mb_height = 0, frame_mbs_only = 0, direct8x8_inference = 0;
    int crop = 0, crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;  // in crop units
    int vui_present = 0;
    struct {
        int aspect_ratio_info_present = 0, aspect_ratio_idc = 0, sar_width = 0, sar_height = 0;
        int overscan_info_present = 0, overscan_appropriate = 0;
        int video_signal_type_present = 0, video_format = 5, full_range = 0;
        int colour_description_present = 0, colour_primaries = 2, transfer = 2, matrix = 2;
        int chroma_loc_info_present = 0, chroma_loc_top = 0, chroma_loc_bottom = 0;
        int timing_info_present = 0;
        uint32_t num_units_in_tick = 0, time_scale = 0;
        int fixed_frame_rate = 0;
        int nal_hrd = 0, vcl_hrd = 0, pic_struct_present = 0;
        int bitstream_restriction = 0, mv_over_pic_boundaries = 0;
        int max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0;
        int log2_max_mv_length_h = 0, log2_max_mv_length_v = 0;
        int num_reorder_frames = 0, max_dec_frame_buffering = 0;
    } vui;
    bool ok = false;  // parsed to the end with correct trailing bits
};

struct parsed_pps {
    int id = 0, sps_id = 0, cabac = 0, pic_order_present = 0, num_slice_groups = 1;
    int num_ref_idx_l0_active = 1, num_ref_idx_l1_active = 1;
    int weighted_pred = 0, weighted_bipred_idc = 0;
    int pic_init_qp = 26, pic_init_qs = 26, chroma_qp_index_offset = 0;
    int deblocking_filter_control_present = 0, constrained_intra_pred = 0, redundant_pic_cnt_present = 0;
    bool has_high_fields = false;
    int transform_8x8_mode = 0, pic_scaling_matrix_present = 0;
    int second_chroma_qp_index_offset = 0;
    // Scaling lists as the decoder derives them, raster order, 6 lists
    // (4x4 intra Y, Cb, Cr, inter Y, Cb, Cr) and 2 (8x8 intra Y, inter Y).
    uint8_t list4x4[6][16];
    uint8_t list8x8[2][64];
    bool ok = false;
};

struct parsed_slice_header {
    int nal_type = 0, nal_ref_idc = 0;
    int first_mb = 0, slice_type = 0, pps_id = 0, frame_num = 0;
    int idr_pic_id = -1, poc_lsb = 0;
    int direct_spatial_mv_pred = 0;
    int num_ref_idx_override = 0, num_ref_idx_l0_active = 0, num_ref_idx_l1_active = 0;
    int reorder_l0 = 0, reorder_l1 = 0;
    std::vector<std::pair<int, int>> reorder_entries[2];
    int no_output_of_prior_pics = 0, long_term_reference = 0, adaptive_ref_pic_marking = 0;
    int cabac_init_idc = 0, slice_qp_delta = 0;
    int disable_deblocking_filter_idc = 0, slice_alpha_c0_offset_div2 = 0, slice_beta_offset_div2 = 0;
    size_t header_bits = 0;  // position after the header, in bits of the RBSP
    bool ok = false;
};

parsed_sps parse_sps(const std::vector<uint8_t> &rbsp);
parsed_pps parse_pps(const std::vector<uint8_t> &rbsp, const parsed_sps &sps);
parsed_slice_header parse_slice_header(const test_nal &nal, const parsed_sps &sps, const parsed_pps &pps);

// The version SEI: user_data_unregistered payloads of an SEI NAL (uuid + text).
struct parsed_sei_user_data {
    uint8_t uuid[16];
    std::string text;
};
std::vector<parsed_sei_user_data> parse_sei_user_data(const std::vector<uint8_t> &rbsp);

// Default scaling lists (Tables 7-3, 7-4) in raster order, from the test's own transcription.
extern const uint8_t test_default_4x4_intra[16];
extern const uint8_t test_default_4x4_inter[16];
extern const uint8_t test_default_8x8_intra[64];
extern const uint8_t test_default_8x8_inter[64];
extern const uint8_t test_zigzag4x4[16];  // scan position -> raster index
extern const uint8_t test_zigzag8x8[64];
