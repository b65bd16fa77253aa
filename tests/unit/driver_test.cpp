// The encode driver: the loop over the input, frame counts, progress line,
// result line, standard streams, write failures, interrupts and NAL units of
// any size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "frontend/driver.h"
#include "tests/support/bitreader.h"
#include "tests/unit/frontend_util.h"
#include "tools/synth.h"

namespace {

int count_slices(const std::vector<uint8_t> &stream) {
    int n = 0;
    for (const test_nal &nal : split_annexb(stream)) n += nal.type == 1 || nal.type == 5;
    return n;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A 32x32 clip of `frames` pictures in the scratch directory.
std::string make_clip(const scratch_dir &d, int frames, const char *name = "clip_32x32.yuv") {
    write_file(d / name, synth_clip(32, 32, frames));
    return d / name;
}

}  // namespace

// Pictures read, the frame count options and the result line.
TEST(Driver, FrameCountsAndResultLine) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    make_clip(d, 10);
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    struct row {
        const char *words;
        int coded;  // slices in the stream = pictures (one slice each)
    };
    const row rows[] = {
        {"-o $D/o.264 $D/clip_32x32.yuv", 10},
        {"--frames 3 -o $D/o.264 $D/clip_32x32.yuv", 3},
        {"--frames 30 -o $D/o.264 $D/clip_32x32.yuv", 10},
        {"--seek 7 -o $D/o.264 $D/clip_32x32.yuv", 3},
        {"--seek 4 --frames 2 -o $D/o.264 $D/clip_32x32.yuv", 2},
        {"--bframes 2 -o $D/o.264 $D/clip_32x32.yuv", 10},  // the held pictures are drained
        {"--quiet -o $D/o.264 $D/clip_32x32.yuv", 10},
    };
    for (const row &r : rows) {
        const cli_result res = run_vorq(split_words(r.words, vars), d.path);
        EXPECT_EQ(res.status, 0) << r.words << "\n" << res.err;
        EXPECT_EQ(count_slices(read_file(d / "o.264")), r.coded) << r.words;
        const std::regex result("\nencoded " + std::to_string(r.coded) + " frames, [0-9.]+ fps, [0-9.]+ kb/s\n$");
        EXPECT_TRUE(std::regex_search(res.err, result)) << r.words << "\n" << res.err;
    }
    // --quiet silences the encoder's summary but not the result line.
    const cli_result quiet = run_vorq(split_words("--quiet -o $D/o.264 $D/clip_32x32.yuv", vars), d.path);
    EXPECT_FALSE(has(quiet.err, "vorq [")) << quiet.err;

    // No picture at all: a failure without a result line, and the earlier
    // output stays as it was.
    write_file(d / "empty_32x32.yuv", {});
    const std::vector<uint8_t> before = read_file(d / "o.264");
    const cli_result empty = run_vorq(split_words("-o $D/o.264 $D/empty_32x32.yuv", vars), d.path);
    EXPECT_EQ(empty.status, 255) << empty.err;
    EXPECT_TRUE(has(empty.err, "no picture could be read from input")) << empty.err;
    EXPECT_FALSE(has(empty.err, "encoded ")) << empty.err;
    EXPECT_EQ(read_file(d / "o.264"), before);

    // The size of a partial last picture does not count.
    std::vector<uint8_t> partial = synth_clip(32, 32, 3);
    partial.resize(partial.size() - 100);
    write_file(d / "partial_32x32.yuv", partial);
    const cli_result cut = run_vorq(split_words("-o $D/o.264 $D/partial_32x32.yuv", vars), d.path);
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(count_slices(read_file(d / "o.264")), 2);
    EXPECT_TRUE(has(cut.err, "yuv [warning]: incomplete last picture (1436 of 1536 bytes) ignored\n")) << cut.err;
}

