// Rate control through the library: constant QP offsets, the start of the
// bit-rate modes, forced QPs, loose bit-rate accuracy, VBV and zone
// messages, the settings that are refused or brought into range, the
// scene-cut re-code, a two-pass round trip through a statistics file, the
// plan's weighing of references that later pictures copy and of simple spans,
// the pass-2 correction that lands on the target when the plan is off, and
// CRF's first pictures coded like the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/unit/encode_harness.h"

namespace {

constexpr int kW = 176, kH = 144;

int qp_of(const coded_picture &c) { return c.qp_plus1 - 1; }

// kbit/s of the whole stream at 25 pictures per second.
double stream_kbps(const encode_run &r) {
    return r.pictures.empty() ? 0.0 : r.stream.size() * 8.0 * 25.0 / r.pictures.size() / 1000.0;
}

vorq_params abr_params(int kbps, log_capture *log) {
    vorq_params p = harness_params(kW, kH, log);
    p.use_bitrate = 1;
    p.bitrate = kbps;
    return p;
}

std::string temp_path(const char *name) {
    return (std::filesystem::temp_directory_path() /
            ("vorq_rc_" + std::to_string(getpid()) + "_" + name))
        .string();
}

// An independent leaky bucket over the pictures' slice payloads, filled at
// `kbps` up to `kbit`: how many pictures found it short.
int bucket_underflows(const encode_run &r, int kbps, int kbit, double init) {
    const double rate = kbps * 1000.0 / 25, size = kbit * 1000.0;
    double fill = size * init;
    int underflows = 0;
    for (const coded_picture &c : r.pictures) {
        fill += rate - c.slice_bytes * 8.0;
        if (fill < 0) underflows++;
        fill = std::min(std::max(fill, 0.0), size);
    }
    return underflows;
}

// A first pass at `kbps` over `frames` pictures that writes its statistics
// to `path`.
encode_run first_pass(const std::string &path, int kbps, int frames, int bframes = 0) {
    log_capture log;
    vorq_params p = abr_params(kbps, &log);
    p.bframes = bframes;
    p.stat_write = 1;
    p.stat_out = path.c_str();
    encode_run r = encode_pictures(p, frames);
    EXPECT_EQ(r.pictures.size(), (size_t)frames) << log.all();
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << log.all();
    return r;
}

// A copy of the statistics at `path`, named `name`, with every record line
// passed through `edit` (the options line is kept as it is).
std::string rewrite_stats(const std::string &path, const char *name,
                          const std::function<std::string(const std::string &)> &edit) {
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line)) out += (line.rfind("in:", 0) == 0 ? edit(line) : line) + "\n";
    const std::string copy = temp_path(name);
    std::ofstream(copy) << out;
    return copy;
}

// A copy of the statistics at `path`, named `name`, whose records of the
// pictures first .. end - 1 have their texture bits (itex, ptex) multiplied
// by `factor`.
std::string with_texture_scaled(const std::string &path, const char *name, int first, int end, double factor) {
    return rewrite_stats(path, name, [=](const std::string &line) {
        int in = 0;
        if (sscanf(line.c_str(), "in:%d", &in) != 1 || in < first || in >= end) return line;
        std::string out = line;
        for (const char *key : {" itex:", " ptex:"}) {
            const size_t at = out.find(key) + strlen(key), stop = out.find(' ', at);
            out.replace(at, stop - at, std::to_string((long long)(std::stoll(out.substr(at, stop - at)) * factor)));
        }
        return out;
    });
}

// A second pass at `kbps` over `frames` pictures from the statistics at
// `path`.
encode_run second_pass(const std::string &path, int kbps, int frames, float qcomp = 0.6f) {
    log_capture log;
    vorq_params p = abr_params(kbps, &log);
    p.stat_read = 1;
    p.stat_in = path.c_str();
    p.qcomp = qcomp;
    encode_run r = encode_pictures(p, frames);
    EXPECT_EQ(r.pictures.size(), (size_t)frames) << log.all();
    return r;
}

TEST(RateControl, ConstantQpOffsets) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(kW, kH, &log);
    p.qp = 26;
    p.ip_ratio = 1.4f;
    p.pb_ratio = 1.3f;
    p.bframes = 3;
    p.b_pyramid = 1;
    p.b_adapt = 0;
    p.scenecut = -1;
    const encode_run r = encode_pictures(p, 9);
    ASSERT_TRUE(r.opened);
    // Coding order: I0 P4 B2(ref) B1 B3 P8 B6(ref) B5 B7.
    ASSERT_EQ(r.pictures.size(), 9u);
    EXPECT_EQ(qp_of(r.pictures[0]), 23);  // I
    EXPECT_EQ(qp_of(r.pictures[1]), 26);  // P
    EXPECT_EQ(qp_of(r.pictures[2]), 27);  // B kept as reference: (28 + 26) / 2
    EXPECT_EQ(qp_of(r.pictures[3]), 28);  // B
}

TEST(RateControl, AbrStartQpAndFirstIntraPicture) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = abr_params(1000, &log);
    vorq_encoder *h = vorq_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vorq_encoder_params(h)->abr_start_qp, 30);
    vorq_encoder_close(h);
    // The first I picture takes the start QP scaled down by ip_ratio:
    // 30 - 6 log2(1.4) = 27.1.
    const encode_run r = encode_pictures(p, 2);
    ASSERT_GE(r.pictures.size(), 1u);
    EXPECT_EQ(qp_of(r.pictures[0]), 27);

    // At very high rates the start QP stays inside the QP range.
    log_capture log2;
    vorq_params q = abr_params(100000, &log2);
    h = vorq_encoder_open(&q);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vorq_encoder_params(h)->abr_start_qp, q.qpmin);
    vorq_encoder_close(h);
}

