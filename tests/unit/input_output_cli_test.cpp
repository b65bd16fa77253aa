// Inputs and outputs through the vorq command: every way of giving the same
// pictures (raw file, YUV4MPEG2 file or pipe, AVI in both plane orders) and
// of taking the stream (file, standard output) must give the same bytes, and
// every refused input or output must say why and fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "frontend_util.h"
#include "tests/unit/avi_fixture.h"
#include "tools/synth.h"

namespace {

// Builds one small synthetic clip in memory, wraps it in several containers, and runs the
// command-line encoder on each. The fixture first encodes the raw clip twice, from its start and
// from its third picture, and keeps both streams as references. The first test runs a table of
// input and output forms and compares each result byte for byte with one of the references, so
// rate, aspect and options must agree in every row. The second test runs a table of bad inputs and
// outputs and looks for an expected message in the error text.
const int W = 64, H = 48, FRAMES = 6;

// Copies by iterator range rather than as a C string, so zero bytes survive; captured standard
// output holding a binary stream depends on that.
std::vector<uint8_t> text_bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The clip as one picture per element, planes Y U V.
std::vector<std::vector<uint8_t>> clip_pictures() {
    const std::vector<uint8_t> all = synth_clip(W, H, FRAMES);
    // 4:2:0 size: a full luma plane plus two quarter-size chroma planes, here 64 * 48 * 3 / 2 =
    // 4608 bytes.
    const size_t n = (size_t)W * H * 3 / 2;
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k < FRAMES; k++) out.emplace_back(all.begin() + k * n, all.begin() + (k + 1) * n);
    return out;
}

// The colour tag is appended directly to the other tags, so a caller passing one must start it
// with a space, as in " C422". Only the header changes with the arguments: the pictures stay 4:2:0
// whatever the tag claims.
std::vector<uint8_t> y4m_bytes(const std::string &tags, const std::string &colour = "") {
    std::string s = "YUV4MPEG2 W" + std::to_string(W) + " H" + std::to_string(H) + " " + tags + colour + "\n";
    std::vector<uint8_t> out = text_bytes(s);
    for (const std::vector<uint8_t> &pic : clip_pictures()) {
        const std::vector<uint8_t> line = text_bytes("FRAME\n");
        out.insert(out.end(), line.begin(), line.end());
        out.insert(out.end(), pic.begin(), pic.end());
    }
    return out;
}

// The fourcc only labels the data, except for YV12, whose chroma planes are really swapped. Any
// other code, MJPG included, gets the plain Y U V pictures.
std::vector<uint8_t> avi_bytes(const std::string &fourcc, uint32_t rate = 30000, uint32_t scale = 1001) {
    avi_fixture::avi_options o;
    o.compression = fourcc;
    o.width = W;
    o.height = H;
    o.rate = rate;
    o.scale = scale;
    o.frames = FRAMES;
    o.pictures = clip_pictures();
    if (fourcc == "YV12" || fourcc == "yv12") {
        // Stored Y V U.
        const size_t luma = (size_t)W * H, chroma = luma / 4;
        for (std::vector<uint8_t> &p : o.pictures) {
            // U has to be saved first because V is moved over it. With 3072 luma and 768 chroma
            // bytes, V goes from offset 3840 to 3072 and the saved U then lands at 3840.
            std::vector<uint8_t> u(p.begin() + luma, p.begin() + luma + chroma);
            std::copy(p.begin() + luma + chroma, p.end(), p.begin() + luma);
            std::copy(u.begin(), u.end(), p.begin() + luma + chroma);
        }
    }
    return avi_fixture::make_avi(o).bytes;
}

// Shared by the reference runs and all table rows; an option given to only one side could change
// the bytes and break the comparison.
const std::string common = "--no-cabac --quiet";

struct cli_io : testing::Test {
    scratch_dir dir;
    // The raw clip encoded at 29.97 fps with SAR 4:3, from its first
    // picture and from its third (--seek 2).
    std::vector<uint8_t> reference, reference_seek;