// Standard input as "-" and standard output as "-o -": the same stream as
// through files, and nothing but the stream on standard output.
TEST(Driver, StandardStreams) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    const std::vector<uint8_t> clip = synth_clip(32, 32, 12);
    write_file(d / "clip.yuv", clip);
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    const cli_result file = run_vorq(split_words("-o $D/f.264 $D/clip.yuv 32x32", vars), d.path);
    ASSERT_EQ(file.status, 0) << file.err;
    const std::vector<uint8_t> reference = read_file(d / "f.264");
    ASSERT_EQ(count_slices(reference), 12);

    const cli_result to_stdout = run_vorq(split_words("-o - $D/clip.yuv 32x32", vars), d.path);
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(std::vector<uint8_t>(to_stdout.out.begin(), to_stdout.out.end()), reference);

    const cli_result from_pipe = run_vorq(split_words("-o $D/p.264 - 32x32", vars), d.path, "", &clip);
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
    EXPECT_EQ(read_file(d / "p.264"), reference);
    EXPECT_TRUE(has(from_pipe.err, "encoded 12 frames")) << from_pipe.err;

    // A pipe cannot seek back, but later pictures are reached by reading.
    const cli_result seek_pipe = run_vorq(split_words("--seek 5 -o $D/s.264 - 32x32", vars), d.path, "", &clip);
    EXPECT_EQ(seek_pipe.status, 0) << seek_pipe.err;
    EXPECT_EQ(count_slices(read_file(d / "s.264")), 7);
    // Past the end of a pipe: the skip runs out of pictures, which is an error.
    const cli_result past_pipe = run_vorq(split_words("--seek 20 -o $D/s.264 - 32x32", vars), d.path, "", &clip);
    EXPECT_EQ(past_pipe.status, 255);
    EXPECT_TRUE(has(past_pipe.err, "yuv [error]: the input ends before picture 20 (seek past the end)\n"))
        << past_pipe.err;
}

TEST(Driver, ProgressLine) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    make_clip(d, 4);
    const std::vector<uint8_t> clip20 = synth_clip(32, 32, 20);
    const std::map<std::string, std::string> vars = {{"$D", d.path}};

    // With a total: at every step of i * 1000 / total.
    const cli_result known = run_vorq(split_words("--progress -o $D/o.264 $D/clip_32x32.yuv", vars), d.path);
    EXPECT_EQ(known.status, 0);
    for (const char *line : {"encoded frames: 1/4 (25.0%), ", "encoded frames: 2/4 (50.0%), ",
                             "encoded frames: 4/4 (100.0%), "})
        EXPECT_TRUE(has(known.err, line)) << line << "\n" << known.err;
    EXPECT_TRUE(std::regex_search(known.err, std::regex("4/4 \\(100\\.0%\\), [0-9.]+ fps, eta 0:00:00  \r")))
        << known.err;

    // --frames supplies the total of a pipe.
    const cli_result capped =
        run_vorq(split_words("--progress --frames 8 -o $D/o.264 - 32x32", vars), d.path, "", &clip20);
    EXPECT_TRUE(has(capped.err, "encoded frames: 8/8 (100.0%)")) << capped.err;

    // A pipe has no total: every tenth picture, without total and percentage.
    const cli_result pipe = run_vorq(split_words("--progress -o $D/o.264 - 32x32", vars), d.path, "", &clip20);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_TRUE(std::regex_search(pipe.err, std::regex("encoded frames: 10, [0-9.]+ fps   \r")));
    EXPECT_TRUE(has(pipe.err, "encoded frames: 20, "));
    EXPECT_FALSE(has(pipe.err, "encoded frames: 9,"));
    EXPECT_FALSE(has(pipe.err, "encoded frames: 10/"));

    // Debug output replaces the line; quiet mode keeps it.
    const cli_result verbose = run_vorq(split_words("--progress -v -o $D/o.264 $D/clip_32x32.yuv", vars), d.path);
    EXPECT_FALSE(has(verbose.err, "encoded frames:"));
    const cli_result quiet = run_vorq(split_words("--quiet --progress -o $D/o.264 $D/clip_32x32.yuv", vars), d.path);
    EXPECT_TRUE(has(quiet.err, "encoded frames: 4/4"));
    EXPECT_TRUE(has(quiet.err, "encoded 4 frames"));
}