// A forced QP overrides every mode and is clipped to the syntax's range;
// forcing the first picture in ABR must not break the estimate of the rest.
TEST(RateControl, ForcedQpInEveryMode) {
    REQUIRE_PARAMETER_SETS();
    struct mode {
        const char *name;
        int use_bitrate, crf;
    } modes[] = {{"cqp", 0, 0}, {"abr", 1, 0}, {"crf", 0, 24}};
    for (const mode &m : modes) {
        SCOPED_TRACE(m.name);
        log_capture log;
        vorq_params p = harness_params(kW, kH, &log);
        p.use_bitrate = m.use_bitrate;
        p.bitrate = 200;
        p.crf = m.crf;
        const encode_run r = encode_pictures(p, 30, {}, {100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 0, 0, -5});
        ASSERT_EQ(r.pictures.size(), 30u);
        EXPECT_EQ(qp_of(r.pictures[0]), 51);
        EXPECT_EQ(qp_of(r.pictures[29]), 0);  // -5 - 1 clipped
        for (size_t i = 1; i < 29; i++) EXPECT_GE(qp_of(r.pictures[i]), p.qpmin) << "picture " << i;
        if (m.use_bitrate) {
            const double kbps = stream_kbps(r);
            EXPECT_LT(kbps, 2.0 * p.bitrate) << "the estimate ran away after a forced first picture";
        }
    }
}

// Loose accuracy of one-pass ABR on a synthetic clip, and the rate
// factor line of the summary.
TEST(RateControl, AbrHitsTheTargetLoosely) {
    REQUIRE_PARAMETER_SETS();
    double last = 0;
    for (int kbps : {120, 480}) {
        SCOPED_TRACE(kbps);
        log_capture log;
        vorq_params p = abr_params(kbps, &log);
        const encode_run r = encode_pictures(p, 100);
        ASSERT_EQ(r.pictures.size(), 100u);
        const double got = stream_kbps(r);
        EXPECT_NEAR(got, kbps, 0.15 * kbps);
        EXPECT_GT(got, last);
        last = got;
        EXPECT_TRUE(log.has("final ratefactor: ")) << log.all();
    }
}

// The synthetic clip's last third is far simpler than its start: a rate
// factor that weighs the first scenes for ever, and a rate that counts the
// slices but not the stream around them, fell 11 % short over 300 pictures.
TEST(RateControl, AbrFollowsAClipThatGrowsSimple) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = abr_params(127, &log);
    const encode_run r = encode_pictures(p, 300);
    ASSERT_EQ(r.pictures.size(), 300u);
    EXPECT_NEAR(stream_kbps(r), 127, 0.05 * 127);
}

TEST(RateControl, CrfHigherValueSmallerStream) {
    REQUIRE_PARAMETER_SETS();
    size_t last = SIZE_MAX;
    for (int crf : {18, 26, 34}) {
        log_capture log;
        vorq_params p = harness_params(kW, kH, &log);
        p.crf = crf;
        const encode_run r = encode_pictures(p, 30);
        ASSERT_EQ(r.pictures.size(), 30u);
        EXPECT_LT(r.stream.size(), last) << "crf " << crf;
        last = r.stream.size();
        EXPECT_FALSE(log.has("final ratefactor")) << "no rate factor line in CRF mode";
    }
}

