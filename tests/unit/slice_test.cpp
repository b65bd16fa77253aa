// Slices and whole pictures: the cut into slices, complete NAL units however
// large a picture is, and streams that the reference decoder decodes to the
// encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "encoder/slice.h"
#include "tests/support/decoder.h"
#include "tests/unit/bitstream_fixtures.h"
#include "tests/unit/encode_harness.h"

namespace {

// The reconstructions of a run in display order.
std::vector<yuv_picture> reconstructions(const encode_run &run, int w, int h) {
    std::vector<const coded_picture *> order;
    for (const coded_picture &c : run.pictures) order.push_back(&c);
    std::sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->pts < b->pts; });
    std::vector<yuv_picture> out;
    for (const coded_picture *c : order) {
        yuv_picture y(w, h);
        for (int i = 0; i < 3; i++) y.set_plane(i, c->recon[i].data(), y.plane_width(i));
        out.push_back(std::move(y));
    }
    return out;
}

}  // namespace

// Slices cut at whole macroblock rows with identical headers but for
// first_mb_in_slice; at i x H / n before any picture was accepted (the I
// picture), later in increasing rows.
TEST(Slices, CutByThreads) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        int width, height, threads;
        std::vector<int> first_rows;
    };
    const row rows[] = {
        {352, 288, 4, {0, 4, 9, 13}},  // 18 rows
        {64, 64, 3, {0, 1, 2}},        // 4 rows
        {64, 16, 4, {0}},              // one row: one slice
        {48, 48, 2, {0, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " threads " +
                     std::to_string(r.threads));
        log_capture log;
        vorq_params p = harness_params(r.width, r.height, &log);
        p.threads = r.threads;
        const encode_run run = encode_pictures(p, 3);
        ASSERT_TRUE(run.opened);
        const parsed_stream ps = parse_stream(run.stream);
        const size_t n = r.first_rows.size();
        ASSERT_EQ(ps.slices.size(), 3 * n);
        const int mb_width = (r.width + 15) / 16;
        for (size_t k = 0; k < ps.slices.size(); k++) {
            const parsed_slice_header &sh = ps.slices[k].sh, &first = ps.slices[k - k % n].sh;
            ASSERT_TRUE(sh.ok);
            if (k < n) {
                EXPECT_EQ(sh.first_mb, r.first_rows[k % n] * mb_width) << "slice " << k;
            } else {
                EXPECT_EQ(sh.first_mb % mb_width, 0) << "slice " << k;
                if (k % n) EXPECT_GT(sh.first_mb, ps.slices[k - 1].sh.first_mb) << "slice " << k;
                else EXPECT_EQ(sh.first_mb, 0);
            }
            EXPECT_EQ(sh.slice_type, first.slice_type);
            EXPECT_EQ(sh.frame_num, first.frame_num);
            EXPECT_EQ(sh.poc_lsb, first.poc_lsb);
            EXPECT_EQ(sh.idr_pic_id, first.idr_pic_id);
            EXPECT_EQ(sh.nal_ref_idc, first.nal_ref_idc);
            EXPECT_EQ(sh.slice_qp_delta, first.slice_qp_delta);
        }
    }
}