// A full disk is a failed run with a message, not a success.
TEST(Driver, FailedWritesFailTheRun) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    if (access("/dev/full", W_OK)) GTEST_SKIP() << "no /dev/full";
    scratch_dir d;
    make_clip(d, 30);
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    const cli_result res = run_vorq(split_words("-o /dev/full $D/clip_32x32.yuv", vars), d.path);
    EXPECT_NE(res.status, 0);
    EXPECT_TRUE(has(res.err, "error writing output file `/dev/full': No space left on device")) << res.err;
    EXPECT_FALSE(has(res.err, "encoded 30 frames")) << res.err;

    // Standard output into a pipe nobody reads.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const std::string err = d / "err.txt", clip = d / "clip_32x32.yuv";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        alarm(60);
        execl(VORQ_BINARY, VORQ_BINARY, "-o", "-", clip.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text = read_text(err);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_TRUE(has(text, "error writing output to standard output: Broken pipe")) << text;
}

// An interrupt stops after the picture in hand: the delayed pictures are
// still written, the abort line names the next input picture, status 0.
TEST(Driver, InterruptStopsCleanly) {
    if (!library_encoder_available()) GTEST_SKIP() << "encoder not built";
    scratch_dir d;
    const std::string out = d / "o.264";
    const cli_result r = run_vorq_interrupted({"--progress", "--bframes", "2", "-o", out, "-", "32x32"}, d.path,
                                              synth_clip(32, 32, 10), "encoded frames: 10,");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "aborted at input frame 10\n")) << r.err;
    EXPECT_TRUE(has(r.err, "encoded 10 frames")) << r.err;
    EXPECT_EQ(count_slices(read_file(out)), 10);  // the two held B pictures too
}

namespace {

// A scripted encoder for the driver's NAL handling.
std::vector<uint8_t> g_payload;
vorq_nal g_nal;
int g_calls;
vorq_encoder *fake_open(const vorq_params *) { return (vorq_encoder *)&g_nal; }
int fake_encode(vorq_encoder *, vorq_nal **nal, int *count, vorq_picture *, vorq_picture *out) {
    g_nal.ref_idc = 3;
    g_nal.type = 5;
    g_nal.payload = g_payload.data();
    g_nal.payload_size = (int)g_payload.size();
    *nal = &g_nal;
    *count = g_calls++ == 0 ? 1 : 0;
    out->type = VORQ_TYPE_IDR;
    return 0;
}
int fake_close(vorq_encoder *) { return 0; }
const vorq_params *fake_params(const vorq_encoder *) { return nullptr; }
const encoder_ops fake_encoder = {fake_open, fake_encode, fake_close, fake_params, nullptr};

std::vector<uint8_t> g_written;
int g_write_result;
int capture_open(const char *, void **) { return 0; }
int capture_param(void *, const vorq_params *) { return 0; }
int capture_write(void *, const uint8_t *data, int size) {
    g_written.assign(data, data + size);
    return g_write_result < 0 ? g_write_result : size;
}
int capture_end(void *, const vorq_picture *) { return 0; }
int capture_close(void *) { return 0; }
const cli_output_ops capture_writer = {capture_open, capture_param, capture_write, capture_end, capture_close};

}  // namespace

// A unit whose escaped form exceeds the 3,000,000-byte escaping buffer is
// written whole, never dropped or cut; a failed write fails the call.
TEST(Driver, LargeUnitsAndWriteFailures) {
    // Zeros: the worst case, one inserted byte per two payload bytes (the
    // last byte ends the unit, as an RBSP's stop bit does).
    g_payload.assign(4000000, 0);
    g_payload.back() = 0x80;
    encode_context ctx;
    encode_context_init(&ctx, &fake_encoder, fake_open(nullptr), &capture_writer, nullptr, "out");
    g_calls = 0;
    g_write_result = 0;
    EXPECT_EQ(encode_picture(&ctx, nullptr), 1);
    const size_t escaped = 4 + 1 + 4000000 + (4000000 - 1) / 2;
    ASSERT_EQ(g_written.size(), escaped);
    EXPECT_EQ(ctx.bytes, (int64_t)escaped);
    const std::vector<test_nal> nals = split_annexb(g_written);
    ASSERT_EQ(nals.size(), 1u);
    EXPECT_EQ(nals[0].rbsp, g_payload);

    g_calls = 0;
    g_write_result = -1;
    EXPECT_EQ(encode_picture(&ctx, nullptr), -1);
    EXPECT_TRUE(ctx.write_failed);
}