// The VBV settings and their messages; a buffer of one second at the target
// rate, checked by a leaky bucket over the coded sizes, never underflows.
TEST(RateControl, VbvSettingsAndMessages) {
    REQUIRE_PARAMETER_SETS();
    // A limit that cannot be honoured refuses the open: coding on without
    // it would pass off an unbounded stream as a bounded one.
    struct row {
        const char *name;
        int use_bitrate, bitrate, crf, maxrate, bufsize;
        bool opens;
        const char *message;  // "" for none expected
        int level;
    } rows[] = {
        {"cqp", 0, 0, 0, 300, 300, false, "VBV is incompatible with constant QP: give a bit rate (-B) or a rate factor (--crf).\n",
         VORQ_LOG_ERROR},
        {"cqp maxrate alone", 0, 0, 0, 300, 0, false,
         "VBV is incompatible with constant QP: give a bit rate (-B) or a rate factor (--crf).\n", VORQ_LOG_ERROR},
        {"max below average", 1, 300, 0, 200, 300, false, "max bitrate less than average bitrate (200 < 300 kbit/s).\n",
         VORQ_LOG_ERROR},
        {"no bufsize", 1, 300, 0, 300, 0, false, "VBV maxrate specified, but no bufsize.\n", VORQ_LOG_ERROR},
        {"crf without maxrate", 0, 1000, 30, 0, 200, false,
         "VBV bufsize specified, but no maxrate (constant rate-factor mode needs both).\n", VORQ_LOG_ERROR},
        {"bufsize alone", 1, 300, 0, 0, 300, true, "VBV maxrate unspecified, assuming CBR\n", VORQ_LOG_DEBUG},
        {"too small", 1, 300, 0, 300, 10, true, "VBV buffer size too small, using 120 kbit\n", VORQ_LOG_ERROR},
        // The rate factor mode has no average rate: the cap is kept.
        {"crf cap", 0, 1000, 30, 200, 200, true, "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(kW, kH, &log);
        p.use_bitrate = r.use_bitrate;
        p.bitrate = r.bitrate;
        p.crf = r.crf;
        p.vbv_maxrate = r.maxrate;
        p.vbv_bufsize = r.bufsize;
        vorq_encoder *h = vorq_encoder_open(&p);
        EXPECT_EQ(h != nullptr, r.opens) << log.all();
        if (h) vorq_encoder_close(h);
        if (*r.message) {
            bool found = false;
            for (auto &l : log.lines) found |= l.second == r.message && l.first == r.level;
            EXPECT_TRUE(found) << log.all();
        } else {
            EXPECT_EQ(log.count(VORQ_LOG_ERROR), 0) << log.all();
        }
    }

    for (int crf : {0, 20}) {
        SCOPED_TRACE(crf ? "crf" : "abr");
        log_capture log;
        vorq_params p = abr_params(200, &log);
        p.use_bitrate = crf == 0;
        p.crf = crf;
        p.vbv_maxrate = 200;
        p.vbv_bufsize = 200;
        const encode_run r = encode_pictures(p, 60);
        ASSERT_EQ(r.pictures.size(), 60u);
        EXPECT_EQ(bucket_underflows(r, 200, 200, p.vbv_init), 0);
        EXPECT_FALSE(log.has("VBV underflow"));
    }
}

// Settings no mode can work with are refused; others are brought into
// range with a message.
TEST(RateControl, RefusedAndClampedSettings) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        const char *name;
        void (*set)(vorq_params &);
        bool opens;
        const char *message;
    } rows[] = {
        {"bitrate 0", [](vorq_params &p) { p.use_bitrate = 1; p.bitrate = 0; }, false, "invalid bitrate 0"},
        {"negative ratetol", [](vorq_params &p) { p.use_bitrate = 1; p.ratetol = -1; }, false, "invalid ratetol"},
        {"tiny ratetol", [](vorq_params &p) { p.use_bitrate = 1; p.ratetol = 0.001f; }, true,
         "bitrate tolerance too small, using .01\n"},
        {"crf with 2pass", [](vorq_params &p) { p.crf = 20; p.stat_read = 1; }, false,
         "constant rate-factor is incompatible with 2pass.\n"},
        {"qpstep 0", [](vorq_params &p) { p.use_bitrate = 1; p.qpstep = 0; }, true, "qpstep 0 outside 1..51, using 1"},
        {"vbv-init 2", [](vorq_params &p) { p.use_bitrate = 1; p.vbv_init = 2; }, true, "vbv-init 2 outside 0..1"},
        {"qblur huge", [](vorq_params &p) { p.use_bitrate = 1; p.qblur = 1e30f; }, true, "qblur 1e+30 too large"},
        {"negative vbv", [](vorq_params &p) { p.use_bitrate = 1; p.vbv_bufsize = -5; }, false, "invalid VBV"},
        {"zones in cqp", [](vorq_params &p) { p.zones = "0,5,q=20"; }, true, "zones are ignored in constant-QP mode"},
        {"bad zone", [](vorq_params &p) { p.use_bitrate = 1; p.zones = "garbage"; }, false, "invalid zone"},
        {"bad rceq", [](vorq_params &p) { p.use_bitrate = 1; p.rceq = ")(*"; }, false, ""},
        {"rceq typo", [](vorq_params &p) { p.crf = 20; p.rceq = "blurcplx^(1-qComp)"; }, false, ""},
        // Unused at constant QP, but still a bad setting; an equation that
        // needs a later pass's averages is not.
        {"bad rceq in cqp", [](vorq_params &p) { p.rceq = "garbage"; }, false, "invalid rate equation \"garbage\""},
        {"averages rceq in cqp", [](vorq_params &p) { p.rceq = "avgTex"; }, true, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(kW, kH, &log);
        const std::string stats = temp_path("refused.log");
        p.stat_in = p.stat_out = stats.c_str();
        r.set(p);
        vorq_encoder *h = vorq_encoder_open(&p);
        EXPECT_EQ(h != nullptr, r.opens) << log.all();
        if (h) vorq_encoder_close(h);
        EXPECT_TRUE(log.has(r.message)) << log.all();
        if (!r.opens) { EXPECT_GT(log.count(VORQ_LOG_ERROR), 0) << log.all(); }
    }
}

// Zones in ABR: a QP zone fixes its pictures' QP, a bit-rate zone spends
// less on its pictures.
TEST(RateControl, ZonesShapeTheirPictures) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = abr_params(300, &log);
    p.zones = "10,19,q=40/30,49,b=0.3";
    const encode_run zoned = encode_pictures(p, 50);
    log_capture log2;
    const encode_run plain = encode_pictures(abr_params(300, &log2), 50);
    ASSERT_EQ(zoned.pictures.size(), 50u);
    ASSERT_EQ(plain.pictures.size(), 50u);
    for (int i = 10; i < 20; i++) EXPECT_EQ(qp_of(zoned.pictures[(size_t)i]), 40) << "picture " << i;
    double zoned_qp = 0, plain_qp = 0;
    for (int i = 30; i < 50; i++) {
        zoned_qp += qp_of(zoned.pictures[(size_t)i]);
        plain_qp += qp_of(plain.pictures[(size_t)i]);
    }
    EXPECT_GT(zoned_qp, plain_qp + 20) << "the b=0.3 zone should raise its QPs";
}

