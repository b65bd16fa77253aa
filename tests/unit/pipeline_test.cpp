// The picture pipeline and the slice loop seen from the stream: coding order,
// picture order counts, frame_num, nal_ref_idc, headers before IDR pictures,
// reference list sizes and reordering, slices, and complete NAL units.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/support/decoder.h"
#include "tests/unit/encode_harness.h"

namespace {

constexpr int I = VORQ_TYPE_I, IDR = VORQ_TYPE_IDR, P = VORQ_TYPE_P, B = VORQ_TYPE_B, BREF = VORQ_TYPE_BREF,
              A = VORQ_TYPE_AUTO;

// One coded picture as the stream and the output picture show it.
struct coded {
    int display;  // pts = display number
    int nal_type, ref_idc, frame_num, poc;
    int out_type;  // type reported with the output picture
};

struct order_row {
    const char *name;
    std::function<void(vorq_params &)> set;
    std::vector<int> types;  // requested, display order
    std::vector<coded> expect;  // coding order
    const char *nal_types = nullptr;  // the stream's NAL types, pictures separated by '|'
};

const order_row kOrderRows[] = {
    {"no B-frames", [](vorq_params &) {}, {A, A, A, A},
     {{0, 5, 3, 0, 0, IDR}, {1, 1, 2, 1, 2, P}, {2, 1, 2, 2, 4, P}, {3, 1, 2, 3, 6, P}},
     "6785|1|1|1"},
    {"two B-frames forced", [](vorq_params &p) { p.bframes = 2; }, {IDR, B, B, P, B, B, P},
     {{0, 5, 3, 0, 0, IDR}, {3, 1, 2, 1, 6, P}, {1, 1, 0, 2, 2, B}, {2, 1, 0, 2, 4, B},
      {6, 1, 2, 2, 12, P}, {4, 1, 0, 3, 8, B}, {5, 1, 0, 3, 10, B}}},
    {"B run ended by the input", [](vorq_params &p) { p.bframes = 3; }, {A, A, A},
     {{0, 5, 3, 0, 0, IDR}, {2, 1, 2, 1, 4, P}, {1, 1, 0, 2, 2, B}}},
    {"pyramid", [](vorq_params &p) { p.bframes = 3; p.b_pyramid = 1; }, {A, A, A, A, A},
     {{0, 5, 3, 0, 0, IDR}, {4, 1, 2, 1, 8, P}, {2, 1, 2, 2, 4, B}, {1, 1, 0, 3, 2, B}, {3, 1, 0, 3, 6, B}}},
    {"forced IDR and I mid-stream, with delimiters", [](vorq_params &p) { p.aud = 1; },
     {IDR, P, I, IDR, P},
     {{0, 5, 3, 0, 0, IDR}, {1, 1, 2, 1, 2, P}, {2, 1, 2, 2, 4, I}, {3, 5, 3, 0, 0, IDR}, {4, 1, 2, 1, 2, P}},
     "96785|91|91|9785|91"},
    {"keyint 3", [](vorq_params &p) { p.keyint = 3; }, {A, A, A, A, A, A, A},
     {{0, 5, 3, 0, 0, IDR}, {1, 1, 2, 1, 2, P}, {2, 1, 2, 2, 4, P}, {3, 5, 3, 0, 0, IDR},
      {4, 1, 2, 1, 2, P}, {5, 1, 2, 2, 4, P}, {6, 5, 3, 0, 0, IDR}}},
    {"B after keyint IDR", [](vorq_params &p) { p.bframes = 1; p.keyint = 4; }, {A, A, A, A, A, A},
     {{0, 5, 3, 0, 0, IDR}, {2, 1, 2, 1, 4, P}, {1, 1, 0, 2, 2, B}, {3, 1, 2, 2, 6, P},
      {4, 5, 3, 0, 0, IDR}, {5, 1, 2, 1, 2, P}}},
};

std::string nal_type_string(const std::vector<uint8_t> &stream) {
    std::string s;
    bool after_slice = false;
    for (const test_nal &n : split_annexb(stream)) {
        const bool slice = n.type == 1 || n.type == 5;
        if (after_slice && !slice) s += '|';
        if (after_slice && slice) s += '|';  // one slice per picture here
        s += std::to_string(n.type);
        after_slice = slice;
    }
    return s;
}

}  // namespace