// The cut from estimated row work: planted profiles, the finishing job's
// share, and the fall-back to equal rows without an estimate.
TEST(SliceLayout, CutsFollowTheWork) {
    struct row {
        const char *name;
        int rows, n;
        std::vector<int64_t> cost;  // empty: no history
        int64_t finish;
        std::vector<int> first_rows;
    };
    const std::vector<int64_t> even8(8, 10);
    const row rows[] = {
        {"no history", 18, 4, {}, 0, {0, 4, 9, 13}},
        {"no work at all", 18, 4, std::vector<int64_t>(18, 0), 3, {0, 4, 9, 13}},
        // Five rows is the least the longest slice can have; the slack goes
        // to the top.
        {"even work", 18, 4, std::vector<int64_t>(18, 7), 0, {0, 3, 8, 13}},
        {"one slice", 5, 1, {1, 2, 3, 4, 5}, 4, {0}},
        {"heavy bottom rows", 8, 2, {1, 1, 1, 1, 1, 1, 10, 10}, 0, {0, 7}},
        // 16 to finish behind the slices, on slice 0's thread: 30 + 16
        // against 50 beats 40 + 16 against 40.
        {"even work, finished behind", 8, 2, even8, 2, {0, 3}},
        {"even work, nothing to finish", 8, 2, even8, 0, {0, 4}},
        {"heavy first rows", 8, 4, {40, 40, 1, 1, 1, 1, 1, 1}, 0, {0, 1, 2, 3}},
        // Every slice keeps a row, however the work lies.
        {"all work in the first row", 5, 3, {100, 0, 0, 0, 0}, 0, {0, 1, 2}},
        {"all work in the last row", 5, 3, {0, 0, 0, 0, 100}, 0, {0, 1, 2}},
        {"a slice per row", 3, 3, {5, 1, 9}, 1, {0, 1, 2}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int> first(r.n, -1);
        slice_layout_cut(r.cost.empty() ? nullptr : r.cost.data(), r.rows, r.n, r.finish, first.data());
        EXPECT_EQ(first, r.first_rows);
    }
}

// On content whose work lies in the bottom third, P pictures after the first
// give the upper slice the cheap still rows, and the stream still decodes to
// the reconstruction.
TEST(Slices, CutByWorkOnUnevenContent) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(176, 144, &log);  // 9 rows, the lower 3 moving
    p.slices = 2;
    p.threads = 2;
    const encode_run run = encode_pictures(p, 5, {}, {}, SYNTH_UNEVEN);
    ASSERT_TRUE(run.opened);
    const parsed_stream ps = parse_stream(run.stream);
    ASSERT_EQ(ps.slices.size(), 10u);
    // The I picture has no history: equal rows. The first P picture is cut
    // from the I picture's work, heavier in the detailed rows below, and so
    // are the later ones from their own.
    EXPECT_EQ(ps.slices[1].sh.first_mb, 4 * 11);
    EXPECT_GT(ps.slices[3].sh.first_mb, 4 * 11);
    EXPECT_EQ(ps.slices[3].sh.first_mb % 11, 0);
    for (int k : {5, 7, 9}) {
        EXPECT_EQ(ps.slices[k].sh.first_mb % 11, 0) << "slice " << k;
        EXPECT_GE(ps.slices[k].sh.first_mb, 6 * 11) << "slice " << k;
    }
    // The debug line of each picture names the rows its slices start at.
    for (int k = 0; k < 5; k++) {
        char line[64];
        snprintf(line, sizeof(line), "frame=%4d slices from rows 0 %d work ", k, ps.slices[2 * k + 1].sh.first_mb / 11);
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    }
    if (!openh264_available()) return;
    const decode_result dec = decode_openh264(run.stream);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(compare_pictures("uneven", "openh264", reconstructions(run, p.width, p.height), dec.pictures), "");
}

// Pictures coded again at a higher QP for the decoder's buffer, in slices
// cut by work: the same stream on one thread and on three, and it decodes to
// the reconstruction.
TEST(Slices, PicturesCodedAgainSameOnEveryThreadCount) {
    REQUIRE_PARAMETER_SETS();
    std::vector<uint8_t> streams[2];
    for (int threads : {1, 3}) {
        log_capture log;
        vorq_params p = harness_params(176, 144, &log);
        p.slices = 3;
        p.threads = threads;
        p.use_bitrate = 1;
        p.bitrate = 120;
        p.vbv_maxrate = 120;
        p.vbv_bufsize = 60;
        // Still pictures, then noise: the first noisy picture overflows.
        std::vector<uint8_t> source = synth_clip(176, 144, 6, synth_options{});
        synth_options noise;
        noise.pattern = SYNTH_NOISE;
        const std::vector<uint8_t> loud = synth_clip(176, 144, 6, noise);
        source.insert(source.end(), loud.begin(), loud.end());
        const encode_run run = encode_pictures(p, 12, {}, {}, SYNTH_MOVING, source);
        ASSERT_TRUE(run.opened) << log.all();
        EXPECT_TRUE(log.has("coding again")) << log.all();
        streams[threads == 3] = run.stream;
        if (threads == 1 && openh264_available()) {
            const decode_result dec = decode_openh264(run.stream);
            ASSERT_TRUE(dec.ok) << dec.error;
            EXPECT_EQ(compare_pictures("vbv", "openh264", reconstructions(run, p.width, p.height), dec.pictures), "");
        }
    }
    EXPECT_TRUE(streams[0] == streams[1]);
}