// A scene cut codes the picture again: rate control must see one start, so
// the stream equals that of the same picture typed by the caller.
TEST(RateControl, SceneCutRecodeCountsOnce) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = abr_params(300, &log);
    p.keyint_min = 10;
    const int frames = 40;
    const encode_run cut = encode_pictures(p, frames, {}, {}, SYNTH_SCENE_CUT);
    ASSERT_EQ(cut.pictures.size(), (size_t)frames);
    ASSERT_TRUE(log.has("scene cut at 30")) << "the clip's cut was not detected";
    std::vector<int> types(frames, VORQ_TYPE_AUTO);
    types[30] = cut.pictures[30].type;
    ASSERT_TRUE(types[30] == VORQ_TYPE_IDR || types[30] == VORQ_TYPE_I);
    log_capture log2;
    vorq_params q = abr_params(300, &log2);
    q.keyint_min = 10;
    const encode_run typed = encode_pictures(q, frames, types, {}, SYNTH_SCENE_CUT);
    ASSERT_EQ(typed.pictures.size(), (size_t)frames);
    for (int i = 0; i < frames; i++)
        EXPECT_EQ(qp_of(cut.pictures[(size_t)i]), qp_of(typed.pictures[(size_t)i])) << "picture " << i;
}

// Pass 1 writes the statistics, pass 2 reads them: the picture types are
// those of pass 1, the rate is near the target, a forced QP in pass 2 still
// selects its picture's entry, and a missing file refuses the open.
TEST(RateControl, TwoPassRoundTrip) {
    REQUIRE_PARAMETER_SETS();
    const std::string stats = temp_path("2pass.log");
    std::filesystem::remove(stats);
    const encode_run first = first_pass(stats, 250, 60, 2);
    ASSERT_EQ(first.pictures.size(), 60u);

    log_capture log2;
    vorq_params p2 = abr_params(250, &log2);
    p2.bframes = 2;
    p2.stat_read = 1;
    p2.stat_in = stats.c_str();
    std::vector<int> qp_plus1(60, 0);
    qp_plus1[0] = 31;
    const encode_run second = encode_pictures(p2, 60, {}, qp_plus1);
    ASSERT_EQ(second.pictures.size(), 60u) << log2.all();
    EXPECT_EQ(qp_of(second.pictures[0]), 30);
    for (size_t i = 0; i < 60; i++) EXPECT_EQ(second.pictures[i].type, first.pictures[i].type) << "picture " << i;
    EXPECT_FALSE(log2.has("but 2pass stats say")) << log2.all();
    EXPECT_NEAR(stream_kbps(second), 250, 0.10 * 250);

    std::filesystem::remove(stats);
    log_capture log3;
    vorq_params p3 = p2;
    p3.log_private = &log3;
    vorq_encoder *h = vorq_encoder_open(&p3);
    EXPECT_EQ(h, nullptr);
    if (h) vorq_encoder_close(h);
    EXPECT_GT(log3.count(VORQ_LOG_ERROR), 0);
}

// The target is the whole stream's rate. At a small one the version SEI and
// the parameter sets are a large share of it; a plan that budgets only the
// slices overshoots by about that share.
TEST(RateControl, TwoPassBudgetLeavesRoomForTheHeaders) {
    REQUIRE_PARAMETER_SETS();
    constexpr int kPictures = 50, kKbps = 40;
    const std::string stats = temp_path("2pass_headers.log");
    std::filesystem::remove(stats);
    ASSERT_EQ(first_pass(stats, kKbps, kPictures).pictures.size(), (size_t)kPictures);
    const encode_run second = second_pass(stats, kKbps, kPictures);
    std::filesystem::remove(stats);
    ASSERT_EQ(second.pictures.size(), (size_t)kPictures);
    size_t slices = 0;
    for (const coded_picture &c : second.pictures) slices += c.slice_bytes;
    const double beside_slices = 1.0 - (double)slices / second.stream.size();
    ASSERT_GT(beside_slices, 0.05);  // else this clip shows nothing
    EXPECT_NEAR(stream_kbps(second), kKbps, 0.02 * kKbps);
}