TEST(Pipeline, CodingOrderNumberingAndHeaders) {
    REQUIRE_PARAMETER_SETS();
    for (const order_row &r : kOrderRows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(32, 32, &log);
        r.set(p);
        const encode_run run = encode_pictures(p, (int)r.types.size(), r.types);
        ASSERT_TRUE(run.opened) << log.all();
        EXPECT_EQ(run.failures, 0);
        const parsed_stream ps = parse_stream(run.stream);
        ASSERT_EQ(ps.slices.size(), r.expect.size());
        ASSERT_EQ(run.pictures.size(), r.expect.size());
        const int poc_mask = (1 << ps.sps.log2_max_poc_lsb) - 1;
        int idr_count = 0;
        for (size_t k = 0; k < r.expect.size(); k++) {
            const coded &e = r.expect[k];
            const parsed_slice_header &sh = ps.slices[k].sh;
            SCOPED_TRACE("coded picture " + std::to_string(k));
            ASSERT_TRUE(sh.ok);
            EXPECT_EQ(run.pictures[k].pts, e.display);
            EXPECT_EQ(run.pictures[k].type, e.out_type);
            EXPECT_EQ(sh.nal_type, e.nal_type);
            EXPECT_EQ(sh.nal_ref_idc, e.ref_idc);
            EXPECT_EQ(sh.frame_num, e.frame_num);
            EXPECT_EQ(sh.poc_lsb, e.poc & poc_mask);
            const int slice_type = e.out_type == B ? 1 : e.out_type == P ? 0 : 2;
            EXPECT_EQ(sh.slice_type, slice_type);
            if (e.nal_type == 5) { EXPECT_EQ(sh.idr_pic_id, idr_count++); }
            // IDR: no_output_of_prior_pics and long_term_reference; other
            // references: the sliding window; disposable pictures: nothing.
            EXPECT_EQ(sh.adaptive_ref_pic_marking, 0);
            if (slice_type != 2) { EXPECT_EQ(sh.num_ref_idx_override, 1); }  // even with one reference
        }
        if (r.nal_types) { EXPECT_EQ(nal_type_string(run.stream), r.nal_types); }
        // Exactly one version SEI, first; SPS and PPS before every IDR slice.
        int sei = 0;
        for (size_t i = 0; i < ps.nals.size(); i++) {
            if (ps.nals[i].type == 6) {
                sei++;
                EXPECT_LE(i, p.aud ? 1u : 0u);
            }
            if (ps.nals[i].type == 5 && (i == 0 || ps.nals[i - 1].type == 8)) {
                ASSERT_GE(i, 2u);
                EXPECT_EQ(ps.nals[i - 2].type, 7);
            } else if (ps.nals[i].type == 5) {
                ADD_FAILURE() << "IDR slice without parameter sets at NAL " << i;
            }
        }
        EXPECT_EQ(sei, 1);
        // Pictures held back for reordering: the first `bframes` calls return nothing.
        for (int c = 0; c < p.bframes && c < (int)run.nal_counts.size(); c++) EXPECT_EQ(run.nal_counts[c], 0);
        EXPECT_EQ(run.nal_counts.back(), 0);  // the drained encoder returns nothing
    }
}

