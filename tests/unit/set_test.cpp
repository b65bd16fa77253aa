// SPS, PPS and version SEI parsed back by the independent test parsers, and
// the level warnings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/params.h"
#include "tests/support/h264_parse.h"
#include "tests/unit/bitstream_fixtures.h"

namespace {

// Takes an already derived record, runs it through the encoder's own writer, and hands the payload
// to the separate test parser. The two NAL checks use EXPECT, so a wrong header is reported but
// the payload is still parsed and returned. ref_idc must be 3 whatever the record holds.
parsed_sps write_sps(const vorq_sps &sps) {
    test_nal nal = write_and_split(NAL_SPS, [&](vorq_bs *s) { sps_write(s, &sps); });
    EXPECT_EQ(nal.type, NAL_SPS);
    EXPECT_EQ(nal.ref_idc, 3);
    return parse_sps(nal.rbsp);
}

// Returns the raw NAL rather than a parsed record. The callers need the payload itself: parse_pps
// also takes an SPS, and two tests read or count the bits directly.
test_nal write_pps_nal(const vorq_pps &pps) {
    return write_and_split(NAL_PPS, [&](vorq_bs *s) { pps_write(s, &pps); });
}

// Expected values of one SPS row; -1 leaves a field unchecked (it keeps the
// value of the defaults, checked by the first row).
struct sps_expect {
    // Rows fill these with designated initialisers, which C++ accepts only in declaration order,
    // so moving a member breaks the rows that name it.
    int profile = -1, level = -1, mb_width = -1, mb_height = -1;
    int crop_right = -1, crop_bottom = -1;  // crop units; both 0 = no cropping
    int log2_frame_num = -1, log2_poc = -1, num_ref = -1, reorder = -1, direct8x8 = -1, bypass = -1;
    int aspect_idc = -1, sar_width = -1, sar_height = -1;  // idc 0: no aspect ratio
    int overscan = -1;  // -1 unchecked, 0 absent, 1 present show, 2 present crop
    int signal_type = -1, video_format = -1, full_range = -1;
    int colour = -1, prim = -1, transfer = -1, matrix = -1;
    int chroma_loc = -1;  // 0 absent, else the value of both fields
    int timing = -1;
    // These are 64-bit because the huge_timing row expects a scale of 0xfffffffe (4294967294). An
    // int can't hold that, and a negative value would read as unchecked.
    int64_t tick = -1, scale = -1;
    int mv_log2 = -1;
};

// set changes the parameters of a fresh encoder before anything is derived, and e lists only what
// that change should affect.
struct sps_row {
    const char *name;
    std::function<void(vorq_params &)> set;
    sps_expect e;
};

// The macro relies on variables called e and name in the calling scope. A negative expectation
// skips the check, so it suits only fields whose valid values start at 0. Fields that can be
// negative need a test of their own.
#define CHECK_FIELD(field, got)                                         \
    if (e.field >= 0) {                                                 \
        EXPECT_EQ(got, e.field) << name << ": " #field;                 \
    }

void check_sps(const char *name, const sps_expect &e, const parsed_sps &s) {
    CHECK_FIELD(profile, s.profile_idc);
    CHECK_FIELD(level, s.level_idc);
    CHECK_FIELD(mb_width, s.mb_width);
    CHECK_FIELD(mb_height, s.mb_height);
    // crop_right switches on the whole group. A row that cares only about the bottom edge must
    // still give .crop_right = 0, as the 1080p row does, or nothing here is checked.
    if (e.crop_right >= 0) {
        // The flag must be set when either edge is cropped. With right 0 and bottom 4 it is 1, and
        // with both 0 it must be absent.
        EXPECT_EQ(s.crop, e.crop_right || e.crop_bottom) << name;
        EXPECT_EQ(s.crop_right, e.crop_right) << name;
        EXPECT_EQ(s.crop_bottom, e.crop_bottom) << name;
        EXPECT_EQ(s.crop_left, 0) << name;
        EXPECT_EQ(s.crop_top, 0) << name;
    }
    CHECK_FIELD(log2_frame_num, s.log2_max_frame_num);
    CHECK_FIELD(log2_poc, s.log2_max_poc_lsb);
    CHECK_FIELD(num_ref, s.num_ref_frames);
    CHECK_FIELD(reorder, s.vui.num_reorder_frames);
    // num_ref is checked twice: the DPB size announced in the VUI must equal the number of
    // reference frames in the SPS.
    if (e.num_ref >= 0) { EXPECT_EQ(s.vui.max_dec_frame_buffering, e.num_ref) << name; }
    CHECK_FIELD(direct8x8, s.direct8x8_inference);
    CHECK_FIELD(bypass, s.qpprime_y_zero_transform_bypass);
    // An expected 0 means the aspect ratio must be left out altogether, so the idc is compared
    // only when it is non-zero. Width and height are separate fields, which rows give only for idc
    // 255, the code that carries an explicit ratio.
    if (e.aspect_idc >= 0) {
        EXPECT_EQ(s.vui.aspect_ratio_info_present, e.aspect_idc != 0) << name;
        if (e.aspect_idc) { EXPECT_EQ(s.vui.aspect_ratio_idc, e.aspect_idc) << name; }
    }
    CHECK_FIELD(sar_width, s.vui.sar_width);
    CHECK_FIELD(sar_height, s.vui.sar_height);
    if (e.overscan >= 0) {
        EXPECT_EQ(s.vui.overscan_info_present, e.overscan != 0) << name;
        // The appropriate flag is compared even when overscan info is absent, so the parser must
        // report 0 for it in that case.
        EXPECT_EQ(s.vui.overscan_appropriate, e.overscan == 2) << name;
    }
    CHECK_FIELD(signal_type, s.vui.video_signal_type_present);
    CHECK_FIELD(video_format, s.vui.video_format);
    CHECK_FIELD(full_range, s.vui.full_range);
    CHECK_FIELD(colour, s.vui.colour_description_present);
    CHECK_FIELD(prim, s.vui.colour_primaries);
    CHECK_FIELD(transfer, s.vui.transfer);
    CHECK_FIELD(matrix, s.vui.matrix);
    if (e.chroma_loc >= 0) {
        EXPECT_EQ(s.vui.chroma_loc_info_present, e.chroma_loc != 0) << name;
        // With an expected 0, both positions must read as 0 as well as the presence flag.
        // Otherwise top and bottom must carry the same value.
        EXPECT_EQ(s.vui.chroma_loc_top, e.chroma_loc) << name;
        EXPECT_EQ(s.vui.chroma_loc_bottom, e.chroma_loc) << name;
    }
    CHECK_FIELD(timing, s.vui.timing_info_present);
    // Both sides are compared as 64-bit signed numbers, so a scale above 0x7fffffff stays
    // positive.
    CHECK_FIELD(tick, (int64_t)s.vui.num_units_in_tick);
    CHECK_FIELD(scale, (int64_t)s.vui.time_scale);
    if (e.mv_log2 >= 0) {
        EXPECT_EQ(s.vui.log2_max_mv_length_h, e.mv_log2) << name;
        EXPECT_EQ(s.vui.log2_max_mv_length_v, e.mv_log2) << name;
    }
}

// The parser must read back exactly what the record holds.
void check_sps_record(const char *name, const vorq_sps &r, const parsed_sps &s) {
    // This ASSERT returns from this helper only. The calling test goes on to check_sps with the
    // same parse result, so one unreadable SPS can produce several failures.
    ASSERT_TRUE(s.ok) << name;
    EXPECT_EQ(s.profile_idc, r.profile_idc) << name;
    EXPECT_EQ(s.constraint_flags, 0) << name;
    EXPECT_EQ(s.level_idc, r.level_idc) << name;
    EXPECT_EQ(s.id, r.id) << name;
    EXPECT_EQ(s.chroma_format_idc, 1) << name;
    EXPECT_EQ(s.bit_depth_luma, 8) << name;
    EXPECT_EQ(s.bit_depth_chroma, 8) << name;
    EXPECT_EQ(s.seq_scaling_matrix_present, 0) << name;
    EXPECT_EQ(s.log2_max_frame_num, r.log2_max_frame_num) << name;
    EXPECT_EQ(s.poc_type, 0) << name;
    EXPECT_EQ(s.log2_max_poc_lsb, r.log2_max_poc_lsb) << name;
    EXPECT_EQ(s.num_ref_frames, r.num_ref_frames) << name;
    EXPECT_EQ(s.gaps_allowed, 0) << name;
    EXPECT_EQ(s.mb_width, r.mb_width) << name;
    EXPECT_EQ(s.mb_height, r.mb_height) << name;
    EXPECT_EQ(s.frame_mbs_only, 1) << name;
    EXPECT_EQ(s.direct8x8_inference, r.direct8x8_inference) << name;
    EXPECT_EQ(s.crop, r.crop) << name;
    // The record keeps cropping in luma pixels, while the stream counts units of two pixels for
    // 4:2:0 frames. Width 34 is padded to 48, so the record holds 14 and the stream 7.
    EXPECT_EQ(s.crop_right * 2, r.crop_rect.right) << name;
    EXPECT_EQ(s.crop_bottom * 2, r.crop_rect.bottom) << name;
    EXPECT_EQ(s.vui_present, 1) << name;
    EXPECT_EQ(s.vui.nal_hrd, 0) << name;
    EXPECT_EQ(s.vui.vcl_hrd, 0) << name;
    EXPECT_EQ(s.vui.pic_struct_present, 0) << name;
    EXPECT_EQ(s.vui.bitstream_restriction, 1) << name;
    EXPECT_EQ(s.vui.mv_over_pic_boundaries, 1) << name;
    EXPECT_EQ(s.vui.max_bytes_per_pic_denom, 0) << name;
    EXPECT_EQ(s.vui.max_bits_per_mb_denom, 0) << name;
    EXPECT_EQ(s.vui.num_reorder_frames, r.vui.num_reorder_frames) << name;
    EXPECT_EQ(s.vui.max_dec_frame_buffering, r.vui.max_dec_frame_buffering) << name;
    // The fixed frame rate flag exists only along with timing info, so the no_timing row must skip
    // this check.
    if (s.vui.timing_info_present) { EXPECT_EQ(s.vui.fixed_frame_rate, 1) << name; }
    // H.264 limits that decoders enforce.
    EXPECT_LE(s.log2_max_frame_num, 16) << name;
    EXPECT_LE(s.log2_max_poc_lsb, 16) << name;
    EXPECT_LE(s.num_ref_frames, 16) << name;
    // A decoder can't delay more frames for output than it has buffers to hold.
    EXPECT_LE(s.vui.num_reorder_frames, s.vui.max_dec_frame_buffering) << name;
}

}  // namespace

