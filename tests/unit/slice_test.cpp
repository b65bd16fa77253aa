// Slices and whole pictures: the cut into slices, complete NAL units however
// large a picture is, and streams that the reference decoder decodes to the
// encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/decoder.h"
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

// Slices cut at whole macroblock rows, i x H / n, with identical headers but
// for first_mb_in_slice.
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
            EXPECT_EQ(sh.first_mb, r.first_rows[k % n] * mb_width) << "slice " << k;
            EXPECT_EQ(sh.slice_type, first.slice_type);
            EXPECT_EQ(sh.frame_num, first.frame_num);
            EXPECT_EQ(sh.poc_lsb, first.poc_lsb);
            EXPECT_EQ(sh.idr_pic_id, first.idr_pic_id);
            EXPECT_EQ(sh.nal_ref_idc, first.nal_ref_idc);
            EXPECT_EQ(sh.slice_qp_delta, first.slice_qp_delta);
        }
    }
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
        {"cabac asked", 48, 32, 4, [](vorq_params &p) { p.cabac = 1; }},
        {"cropped 34x18", 34, 18, 3, [](vorq_params &) {}},
        {"four slices", 176, 144, 3, [](vorq_params &p) { p.threads = 4; }},
        {"delimiters and IDR every 2", 32, 32, 5, [](vorq_params &p) { p.aud = 1; p.keyint = 2; }},
        {"three references", 32, 32, 6, [](vorq_params &p) { p.ref = 3; }},
        // 1.5 MB of I_PCM against a first buffer of 1,000,000 bytes.
        {"one slice beyond the output buffer", 1024, 1024, 2, [](vorq_params &) {}},
        {"slices beyond the output buffer", 1024, 1024, 2, [](vorq_params &p) { p.threads = 3; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(r.width, r.height, &log);
        r.set(p);
        const encode_run run = encode_pictures(p, r.frames);
        ASSERT_TRUE(run.opened) << log.all();
        EXPECT_EQ(run.failures, 0);
        const decode_result dec = decode_openh264(run.stream);
        ASSERT_TRUE(dec.ok) << dec.error;
        const std::vector<yuv_picture> recon = reconstructions(run, r.width, r.height);
        EXPECT_EQ(compare_pictures(r.name, "openh264", recon, dec.pictures), "");
        const std::vector<yuv_picture> source = split_i420(run.source, r.width, r.height);
        EXPECT_EQ(compare_pictures(r.name, "source", source, recon), "");
        if (r.width == 1024) EXPECT_TRUE(log.has("output buffer grown")) << log.all();
    }
}

// CABAC is written only once a CABAC macroblock writer exists; until then
// the stream says CAVLC, and a debug line says why.
TEST(Slices, CabacRequestCodedAsCavlc) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(32, 32, &log);
    p.cabac = 1;
    const encode_run run = encode_pictures(p, 2);
    ASSERT_TRUE(run.opened);
    const parsed_stream ps = parse_stream(run.stream);
    EXPECT_EQ(ps.pps.cabac, 0);
    EXPECT_EQ(run.params.cabac, 0);
    EXPECT_TRUE(log.has("coding with CAVLC"));
    for (const auto &l : log.lines)
        if (l.second.find("coding with CAVLC") != std::string::npos) EXPECT_EQ(l.first, VORQ_LOG_DEBUG);
}