// Every stream decodes with libopenh264 to exactly the reconstruction the
// encoder returned (for I_PCM macroblocks, the source itself). Pictures that
// outgrow the first output buffer are coded again in a larger one, never cut.
TEST(Slices, DecodeToTheReconstruction) {
    REQUIRE_PARAMETER_SETS();
    if (!openh264_available()) GTEST_SKIP() << "libopenh264 not available";
    struct row {
        const char *name;
        int width, height, frames;
        std::function<void(vorq_params &)> set;
    };
    const row rows[] = {
        {"cavlc", 32, 32, 5, [](vorq_params &) {}},
        {"cabac", 48, 32, 4, [](vorq_params &p) { p.cabac = 1; }},
        {"cabac init idc 2, four slices", 176, 144, 4, [](vorq_params &p) { p.cabac = 1; p.cabac_init_idc = 2; p.threads = 4; }},
        {"cabac cropped 34x18", 34, 18, 3, [](vorq_params &p) { p.cabac = 1; }},
        // No B 8x8 macroblocks: libopenh264 mis-decodes their direct 8x8 blocks.
        {"cabac with B pictures", 32, 32, 6,
         [](vorq_params &p) { p.cabac = 1; p.bframes = 2; p.inter &= ~VORQ_ANALYSE_BSUB16x16; }},
        {"cavlc with B pictures", 32, 32, 6, [](vorq_params &p) { p.bframes = 2; p.inter &= ~VORQ_ANALYSE_BSUB16x16; }},
        // P pictures after a reference B picture reorder list 0 explicitly.
        {"pyramid with reordered lists", 32, 32, 14,
         [](vorq_params &p) {
             p.bframes = 3; p.b_pyramid = 1; p.ref = 3; p.cabac = 1;
             p.inter &= ~VORQ_ANALYSE_BSUB16x16;
         }},
        // Whole 16x16 P partitions: libopenh264 mis-decodes B direct
        // prediction from co-located 8x8, 16x8 and 8x16 partitions.
        {"sixteen B-frames, sixteen references, slices", 64, 48, 40,
         [](vorq_params &p) {
             p.bframes = 16; p.b_pyramid = 1; p.ref = 16; p.threads = 3; p.keyint = 30;
             p.inter = VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_I8x8;
         }},
        {"cabac beyond the output buffer", 1024, 1024, 2, [](vorq_params &p) { p.cabac = 1; p.threads = 2; }},
        {"cropped 34x18", 34, 18, 3, [](vorq_params &) {}},
        {"four slices", 176, 144, 3, [](vorq_params &p) { p.threads = 4; }},
        {"delimiters and IDR every 2", 32, 32, 5, [](vorq_params &p) { p.aud = 1; p.keyint = 2; }},
        {"three references", 32, 32, 6, [](vorq_params &p) { p.ref = 3; }},
        // Noise at QP 1 against a first buffer of 1,000,000 bytes.
        {"one slice beyond the output buffer", 1024, 1024, 2, [](vorq_params &p) { p.qp = 1; }},
        {"slices beyond the output buffer", 1024, 1024, 2, [](vorq_params &p) { p.qp = 1; p.threads = 3; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(r.width, r.height, &log);
        r.set(p);
        const encode_run run = encode_pictures(p, r.frames, {}, {}, r.width == 1024 ? SYNTH_NOISE : SYNTH_MOVING);
        ASSERT_TRUE(run.opened) << log.all();
        EXPECT_EQ(run.failures, 0);
        const decode_result dec = decode_openh264(run.stream);
        ASSERT_TRUE(dec.ok) << dec.error;
        const std::vector<yuv_picture> recon = reconstructions(run, r.width, r.height);
        EXPECT_EQ(compare_pictures(r.name, "openh264", recon, dec.pictures), "");
        if (r.width == 1024) { EXPECT_TRUE(log.has("output buffer grown")) << log.all(); }
    }
}

// The entropy coder asked for is the one the PPS announces and the slices use.
TEST(Slices, EntropyCoderAsAsked) {
    REQUIRE_PARAMETER_SETS();
    for (int cabac : {0, 1}) {
        log_capture log;
        vorq_params p = harness_params(32, 32, &log);
        p.cabac = cabac;
        const encode_run run = encode_pictures(p, 2);
        ASSERT_TRUE(run.opened);
        const parsed_stream ps = parse_stream(run.stream);
        EXPECT_EQ(ps.pps.cabac, cabac);
        EXPECT_EQ(run.params.cabac, cabac);
        EXPECT_FALSE(log.has("coding with CAVLC"));
    }
}

// Slice headers field by field: the deblocking decision and offsets, the QP
// delta, list sizes, cabac_init_idc and dec_ref_pic_marking, read back by
// the independent parser to exactly the bits written.
TEST(Slices, HeaderFields) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        const char *name;
        std::function<void(vorq_params &)> set;
        int slice_type, idr_pic_id, qp, nal_ref_idc, ref0, ref1;
        int disable, alpha_div2, beta_div2;
    };
    const row rows[] = {
        {"IDR", [](vorq_params &) {}, SLICE_TYPE_I, 0, 26, 3, 0, 0, 0, 0, 0},
        {"QP 10 leaves the filter off", [](vorq_params &) {}, SLICE_TYPE_I, 5, 10, 3, 0, 0, 1, 0, 0},
        {"QP 14 alpha 2 keeps it on", [](vorq_params &p) { p.deblock_alpha = 2; }, SLICE_TYPE_P, -1, 14, 2, 1, 0,
         0, 2, 0},
        {"QP 13 alpha 2 is off", [](vorq_params &p) { p.deblock_alpha = 2; }, SLICE_TYPE_P, -1, 13, 2, 1, 0, 1, 0,
         0},
        {"offsets halved in the syntax", [](vorq_params &p) { p.deblock_alpha = -3; p.deblock_beta = 4; },
         SLICE_TYPE_P, -1, 30, 2, 2, 0, 0, -3, 4},
        {"filter disabled", [](vorq_params &p) { p.deblock = 0; }, SLICE_TYPE_I, -1, 40, 2, 0, 0, 1, 0, 0},
        {"CABAC P with init idc", [](vorq_params &p) { p.cabac = 1; p.cabac_init_idc = 2; }, SLICE_TYPE_P, -1, 26,
         2, 3, 0, 0, 0, 0},
        {"disposable spatial B", [](vorq_params &p) { p.bframes = 2; p.direct = 1; p.cabac = 0; }, SLICE_TYPE_B,
         -1, 28, 0, 1, 1, 0, 0, 0},
        {"reference B, two lists", [](vorq_params &p) { p.bframes = 3; p.b_pyramid = 1; p.ref = 2; },
         SLICE_TYPE_B, -1, 27, 2, 2, 1, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_encoder t;
        t.p().cabac = 0;
        r.set(t.p());
        t.derive();
        vorq_encoder *h = t.h.get();
        h->mb_width = 22;
        h->mb_height = 18;
        h->mb_count = 22 * 18;
        h->ref0_count = r.ref0;
        h->ref1_count = r.ref1;
        h->reorder_l0 = 0;
        slice_header_init(h, &h->sh, r.slice_type, r.idr_pic_id, 7, r.qp);
        h->sh.poc_lsb = 12;
        const int nal_type = r.idr_pic_id >= 0 ? 5 : 1;
        int64_t header_bits = 0;
        test_nal nal = write_and_split(nal_type, [&](vorq_bs *s) {
            slice_header_write(s, &h->sh, r.nal_ref_idc);
            header_bits = bits_position(s);
            bits_put_trailing(s);
        });
        nal.ref_idc = r.nal_ref_idc;
        const parsed_sps sps = parse_sps(write_and_split(7, [&](vorq_bs *s) { sps_write(s, &h->sps); }).rbsp);
        const parsed_pps pps = parse_pps(write_and_split(8, [&](vorq_bs *s) { pps_write(s, &h->pps); }).rbsp, sps);
        const parsed_slice_header sh = parse_slice_header(nal, sps, pps);
        EXPECT_EQ(sh.header_bits, (size_t)header_bits);
        EXPECT_EQ(sh.first_mb, 0);
        EXPECT_EQ(sh.slice_type, r.slice_type);
        EXPECT_EQ(sh.frame_num, 7);
        EXPECT_EQ(sh.poc_lsb, 12);
        EXPECT_EQ(sh.idr_pic_id, r.idr_pic_id);
        EXPECT_EQ(sh.slice_qp_delta, r.qp - h->pps.pic_init_qp);
        EXPECT_EQ(sh.disable_deblocking_filter_idc, r.disable);
        EXPECT_EQ(sh.slice_alpha_c0_offset_div2, r.alpha_div2);
        EXPECT_EQ(sh.slice_beta_offset_div2, r.beta_div2);
        if (r.slice_type != SLICE_TYPE_I) {
            EXPECT_EQ(sh.num_ref_idx_override, 1);
            EXPECT_EQ(sh.num_ref_idx_l0_active, std::max(1, r.ref0));
            if (r.slice_type == SLICE_TYPE_B) {
                EXPECT_EQ(sh.num_ref_idx_l1_active, std::max(1, r.ref1));
                EXPECT_EQ(sh.direct_spatial_mv_pred, t.p().direct == 1);
            }
            EXPECT_EQ(sh.cabac_init_idc, t.p().cabac ? t.p().cabac_init_idc : 0);
        }
        // The filter uses twice the coded offsets.
        EXPECT_EQ(h->sh.alpha_c0_offset, 2 * t.p().deblock_alpha);
    }
}