TEST(Sps, ParsedBackFieldByField) {
    // Some expectations worked through: mv_log2 is the log2 of the range in quarter samples, so 64
    // gives 64 x 4 = 256 = 2^8 and 2048 gives 2^13. The time scale is twice the frame rate
    // numerator because H.264 counts fields: 30000/1001 gives tick 1001 and scale 60000. The
    // largest numerator, 0x7fffffff, doubles to 0xfffffffe, which still fits 32 unsigned bits.
    const sps_row rows[] = {
        {"defaults_cif", [](vorq_params &) {},
         {.profile = 77, .level = 51, .mb_width = 22, .mb_height = 18, .crop_right = 0, .crop_bottom = 0,
          .log2_frame_num = 9, .log2_poc = 10, .num_ref = 1, .reorder = 0, .direct8x8 = 1, .aspect_idc = 0,
          .overscan = 0, .signal_type = 0, .chroma_loc = 0, .timing = 1, .tick = 1, .scale = 50, .mv_log2 = 11}},
        {"baseline", [](vorq_params &p) { p.cabac = 0; }, {.profile = 66}},
        {"main_by_bframes", [](vorq_params &p) { p.cabac = 0; p.bframes = 2; }, {.profile = 77, .num_ref = 2, .reorder = 1}},
        {"high_by_8x8dct", [](vorq_params &p) { p.dct8x8 = 1; }, {.profile = 100, .bypass = 0}},
        {"high_by_cqm", [](vorq_params &p) { p.cqm = 1; }, {.profile = 100}},
        {"lossless", [](vorq_params &p) { p.qp = 0; }, {.profile = 244, .bypass = 1}},
        {"qp0_with_bitrate_is_lossy", [](vorq_params &p) { p.qp = 0; p.use_bitrate = 1; }, {.profile = 77, .bypass = -1}},
        {"level_30", [](vorq_params &p) { p.level_idc = 30; p.mv_range = 256; }, {.level = 30, .mv_log2 = 10}},
        {"1080p_crops_8_lines", [](vorq_params &p) { p.width = 1920; p.height = 1080; },
         {.mb_width = 120, .mb_height = 68, .crop_right = 0, .crop_bottom = 4}},
        {"34x18_crops_both", [](vorq_params &p) { p.width = 34; p.height = 18; },
         {.mb_width = 3, .mb_height = 2, .crop_right = 7, .crop_bottom = 7}},
        {"keyint_1", [](vorq_params &p) { p.keyint = 1; }, {.log2_frame_num = 5, .log2_poc = 6}},
        {"keyint_256", [](vorq_params &p) { p.keyint = 256; }, {.log2_frame_num = 10, .log2_poc = 11}},
        {"keyint_100000_clamped", [](vorq_params &p) { p.keyint = 100000; }, {.log2_frame_num = 16, .log2_poc = 16}},
        {"keyint_max_clamped", [](vorq_params &p) { p.keyint = 0x7fffffff; }, {.log2_frame_num = 16, .log2_poc = 16}},
        {"pyramid_refs", [](vorq_params &p) { p.ref = 3; p.bframes = 3; p.b_pyramid = 1; }, {.num_ref = 6, .reorder = 2}},
        {"refs_capped_at_16", [](vorq_params &p) { p.ref = 16; p.bframes = 4; p.b_pyramid = 1; }, {.num_ref = 16, .reorder = 2}},
        // From level 3 on, 8x8 inference is required whatever the partitions.
        {"p4x4_level_51", [](vorq_params &p) { p.inter |= VORQ_ANALYSE_PSUB8x8; }, {.direct8x8 = 1}},
        {"p4x4_level_30", [](vorq_params &p) { p.inter |= VORQ_ANALYSE_PSUB8x8; p.level_idc = 30; }, {.direct8x8 = 1}},
        {"p4x4_level_22", [](vorq_params &p) { p.inter |= VORQ_ANALYSE_PSUB8x8; p.level_idc = 22; }, {.direct8x8 = 0}},
        {"sar_12_11", [](vorq_params &p) { p.sar_width = 12; p.sar_height = 11; }, {.aspect_idc = 2}},
        {"sar_1_1", [](vorq_params &p) { p.sar_width = 1; p.sar_height = 1; }, {.aspect_idc = 1}},
        {"sar_160_99", [](vorq_params &p) { p.sar_width = 160; p.sar_height = 99; }, {.aspect_idc = 13}},
        {"sar_4_3_extended", [](vorq_params &p) { p.sar_width = 4; p.sar_height = 3; },
         {.aspect_idc = 255, .sar_width = 4, .sar_height = 3}},
        {"sar_11_12_extended", [](vorq_params &p) { p.sar_width = 11; p.sar_height = 12; },
         {.aspect_idc = 255, .sar_width = 11, .sar_height = 12}},
        {"sar_16bit_extended", [](vorq_params &p) { p.sar_width = 65535; p.sar_height = 65534; },
         {.aspect_idc = 255, .sar_width = 65535, .sar_height = 65534}},
        {"sar_half_given", [](vorq_params &p) { p.sar_width = 4; }, {.aspect_idc = 0}},
        {"overscan_show", [](vorq_params &p) { p.overscan = 1; }, {.overscan = 1}},
        {"overscan_crop", [](vorq_params &p) { p.overscan = 2; }, {.overscan = 2}},
        {"colour_bt709", [](vorq_params &p) { p.colorprim = 1; p.transfer = 1; p.colormatrix = 1; },
         {.signal_type = 1, .video_format = 5, .full_range = 0, .colour = 1, .prim = 1, .transfer = 1, .matrix = 1}},
        {"colour_out_of_range", [](vorq_params &p) { p.colorprim = 10; p.transfer = 12; p.colormatrix = 200; },
         {.signal_type = 0}},
        {"transfer_11_kept", [](vorq_params &p) { p.transfer = 11; },
         {.signal_type = 1, .colour = 1, .prim = 2, .transfer = 11, .matrix = 2}},
        {"video_format_only", [](vorq_params &p) { p.videoformat = 2; },
         {.signal_type = 1, .video_format = 2, .full_range = 0, .colour = 0}},
        {"video_format_out_of_range", [](vorq_params &p) { p.videoformat = 7; }, {.signal_type = 0}},
        {"full_range_only", [](vorq_params &p) { p.fullrange = 1; },
         {.signal_type = 1, .video_format = 5, .full_range = 1, .colour = 0}},
        {"chroma_loc_3", [](vorq_params &p) { p.chromaloc = 3; }, {.chroma_loc = 3}},
        {"ntsc_timing", [](vorq_params &p) { p.fps_num = 30000; p.fps_den = 1001; },
         {.timing = 1, .tick = 1001, .scale = 60000}},
        {"huge_timing", [](vorq_params &p) { p.fps_num = 0x7fffffff; p.fps_den = 0x7ffffffe; },
         {.timing = 1, .tick = 0x7ffffffe, .scale = 0xfffffffe}},
        {"no_timing", [](vorq_params &p) { p.fps_den = 0; }, {.timing = 0}},
        {"mv_range_64", [](vorq_params &p) { p.mv_range = 64; }, {.mv_log2 = 8}},
        {"mv_range_32", [](vorq_params &p) { p.mv_range = 32; }, {.mv_log2 = 7}},
        {"mv_range_2048", [](vorq_params &p) { p.mv_range = 2048; }, {.mv_log2 = 13}},
    };
    for (const auto &r : rows) {
        // A new encoder for each row keeps one row's parameters from leaking into the next.
        test_encoder t;
        r.set(t.p());
        // derive must come after set, since the SPS record written below is built from the
        // parameters as they stand at this call.
        t.derive();
        const parsed_sps s = write_sps(t.h->sps);
        // The two checks cover different mistakes. This one proves that writer and parser agree
        // with the record, but it would pass if the record itself were derived wrongly. check_sps
        // then compares with values fixed in the row.
        check_sps_record(r.name, t.h->sps, s);
        check_sps(r.name, r.e, s);
    }
}

