// The picture pipeline and the slice loop seen from the stream: coding order,
// picture order counts, frame_num, nal_ref_idc, headers before IDR pictures,
// reference list sizes and reordering, slices, and complete NAL units.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "encoder/encoder.h"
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
    {"two B-frames forced, with delimiters", [](vorq_params &p) { p.bframes = 2; p.aud = 1; },
     {IDR, B, B, P, B, B, P},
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
        // A delimiter carries the type of the picture it starts: primary_pic_type
        // 0 (I), 1 (P) or 2 (B) and the stop bit.
        size_t slice = 0, delimiters = 0;
        for (size_t i = 0; i < ps.nals.size(); i++) {
            if (ps.nals[i].type == 1 || ps.nals[i].type == 5) slice++;
            if (ps.nals[i].type != 9) continue;
            delimiters++;
            ASSERT_LT(slice, ps.slices.size());
            const int t = ps.slices[slice].sh.slice_type;
            EXPECT_EQ(ps.nals[i].rbsp, std::vector<uint8_t>{(uint8_t)((t == 2 ? 0 : t == 0 ? 1 : 2) << 5 | 0x10)});
            EXPECT_EQ(ps.nals[i].ref_idc, 0);
        }
        EXPECT_EQ(delimiters, p.aud ? r.expect.size() : 0u);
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
        // Every flat picture has a new colour: each would be a scene cut.
        p.scenecut = -1;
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

// Constant QP: the picture QP by type from qp, ip_ratio and pb_ratio, a
// caller's forced QP obeyed, all of it in the slice headers too.
TEST(Pipeline, ConstantQpByPictureType) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(32, 32, &log);
    p.bframes = 3;
    p.b_pyramid = 1;
    // Display 0..5: IDR, B, BREF, B, P, then P with QP 40 forced (41 = QP + 1).
    const encode_run run = encode_pictures(p, 6, {}, {0, 0, 0, 0, 0, 41});
    ASSERT_TRUE(run.opened);
    const parsed_stream ps = parse_stream(run.stream);
    ASSERT_EQ(ps.slices.size(), 6u);
    // qscale 0.85 * 2^((qp - 12) / 6): I = 26 - 6 log2(1.4) = 23.1, B = 26 + 6 log2(1.3) = 28.3,
    // the reference B between P and B.
    const std::map<int, int> qp_by_display = {{0, 23}, {4, 26}, {2, 27}, {1, 28}, {3, 28}, {5, 40}};
    for (size_t k = 0; k < run.pictures.size(); k++) {
        const int display = (int)run.pictures[k].pts;
        SCOPED_TRACE("picture " + std::to_string(display));
        EXPECT_EQ(run.pictures[k].qp_plus1 - 1, qp_by_display.at(display));
        EXPECT_EQ(ps.pps.pic_init_qp + ps.slices[k].sh.slice_qp_delta, qp_by_display.at(display));
    }
}

// The scene-cut threshold: the bias grows with the distance from the last
// IDR picture, skipped macroblocks scale the intra cost up, a picture of
// only skips is never a cut.
TEST(Pipeline, SceneCutThreshold) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(64, 64, &log);  // 16 macroblocks
    vorq_encoder *h = vorq_encoder_open(&p);      // keyint 250, keyint_min 25, scenecut 40
    ASSERT_NE(h, nullptr);
    vorq_frame *f = h->frames.free_frames[0];
    struct row {
        int gop, skips;
        int64_t icost, pcost;
        bool cut;
    };
    // tmax 0.4, tmin 0.4 x 25 / 1000 = 0.01: bias 0.0025 below gop 6,
    // 0.008 at gop 20, 0.01 + 0.39 x 75 / 225 = 0.14 at gop 100, 0.4 at 250.
    const row rows[] = {
        {3, 0, 1000, 998, true},    {3, 0, 1000, 997, false},   {20, 0, 1000, 993, true},
        {20, 0, 1000, 991, false},  {100, 0, 1000, 861, true},  {100, 0, 1000, 858, false},
        {250, 0, 1000, 601, true},  {250, 0, 1000, 599, false}, {100, 8, 500, 861, true},  // 500 x 16 / 8
        {100, 8, 500, 858, false},  {100, 16, 1000, 5000, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("gop " + std::to_string(r.gop) + " skips " + std::to_string(r.skips) + " P cost " +
                     std::to_string(r.pcost));
        h->frames.last_idr = 0;
        f->frame_number = r.gop;
        h->fenc = f;
        memset(&h->frame_stats, 0, sizeof(h->frame_stats));
        h->frame_stats.mb_count[MB_P_SKIP] = r.skips;
        h->frame_stats.intra_cost = r.icost;
        h->frame_stats.inter_cost = r.pcost;
        EXPECT_EQ(scene_cut_detected(h), r.cut);
    }
    EXPECT_TRUE(log.has("scene cut at 3 Icost:1000 Pcost:998 ratio:0.998 bias=0.002 lastIDR:3 (I:0 P:0 S:0)\n"))
        << log.all();
    h->fenc = nullptr;
    vorq_encoder_close(h);
}

