// Multipass statistics from the command line, as a user meets them: a first
// pass leaves exactly one file, every damaged or mismatched file makes the
// second pass fail with its message, and the file survives a pass that
// should not replace it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/unit/frontend_util.h"
#include "tools/synth.h"

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<std::string> entries(const scratch_dir &d) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(d.path)) {
        const std::string name = e.path().filename().string();
        if (name[0] != '.') out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string replace(std::string s, const std::string &from, const std::string &to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

// A first pass over a six-picture clip_32x32.yuv it writes in d: the
// statistics file s.log that it leaves (empty when the pass failed).
std::string first_pass(const scratch_dir &d) {
    write_file(d / "clip_32x32.yuv", synth_clip(32, 32, 6));
    const cli_result r =
        run_vorq(split_words("--pass 1 -B 200 --stats $D/s.log -o $D/o.264 $D/clip_32x32.yuv", {{"$D", d.path}}), d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? read_text(d / "s.log") : "";
}

}  // namespace

TEST(RcStatsCli, BadStatisticsFailTheSecondPass) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    write_file(d / "clip_32x32.yuv", synth_clip(32, 32, 12));
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    const std::string pass1 = "--pass 1 -B 200 --bframes 1 --stats $D/s.log -o $D/p1.264 $D/clip_32x32.yuv";
    const cli_result first = run_vorq(split_words(pass1, vars), d.path);
    ASSERT_EQ(first.status, 0) << first.err;
    // One file, no temporary left beside it.
    EXPECT_EQ(entries(d), (std::vector<std::string>{"clip_32x32.yuv", "p1.264", "s.log"}));
    const std::string good = read_text(d / "s.log");
    ASSERT_EQ(good.substr(0, 19), "#options: 32x32 fps");
    const size_t last = good.rfind("in:");
    auto first_q_is = [&](const std::string &value) {
        std::string s = good;
        const size_t q = s.find("q:") + 2;
        return s.replace(q, s.find(' ', q) - q, value);
    };

    const std::string pass2 = "--pass 2 -B 200 --bframes 1 --stats $D/bad.log -o $D/p2.264 $D/clip_32x32.yuv";
    struct row {
        const char *name;
        std::string text;  // of bad.log; "-" for no file at all
        std::string message;
        const char *words = nullptr;  // instead of pass2
    };
    const std::vector<row> rows = {
        {"good", good, ""},
        {"missing", "-", "ratecontrol_init: can't open stats file\n"},
        {"empty", "", "empty stats file\n"},
        {"options_only", good.substr(0, good.find('\n') + 1), "empty stats file\n"},
        {"garbage", "\x89PNG\r\n\x1a\n;;;;", "stats file does not begin with an \"#options:\" line\n"},
        {"truncated", good.substr(0, last + 30), "stats file ends inside a record"},
        {"q_nan", first_q_is("nan"), "bad QP (nan) at stats line 0\n"},
        {"q_overflow", first_q_is("1e999"), "bad QP (inf) at stats line 0\n"},
        {"out_of_order", replace(good, "out:1 ", "out:7 "), "stats line 1 is out of order"},
        {"other_size", replace(good, "32x32", "48x32"),
         "stats file was written for 48x32 pictures, this pass codes 32x32\n"},
        {"other_frame_rate", replace(good, "fps=25/1", "fps=30/1"), "stats file was written at 30/1 pictures"},
        {"other_bframes", good, "different number of B-frames than 1st pass (2 vs 1)\n",
         "--pass 2 -B 200 --bframes 2 --stats $D/bad.log -o $D/p2.264 $D/clip_32x32.yuv"},
        {"records_missing", good.substr(0, good.find("in:", good.find("out:8"))),
         "2nd pass has more frames than 1st pass (12 vs 9)\n"},
    };
    for (const row &r : rows) {
        std::filesystem::remove(d / "bad.log");
        if (r.text != "-") write_file(d / "bad.log", std::vector<uint8_t>(r.text.begin(), r.text.end()));
        const cli_result res = run_vorq(split_words(r.words ? r.words : pass2, vars), d.path);
        if (r.message.empty()) {
            EXPECT_EQ(res.status, 0) << r.name << "\n" << res.err;
            continue;
        }
        EXPECT_NE(res.status, 0) << r.name;
        EXPECT_TRUE(has(res.err, "vorq [error]: " + r.message)) << r.name << "\n" << res.err;
    }
}

TEST(RcStatsCli, TheFileSurvivesPassesThatMustNotReplaceIt) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    write_file(d / "empty_32x32.yuv", {});
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    const std::string good = first_pass(d);
    ASSERT_FALSE(good.empty());

    // An empty input codes nothing: the file stays.
    run_vorq(split_words("--pass 1 -B 200 --stats $D/s.log -o $D/e.264 $D/empty_32x32.yuv", vars), d.path);
    EXPECT_EQ(read_text(d / "s.log"), good);

    // A refused second pass (bad rate equation) leaves it too, and no
    // temporary file.
    const cli_result refused = run_vorq(
        split_words("--pass 3 -B 200 --rceq blurcplx --stats $D/s.log -o $D/r.264 $D/clip_32x32.yuv", vars), d.path);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(read_text(d / "s.log"), good);
    for (const std::string &name : entries(d)) EXPECT_EQ(name.find(".temp"), std::string::npos) << name;

    // A device is never the statistics file: it would be replaced.
    const cli_result device =
        run_vorq(split_words("--pass 1 -B 200 --stats /dev/null -o $D/n.264 $D/clip_32x32.yuv", vars), d.path);
    EXPECT_NE(device.status, 0);
    EXPECT_TRUE(has(device.err, "stats file \"/dev/null\" exists and is not a regular file\n")) << device.err;
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Only the caller knows where an input of unknown length was meant to end:
// a pass that stops short or fails keeps the earlier file, whatever the
// library could count.
TEST(RcStatsCli, APassThatStopsShortOrFailsKeepsTheFile) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    const std::string good = first_pass(d);
    ASSERT_FALSE(good.empty());

    const std::vector<uint8_t> raw = synth_clip(32, 32, 8, synth_options{SYNTH_NOISE});
    std::string y4m_text = "YUV4MPEG2 W32 H32 F25:1\n";
    for (int k = 0; k < 3; k++) y4m_text += "FRAME\n" + std::string(raw.begin() + k * 1536, raw.begin() + (k + 1) * 1536);
    y4m_text += "FRAME\n" + std::string(700, 'x');
    const std::vector<uint8_t> y4m(y4m_text.begin(), y4m_text.end());

    struct row {
        const char *name;
        const char *words;
        const std::vector<uint8_t> *stdin_bytes;
        bool ok;  // exit status 0
        const char *message;  // "" for a replaced file
    };
    const char *common = "--pass 1 -B 200 --stats $D/s.log ";
    const std::vector<row> rows = {
        {"whole pipe", "-o $D/p.264 - 32x32", &raw, true, ""},
        // --frames is a cap: the pipe has simply ended, as a file of eight
        // pictures would.
        {"pipe shorter than --frames", "--frames 12 -o $D/p.264 - 32x32", &raw, true, ""},
        {"truncated YUV4MPEG2 pipe", "-o $D/p.264 -", &y4m, false, "the pass did not code its whole input"},
        {"output write fails", "-o /dev/full $D/clip_32x32.yuv", nullptr, false,
         "the pass did not code its whole input"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(d / "s.log", std::vector<uint8_t>(good.begin(), good.end()));
        const cli_result res = run_vorq(split_words(std::string(common) + r.words, vars), d.path, "/dev/null",
                                        r.stdin_bytes);
        EXPECT_EQ(res.status == 0, r.ok) << res.err;
        if (*r.message) {
            EXPECT_EQ(read_text(d / "s.log"), good);
            EXPECT_TRUE(has(res.err, r.message)) << res.err;
        } else {
            EXPECT_NE(read_text(d / "s.log"), good);
            EXPECT_TRUE(has(read_text(d / "s.log"), "in:7 ")) << res.err;
        }
        for (const std::string &name : entries(d)) EXPECT_EQ(name.find(".temp"), std::string::npos) << name;
    }
}

// Ctrl-C during a first pass over standard input: the stream is finished as
// after any interrupt, the earlier statistics stay, and the user is told.
TEST(RcStatsCli, AnInterruptedPassFromStandardInputKeepsTheFile) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    const std::string good = first_pass(d);
    ASSERT_FALSE(good.empty());

    const std::string stats = d / "s.log";
    const cli_result r = run_vorq_interrupted(
        split_words("--progress --pass 1 -B 200 --stats $D/s.log -o $D/i.264 - 32x32", vars), d.path,
        synth_clip(32, 32, 10), "encoded frames: 10,");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "aborted at input frame 10\n")) << r.err;
    EXPECT_TRUE(has(r.err, "the pass did not code its whole input: stats file \"" + stats + "\" is left unchanged\n"))
        << r.err;
    EXPECT_EQ(read_text(stats), good);
    for (const std::string &name : entries(d)) EXPECT_EQ(name.find(".temp"), std::string::npos) << name;
}