namespace {

// chroma_offset uses -100 as its unchecked mark because -1 is a valid offset. H.264 allows -12 to
// 12.
struct pps_expect {
    int cabac = -1, init_qp = -1, chroma_offset = -100, bipred = -1;
    int high = -1, transform8x8 = -1, matrix = -1;
};

// An empty lists array skips the scaling list comparison. Null in the last two places means the
// row does not use the 8x8 transform, so those lists aren't compared.
struct pps_row {
    const char *name;
    std::function<void(vorq_params &)> set;
    pps_expect e;
    // Lists the decoder must derive: 4x4 intra Y, intra C, inter Y, inter C; 8x8 intra, inter.
    const uint8_t *lists[6];
};

// The last two entries are compared over 64 bytes, so cqm_flat16 must be at least that long even
// though the first four uses read only 16.
const uint8_t *const flat[6] = {cqm_flat16, cqm_flat16, cqm_flat16, cqm_flat16, cqm_flat16, cqm_flat16};
const uint8_t *const jvt[6] = {cqm_jvt4i, cqm_jvt4i, cqm_jvt4p, cqm_jvt4p, cqm_jvt8i, cqm_jvt8p};

// Custom lists: each shows one coding path.
uint8_t ramp4[16], tail4[16], odd8[64], tail8[64], zero8[64];
// The lists are stored by raster position but designed in scan order, hence the writes through the
// zigzag tables. In scan order ramp4 runs 4, 19, 34 up to 229. tail4 runs 200, 170, 140, 110, 80
// and then stays at 80. odd8 alternates 1, 255, 3, 255, 5 and so on.
void make_custom_lists() {
    // Rising in scan order with no equal tail: every delta is written.
    for (int j = 0; j < 16; j++) ramp4[test_zigzag4x4[j]] = (uint8_t)(4 + 15 * j);
    // A long equal tail, cut short with one closing delta.
    for (int j = 0; j < 16; j++) tail4[test_zigzag4x4[j]] = (uint8_t)(j < 5 ? 200 - 30 * j : 80);
    // Wild values: deltas that wrap around 8 bits in both directions.
    for (int j = 0; j < 64; j++) odd8[test_zigzag8x8[j]] = (uint8_t)((j & 1) ? 255 : 1 + j);
    // The values run from 10 to 29 and then jump to 255 for the remaining 44 entries. The jump of
    // +226 doesn't fit a signed 8-bit delta and has to be sent as -30, and the equal tail follows
    // it.
    for (int j = 0; j < 64; j++) tail8[test_zigzag8x8[j]] = (uint8_t)(j < 20 ? 10 + j : 255);
    // odd8 must be filled before this copy. It holds no zeros itself, so the entry cleared next is
    // the only one in zero8.
    memcpy(zero8, odd8, 64);
    // Zero is not a usable scale: in the H.264 list syntax a next scale of 0 ends the list. The
    // row that uses zero8 expects the whole list to be replaced, not just this entry.
    zero8[37] = 0;
}

}  // namespace