// What a cut makes of the pictures: the last B picture before it becomes
// the P picture (the cut one is decided again), or the cut picture becomes
// IDR (far enough from the last IDR) or I.
TEST(Pipeline, SceneCutRetyping) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(32, 32, &log);
    p.bframes = 2;
    vorq_encoder *h = vorq_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    vorq_frame *f[3];
    for (int i = 0; i < 3; i++) f[i] = vorq_frame_shift(h->frames.free_frames);
    ASSERT_NE(f[2], nullptr);
    auto set = [&](vorq_frame *x, int number, int type) {
        x->frame_number = number;
        x->type = type;
    };

    // P33 coded first, B31 and B32 waiting: B32 becomes the P picture, P33
    // goes back to the front of `next` to be decided again.
    set(f[0], 33, P);
    set(f[1], 31, B);
    set(f[2], 32, B);
    h->frames.last_idr = 0;
    h->frame_num = 5;
    h->fenc = f[0];
    vorq_frame_put(h->frames.current, f[2]);  // not in display order
    vorq_frame_put(h->frames.current, f[1]);
    scene_cut_retype(h);
    EXPECT_EQ(h->frame_num, 5);  // the picture snapshot, not the retyping, takes back the attempt's frame_num
    EXPECT_EQ(h->fenc, f[2]);
    EXPECT_EQ(f[2]->type, P);
    EXPECT_EQ(h->frames.next[0], f[0]);
    EXPECT_EQ(f[0]->type, A);  // b_adapt or more than one B: decided again
    EXPECT_EQ(h->frames.current[0], f[1]);
    EXPECT_EQ(h->frames.current[1], nullptr);
    vorq_frame_shift(h->frames.next);
    vorq_frame_shift(h->frames.current);

    // No B picture before it, 40 pictures after the IDR (keyint_min 25): IDR,
    // and the pictures waiting in `current` go back to `next` in display order.
    set(f[0], 40, P);
    set(f[1], 39, B);
    set(f[2], 41, B);
    h->frame_num = 7;
    h->fenc = f[0];
    vorq_frame_put(h->frames.next, f[2]);
    vorq_frame_put(h->frames.current, f[1]);
    f[1]->type = P;  // not a B: the cut picture has no B run before it
    scene_cut_retype(h);
    EXPECT_EQ(h->fenc, f[0]);
    EXPECT_EQ(f[0]->type, IDR);
    EXPECT_EQ(f[0]->poc, 0);
    EXPECT_EQ(h->frame_num, 0);
    EXPECT_EQ(h->frames.current[0], nullptr);
    EXPECT_EQ(h->frames.next[0], f[1]);
    EXPECT_EQ(h->frames.next[1], f[2]);
    vorq_frame_shift(h->frames.next);
    vorq_frame_shift(h->frames.next);

    // Too close to the last IDR picture: I.
    set(f[0], 10, P);
    h->frame_num = 3;
    h->fenc = f[0];
    scene_cut_retype(h);
    EXPECT_EQ(f[0]->type, I);
    EXPECT_EQ(h->frame_num, 3);

    h->fenc = nullptr;
    for (vorq_frame *x : f) vorq_frame_put(h->frames.free_frames, x);
    vorq_encoder_close(h);
}