// Reference list sizes and the explicit list-0 order where POC order and
// frame_num order differ (a reference B picture coded after a later P).
TEST(Pipeline, ReferenceListsInSliceHeaders) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(32, 32, &log);
    p.bframes = 3;
    p.b_pyramid = 1;
    p.ref = 2;
    const encode_run run = encode_pictures(p, 9);
    ASSERT_TRUE(run.opened);
    const parsed_stream ps = parse_stream(run.stream);
    // Coding order 0 4 2 1 3 8 6 5 7.
    const std::vector<int> display = {0, 4, 2, 1, 3, 8, 6, 5, 7};
    ASSERT_EQ(ps.slices.size(), display.size());
    for (size_t k = 0; k < display.size(); k++) EXPECT_EQ(run.pictures[k].pts, display[k]);
    auto sh = [&](int k) { return ps.slices[k].sh; };
    // P4 after the IDR: one reference, still stated with the override flag.
    EXPECT_EQ(sh(1).num_ref_idx_override, 1);
    EXPECT_EQ(sh(1).num_ref_idx_l0_active, 1);
    EXPECT_EQ(sh(1).reorder_l0, 0);
    // BREF2: list 0 = {I0}, list 1 = {P4}.
    EXPECT_EQ(sh(2).num_ref_idx_l0_active, 1);
    EXPECT_EQ(sh(2).num_ref_idx_l1_active, 1);
    // P8 (frame_num 3): by POC P4 (frame_num 1) comes before BREF2 (frame_num
    // 2), the reverse of the default order: reordered explicitly.
    EXPECT_EQ(sh(5).frame_num, 3);
    EXPECT_EQ(sh(5).num_ref_idx_l0_active, 2);
    ASSERT_EQ(sh(5).reorder_l0, 1);
    const std::vector<std::pair<int, int>> entries = {{0, 1}, {1, 0}};
    EXPECT_EQ(sh(5).reorder_entries[0], entries);
    EXPECT_FALSE(log.has("diff frame num == 0"));
}

// frame_num and POC wrap with the largest counters the syntax allows, and
// restart at the IDR picture that the keyframe interval forces.
TEST(Pipeline, CountersWrapWithLongKeyint) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        int keyint, frames, idr_count, frame_num_wraps;
    };
    // With one B-frame every other picture is a reference: frame_num passes
    // 2^16 only after 2^17 pictures.
    const row rows[] = {{100000, 100040, 2, 0}, {200000, 2 * 65536 + 40, 1, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE("keyint " + std::to_string(r.keyint));
        log_capture log;
        vorq_params p = harness_params(16, 16, &log);
        p.keyint = r.keyint;
        p.bframes = 1;
        p.b_adapt = 0;
        p.psnr = 0;
        p.log_level = VORQ_LOG_WARNING;
        const encode_run run = encode_pictures(p, r.frames, {}, {}, SYNTH_FLAT);
        ASSERT_TRUE(run.opened);
        const parsed_stream ps = parse_stream(run.stream);
        EXPECT_EQ(ps.sps.log2_max_frame_num, 16);
        EXPECT_EQ(ps.sps.log2_max_poc_lsb, 16);
        ASSERT_EQ(ps.slices.size(), (size_t)r.frames);
        int idr_display = 0, refs = 0, last_ref_fn = 0, idr = 0, fn_wraps = 0, poc_wraps = 0, last_poc = 0;
        for (size_t k = 0; k < ps.slices.size(); k++) {
            const parsed_slice_header &sh = ps.slices[k].sh;
            const int display = (int)run.pictures[k].pts;
            if (sh.nal_type == 5) {
                idr++;
                idr_display = display;
                refs = 0;
                last_poc = 0;
            }
            ASSERT_EQ(sh.poc_lsb, 2 * (display - idr_display) & 0xffff) << "picture " << display;
            if (sh.nal_ref_idc) {
                ASSERT_EQ(sh.frame_num, refs++ & 0xffff) << "picture " << display;
                fn_wraps += sh.nal_type != 5 && sh.frame_num < last_ref_fn;
                last_ref_fn = sh.frame_num;
                poc_wraps += sh.poc_lsb < last_poc;
                last_poc = sh.poc_lsb;
            } else {
                // A disposable picture: the previous reference's frame_num + 1.
                ASSERT_EQ(sh.frame_num, (last_ref_fn + 1) & 0xffff) << "picture " << display;
            }
        }
        EXPECT_EQ(idr, r.idr_count);
        EXPECT_EQ(fn_wraps, r.frame_num_wraps);
        EXPECT_GE(poc_wraps, 3);
    }
}