TEST(Pps, ParsedBackFieldByFieldWithScalingLists) {
    // The rows keep pointers to these arrays and their lambdas copy from them, so the arrays must
    // be filled before the loop runs.
    make_custom_lists();
    // custom_flat_lists selects custom matrices without setting any list and expects flat ones, so
    // the rows that follow need to set only the lists they want to differ. The matrix flag is
    // still expected to be 1 there, unlike in dct8x8_flat, where no matrix is selected.
    const pps_row rows[] = {
        {"defaults", [](vorq_params &) {},
         {.cabac = 1, .init_qp = 26, .chroma_offset = 0, .bipred = 0, .high = 0}, {}},
        {"cavlc_qp40_chroma_offset", [](vorq_params &p) { p.cabac = 0; p.qp = 40; p.chroma_qp_offset = -3; },
         {.cabac = 0, .init_qp = 40, .chroma_offset = -3, .high = 0}, {}},
        {"bitrate_mode_init_qp_26", [](vorq_params &p) { p.use_bitrate = 1; p.qp = 40; }, {.init_qp = 26}, {}},
        {"lossless_init_qp_0", [](vorq_params &p) { p.qp = 0; }, {.init_qp = 0}, {}},
        {"weightb_with_bframes", [](vorq_params &p) { p.weightb = 1; p.bframes = 2; }, {.bipred = 2}, {}},
        {"weightb_without_bframes", [](vorq_params &p) { p.weightb = 1; p.cabac = 0; }, {.bipred = 0}, {}},
        {"dct8x8_flat", [](vorq_params &p) { p.dct8x8 = 1; p.chroma_qp_offset = 5; },
         {.chroma_offset = 5, .high = 1, .transform8x8 = 1, .matrix = 0}, {flat[0], flat[1], flat[2], flat[3], flat[4], flat[5]}},
        {"jvt_4x4_only", [](vorq_params &p) { p.cqm = 1; },
         {.high = 1, .transform8x8 = 0, .matrix = 1}, {jvt[0], jvt[1], jvt[2], jvt[3], nullptr, nullptr}},
        {"jvt_with_8x8", [](vorq_params &p) { p.cqm = 1; p.dct8x8 = 1; },
         {.high = 1, .transform8x8 = 1, .matrix = 1}, {jvt[0], jvt[1], jvt[2], jvt[3], jvt[4], jvt[5]}},
        {"custom_flat_lists", [](vorq_params &p) { p.cqm = 2; p.dct8x8 = 1; },
         {.matrix = 1}, {flat[0], flat[1], flat[2], flat[3], flat[4], flat[5]}},
        {"custom_mixed",
         [](vorq_params &p) {
             p.cqm = 2;
             p.dct8x8 = 1;
             // The lowest offset that H.264 allows.
             p.chroma_qp_offset = -12;
             memcpy(p.cqm_4iy, ramp4, 16);
             memcpy(p.cqm_4ic, ramp4, 16);  // equal to intra luma: falls back
             memcpy(p.cqm_4py, cqm_jvt4p, 16);  // the default: one delta
             memcpy(p.cqm_4pc, tail4, 16);
             // Going from 1 to 255 is +254, outside the -128 to 127 range of a delta, so it wraps
             // to -2. Going on from 255 to 3 wraps the other way, to +4.
             memcpy(p.cqm_8iy, odd8, 64);
             memcpy(p.cqm_8py, tail8, 64);
         },
         {.chroma_offset = -12, .transform8x8 = 1, .matrix = 1}, {ramp4, ramp4, cqm_jvt4p, tail4, odd8, tail8}},
        {"custom_chroma_differs",
         [](vorq_params &p) {
             p.cqm = 2;
             memcpy(p.cqm_4iy, tail4, 16);
             // This is the standard intra list, yet it can't be left out: an absent intra chroma
             // list makes the decoder copy intra luma, which is tail4 here.
             memcpy(p.cqm_4ic, cqm_jvt4i, 16);
             memcpy(p.cqm_4py, ramp4, 16);
             memcpy(p.cqm_4pc, cqm_jvt4p, 16);
         },
         {.transform8x8 = 0, .matrix = 1}, {tail4, cqm_jvt4i, ramp4, cqm_jvt4p, nullptr, nullptr}},
        {"custom_zero_entry_becomes_default",
         [](vorq_params &p) {
             p.cqm = 2;
             p.dct8x8 = 1;
             // One zero in an otherwise flat list. The row expects all sixteen entries to come
             // back as the standard inter list, while the untouched lists stay flat.
             p.cqm_4py[5] = 0;
             memcpy(p.cqm_8py, zero8, 64);
         },
         {.matrix = 1}, {flat[0], flat[1], cqm_jvt4p, flat[3], flat[4], cqm_jvt8p}},
    };
    for (const auto &r : rows) {
        test_encoder t;
        r.set(t.p());
        t.derive();
        // The SPS comes from the same derive call as the PPS. parse_pps takes it as input, and its
        // profile is checked against the PPS extension fields below.
        const parsed_sps sps = write_sps(t.h->sps);
        const test_nal nal = write_pps_nal(t.h->pps);
        EXPECT_EQ(nal.type, NAL_PPS) << r.name;
        const parsed_pps p = parse_pps(nal.rbsp, sps);
        // CHECK_FIELD looks for exactly these two names, so the locals must stay.
        const char *name = r.name;
        const pps_expect &e = r.e;
        ASSERT_TRUE(p.ok) << name;
        EXPECT_EQ(p.id, 0) << name;
        EXPECT_EQ(p.sps_id, 0) << name;
        EXPECT_EQ(p.pic_order_present, 0) << name;
        EXPECT_EQ(p.num_slice_groups, 1) << name;
        EXPECT_EQ(p.num_ref_idx_l0_active, 1) << name;
        EXPECT_EQ(p.num_ref_idx_l1_active, 1) << name;
        EXPECT_EQ(p.weighted_pred, 0) << name;
        EXPECT_EQ(p.pic_init_qs, 26) << name;
        EXPECT_EQ(p.deblocking_filter_control_present, 1) << name;
        EXPECT_EQ(p.constrained_intra_pred, 0) << name;
        EXPECT_EQ(p.redundant_pic_cnt_present, 0) << name;
        // Compared with the parameter itself, so entropy coding is checked even in rows that leave
        // cabac out of their expectations.
        EXPECT_EQ(p.cabac, t.p().cabac) << name;
        // Both chroma planes use one offset. This holds for rows without the High fields too,
        // where H.264 infers the second offset from the first.
        EXPECT_EQ(p.second_chroma_qp_index_offset, p.chroma_qp_index_offset) << name;
        CHECK_FIELD(cabac, p.cabac);
        CHECK_FIELD(init_qp, p.pic_init_qp);
        // CHECK_FIELD would silently skip the rows that expect -3 and -12.
        if (e.chroma_offset != -100) { EXPECT_EQ(p.chroma_qp_index_offset, e.chroma_offset) << name; }
        CHECK_FIELD(bipred, p.weighted_bipred_idc);
        CHECK_FIELD(high, (int)p.has_high_fields);
        CHECK_FIELD(transform8x8, p.transform_8x8_mode);
        CHECK_FIELD(matrix, p.pic_scaling_matrix_present);
        // The High fields need a High profile SPS.
        if (p.has_high_fields) { EXPECT_GE(sps.profile_idc, 100) << name; }

        if (r.lists[0]) {
            // The parser keeps the six 4x4 lists in stream order: intra Y, Cb, Cr, then inter Y,
            // Cb, Cr. Indices 0, 1, 3 and 4 pick luma and Cb to match the row order. The last two
            // slots stay null and the loop stops before them.
            const uint8_t *got4[6] = {p.list4x4[0], p.list4x4[1], p.list4x4[3], p.list4x4[4]};
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(0, memcmp(got4[i], r.lists[i], 16)) << name << " 4x4 list " << i;
            // Cr is never sent: it must come out equal to Cb.
            EXPECT_EQ(0, memcmp(p.list4x4[2], p.list4x4[1], 16)) << name;
            EXPECT_EQ(0, memcmp(p.list4x4[5], p.list4x4[4], 16)) << name;
            for (int i = 0; i < 2; i++)
                if (r.lists[4 + i]) { EXPECT_EQ(0, memcmp(p.list8x8[i], r.lists[4 + i], 64)) << name << " 8x8 list " << i; }
            // What the decoder derives is what the quantiser uses.
            const int map[6] = {0, 2, 1, 3, 4, 5};  // row order -> PPS list index
            // The encoder's record stores inter luma ahead of intra chroma, so rows 1 and 2 swap
            // places: row entry 1 is compared with scaling_list[2]. The first four lists are 16
            // bytes long and the 8x8 ones 64.
            for (int i = 0; i < 6; i++)
                if (r.lists[i]) { EXPECT_EQ(0, memcmp(t.h->pps.scaling_list[map[i]], r.lists[i], i < 4 ? 16 : 64)) << name; }
        }
    }
}