// The plan weighs a reference by how much of the following pictures copies
// it. One first pass, its records rewritten twice with the same bits: once
// with the P pictures' inter macroblocks counted as skipped, once the other
// way round. Copied P pictures make the I picture worth more: its QP drops
// far below the P pictures' (more than the I/P ratio alone); with nothing
// copied it stays near that ratio. qcomp 1 asks for one QP everywhere and
// gets the same plan both ways.
TEST(RateControl, TwoPassWeighsCopiedReferences) {
    REQUIRE_PARAMETER_SETS();
    const std::string stats = temp_path("copied.log");
    constexpr int kPictures = 40;
    ASSERT_EQ(first_pass(stats, 150, kPictures).pictures.size(), (size_t)kPictures);
    std::ifstream in(stats);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.find("type:P"), std::string::npos) << text.substr(0, 400);

    // Moves every P record's inter (skip_all) or skipped (!skip_all)
    // macroblocks to the other count.
    auto rewrite = [&](bool skip_all, const char *name) {
        return rewrite_stats(stats, name, [&](const std::string &line) {
            int pmb = 0, smb = 0;
            const size_t at = line.find(" pmb:");
            if (line.find("type:P") == std::string::npos || at == std::string::npos ||
                sscanf(line.c_str() + at, " pmb:%d smb:%d;", &pmb, &smb) != 2)
                return line;
            const int moved = pmb + smb;
            return line.substr(0, at) + " pmb:" + std::to_string(skip_all ? 0 : moved) +
                   " smb:" + std::to_string(skip_all ? moved : 0) + ";";
        });
    };
    const std::string copied = rewrite(true, "copied_all.log"), coded = rewrite(false, "coded_all.log");

    auto plan = [&](const std::string &path, float qcomp, double *p_mean) {
        const encode_run r = second_pass(path, 150, kPictures, qcomp);
        double sum = 0;
        int n = 0, i_qp = -1;
        for (const coded_picture &c : r.pictures) {
            if (c.type == VORQ_TYPE_IDR && i_qp < 0) i_qp = qp_of(c);
            if (c.type == VORQ_TYPE_P) sum += qp_of(c), n++;
        }
        *p_mean = n ? sum / n : 0;
        return i_qp;
    };
    double p_copied = 0, p_coded = 0;
    const int i_copied = plan(copied, 0.6f, &p_copied), i_coded = plan(coded, 0.6f, &p_coded);
    EXPECT_LT(i_copied, p_copied - 8) << "P mean " << p_copied;
    EXPECT_GT(i_coded, p_coded - 5) << "P mean " << p_coded;
    EXPECT_LT(i_coded, p_coded) << "P mean " << p_coded;

    // Below the default qcomp the weight keeps its strength: a weight that
    // grew as qcomp fell put the I picture 12 QP further down at qcomp 0.
    double p_even = 0;
    const int i_even = plan(copied, 0.0f, &p_even);
    EXPECT_GT(i_even - p_even, i_copied - p_copied - 3) << "qcomp 0: I " << i_even << ", P mean " << p_even;

    double p_flat_copied = 0, p_flat_coded = 0;
    EXPECT_EQ(plan(copied, 1.0f, &p_flat_copied), plan(coded, 1.0f, &p_flat_coded));
    EXPECT_DOUBLE_EQ(p_flat_copied, p_flat_coded);
    for (const std::string &f : {stats, copied, coded}) std::filesystem::remove(f);
}

// Pass 2 must land on the target even where its plan is wrong: the last
// pictures have to absorb what the earlier ones ran over or under. Two
// first-pass tables: as written, and with the texture bits of the last
// third halved, so the plan expects that part to be cheap and gives it low
// QPs. Measured against a buffer of two seconds of bits however few were
// left to spend, the correction came too late: the second table ended 11 %
// over (2.8 % now).
TEST(RateControl, TwoPassAbsorbsThePlansErrorBeforeTheEnd) {
    REQUIRE_PARAMETER_SETS();
    constexpr int kPictures = 90, kKbps = 200;
    const std::string stats = temp_path("2pass_error.log");
    std::filesystem::remove(stats);
    ASSERT_EQ(first_pass(stats, kKbps, kPictures).pictures.size(), (size_t)kPictures);
    const std::string cheap_end = with_texture_scaled(stats, "2pass_cheap_end.log", 2 * kPictures / 3, kPictures, 0.5);
    const struct {
        const char *what;
        std::string path;
        double tolerance;  // share of the target
    } cases[] = {{"as written", stats, 0.01}, {"last third halved", cheap_end, 0.04}};
    for (const auto &c : cases)
        EXPECT_NEAR(stream_kbps(second_pass(c.path, kKbps, kPictures)), kKbps, c.tolerance * kKbps) << c.what;
    for (const std::string &f : {stats, cheap_end}) std::filesystem::remove(f);
}

// Over spans of many seconds the plan moves bits from complex content to
// simple content, where they buy the most PSNR; qcomp shapes the curve within
// a few seconds only. A first pass whose first half is rewritten as eight
// times as complex as it was: following the rate equation alone, the plan
// put that half 3.6 QP above the second (it is 20 now). At qcomp 1 (one QP
// everywhere) the span plays no part.
TEST(RateControl, TwoPassFavoursSimpleSpans) {
    REQUIRE_PARAMETER_SETS();
    constexpr int kPictures = 240, kKbps = 150;
    const std::string stats = temp_path("2pass_spans.log");
    std::filesystem::remove(stats);
    ASSERT_EQ(first_pass(stats, kKbps, kPictures).pictures.size(), (size_t)kPictures);
    const std::string complex_start = with_texture_scaled(stats, "2pass_complex_start.log", 0, kPictures / 2, 8);
    // Mean QP of the complex half above the simple half's.
    auto qp_gap = [&](float qcomp) {
        const encode_run r = second_pass(complex_start, kKbps, kPictures, qcomp);
        double qp[2] = {0, 0};
        for (size_t i = 0; i < r.pictures.size(); i++) qp[i >= kPictures / 2] += qp_of(r.pictures[i]);
        return (qp[0] - qp[1]) / (kPictures / 2);
    };
    EXPECT_GT(qp_gap(0.6f), 10);
    EXPECT_LT(qp_gap(1.0f), 0);
    for (const std::string &f : {stats, complex_start}) std::filesystem::remove(f);
}

