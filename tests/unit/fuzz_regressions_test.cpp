// Inputs that the fuzz targets (tests/fuzz) found crashing or misbehaving,
// kept as table rows so that every build checks them without the fuzzer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace
