// Inputs that the fuzz targets (tests/fuzz) found crashing or misbehaving,
// kept as table rows so that every build checks them without the fuzzer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/encode_harness.h"

namespace {

// Parameter records and picture sequences: open must accept them, every
// picture must come out with a real type, and no call may fail.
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
    }
}

}  // namespace