    // A skip or a failed assertion here keeps the test body from running, so the tests can rely on
    // clip.yuv and both references being there.
    void SetUp() override {
        if (!library_encoder_available()) GTEST_SKIP() << "the encoder cannot open yet";
        std::vector<uint8_t> raw;
        for (const std::vector<uint8_t> &p : clip_pictures()) raw.insert(raw.end(), p.begin(), p.end());
        write_file(dir / "clip.yuv", raw);
        // Both passes write the same ref.264, so each result must be read back before the next run
        // replaces it.
        for (std::vector<uint8_t> *ref : {&reference, &reference_seek}) {
            const std::string seek = ref == &reference_seek ? " --seek 2" : "";
            const cli_result r = run_vorq(split_words(common + seek + " --fps 30000/1001 --sar 4:3 -o $D/ref.264 "
                                                                      "$D/clip.yuv 64x48",
                                                      {{"$D", dir.path}}),
                                          dir.path);
            ASSERT_EQ(r.status, 0) << r.err;
            *ref = read_file(dir / "ref.264");
            ASSERT_FALSE(ref->empty());
        }
        // If seeking had no effect the two references would be equal, and the --seek rows below
        // would prove nothing.
        ASSERT_NE(reference, reference_seek);
    }
};

TEST_F(cli_io, EveryInputAndOutputGivesTheSameStream) {
    // This header carries the reference rate and aspect, so its rows need neither --fps nor --sar.
    write_file(dir / "clip.y4m", y4m_bytes("F30000:1001 A4:3"));
    // Rate and aspect differ from the reference on purpose: the row matches only if the command
    // line overrides the header.
    write_file(dir / "other.y4m", y4m_bytes("F25:1 A1:1 C420jpeg"));
    write_file(dir / "yv12.avi", avi_bytes("YV12"));
    write_file(dir / "i420.AVI", avi_bytes("I420"));
    // 60000/2002 is 30000/1001 with both terms doubled, so the stream matches only if the fraction
    // is reduced.
    write_file(dir / "iyuv.avi", avi_bytes("IYUV", 60000, 2002));
    const std::vector<uint8_t> y4m_pipe = y4m_bytes("F30000:1001 A4:3"), raw_pipe = read_file(dir / "clip.yuv");
    const struct {
        const char *name;
        std::string args;
        // Null for rows that do not feed the clip through standard input.
        const std::vector<uint8_t> *stdin_bytes;
        bool to_stdout;
    } rows[] = {
        {"YUV4MPEG2 file", "-o $D/out.264 $D/clip.y4m", nullptr, false},
        {"YUV4MPEG2 on standard input", "-o $D/out.264 -", &y4m_pipe, false},
        {"command line over the header's rate and aspect", "--fps 30000/1001 --sar 4:3 -o $D/out.264 $D/other.y4m",
         nullptr, false},
        {"AVI, YV12", "--sar 4:3 -o $D/out.264 $D/yv12.avi", nullptr, false},
        {"AVI, I420, upper-case extension", "--sar 4:3 -o $D/out.264 $D/i420.AVI", nullptr, false},
        {"AVI, IYUV, rate and scale reduced", "--sar 4:3 -o $D/out.264 $D/iyuv.avi", nullptr, false},
        {"standard output", "--fps 30000/1001 --sar 4:3 -o - $D/clip.yuv 64x48", nullptr, true},
        {"YUV4MPEG2 file from the third picture", "--seek 2 -o $D/out.264 $D/clip.y4m", nullptr, false},
        {"YUV4MPEG2 pipe from the third picture", "--seek 2 -o $D/out.264 -", &y4m_pipe, false},
        {"AVI from the third picture", "--seek 2 --sar 4:3 -o $D/out.264 $D/yv12.avi", nullptr, false},
        {"raw pipe from the third picture", "--seek 2 --fps 30000/1001 --sar 4:3 -o $D/out.264 - 64x48", &raw_pipe,
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's output; otherwise a run that wrote nothing could pass on the
        // stale file.
        remove((dir / "out.264").c_str());
        const cli_result r =
            run_vorq(split_words(common + " " + row.args, {{"$D", dir.path}}), dir.path, "/dev/null", row.stdin_bytes);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> got = row.to_stdout ? text_bytes(r.out) : read_file(dir / "out.264");
        // The reference follows from the row's own arguments: any row with --seek must start at
        // the third picture, as reference_seek does.
        const std::vector<uint8_t> &want = row.args.find("--seek") != std::string::npos ? reference_seek : reference;
        EXPECT_EQ(got.size(), want.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both
        // streams.
        EXPECT_TRUE(got == want) << "the stream differs";
    }
}

TEST_F(cli_io, RefusalsSayWhyAndFail) {
    write_file(dir / "422.y4m", y4m_bytes("F25:1", " C422"));
    write_file(dir / "mjpg.avi", avi_bytes("MJPG"));
    write_file(dir / "rate0.avi", avi_bytes("YV12", 0, 1));
    write_file(dir / "clip.avs", text_bytes("Version()\n"));
    // Opening /dev/full works but writing to it fails for lack of space. The link gives that
    // device a name ending in .mkv, so the Matroska row can reach it.
    ASSERT_EQ(symlink("/dev/full", (dir / "full.mkv").c_str()), 0);
    const std::vector<uint8_t> raw = read_file(dir / "clip.yuv");
    const struct {
        const char *name;
        std::string args;
        const std::vector<uint8_t> *stdin_bytes;
        // Text that must occur somewhere in the error output, with $D standing for the scratch
        // directory. Entries without a final newline leave the rest of the line open.
        const char *message;
    } rows[] = {
        {"MP4 output", "-o $D/out.mp4 $D/clip.yuv 64x48", nullptr, "not compiled with MP4 output support\n"},
        {"output in a missing directory", "-o $D/no/out.264 $D/clip.yuv 64x48", nullptr,
         "cannot open output file `$D/no/out.264': No such file or directory\n"},
        {"Matroska in a missing directory", "-o $D/no/out.mkv $D/clip.yuv 64x48", nullptr,
         "cannot open output file `$D/no/out.mkv': No such file or directory\n"},
        {"byte stream on a full disk", "-o /dev/full $D/clip.yuv 64x48", nullptr,
         "error writing output file `/dev/full'"},
        {"Matroska on a full disk", "-o $D/full.mkv $D/clip.yuv 64x48", nullptr,
         "error writing output file `$D/full.mkv'"},
        {"4:2:2 YUV4MPEG2", "-o $D/out.264 $D/422.y4m", nullptr,
         "y4m [error]: unsupported colour space C422 (only 8-bit 4:2:0 is read)\n"
         "could not open input file '$D/422.y4m'\n"},
        {"raw standard input without a size", "-o $D/out.264 -", &raw,
         "y4m [error]: standard input is not a YUV4MPEG2 stream (raw YUV input needs the picture size)\n"},
        {"compressed AVI", "-o $D/out.264 $D/mjpg.avi", nullptr, "avis [error]: unsupported input format (MJPG)\n"},
        {"AVI rate 0", "-o $D/out.264 $D/rate0.avi", nullptr, "avis [error]: invalid frame rate (rate 0, scale 1)\n"},
        {"AviSynth script", "-o $D/out.264 $D/clip.avs", nullptr,
         "avis [error]: AviSynth scripts are not supported on this platform\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const cli_result r =
            run_vorq(split_words(common + " " + row.args, {{"$D", dir.path}}), dir.path, "/dev/null", row.stdin_bytes);
        EXPECT_NE(r.status, 0);
        // A crash also gives a nonzero status, so the check above would accept it. Statuses 129 to
        // 192 are taken as 128 plus a signal number, for example 139 for signal 11.
        EXPECT_FALSE(r.status > 128 && r.status <= 128 + 64) << "killed by signal " << r.status - 128;
        std::string want = row.message;
        // Replaces every $D, since the messages contain the real path; the loop ends only because
        // the path itself does not contain $D.
        for (size_t at; (at = want.find("$D")) != std::string::npos;) want.replace(at, 2, dir.path);
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    }
}

}  // namespace