// Reads the bits by hand, because a parser returns the same finished lists whether they were sent
// or inferred, and this test is about what was sent.
TEST(Pps, DefaultListsWithout8x8AreSixAbsentFlags) {
    // Lists 0 and 1 equal their default fall-back, 2 and 3 equal 0 and 1, and
    // the Cr lists are never sent: six zero bits, then the second offset.
    test_encoder t;
    t.p().cqm = 1;
    t.p().chroma_qp_offset = 2;
    t.derive();
    const test_nal nal = write_pps_nal(t.h->pps);
    bit_reader r(nal.rbsp);
    // Skips, in syntax order: PPS id, SPS id, entropy mode, picture order flag, slice groups, the
    // two reference counts, weighted prediction, the two-bit bipred mode, and the initial QP and
    // QS. The reads must match the PPS syntax one for one, or the fields below are read from the
    // wrong position.
    r.ue(); r.ue(); r.flag(); r.flag(); r.ue(); r.ue(); r.ue(); r.flag(); r.u(2); r.se(); r.se();
    EXPECT_EQ(r.se(), 2);
    // Deblocking control, constrained intra prediction and redundant picture count, one bit each.
    r.u(3);
    EXPECT_EQ(r.flag(), 0);  // transform_8x8_mode_flag
    EXPECT_EQ(r.flag(), 1);  // pic_scaling_matrix_present_flag
    // With the 8x8 transform off, the syntax has only six list flags. The second chroma offset
    // follows at once, so a list sent by mistake would shift it and fail the next check too.
    EXPECT_EQ(r.u(6), 0u);
    EXPECT_EQ(r.se(), 2);
    EXPECT_TRUE(r.trailing_ok());
}

