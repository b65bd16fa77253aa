// Inputs that the fuzz targets (tests/fuzz) found crashing or misbehaving,
// kept as table rows so that every build checks them without the fuzzer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frontend/input.h"
#include "tests/support/decoder.h"
#include "tests/unit/encode_harness.h"

namespace {

// Parameter records and picture sequences: open must accept them, every
// picture must come out with a real type, no call may fail, and (where
// libopenh264 is linked) the stream must decode to the reconstruction.
struct encode_case {
    const char *name;
    int width, height;
    std::function<void(vorq_params &)> tweak;
    std::vector<int> types;  // requested per picture; the rest automatic
    int frames;
};

const encode_case encode_cases[] = {
    // The half-sample filters formed a pointer before their column-sum
    // array on every row (undefined, caught by the sanitizers).
    {"defaults, narrow picture", 32, 16, [](vorq_params &) {}, {}, 2},
    // A type code outside AUTO..B was coded as a B picture, with nothing in
    // list 1: the neighbour cache read through a null reference array.
    {"unknown type after a forced P", 18, 74, [](vorq_params &) {}, {VORQ_TYPE_P, -1}, 2},
    {"unknown types with B pictures", 32, 32, [](vorq_params &p) { p.bframes = 2; }, {6, 1000, -7, VORQ_TYPE_P}, 4},
    {"unknown type with CABAC", 32, 32, [](vorq_params &p) { p.cabac = 1; }, {VORQ_TYPE_AUTO, 7}, 2},
    // A chroma location outside 0..5 went into the VUI as it was: the SPS
    // was one no decoder accepts.
    {"chroma location far below 0", 32, 32, [](vorq_params &p) { p.chromaloc = -2147418325; }, {}, 1},
    {"chroma location 6", 32, 32, [](vorq_params &p) { p.chromaloc = 6; }, {}, 1},
};

TEST(FuzzRegressions, AcceptedParametersEncode) {
    REQUIRE_PARAMETER_SETS();
    for (const encode_case &c : encode_cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        vorq_params p = harness_params(c.width, c.height, &log);
        c.tweak(p);
        const encode_run run = encode_pictures(p, c.frames, c.types);
        ASSERT_TRUE(run.opened) << log.all();
        EXPECT_EQ(run.failures, 0) << log.all();
        ASSERT_EQ((int)run.pictures.size(), c.frames);
        for (const coded_picture &pic : run.pictures)
            EXPECT_TRUE(pic.type >= VORQ_TYPE_IDR && pic.type <= VORQ_TYPE_B) << "coded type " << pic.type;
        // libopenh264 is a trustworthy judge of streams without B pictures.
        if (!openh264_available() || run.params.bframes) continue;
        std::vector<yuv_picture> recon;
        for (const coded_picture &pic : run.pictures) {
            yuv_picture y(c.width, c.height);
            for (int i = 0; i < 3; i++) y.set_plane(i, pic.recon[i].data(), y.plane_width(i));
            recon.push_back(std::move(y));
        }
        const decode_result d = decode_openh264(run.stream);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(compare_pictures(c.name, "openh264", recon, d.pictures), "");
    }
}

// fuzz_params input
// 5eWQABAQp78VHyXQPyXQH2C4uMKYCSCCSAv09I+Pj4+PT09PT0/Q0NDQ0NBOTjFOp98AAE5OTto/AGUlAdDGAAA=
// as the target builds it: the record, then one noise picture asking for
// qp_plus1 -2, which forces QP 0 (the clipped value). Of all the fields only
// that one and dct8x8 matter: the 8x8 transform of noise at QP 0 has levels
// that needed CAVLC level_prefix 16, legal in High profile streams but not
// read by libopenh264 ("bitstream error" at the first access unit). Such a
// macroblock is now written as I_PCM. (The record's negative ratetol is
// refused at open since; the stream is the same with any ratetol.)
TEST(FuzzRegressions, ForcedQp0With8x8TransformDecodes) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(38, 2, &log);
    p.cpu &= 0x80;
    p.colorprim = 65535;
    p.ref = 51;
    p.keyint = 15;
    p.keyint_min = 261092596;
    p.bframes = -816885937;
    p.intra = 41;
    p.dct8x8 = 1344618448;
    p.subme = -4;
    p.qp = 51;
    p.ratetol = -2;
    vorq_encoder *refused = vorq_encoder_open(&p);
    EXPECT_EQ(refused, nullptr);
    vorq_encoder_close(refused);
    p.ratetol = 1.0f;
    vorq_encoder *h = vorq_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.all();
    vorq_picture pic;
    ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420 | VORQ_CSP_VFLIP, p.width, p.height), 0);
    uint32_t seed = 0;  // the target's noise: a linear congruential sequence over every stride
    for (int i = 0; i < 3; i++)
        for (int y = 0; y < (i ? p.height / 2 : p.height); y++)
            for (int x = 0; x < pic.img.stride[i]; x++) {
                seed = seed * 1664525u + 1013904223u;
                pic.img.plane[i][(size_t)y * pic.img.stride[i] + x] = (uint8_t)(seed >> 24);
            }
    pic.type = -1;
    pic.qp_plus1 = -2;
    pic.pts = INT64_MIN;
    std::vector<uint8_t> stream;
    std::vector<yuv_picture> recon;
    std::vector<int> qps;
    for (vorq_picture *in = &pic;; in = nullptr) {
        vorq_nal *nal;
        int n;
        vorq_picture out;
        ASSERT_EQ(vorq_encoder_encode(h, &nal, &n, in, &out), 0);
        if (!n && !in) break;
        for (int k = 0; k < n; k++) {
            std::vector<uint8_t> buf((size_t)nal[k].payload_size * 3 / 2 + 16);
            int size = (int)buf.size();
            ASSERT_GT(vorq_nal_encode(buf.data(), &size, 1, &nal[k]), 0);
            stream.insert(stream.end(), buf.begin(), buf.begin() + size);
        }
        if (!n) continue;
        qps.push_back(out.qp_plus1 - 1);
        yuv_picture y(p.width, p.height);
        for (int i = 0; i < 3; i++) y.set_plane(i, out.img.plane[i], out.img.stride[i]);
        recon.push_back(std::move(y));
    }
    vorq_picture_clean(&pic);
    vorq_encoder_close(h);
    EXPECT_EQ(qps, std::vector<int>{0});
    if (!openh264_available()) return;
    const decode_result d = decode_openh264(stream);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(compare_pictures("fuzz", "openh264", recon, d.pictures), "");
}

