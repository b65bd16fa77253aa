/*
 * Decodes H.264 sequence and picture parameter sets, slice headers and SEI messages from RBSP
 * bytes into plain structs, so that tests can check the fields of a stream. Control follows the
 * bitstream: each read moves the reader on, so the order of reads is the syntax itself. The
 * results chain: the SPS gives the widths of the frame number and picture order fields, and the
 * PPS decides which optional slice header fields exist. The parameter set and slice parsers return
 * early on syntax they do not cover, leaving ok false and the later fields at their initial state.
 */
#include "tests/support/h264_parse.h"

#include <cstring>

const uint8_t test_default_4x4_intra[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const uint8_t test_default_4x4_inter[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
const uint8_t test_default_8x8_intra[64] = {6, 10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29, 13, 16, 18, 23, 25, 27, 29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29, 31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint8_t test_default_8x8_inter[64] = {9, 13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25, 15, 17, 19, 21, 22, 24, 25, 27, 17, 19, 21, 22, 24, 25, 27, 28, 19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25, 27, 28, 30, 32, 22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};
const uint8_t test_zigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t test_zigzag8x8[64] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// scaling_list() of clause 7.3.2.1.1.1 with the fall-back rules of Table 7-2.
// Returns false when the list is not present (fall back), true otherwise;
// use_default is set when the delta sequence asks for the default list.
bool read_scaling_list(bit_reader &r, uint8_t *raster, int n, const uint8_t *zz, bool &use_default) {
    // Prediction starts at 8, so the first delta is relative to 8. last holds the value most
    // recently stored and never becomes 0, because a zero next is replaced by last.
    int last = 8, next = 8;
    use_default = false;
    for (int j = 0; j < n; j++) {
        // Once next is 0 no more deltas are in the stream. The remaining positions repeat last,
        // and reading another se() here would lose sync with the syntax that follows.
        if (next != 0) {
            int delta = r.se();
            // Deltas wrap modulo 256. From last = 8, a delta of -2 gives 6, and a following +7
            // gives 13; a first delta of -8 gives 0, which selects the default list.
            next = (last + delta + 256) % 256;
            use_default = (j == 0 && next == 0);
            if (use_default) return true;
        }
        int v = next == 0 ? last : next;
        // Values arrive in zigzag order and are stored at their raster index.
        raster[zz[j]] = (uint8_t)v;
        last = v;
    }
    return true;
}

// Fills six 4x4 lists and n8 8x8 lists in stream order. With n8 = 0 the l8 arrays are left
// untouched, so the caller must have initialised them.
void read_list_set(bit_reader &r, bool present_flag_set, uint8_t l4[6][16], uint8_t l8[2][64], int n8,
                   const uint8_t fb4[6][16], const uint8_t fb8[2][64]) {
    // fb4/fb8: the fall-back rule A/B sources for lists 0, 3 and the 8x8 lists.
    for (int i = 0; i < 6 + n8; i++) {
        // With present_flag_set false no bits are consumed and every list falls back.
        bool present = present_flag_set ? r.flag() : false;
        if (i < 6) {
            if (!present) {
                // Only lists 0 and 3 use fb4; the others copy the list before them in its final
                // form. If list 1 is sent and list 2 is not, list 2 equals list 1, even when list
                // 1 was itself replaced by the default. This needs the ascending order of the
                // loop.
                if (i == 0 || i == 3) memcpy(l4[i], fb4[i], 16);
                else memcpy(l4[i], l4[i - 1], 16);
            } else {
                bool def = false;
                read_scaling_list(r, l4[i], 16, test_zigzag4x4, def);
                // On the default signal the reader returned before storing anything, so the list
                // has no content until this copy.
                if (def) memcpy(l4[i], i < 3 ? test_default_4x4_intra : test_default_4x4_inter, 16);
            }
        } else {
            int k = i - 6;
            if (!present) {
                memcpy(l8[k], fb8[k], 64);
            } else {
                bool def = false;
                read_scaling_list(r, l8[k], 64, test_zigzag8x8, def);
                if (def) memcpy(l8[k], k == 0 ? test_default_8x8_intra : test_default_8x8_inter, 64);
            }
        }
    }
}

}  // namespace

parsed_sps parse_sps(const std::vector<uint8_t> &rbsp) {
    parsed_sps s;
    bit_reader r(rbsp);
    s.profile_idc = (int)r.u(8);
    s.constraint_flags = (int)r.u(8);
    s.level_idc = (int)r.u(8);
    s.id = (int)r.ue();
    // These profiles carry the chroma format and bit depth fields. For other profiles nothing is
    // read here and the struct defaults stand: 4:2:0 with 8 bits.
    if (s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 || s.profile_idc == 144 ||
        s.profile_idc == 244 || s.profile_idc == 44) {
        s.chroma_format_idc = (int)r.ue();
        // separate_colour_plane_flag is consumed only to keep the reader aligned; its value is not
        // kept.
        if (s.chroma_format_idc == 3) r.u(1);
        s.bit_depth_luma = 8 + (int)r.ue();
        s.bit_depth_chroma = 8 + (int)r.ue();
        s.qpprime_y_zero_transform_bypass = r.flag();
        s.seq_scaling_matrix_present = r.flag();
        if (s.seq_scaling_matrix_present) return s;  // never written by this encoder
    }
    // Coded minus 4: a ue() of 0 means 4 bits. parse_slice_header uses this as the width of
    // frame_num, and log2_max_poc_lsb likewise for poc_lsb.
    s.log2_max_frame_num = (int)r.ue() + 4;
    s.poc_type = (int)r.ue();
    if (s.poc_type == 0) {
        s.log2_max_poc_lsb = (int)r.ue() + 4;
    } else {
        return s;  // not produced by this encoder
    }
    s.num_ref_frames = (int)r.ue();
    s.gaps_allowed = r.flag();
    s.mb_width = (int)r.ue() + 1;
    s.mb_height = (int)r.ue() + 1;
    s.frame_mbs_only = r.flag();
    if (!s.frame_mbs_only) r.u(1);
    s.direct8x8_inference = r.flag();
    s.crop = r.flag();
    if (s.crop) {
        s.crop_left = (int)r.ue();
        s.crop_right = (int)r.ue();
        s.crop_top = (int)r.ue();
        s.crop_bottom = (int)r.ue();
    }
    s.vui_present = r.flag();
    if (s.vui_present) {
        auto &v = s.vui;
        v.aspect_ratio_info_present = r.flag();
        if (v.aspect_ratio_info_present) {
            v.aspect_ratio_idc = (int)r.u(8);
            // 255 is Extended_SAR, the one value followed by an explicit width and height.
            if (v.aspect_ratio_idc == 255) {
                v.sar_width = (int)r.u(16);
                v.sar_height = (int)r.u(16);
            }
        }
        v.overscan_info_present = r.flag();
        if (v.overscan_info_present) v.overscan_appropriate = r.flag();
        v.video_signal_type_present = r.flag();
        if (v.video_signal_type_present) {
            v.video_format = (int)r.u(3);
            v.full_range = r.flag();
            v.colour_description_present = r.flag();
            if (v.colour_description_present) {
                v.colour_primaries = (int)r.u(8);
                v.transfer = (int)r.u(8);
                v.matrix = (int)r.u(8);
            }
        }
        v.chroma_loc_info_present = r.flag();
        if (v.chroma_loc_info_present) {
            v.chroma_loc_top = (int)r.ue();
            v.chroma_loc_bottom = (int)r.ue();
        }
        v.timing_info_present = r.flag();
        if (v.timing_info_present) {
            v.num_units_in_tick = r.u(32);
            v.time_scale = r.u(32);
            v.fixed_frame_rate = r.flag();
        }
        v.nal_hrd = r.flag();
        v.vcl_hrd = r.flag();
        // HRD parameters would come next; without parsing them, the position of every later field
        // is unknown.
        if (v.nal_hrd || v.vcl_hrd) return s;  // not produced by this encoder
        v.pic_struct_present = r.flag();
        v.bitstream_restriction = r.flag();
        if (v.bitstream_restriction) {
            v.mv_over_pic_boundaries = r.flag();
            v.max_bytes_per_pic_denom = (int)r.ue();
            v.max_bits_per_mb_denom = (int)r.ue();
            v.log2_max_mv_length_h = (int)r.ue();
            v.log2_max_mv_length_v = (int)r.ue();
            v.num_reorder_frames = (int)r.ue();
            v.max_dec_frame_buffering = (int)r.ue();
        }
    }
    // Reading all fields is not enough: the stop bit and its padding must also be right, which
    // catches a field too many or too few.
    s.ok = r.trailing_ok() && !r.error;
    return s;
}

parsed_pps parse_pps(const std::vector<uint8_t> &rbsp, const parsed_sps &sps) {
    parsed_pps p;
    bit_reader r(rbsp);
    p.id = (int)r.ue();
    p.sps_id = (int)r.ue();
    p.cabac = r.flag();
    p.pic_order_present = r.flag();
    p.num_slice_groups = (int)r.ue() + 1;
    // More than one slice group adds map syntax that is not parsed. This return comes before the
    // scaling lists are filled, so read them only when ok is true.
    if (p.num_slice_groups != 1) return p;
    p.num_ref_idx_l0_active = (int)r.ue() + 1;
    p.num_ref_idx_l1_active = (int)r.ue() + 1;
    p.weighted_pred = r.flag();
    p.weighted_bipred_idc = (int)r.u(2);
    // Coded relative to 26, so an se() of -26 gives QP 0.
    p.pic_init_qp = 26 + r.se();
    p.pic_init_qs = 26 + r.se();
    p.chroma_qp_index_offset = r.se();
    p.deblocking_filter_control_present = r.flag();
    p.constrained_intra_pred = r.flag();
    p.redundant_pic_cnt_present = r.flag();
    // Without the optional tail, the second chroma offset equals the first. It is overwritten
    // below when the tail is present.
    p.second_chroma_qp_index_offset = p.chroma_qp_index_offset;
    // Without a picture-level matrix, the lists are the sequence's: flat here.
    for (auto &l : p.list4x4) memset(l, 16, 16);
    for (auto &l : p.list8x8) memset(l, 16, 64);
    // No flag announces the tail; it exists only if data remains before the trailing bits.
    if (r.more_rbsp_data()) {
        p.has_high_fields = true;
        p.transform_8x8_mode = r.flag();
        p.pic_scaling_matrix_present = r.flag();
        if (p.pic_scaling_matrix_present) {
            // Fall-back rule B would use the sequence-level lists; with no
            // sequence matrix (flat SPS) the PPS uses rule A: the defaults.
            uint8_t fb4[6][16], fb8[2][64];
            // Only rows 0 and 3 of fb4 are set, as read_list_set reads no others.
            memcpy(fb4[0], test_default_4x4_intra, 16);
            memcpy(fb4[3], test_default_4x4_inter, 16);
            memcpy(fb8[0], test_default_8x8_intra, 64);
            memcpy(fb8[1], test_default_8x8_inter, 64);
            // The 8x8 lists are in the stream only when the 8x8 transform is on; otherwise list8x8
            // keeps the flat 16s.
            read_list_set(r, true, p.list4x4, p.list8x8, p.transform_8x8_mode ? 2 : 0, fb4, fb8);
        }
        p.second_chroma_qp_index_offset = r.se();
    }
    (void)sps;
    p.ok = r.trailing_ok() && !r.error;
    return p;
}

// The caller must pass the parameter sets the slice refers to. pps_id is recorded but not checked
// against pps, and a wrong set would shift every field after it.
parsed_slice_header parse_slice_header(const test_nal &nal, const parsed_sps &sps, const parsed_pps &pps) {
    parsed_slice_header h;
    h.nal_type = nal.type;
    h.nal_ref_idc = nal.ref_idc;
    bit_reader r(nal.rbsp);
    h.first_mb = (int)r.ue();
    h.slice_type = (int)r.ue() % 5;
    h.pps_id = (int)r.ue();
    h.frame_num = (int)r.u(sps.log2_max_frame_num);
    if (nal.type == 5) h.idr_pic_id = (int)r.ue();
    if (sps.poc_type == 0) {
        h.poc_lsb = (int)r.u(sps.log2_max_poc_lsb);
        if (pps.pic_order_present) r.se();
    }
    const bool is_b = h.slice_type == 1, is_p = h.slice_type == 0;
    if (is_b) h.direct_spatial_mv_pred = r.flag();
    // The PPS counts are the defaults; the override below replaces list 0, and list 1 only in B
    // slices.
    h.num_ref_idx_l0_active = pps.num_ref_idx_l0_active;
    h.num_ref_idx_l1_active = pps.num_ref_idx_l1_active;
    if (is_p || is_b) {
        h.num_ref_idx_override = r.flag();
        if (h.num_ref_idx_override) {
            h.num_ref_idx_l0_active = (int)r.ue() + 1;
            if (is_b) h.num_ref_idx_l1_active = (int)r.ue() + 1;
        }
    }
    for (int list = 0; list < (is_b ? 2 : is_p ? 1 : 0); list++) {
        int flag = r.flag();
        (list ? h.reorder_l1 : h.reorder_l0) = flag;
        if (flag) {
            // Bounds the loop, so that damaged data without an end code cannot keep it running.
            for (int guard = 0; guard < 64; guard++) {
                int idc = (int)r.ue();
                // 3 ends the list and has no argument, so the test must come before the second
                // ue().
                if (idc == 3 || r.error) break;
                int arg = (int)r.ue();
                h.reorder_entries[list].push_back({idc, arg});
            }
        }
    }
    if ((pps.weighted_pred && is_p) || (pps.weighted_bipred_idc == 1 && is_b)) return h;  // explicit WP: not produced
    // Marking syntax is present only in reference pictures, and its form depends on whether the
    // NAL is IDR.
    if (nal.ref_idc) {
        if (nal.type == 5) {
            h.no_output_of_prior_pics = r.flag();
            h.long_term_reference = r.flag();
        } else {
            h.adaptive_ref_pic_marking = r.flag();
            if (h.adaptive_ref_pic_marking) return h;  // not produced
        }
    }
    if (pps.cabac && !(h.slice_type == 2)) h.cabac_init_idc = (int)r.ue();
    h.slice_qp_delta = r.se();
    if (pps.deblocking_filter_control_present) {
        h.disable_deblocking_filter_idc = (int)r.ue();
        if (h.disable_deblocking_filter_idc != 1) {
            h.slice_alpha_c0_offset_div2 = r.se();
            h.slice_beta_offset_div2 = r.se();
        }
    }
    h.header_bits = r.pos;
    // Slice data follows the header directly, so there are no trailing bits to check here.
    h.ok = !r.error;
    return h;
}

// Walks the messages byte by byte, keeping user data of type 5 and stepping over other types. A
// truncated message ends the walk, and those already collected are returned.
std::vector<parsed_sei_user_data> parse_sei_user_data(const std::vector<uint8_t> &rbsp) {
    std::vector<parsed_sei_user_data> out;
    size_t i = 0;
    // 0x80 is the trailing bits only as the very last byte; earlier it is an ordinary payload
    // type.
    while (i < rbsp.size() && !(rbsp[i] == 0x80 && i + 1 == rbsp.size())) {
        int type = 0, size = 0;
        while (i < rbsp.size() && rbsp[i] == 0xFF) { type += 255; i++; }
        if (i >= rbsp.size()) break;
        type += rbsp[i++];
        // Each 0xFF adds 255 and the first other byte ends the number: FF 05 is 260. The type
        // above is coded the same way.
        while (i < rbsp.size() && rbsp[i] == 0xFF) { size += 255; i++; }
        if (i >= rbsp.size()) break;
        size += rbsp[i++];
        if (i + (size_t)size > rbsp.size()) break;
        if (type == 5 && size >= 16) {
            parsed_sei_user_data u;
            memcpy(u.uuid, &rbsp[i], 16);
            // The size includes the 16 uuid bytes, so a payload of 20 leaves 4 bytes of text. Any
            // zero bytes are kept, since the length is explicit.
            u.text.assign((const char *)&rbsp[i + 16], (size_t)size - 16);
            out.push_back(u);
        }
        i += (size_t)size;
    }
    return out;
}