TEST(Pps, EqualTailIsCutOnlyWhenThatSavesBits) {
    // Bit counts from the Exp-Golomb code lengths: se(v) takes 2*bits(2|v|)-1
    // bits (2*bits(2v-1)-1 for v > 0). The reference PPS has every list flat:
    // list 0 costs flag + se(8) + closing se(-16) = 1 + 9 + 11 = 21 bits; the
    // intra chroma list equals it and costs one absent flag.
    auto pps_bits = [](const uint8_t *list0) {
        test_encoder t;
        t.p().cqm = 2;
        memcpy(t.p().cqm_4iy, list0, 16);
        // Keeping intra chroma equal to intra luma holds its cost at one absent flag, so a change
        // in PPS size comes from list 0 alone.
        memcpy(t.p().cqm_4ic, list0, 16);
        t.derive();
        const test_nal nal = write_pps_nal(t.h->pps);
        const parsed_pps p = parse_pps(nal.rbsp, parsed_sps());
        EXPECT_TRUE(p.ok);
        // A shorter PPS counts only if the list still decodes to the same sixteen values.
        EXPECT_EQ(0, memcmp(p.list4x4[0], list0, 16));
        return (int)rbsp_bits(nal.rbsp);
    };
    // The baseline size. Fields other than list 0 cost the same in all three measurements, so they
    // drop out of the differences below.
    const int flat_bits = pps_bits(cqm_flat16);

    // 20 then fifteen 16s: se(12) 9 + se(-4) 7 + closing se(-16) 11 = 1 + 27
    // bits (the full list would take 9 + 7 + 14 zero deltas = 30).
    uint8_t cut[16];
    memset(cut, 16, 16);
    // Position 0 comes first in both raster and scan order, so no zigzag lookup is needed. The
    // deltas start from 8, which makes the first one 20 - 8 = 12.
    cut[0] = 20;
    EXPECT_EQ(pps_bits(cut) - flat_bits, 28 - 21);

    // 9, 10, ... 22, 22, 22: the two repeated entries cost 2 bits as zero
    // deltas and 11 as a closing se(-22), so the list is sent whole:
    // 14 x se(1) 3 + 2 x se(0) 1 = 1 + 44 bits.
    uint8_t whole[16];
    for (int j = 0; j < 16; j++) whole[test_zigzag4x4[j]] = (uint8_t)(9 + (j < 14 ? j : 13));
    EXPECT_EQ(pps_bits(whole) - flat_bits, 45 - 21);
}