// A picture the estimate cannot foresee would empty a small buffer: flat
// grey, then black and white noise that the half-resolution estimate sees
// as the same grey. It is coded again at a higher QP, and a
// leaky bucket over the coded sizes stays above 0. QPs the caller forced
// are obeyed even then: the buffer underflows and says so.
TEST(RateControl, VbvCodesAnUnforeseenPictureAgain) {
    REQUIRE_PARAMETER_SETS();
    constexpr int kFrames = 30, kBusyFrom = 20;
    const size_t luma = (size_t)kW * kH, fsize = luma * 3 / 2;
    std::vector<uint8_t> source(fsize * kFrames, 128);
    // Each 2x2 block holds two black and two white pixels, placed at random:
    // the half-resolution picture is flat, the full one noise.
    static const uint8_t kBlocks[6][4] = {{0, 0, 255, 255}, {255, 255, 0, 0}, {0, 255, 0, 255},
                                          {255, 0, 255, 0}, {0, 255, 255, 0}, {255, 0, 0, 255}};
    uint32_t seed = 12345;
    std::vector<uint8_t> busy(luma);
    for (int y = 0; y < kH; y += 2)
        for (int x = 0; x < kW; x += 2) {
            seed = seed * 1664525u + 1013904223u;
            const uint8_t *b = kBlocks[(seed >> 16) % 6];
            busy[y * kW + x] = b[0], busy[y * kW + x + 1] = b[1];
            busy[(y + 1) * kW + x] = b[2], busy[(y + 1) * kW + x + 1] = b[3];
        }
    for (int f = kBusyFrom; f < kFrames; f++) std::copy(busy.begin(), busy.end(), source.begin() + fsize * f);
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced QPs" : "rate control's QPs");
        log_capture log;
        vorq_params p = abr_params(150, &log);
        p.scenecut = -1;
        p.vbv_maxrate = 150;
        p.vbv_bufsize = 75;
        const std::vector<int> qp_plus1(forced ? kFrames : 0, 31);
        const encode_run r = encode_pictures(p, kFrames, {}, qp_plus1, SYNTH_MOVING, source);
        ASSERT_EQ(r.pictures.size(), (size_t)kFrames) << log.all();
        if (forced) {
            for (const coded_picture &c : r.pictures) EXPECT_EQ(qp_of(c), 30);
        }
        EXPECT_EQ(log.has("coding again"), !forced) << log.all();
        EXPECT_EQ(bucket_underflows(r, 150, 75, p.vbv_init) > 0, forced);
        EXPECT_EQ(log.has("VBV underflow"), forced);
    }
}

// The summary says only what the pictures coded support: nothing at all for
// an empty input, and the rate factor only where the rate equation weighed
// at least one picture (a forced QP still feeds it; a QP zone does not).
TEST(RateControl, SummaryOnEmptyAndOnePictureInputs) {
    REQUIRE_PARAMETER_SETS();
    const std::string stats = temp_path("summary.log");
    {
        log_capture log;
        vorq_params p = abr_params(300, &log);
        p.stat_write = 1;
        p.stat_out = stats.c_str();
        ASSERT_EQ(encode_pictures(p, 1).pictures.size(), 1u) << log.all();
    }
    struct row {
        const char *name;
        void (*set)(vorq_params &);
        int forced_qp_plus1;
        bool ratefactor;  // on one picture
    } rows[] = {
        {"cqp", [](vorq_params &p) { p.use_bitrate = 0; }, 0, false},
        {"abr", [](vorq_params &) {}, 0, true},
        {"abr forced", [](vorq_params &) {}, 21, true},
        {"abr q zone", [](vorq_params &p) { p.zones = "0,5,q=20"; }, 0, false},
        {"abr b zone", [](vorq_params &p) { p.zones = "0,5,b=2"; }, 0, true},
        {"crf", [](vorq_params &p) { p.use_bitrate = 0; p.crf = 26; }, 0, false},
        {"vbv", [](vorq_params &p) { p.vbv_maxrate = p.vbv_bufsize = 300; }, 0, false},
        {"two pass", [](vorq_params &p) { p.stat_read = 1; }, 0, false},
    };
    for (const row &r : rows) {
        for (int frames : {0, 1}) {
            SCOPED_TRACE(std::string(r.name) + (frames ? ", one picture" : ", empty"));
            log_capture log;
            vorq_params p = abr_params(300, &log);
            p.stat_in = stats.c_str();
            r.set(p);
            const encode_run run = encode_pictures(p, frames, {}, {r.forced_qp_plus1});
            ASSERT_TRUE(run.opened) << log.all();
            ASSERT_EQ(run.pictures.size(), (size_t)frames);
            std::string summary;
            for (const auto &l : log.lines)
                if (l.first == VORQ_LOG_INFO && l.second.find("using cpu") == std::string::npos) summary += l.second;
            if (frames == 0) {
                EXPECT_EQ(summary, "");
                continue;
            }
            EXPECT_EQ(summary.find("slice I:1 "), 0u) << summary;
            EXPECT_NE(summary.find(" kb/s:"), std::string::npos) << summary;
            const size_t at = summary.find("final ratefactor: ");
            EXPECT_EQ(at != std::string::npos, r.ratefactor) << summary;
            if (at != std::string::npos) {
                const double f = atof(summary.c_str() + at + 18);
                EXPECT_TRUE(f > 0 && f < 60) << summary;
            }
        }
    }
    std::filesystem::remove(stats);
}