// YUV4MPEG2 streams read by index in the given order: each read must give
// the expected result (INPUT_OK, INPUT_END or INPUT_ERROR).
struct y4m_case {
    const char *name;
    std::string bytes;
    std::vector<std::pair<int, int>> reads;  // index, result
};

std::string y4m_bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(FuzzRegressions, Y4mReadsReportDamage) {
    const y4m_case cases[] = {
        // Junk between the header and the only frame line: the failed skips
        // moved the stream on but left the reader's position counting
        // pictures, so a later read of picture 0 returned the samples behind
        // the misplaced frame line as if they were picture 0.
        {"junk before the first frame line",
         "YUV4MPEG2 W4 H2\n" + y4m_bytes({0x1a, 0x27, 0x34, 0x41, 0x4e, 0x5b, 0x68, 0x75, 0xc2, 0x8f, 0x02, 0x0f, 0x1c,
                                          0x56, 0x34}) +
             "FRAME\n" + std::string(12, 'y'),
         {{0, INPUT_ERROR}, {1, INPUT_ERROR}, {2, INPUT_ERROR}, {1, INPUT_ERROR}, {0, INPUT_ERROR}}},
    };
    for (const y4m_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testing::TempDir() + "vorq_fuzz_regression_" + std::to_string(getpid()) + ".y4m";
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fclose(f);
        vorq_params p;
        vorq_param_default(&p);
        void *handle = nullptr;
        ASSERT_EQ(y4m_reader.open_input(path.c_str(), &handle, &p), 0);
        vorq_picture pic;
        ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, p.width, p.height), 0);
        for (auto [index, expected] : c.reads)
            EXPECT_EQ(y4m_reader.read_input_frame(&pic, handle, index, p.width, p.height), expected)
                << "picture " << index;
        vorq_picture_clean(&pic);
        y4m_reader.close_input(handle);
        unlink(path.c_str());
    }
}

// fuzz_stats input (reduced): a record whose texture bits add up beyond
// int. The bit model summed the two counts as ints: a signed overflow,
// undefined (the sanitizer build of this test reports it).
TEST(FuzzRegressions, StatsWithHugeBitCountsPlan) {
    REQUIRE_PARAMETER_SETS();
    const std::string path = testing::TempDir() + "vorq_fuzz_regression_" + std::to_string(getpid()) + ".log";
    const std::string text = "#options: 32x16 fps=25/1 bframes=1\n"
                             "in:0 out:0 type:I q:51.00 itex:5 ptex:2222222222 mv:0 misc:0 imb:0 pmb:0 smb:0;\n";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    log_capture log;
    vorq_params p = harness_params(32, 16, &log);
    p.bframes = 1;
    p.use_bitrate = 1;
    p.bitrate = 100;
    p.stat_read = 1;
    p.stat_in = path.c_str();
    const encode_run run = encode_pictures(p, 2);
    unlink(path.c_str());
    ASSERT_TRUE(run.opened) << log.all();
    ASSERT_EQ(run.pictures.size(), 2u);
    // 2^31 bits at QP 51 cannot fit 100 kbit/s: the plan asks for the top QP.
    EXPECT_EQ(run.pictures[0].qp_plus1 - 1, 51) << log.all();
}

}  // namespace