TEST(VersionSei, TextUuidAndPayloadSize) {
    // A non-null rceq only marks the row that gets the long equation; the text used is eq below.
    struct { const char *name; const char *rceq; } rows[] = {
        {"defaults", nullptr},
        {"long_options", ""},  // a long rate equation: the longest options text
    };
    // Declared outside the loop because the parameters receive a bare pointer from c_str(), which
    // must stay valid while the encoder of that row is in use.
    const std::string eq(3000, 'q');
    for (const auto &r : rows) {
        test_encoder t;
        if (r.rceq) {
            t.p().use_bitrate = 1;
            t.p().rceq = eq.c_str();
        }
        // derive is not called in this test, since the version SEI is written from the parameters
        // alone.
        const test_nal nal = write_and_split(NAL_SEI, [&](vorq_bs *s) { sei_version_write(&t.h->params, s); });
        char opts[PARAM_STRING_SIZE];
        param_render(&t.p(), 0, opts);
        const std::string text = std::string("vorq - core 44 - H.264/MPEG-4 AVC codec - Copyleft 2026 - "
                                             "https://vorq.dev/ - options: ") + opts;
        auto payloads = parse_sei_user_data(nal.rbsp);
        ASSERT_EQ(payloads.size(), 1u) << r.name;
        // The terminating NUL is part of the payload.
        EXPECT_EQ(payloads[0].text, text + '\0') << r.name;
        const uint8_t uuid[16] = {0xd0, 0x2e, 0x6e, 0x9a, 0xc2, 0xe4, 0x48, 0xa4,
                                  0x87, 0xbf, 0x22, 0x7b, 0xa6, 0x3d, 0xd7, 0xf5};
        EXPECT_EQ(0, memcmp(payloads[0].uuid, uuid, 16)) << r.name;
        // payloadType, then 0xFF per full 255 of the size, then the rest.
        const size_t size = 16 + text.size() + 1;
        // Guards the indexing below, where the highest fixed index read is 1 + size / 255.
        ASSERT_GT(nal.rbsp.size(), size / 255 + 2);
        EXPECT_EQ(nal.rbsp[0], 5);
        for (size_t i = 0; i < size / 255; i++) EXPECT_EQ(nal.rbsp[1 + i], 0xff) << r.name;
        // The last size byte is below 255 and is present even when it is 0. A size of 600 gives
        // two 0xFF bytes and then 90, and a size of 510 gives two 0xFF bytes and then 0.
        EXPECT_EQ(nal.rbsp[1 + size / 255], size % 255) << r.name;
        // One type byte, the size bytes, the payload, and one trailing byte. The payload ends on a
        // byte boundary, so the stop bit fills a byte of its own, 0x80.
        EXPECT_EQ(nal.rbsp.size(), 1 + size / 255 + 1 + size + 1) << r.name;
        EXPECT_EQ(nal.rbsp.back(), 0x80) << r.name;
        // 87 is the length of the fixed text before the options and must follow any change to that
        // prefix. The rest shows that the options were cut to fill the buffer, less its NUL.
        if (r.rceq) { EXPECT_EQ(text.size(), 87u + PARAM_STRING_SIZE - 1) << "options text cut"; }
    }
}