// Whether a first pass replaces the statistics: the caller's word on its
// input decides; without one, a pass short of frame_total is taken for an
// interrupted one.
TEST(RateControl, TheCallerSaysWhetherThePassIsComplete) {
    REQUIRE_PARAMETER_SETS();
    const std::string stats = temp_path("complete.log");
    const char *old_text = "an earlier pass\n";
    struct row {
        const char *name;
        int frames;    // coded, of frame_total 6
        int complete;  // the caller's word, -1 none
        bool replaced;
    } rows[] = {
        {"all, no word", 6, -1, true},
        {"short, no word", 4, -1, false},
        {"short, input ended", 4, 1, true},
        {"all, stopped short", 6, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::ofstream f(stats);
            f << old_text;
        }
        log_capture log;
        vorq_params p = abr_params(200, &log);
        p.frame_total = 6;
        p.stat_write = 1;
        p.stat_out = stats.c_str();
        vorq_encoder *h = vorq_encoder_open(&p);
        ASSERT_NE(h, nullptr) << log.all();
        const std::vector<uint8_t> clip = synth_clip(kW, kH, r.frames);
        const size_t size = (size_t)kW * kH * 3 / 2;
        vorq_nal *nal;
        int n;
        for (int i = 0; i <= r.frames + 8; i++) {
            vorq_picture pic{};
            const bool input = i < r.frames;
            if (input) {
                pic.img.csp = VORQ_CSP_I420;
                pic.img.plane_count = 3;
                pic.img.plane[0] = (uint8_t *)clip.data() + size * i;
                pic.img.plane[1] = pic.img.plane[0] + kW * kH;
                pic.img.plane[2] = pic.img.plane[1] + kW * kH / 4;
                pic.img.stride[0] = kW;
                pic.img.stride[1] = pic.img.stride[2] = kW / 2;
                pic.pts = i;
            }
            ASSERT_EQ(vorq_encoder_encode(h, &nal, &n, input ? &pic : nullptr, nullptr), 0);
        }
        if (r.complete >= 0) vorq_encoder_input_complete(h, r.complete);
        vorq_encoder_close(h);
        std::ifstream f(stats);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text != old_text, r.replaced) << log.all();
        if (!r.replaced) {
            EXPECT_TRUE(log.has("the pass did not code its whole input")) << log.all();
        }
    }
    std::filesystem::remove(stats);
}

}  // namespace

// One-pass ABR says once when its target lies beyond the QP range: two
// seconds of pictures at qpmin with the stream still under the target (or
// at qpmax and over it). A reachable target says nothing.
TEST(RateControl, AbrSaysWhenTheTargetIsOutOfReach) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        const char *name;
        int kbps, qpmax;
        const char *message;  // nullptr: no warning
    } rows[] = {
        {"beyond qpmin", 3000000, 51, "were coded at qpmin 10 and the stream is still"},
        {"beyond qpmax", 20, 24, "were coded at qpmax 24 and the stream is still"},
        {"reachable", 300, 51, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = abr_params(r.kbps, &log);
        p.qpmax = r.qpmax;
        const encode_run run = encode_pictures(p, 120);
        ASSERT_EQ(run.pictures.size(), 120u) << log.all();
        int said = 0;
        for (const auto &l : log.lines) {
            if (l.second.find("out of reach") == std::string::npos) continue;
            said++;
            EXPECT_EQ(l.first, VORQ_LOG_WARNING);
            if (r.message) {
                EXPECT_NE(l.second.find(r.message), std::string::npos) << l.second;
            }
        }
        EXPECT_EQ(said, r.message ? 1 : 0) << log.all();
    }
}

// The summary's rate is that of the stream as written, whatever units it
// holds beside the slices (parameter sets, SEI, delimiters, several slices
// a picture).
TEST(RateControl, SummaryRateIsTheStreamRate) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        const char *name;
        void (*set)(vorq_params &);
    } rows[] = {
        {"cqp", [](vorq_params &p) { p.use_bitrate = 0; }},
        {"abr, no psnr", [](vorq_params &p) { p.psnr = 0; }},
        {"delimiters, repeated headers, slices", [](vorq_params &p) {
             p.aud = 1;
             p.repeat_headers = 1;
             p.keyint = 10;
             p.slices = 3;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = abr_params(60, &log);
        r.set(p);
        const encode_run run = encode_pictures(p, 30);
        ASSERT_EQ(run.pictures.size(), 30u) << log.all();
        double said = -1;
        for (const auto &l : log.lines)
            if (size_t at = l.second.find("kb/s:"); at != std::string::npos) said = atof(l.second.c_str() + at + 5);
        EXPECT_NEAR(said, stream_kbps(run), p.psnr ? 0.006 : 0.06) << log.all();
    }
}

// QP zones in one-pass ABR over an input of known length: the other
// pictures spend what the zones leave, as two passes do, wherever the zones
// lie; over an input of unknown length, what the zones still ahead leave.
// With only the overflow correction to make up for them, the stream
// reached 74 % (zone first), 51 % (zone last), 122 % (a QP-20 zone) and
// 81 % (two short zones) of a 300 kbit/s target.
TEST(RateControl, AbrQpZonesLeaveTheirBudgetToTheOthers) {
    REQUIRE_PARAMETER_SETS();
    // Length 0: unknown (a pipe); the zones still ahead are balanced all
    // the same (the last zone at 30..59 coded the clip at half the rate).
    const struct {
        const char *zones;
        int length;
    } rows[] = {{"0,29,q=40", 60}, {"30,59,q=40", 60}, {"0,29,q=20", 60}, {"20,24,q=45/40,44,q=45", 60},
                {"30,59,q=40", 0}, {"20,24,q=45/40,44,q=45", 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.zones) + (row.length ? " known length" : " unknown length"));
        log_capture log;
        vorq_params p = abr_params(300, &log);
        p.zones = row.zones;
        p.frame_total = row.length;
        const encode_run r = encode_pictures(p, 60);
        ASSERT_EQ(r.pictures.size(), 60u) << log.all();
        EXPECT_NEAR(stream_kbps(r), 300, 0.15 * 300);
    }
}

// A still picture (one textured picture repeated) is skipped almost whole
// at any QP: one-pass ABR does not lower its QP, which would only code the
// whole picture again, finer, at the cost of several pictures' budget.
TEST(RateControl, AbrKeepsTheQpOfStillPictures) {
    REQUIRE_PARAMETER_SETS();
    const size_t size = (size_t)kW * kH * 3 / 2;
    const std::vector<uint8_t> first = synth_clip(kW, kH, 1, synth_options{});
    std::vector<uint8_t> still;
    for (int i = 0; i < 40; i++) still.insert(still.end(), first.begin(), first.begin() + size);
    log_capture log;
    const encode_run r = encode_pictures(abr_params(200, &log), 40, {}, {}, SYNTH_MOVING, still);
    ASSERT_EQ(r.pictures.size(), 40u) << log.all();
    for (size_t i = 2; i < r.pictures.size(); i++)
        EXPECT_GE(qp_of(r.pictures[i]), qp_of(r.pictures[i - 1])) << "picture " << i;
}

// CRF's factor is fixed, so its P pictures' QP follows from their cost and
// lands far from the nominal value where pictures cost far more than the
// factor's typical macroblock, as on small video-call clips. Fixture: one
// still picture with fresh noise in every picture, faint or strong, so each
// clip's P pictures cost much the same. The first P pictures must be coded
// like the later ones (blended toward the nominal value they stood up to
// 11 QP below), and the first I picture, before any P picture, must follow
// its cost as the P pictures do (it took the nominal value less the I
// offset whatever the content).
TEST(RateControl, CrfCodesItsFirstPicturesLikeTheRest) {
    REQUIRE_PARAMETER_SETS();
    const size_t luma = (size_t)kW * kH, size = luma * 3 / 2;
    const std::vector<uint8_t> still = synth_clip(kW, kH, 1, synth_options{});
    int first_i[2] = {}, later_p[2] = {};
    for (int strong : {0, 1}) {
        SCOPED_TRACE(strong ? "strong noise" : "faint noise");
        std::vector<uint8_t> noisy;
        uint32_t seed = 12345;
        for (int i = 0; i < 30; i++) {
            std::vector<uint8_t> pic(still.begin(), still.begin() + size);
            for (size_t k = 0; k < luma; k++) {
                seed = seed * 1664525u + 1013904223u;
                const int n = strong ? (int)(seed >> 26) - 32 : (int)(seed >> 30) - 2;
                pic[k] = (uint8_t)std::clamp(pic[k] + n, 0, 255);
            }
            noisy.insert(noisy.end(), pic.begin(), pic.end());
        }
        log_capture log;
        vorq_params p = harness_params(kW, kH, &log);
        p.crf = 26;
        const encode_run r = encode_pictures(p, 30, {}, {}, SYNTH_MOVING, noisy);
        ASSERT_EQ(r.pictures.size(), 30u) << log.all();
        std::vector<int> later;
        for (int i = 10; i < 30; i++) later.push_back(qp_of(r.pictures[i]));
        std::sort(later.begin(), later.end());
        later_p[strong] = later[later.size() / 2];
        first_i[strong] = qp_of(r.pictures[0]);
        for (int i = 1; i < 5; i++) EXPECT_NEAR(qp_of(r.pictures[i]), later_p[strong], 1) << "picture " << i;
    }
    ASSERT_GE(later_p[1] - later_p[0], 6) << "the fixture's P pictures differ too little";
    EXPECT_GE(first_i[1] - first_i[0], 2) << "first I pictures at QP " << first_i[0] << " and " << first_i[1];
}

// Screen content: a detailed picture that holds still above a moving strip,
// so the P pictures cost only the strip and the I pictures the whole
// detail. The keyint I picture took the P pictures' QP less the I offset
// whatever it would cost (the stream then stood 0.76 of the tolerance over
// its budget at 80 kbit/s); foreseen from the last I picture's actual bits,
// it must leave the stream within about half the tolerance.
TEST(RateControl, AbrKeepsAnIntraPictureWithinTheTolerance) {
    REQUIRE_PARAMETER_SETS();
    const size_t size = (size_t)kW * kH * 3 / 2;
    synth_options moving;
    moving.pattern = SYNTH_UNEVEN;
    std::vector<uint8_t> clip = synth_clip(kW, kH, 60, moving);
    std::vector<uint8_t> detail((size_t)kW * (kH * 2 / 3));
    uint32_t seed = 99;
    for (uint8_t &v : detail) {
        seed = seed * 1664525u + 1013904223u;
        v = (uint8_t)(seed >> 24);
    }
    for (int i = 0; i < 60; i++) std::copy(detail.begin(), detail.end(), clip.begin() + i * size);
    for (int kbps : {80, 150}) {
        SCOPED_TRACE(kbps);
        log_capture log;
        vorq_params p = abr_params(kbps, &log);
        p.keyint = 30;
        const encode_run r = encode_pictures(p, 60, {}, {}, SYNTH_MOVING, clip);
        ASSERT_EQ(r.pictures.size(), 60u) << log.all();
        ASSERT_EQ(r.pictures[30].type, VORQ_TYPE_IDR);
        double bits = 0;
        for (int i = 0; i <= 30; i++) bits += r.pictures[i].slice_bytes * 8.0;
        const double wanted = 31 * kbps * 1000.0 / 25, tolerance = 2 * kbps * 1000.0;
        EXPECT_LT((bits - wanted) / tolerance, 0.6) << "I picture of " << r.pictures[30].slice_bytes << " bytes at QP "
                                                     << qp_of(r.pictures[30]);
    }
}