TEST(LevelTable, TranscribedValues) {
    const int expected_levels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
    int n = 0;
    // The table ends at an entry whose level_idc is 0.
    for (const vorq_level *l = vorq_levels; l->level_idc; l++, n++) {
        // Stops before expected_levels is read past its 16 entries if the table has grown.
        ASSERT_LT(n, 16);
        EXPECT_EQ(l->level_idc, expected_levels[n]);
        // Compares addresses: the lookup must return the table entry itself, which also rules out
        // a second entry with the same level.
        EXPECT_EQ(vorq_level_find(l->level_idc), l);
        // The DPB column is in bytes: MaxDpbMbs x 384 for 8-bit 4:2:0.
        EXPECT_EQ(l->dpb % 384, 0) << l->level_idc;
        // At least one frame of the largest size must fit in the DPB of its level.
        EXPECT_LE((int64_t)l->frame_size * 384, l->dpb) << l->level_idc;
    }
    // The loop catches extra or reordered levels, and this catches a table that ends early.
    EXPECT_EQ(n, 16);
    const vorq_level *l10 = vorq_level_find(10), *l51 = vorq_level_find(51), *l30 = vorq_level_find(30);
    ASSERT_TRUE(l10 && l51 && l30);
    EXPECT_EQ(l10->dpb, 152064);
    EXPECT_EQ(l10->bitrate, 64);
    EXPECT_EQ(l10->cpb, 175);
    EXPECT_EQ(l10->mv_range, 64);
    EXPECT_EQ(l51->dpb, 70778880);
    EXPECT_EQ(l51->bitrate, 240000);
    EXPECT_EQ(l51->cpb, 240000);
    EXPECT_EQ(l51->mbps, 983040);
    EXPECT_EQ(l51->frame_size, 36864);
    EXPECT_EQ(l30->mbps, 40500);
    EXPECT_EQ(l30->frame_size, 1620);
    EXPECT_EQ(l30->mv_range, 256);
    // The lookup is exact and does not round to a neighbouring level. Asking for 0 must also give
    // null, not the entry that ends the table.
    EXPECT_EQ(vorq_level_find(14), nullptr);
    EXPECT_EQ(vorq_level_find(9), nullptr);
    EXPECT_EQ(vorq_level_find(0), nullptr);
}

// Limits are inclusive. 720x576 is 45 x 36 = 1620 macroblocks, and at 25 fps that is 40500,
// exactly the level 3 limit, so no warning is due; 30 fps gives 48600 and one warning. The 300x1
// frame has few macroblocks but is still refused, because H.264 also limits each side: 300 squared
// is 90000, above 8 x 8192 = 65536. A zero fps_den must skip the rate check instead of dividing by
// it.
TEST(Levels, Warnings) {
    struct row {
        const char *name;
        std::function<void(vorq_params &)> set;
        std::vector<std::string> expect;
    } rows[] = {
        {"pal_level30_25fps", [](vorq_params &p) { p.width = 720; p.height = 576; p.level_idc = 30; p.mv_range = 256; }, {}},
        {"pal_level30_30fps",
         [](vorq_params &p) { p.width = 720; p.height = 576; p.level_idc = 30; p.mv_range = 256; p.fps_num = 30; },
         {"MB rate (48600) > level limit (40500)\n"}},
        {"1080p_at_level30",
         [](vorq_params &p) { p.width = 1920; p.height = 1080; p.level_idc = 30; p.mv_range = 256; },
         {"frame MB size (120x68) > level limit (1620)\n", "DPB size (3133440) > level limit (3110400)\n",
          "MB rate (204000) > level limit (40500)\n"}},
        {"too_narrow_for_level", [](vorq_params &p) { p.width = 16 * 300; p.height = 16; p.level_idc = 41; },
         {"frame MB size (300x1) > level limit (8192)\n"}},
        {"vbv_and_mv_range",
         [](vorq_params &p) {
             p.level_idc = 21;
             // One above the limit of 4000, for both rate and buffer, to pin the exact boundary.
             p.vbv_maxrate = 4001;
             p.vbv_bufsize = 4001;
             p.mv_range = 512;
         },
         {"VBV bitrate (4001) > level limit (4000)\n", "VBV buffer (4001) > level limit (4000)\n",
          "MV range (512) > level limit (256)\n"}},
        // 1024 x 1024 macroblocks, 16 references: the DPB size needs 33 bits.
        {"huge_dpb_does_not_overflow",
         [](vorq_params &p) { p.width = p.height = 16384; p.ref = 16; p.fps_num = 1; },
         {"frame MB size (1024x1024) > level limit (36864)\n", "DPB size (6442450944) > level limit (70778880)\n",
          "MB rate (1048576) > level limit (983040)\n"}},
        {"large_frame_rate", [](vorq_params &p) { p.fps_num = 0x7fffffff; p.fps_den = 1; },
         {"MB rate (850403524212) > level limit (983040)\n"}},
        {"no_frame_rate", [](vorq_params &p) { p.fps_num = 1000000; p.fps_den = 0; }, {}},
        {"level_52", [](vorq_params &p) { p.width = 4096; p.height = 2304; p.fps_num = 56; p.level_idc = 52; }, {}},
    };
    for (const auto &r : rows) {
        test_encoder t;
        r.set(t.p());
        t.derive();
        // Needs the derived SPS as well as the parameters, so it must follow derive.
        validate_levels(&t.h->params, &t.h->sps);
        // The whole log is compared, so the order of the warnings matters and a message already in
        // the log would fail the row too.
        EXPECT_EQ(t.log.texts(), r.expect) << r.name;
        for (auto &m : t.log.messages) EXPECT_EQ(m.first, VORQ_LOG_WARNING) << r.name;
    }
}
