// The vorq program against hostile command lines and files: every row gives
// its exit status and what it says, and no run destroys a file it should
// not touch (the input, an existing output of a failed run) or leaves a
// stream without pictures behind. Stop signals end with a complete stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/driver.h"
#include "frontend/input.h"
#include "tests/support/bitreader.h"
#include "tests/unit/avi_fixture.h"
#include "tests/unit/frontend_util.h"
#include "tools/synth.h"

namespace {

const int W = 64, H = 48, FRAMES = 6;

int count_slices(const std::vector<uint8_t> &stream) {
    int n = 0;
    for (const test_nal &nal : split_annexb(stream)) n += nal.type == 1 || nal.type == 5;
    return n;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string subst(std::string s, const std::string &dir) {
    for (size_t at; (at = s.find("$D")) != std::string::npos;) s.replace(at, 2, dir);
    return s;
}

// The files every row starts from.
void populate(const scratch_dir &d) {
    const std::vector<uint8_t> clip = synth_clip(W, H, FRAMES);
    write_file(d / "clip_64x48.yuv", clip);
    write_file(d / "raw.mkv", clip);  // raw pictures under a Matroska name
    unlink((d / "link.yuv").c_str());
    symlink((d / "clip_64x48.yuv").c_str(), (d / "link.yuv").c_str());
    unlink((d / "hard.yuv").c_str());
    link((d / "clip_64x48.yuv").c_str(), (d / "hard.yuv").c_str());
    write_file(d / "important.264", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    write_file(d / "important.mkv", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    write_file(d / "empty_64x48.yuv", {});
    const std::string matrices = "# flat matrices\n";
    write_file(d / "m.cfg", std::vector<uint8_t>(matrices.begin(), matrices.end()));
    write_file(d / "short_64x48.yuv", std::vector<uint8_t>(W * H, 16));  // less than one picture
    // An AVI whose header declares 32x24 while every chunk holds a 64x48
    // picture.
    avi_fixture::avi_options o;
    o.width = 32;
    o.height = 24;
    o.frames = 2;
    o.pictures.assign(2, std::vector<uint8_t>((size_t)W * H * 3 / 2, 90));
    write_file(d / "lying.avi", avi_fixture::make_avi(o).bytes);
    unlink((d / "out.264").c_str());
    unlink((d / "out.mkv").c_str());
    mkdir((d / "folder.y4m").c_str(), 0755);
    unlink((d / "pipe").c_str());
    mkfifo((d / "pipe").c_str(), 0644);  // nobody writes it
    // A directory that takes no new file, holding a file anyone may write.
    mkdir((d / "locked").c_str(), 0755);
    chmod((d / "locked").c_str(), 0755);
    write_file(d / "locked/important.264", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    chmod((d / "locked/important.264").c_str(), 0666);
    chmod((d / "locked").c_str(), 0555);
    // A sticky directory (like /tmp) holding a file anyone may write, and
    // one only its owner may.
    mkdir((d / "sticky").c_str(), 0777);
    chmod((d / "sticky").c_str(), 01777);
    write_file(d / "sticky/shared.264", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    chmod((d / "sticky/shared.264").c_str(), 0666);
    write_file(d / "sticky/theirs.264", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    chmod((d / "sticky/theirs.264").c_str(), 0644);
}

struct run_options {
    std::string stdin_path = "/dev/null";
    std::string stdout_append = "";  // standard output appends to this file ("": captured)
    int closed_fds = 0;  // bit k: descriptor k is closed in the child
    int stop_signal = 0; // sent once the progress line counts 10 pictures read from a pipe
    long file_size_limit = 0;  // bytes (ulimit -f), 0: none
    // Run as an unprivileged user (nobody, when the tests run as root, who
    // may write anywhere), with TMPDIR the scratch directory.
    bool unprivileged = false;
    std::string tmpdir = "";  // TMPDIR of an unprivileged run, below the scratch directory ("": itself)
};

const char *const binary_copy = "vorq.bin";  // the program where nobody may run it


// Runs vorq; standard output and error are captured unless closed.
cli_result run(const std::vector<std::string> &words, const scratch_dir &d, const run_options &ro) {
    cli_result r;
    const std::string out_path = d / ".stdout", err_path = d / ".stderr";
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    int fds[2] = {-1, -1};
    if (ro.stop_signal && pipe(fds)) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = ro.stop_signal ? fds[0] : open(ro.stdin_path.c_str(), O_RDONLY);
        if (ro.stop_signal) close(fds[1]);
        const int out = ro.stdout_append.empty() ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                                 : open(ro.stdout_append.c_str(), O_WRONLY | O_APPEND);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : {in, out, err})
            if (fd > 2) close(fd);
        for (int fd = 0; fd < 3; fd++)
            if (ro.closed_fds & (1 << fd)) close(fd);
        if (ro.file_size_limit) {
            const struct rlimit limit = {(rlim_t)ro.file_size_limit, (rlim_t)ro.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string binary = VORQ_BINARY;
        if (ro.unprivileged) {
            setenv("TMPDIR", (ro.tmpdir.empty() ? d.path : d / ro.tmpdir).c_str(), 1);
            if (geteuid() == 0) {
                binary = d / binary_copy;
                if (setgroups(0, nullptr) || setgid(65534) || setuid(65534)) _exit(125);
            }
        }
        std::vector<std::string> all(words);
        all.insert(all.begin(), binary);
        std::vector<char *> argv;
        for (std::string &s : all) argv.push_back(s.data());
        argv.push_back(nullptr);
        alarm(120);
        execv(binary.c_str(), argv.data());
        // An unprivileged user who cannot reach the scratch directory (a
        // private TMPDIR) cannot run the row.
        _exit(ro.unprivileged && errno == EACCES ? 125 : 127);
    }
    if (ro.stop_signal) {
        close(fds[0]);
        signal(SIGPIPE, SIG_IGN);
        const std::vector<uint8_t> clip = synth_clip(32, 32, 10);
        const bool written = write(fds[1], clip.data(), clip.size()) == (ssize_t)clip.size();
        // The reader then waits for more input: the signal arrives with
        // delayed pictures held and the loop blocked.
        for (int t = 0; written && t < 600 && !has(read_text(err_path), "encoded frames: 10,"); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, ro.stop_signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(fds[1]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
}

// Is path a Matroska file that mkvmerge reads? (true when mkvmerge is missing)
bool matroska_ok(const std::string &path) {
    if (system("command -v mkvmerge >/dev/null 2>&1") != 0) return true;
    return system(("mkvmerge --identify '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

struct row {
    const char *name;
    std::string args;
    int status;
    std::string message;                  // must be part of standard error
    std::vector<std::string> unchanged = {};  // files that keep their bytes
    std::vector<std::string> absent = {};     // files that must not exist afterwards
    run_options ro = {};
    // Further checks on the scratch directory: "" when all is well.
    std::function<std::string(const scratch_dir &, const cli_result &)> check = nullptr;
};

std::string slices_in(const scratch_dir &d, const char *name, int want) {
    const int n = count_slices(read_file(d / name));
    return n == want ? "" : std::string(name) + " holds " + std::to_string(n) + " slices, not " + std::to_string(want);
}

TEST(CliRobustness, HostileCommandLinesAndFiles) {
    if (!library_encoder_available()) GTEST_SKIP() << "the encoder cannot open yet";
    scratch_dir d;
    const std::string clip = "clip_64x48.yuv";
    run_options closed_stderr, closed_stdout, closed_all, stdin_clip, stdout_clip, stdout_stats, stdout_matrix;
    closed_stderr.closed_fds = 4;
    closed_stdout.closed_fds = 2;
    closed_all.closed_fds = 7;
    stdin_clip.stdin_path = d / clip;
    stdout_clip.stdout_append = d / clip;
    stdout_stats.stdout_append = d / "important.264";
    stdout_matrix.stdout_append = d / "m.cfg";
    run_options term, hup, term_mkv, small_files, tiny_files, unprivileged, no_tmp;
    small_files.file_size_limit = 1000;
    tiny_files.file_size_limit = 500;
    unprivileged.unprivileged = no_tmp.unprivileged = true;
    no_tmp.tmpdir = "locked";
    // The unprivileged runs read and write in the scratch directory.
    chmod(d.path.c_str(), 0777);
    if (geteuid() == 0) {
        std::filesystem::copy_file(VORQ_BINARY, d / binary_copy, std::filesystem::copy_options::overwrite_existing);
        chmod((d / binary_copy).c_str(), 0755);
    }
    term.stop_signal = term_mkv.stop_signal = SIGTERM;
    hup.stop_signal = SIGHUP;
    const std::string q = "--quiet ";

    const row rows[] = {
        // The input is never the output, whatever name leads to it.
        {"output is the input", q + "-o $D/" + clip + " $D/" + clip, 255, "is the input file", {clip}},
        {"output is the input through a symbolic link", q + "-o $D/link.yuv $D/" + clip, 255, "is the input file",
         {clip}},
        {"output is the input through a hard link", q + "-o $D/hard.yuv $D/" + clip, 255, "is the input file", {clip}},
        {"Matroska output is the input", q + "-o $D/raw.mkv $D/raw.mkv 64x48", 255, "is the input file", {"raw.mkv"}},
        {"output is the file on standard input", q + "-o $D/" + clip + " - 64x48", 255, "is the input file", {clip},
         {}, stdin_clip},
        {"standard output appends to the input", q + "-o - $D/" + clip, 255,
         "standard output is the input file: refusing to write into it", {clip}, {}, stdout_clip},
        // Nor is the statistics file of a first pass, renamed into place
        // when the pass ends, the input or the stream.
        {"statistics file is the input", q + "--pass 1 -B 100 --stats $D/hard.yuv -o $D/out.264 $D/" + clip, 255,
         "statistics file `$D/hard.yuv' is the input file: refusing to overwrite it", {clip}, {"out.264"}},
        {"statistics file is the output", q + "--pass 3 -B 100 --stats $D/important.264 -o $D/important.264 $D/" + clip,
         255, "statistics file `$D/important.264' is the output file", {"important.264"}},
        {"statistics file is standard output", q + "--pass 1 -B 100 --stats $D/important.264 -o - $D/" + clip, 255,
         "statistics file `$D/important.264' is the output file", {"important.264"}, {}, stdout_stats},
        {"statistics file is the new output under another name",
         q + "--pass 1 -B 100 --stats $D/./out.mkv -o $D/out.mkv $D/" + clip, 255,
         "statistics file `$D/./out.mkv' is the output file", {}, {"out.mkv"}},
        // Nor the matrix file, read at open.
        {"output is the matrix file", q + "--cqmfile $D/m.cfg -o $D/m.cfg $D/" + clip, 255,
         "output file `$D/m.cfg' is the matrix file: refusing to overwrite it", {"m.cfg"}},
        {"standard output appends to the matrix file", q + "--cqmfile $D/m.cfg -o - $D/" + clip, 255,
         "standard output is the matrix file: refusing to write into it", {"m.cfg"}, {}, stdout_matrix},
        {"statistics file is the matrix file", q + "--cqmfile $D/m.cfg --pass 1 -B 100 --stats $D/./m.cfg -o $D/out.264 $D/" + clip,
         255, "statistics file `$D/./m.cfg' is the matrix file: refusing to overwrite it", {"m.cfg"}, {"out.264"}},
        // A failed run leaves an existing output as it was.
        {"missing input", q + "-o $D/important.264 $D/missing.yuv 64x48", 255, "could not open input file",
         {"important.264"}},
        {"garbage quantiser", q + "-o $D/important.264 -q abc $D/" + clip, 255, "bad argument: -q abc\n",
         {"important.264"}},
        {"unknown level", "-o $D/important.264 --level 99 $D/" + clip, 255, "invalid level_idc: 99",
         {"important.264"}},
        {"help after the output", q + "-o $D/important.264 -h $D/" + clip, 255, "Syntax: vorq [options]",
         {"important.264"}},
        {"size the encoder refuses", "-o $D/important.mkv $D/" + clip + " 34x33", 255,
         "width or height not divisible by 2", {"important.mkv"}},
        // Quiet hides warnings, not the encoder's reason for refusing.
        {"size the encoder refuses, quiet", q + "-o $D/important.mkv $D/" + clip + " 34x33", 255,
         "width or height not divisible by 2", {"important.mkv"}},
        // The refusal comes before anything about the picture size the
        // encoder will never read (the clip ends in a partial 17x16 picture).
        {"raw input of a size the encoder refuses", "-o $D/important.264 $D/" + clip + " 17x16", 255,
         "width or height not divisible by 2", {"important.264"}, {}, {},
         [](const scratch_dir &, const cli_result &r) {
             return has(r.err, "incomplete last picture") ? std::string("warned about the last picture") : "";
         }},
        {"empty input over an existing output", q + "-o $D/important.264 $D/empty_64x48.yuv", 255,
         "no picture could be read from input", {"important.264"}},
        // Where no file can be made beside the output, the stream is
        // written in the temporary directory and copied over it at the end.
        {"failed run in a directory that takes no new file", q + "-o $D/locked/important.264 $D/short_64x48.yuv",
         255, "no picture could be read from input", {"locked/important.264"}, {}, unprivileged},
        {"run in a directory that takes no new file", q + "-o $D/locked/important.264 $D/" + clip, 0, "", {}, {},
         unprivileged,
         [](const scratch_dir &s, const cli_result &) { return slices_in(s, "locked/important.264", FRAMES); }},
        // A file of another user in a sticky directory cannot be replaced:
        // it is written over when the run succeeds, or refused at once when
        // it cannot be written either (not after the whole encode).
        {"another user's file in a sticky directory", q + "-o $D/sticky/shared.264 $D/" + clip, 0, "", {}, {},
         unprivileged,
         [](const scratch_dir &s, const cli_result &) { return slices_in(s, "sticky/shared.264", FRAMES); }},
        {"another user's read-only file in a sticky directory", q + "-o $D/sticky/theirs.264 $D/" + clip,
         geteuid() == 0 ? 255 : 0, geteuid() == 0 ? "cannot open output file `$D/sticky/theirs.264': Permission denied" : "",
         // Without root the "other user" is this one, who may replace it.
         geteuid() == 0 ? std::vector<std::string>{"sticky/theirs.264"} : std::vector<std::string>{}, {}, unprivileged},
        // Nor in the temporary directory: writing in place would destroy
        // the file on any failure, so the run is refused.
        {"no temporary file anywhere", q + "-o $D/locked/important.264 $D/" + clip, 255,
         "refusing to overwrite it in place; set TMPDIR to a writable directory", {"locked/important.264"}, {},
         no_tmp},
        // Outputs that cannot be written.
        {"empty output name", q + "--output= $D/" + clip, 255, "empty output file name", {}, {}},
        // A write past the file size limit is a write error, not the end of
        // the process with the half-written stream left beside the output.
        {"file size limit", q + "-o $D/important.264 $D/" + clip, 255, "`$D/important.264': File too large",
         {"important.264"}, {}, small_files},
        {"file size limit, Matroska", q + "-o $D/out.mkv $D/" + clip, 255, "`$D/out.mkv': File too large", {},
         {"out.mkv"}, small_files},
        // Likewise for the statistics of a first pass, written last: the
        // run fails and the earlier statistics stay.
        {"file size limit, statistics", q + "--pass 1 -B 100 --stats $D/important.264 -o /dev/null $D/" + clip, 255,
         "error writing stats file \"$D/important.264.", {"important.264"}, {}, tiny_files,
         [](const scratch_dir &s, const cli_result &r) {
             for (const auto &e : std::filesystem::directory_iterator(s.path))
                 if (has(e.path().filename(), ".temp")) return "left " + e.path().string();
             return has(r.err, "encoded ") ? std::string("a result line") : "";
         }},
        // Log lines never reach the stream, whichever descriptors are closed.
        {"standard error closed", "-o $D/out.264 $D/" + clip, 0, "", {clip}, {}, closed_stderr,
         [](const scratch_dir &s, const cli_result &) {
             const std::string text = read_text(s / "out.264");
             if (has(text, "vorq [") || has(text, "encoded ")) return std::string("log text in the stream");
             return slices_in(s, "out.264", FRAMES);
         }},
        {"stream to a closed standard output", q + "-o - $D/" + clip, 255,
         "standard output is closed: nowhere to write the stream", {}, {}, closed_stdout},
        {"all standard descriptors closed, Matroska", "-o $D/out.mkv $D/" + clip, 0, "", {clip}, {}, closed_all,
         [](const scratch_dir &s, const cli_result &) {
             return matroska_ok(s / "out.mkv") ? "" : std::string("out.mkv is not a Matroska file");
         }},
        // Stop requests finish the picture in hand and the container.
        {"SIGTERM", "--progress --bframes 2 -o $D/out.264 - 32x32", 0, "aborted at input frame 10\n", {}, {}, term,
         [](const scratch_dir &s, const cli_result &) { return slices_in(s, "out.264", 10); }},
        {"SIGHUP", "--progress --bframes 2 -o $D/out.264 - 32x32", 0, "aborted at input frame 10\n", {}, {}, hup,
         [](const scratch_dir &s, const cli_result &) { return slices_in(s, "out.264", 10); }},
        {"SIGTERM, Matroska", "--progress --bframes 2 -o $D/out.mkv - 32x32", 0, "aborted at input frame 10\n", {},
         {}, term_mkv,
         [](const scratch_dir &s, const cli_result &) {
             return matroska_ok(s / "out.mkv") ? "" : std::string("out.mkv is not a Matroska file");
         }},
        // Numbers are whole numbers in their range.
        {"empty quantiser", q + "-o $D/out.264 --qp= $D/" + clip, 255, "bad argument: --qp \n", {}, {"out.264"}},
        {"negative quantiser", q + "-o $D/out.264 -q -1 $D/" + clip, 255, "bad argument: -q -1\n", {}, {"out.264"}},
        {"quantiser with trailing text", q + "-o $D/out.264 --qp 12abc $D/" + clip, 255,
         "bad argument: --qp 12abc\n", {}, {"out.264"}},
        {"garbage first picture", q + "-o $D/out.264 --seek abc $D/" + clip, 255, "bad argument: --seek abc\n", {},
         {"out.264"}},
        {"level far out of range", q + "-o $D/out.264 --level 1e300 $D/" + clip, 255,
         "bad argument: --level 1e300\n", {}, {"out.264"}},
        // No picture, no file.
        {"empty input", q + "-o $D/out.mkv $D/empty_64x48.yuv", 255, "no picture could be read from input", {},
         {"out.mkv"}},
        {"input shorter than a picture", q + "-o $D/out.mkv $D/short_64x48.yuv", 255,
         "no picture could be read from input", {}, {"out.mkv"}},
        // Options after the positional words count.
        {"--frames after the size", q + "-o $D/out.264 $D/" + clip + " 64x48 --frames 2", 0, "", {clip}, {}, {},
         [](const scratch_dir &s, const cli_result &) { return slices_in(s, "out.264", 2); }},
        {"-q after the input", q + "-o $D/out.264 $D/" + clip + " -q 20", 0, "", {clip}, {}, {},
         [](const scratch_dir &s, const cli_result &r) {
             return has(r.err, "Syntax:") ? std::string("help printed") : slices_in(s, "out.264", FRAMES);
         }},
        {"unknown option after the input", q + "-o $D/out.264 $D/" + clip + " --nosuch", 255,
         "unknown option (--nosuch)\n", {}, {"out.264"}, {},
         [](const scratch_dir &, const cli_result &r) {
             return r.err.find('\0') == std::string::npos ? "" : std::string("a NUL byte in the message");
         }},
        {"surplus word", q + "-o $D/out.264 $D/" + clip + " 64x48 again.yuv", 255,
         "unexpected argument `again.yuv' after the picture size", {}, {"out.264"}},
        // Files read at open that are pipes nobody writes: refused, not waited for.
        {"matrix file that is a pipe", "--cqmfile $D/pipe -o $D/important.264 $D/" + clip, 255,
         "can't open file '$D/pipe'", {"important.264"}},
        {"statistics file that is a pipe", "--pass 2 -B 100 --stats $D/pipe -o $D/out.264 $D/" + clip, 255,
         "stats file \"$D/pipe\": not a regular file", {}, {"out.264"}},
        {"YUV4MPEG2 input that is a directory", q + "-o $D/out.264 $D/folder.y4m", 255,
         "y4m [error]: cannot read '$D/folder.y4m': it is a directory", {}, {"out.264"}},
        // Files that lie about themselves.
        {"AVI chunks larger than the declared picture", q + "-o $D/out.264 $D/lying.avi", 255,
         "avis [error]: frame 0 holds 4608 bytes, more than a 32x24 4:2:0 picture (1152)", {}, {"out.264"}},
        // Matroska timestamps stay within 64 bits.
        {"frame rate too low for Matroska", q + "--fps 1/2147483647 -o $D/out.mkv $D/" + clip, 255,
         "pictures last longer than a Matroska file can time", {}, {"out.mkv"}},
        {"frame rate too high for Matroska", q + "--fps 1000000/1 -o $D/out.mkv $D/" + clip, 255,
         "pictures come closer together than a Matroska file can time (50000 ns)", {}, {"out.mkv"}},
        {"one picture at the lowest frame rate", q + "--fps 1/2147483647 --frames 1 -o $D/out.mkv $D/" + clip, 0, "",
         {}, {}, {},
         [](const scratch_dir &s, const cli_result &) {
             return matroska_ok(s / "out.mkv") ? "" : std::string("out.mkv is not a Matroska file");
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        populate(d);
        std::vector<std::vector<uint8_t>> before;
        for (const std::string &f : r.unchanged) before.push_back(read_file(d / f));
        const cli_result res = run(split_words(r.args, {{"$D", d.path}}), d, r.ro);
        if (res.status == 125 && r.ro.unprivileged) {
            printf("%s: skipped, no unprivileged user can run it here\n", r.name);
            continue;
        }
        EXPECT_EQ(res.status, r.status) << res.err;
        if (!r.message.empty()) {
            EXPECT_TRUE(has(res.err, subst(r.message, d.path))) << res.err;
        }
        for (size_t k = 0; k < r.unchanged.size(); k++)
            EXPECT_TRUE(read_file(d / r.unchanged[k]) == before[k]) << r.unchanged[k] << " changed";
        for (const std::string &f : r.absent) EXPECT_FALSE(exists(d / f)) << f << " left behind";
        // No stream is left beside its place, whatever the outcome.
        for (const auto &e : std::filesystem::recursive_directory_iterator(d.path))
            EXPECT_EQ(e.path().filename().string().find(".vorq-"), std::string::npos) << e.path();
        if (r.check) {
            EXPECT_EQ(r.check(d, res), "");
        }
    }
    chmod((d / "locked").c_str(), 0755);  // so that the scratch directory can go
}

// A full disk under a directory that takes no new file: the stream, made in
// the temporary directory, does not fit over the file it would replace, and
// that file keeps its bytes. Needs a small file system of its own (root).
TEST(CliRobustness, FullDiskKeepsTheFileACopiedStreamWouldReplace) {
    if (!library_encoder_available()) GTEST_SKIP() << "the encoder cannot open yet";
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    const std::string fs = d / "fs";
    mkdir(fs.c_str(), 0755);
    if (geteuid() != 0 || mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64k")) GTEST_SKIP() << "cannot mount a tmpfs";
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount_at_end{fs};
    std::filesystem::copy_file(VORQ_BINARY, d / binary_copy, std::filesystem::copy_options::overwrite_existing);
    chmod((d / binary_copy).c_str(), 0755);
    write_file(d / "clip_176x144.yuv", synth_clip(176, 144, 20));
    mkdir((fs + "/locked").c_str(), 0755);
    write_file(fs + "/locked/k.264", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    chmod((fs + "/locked/k.264").c_str(), 0666);
    chmod((fs + "/locked").c_str(), 0555);
    write_file(fs + "/fill", std::vector<uint8_t>(13 * 4096, 0));  // 8 KiB stay free
    run_options unprivileged;
    unprivileged.unprivileged = true;
    const cli_result r = run(split_words("--quiet -o $D/fs/locked/k.264 $D/clip_176x144.yuv", {{"$D", d.path}}), d,
                             unprivileged);
    if (r.status == 125) GTEST_SKIP() << "no unprivileged user can run it here";
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(has(r.err, "No space left on device (the file is left as it was)")) << r.err;
    EXPECT_TRUE(read_text(fs + "/locked/k.264") == "keep") << "k.264 changed";
    chmod((fs + "/locked").c_str(), 0755);
}

// An input that ends before the count it announced: the pictures read are
// encoded and kept, with a warning that gives the count.
const int announced = 8, available = 3;
int shrinking_open(const char *, void **handle, vorq_params *) {
    *handle = (void *)1;
    return 0;
}
int shrinking_total(void *, int, int) { return announced; }
int shrinking_read(vorq_picture *pic, void *, int index, int width, int height) {
    if (index >= available) return INPUT_END;
    for (int i = 0; i < 3; i++) {
        const int rows = i ? height / 2 : height;
        for (int y = 0; y < rows; y++) memset(pic->img.plane[i] + y * pic->img.stride[i], 40 * index, pic->img.stride[i]);
    }
    (void)width;
    return INPUT_OK;
}
int shrinking_close(void *) { return 0; }
const cli_input_ops shrinking_reader = {shrinking_open, shrinking_total, shrinking_read, shrinking_close};

// The settings of a 32x32 run of encode_loop from a scripted reader into out.
void scripted_run(vorq_params *p, cli_options *o, const cli_input_ops *reader, const char *out) {
    vorq_param_default(p);
    p->width = p->height = 32;
    p->log_level = VORQ_LOG_NONE;
    memset(o, 0, sizeof(*o));
    o->input_ops = reader;
    o->output_ops = &bytestream_writer;
    o->input = (void *)1;
    o->input_name = "scripted";
    o->output_name = out;
}

TEST(CliRobustness, InputShorterThanAnnouncedWarns) {
    if (!library_encoder_available()) GTEST_SKIP() << "the encoder cannot open yet";
    scratch_dir d;
    const std::string out = d / "out.264";
    vorq_params p;
    cli_options o;
    scripted_run(&p, &o, &shrinking_reader, out.c_str());
    fflush(stderr);
    const std::string err_path = d / "err.txt";
    const int saved = dup(2);
    const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 2);
    const int r = encode_loop(&p, &o);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(e);
    const std::string err = read_text(err_path);
    EXPECT_EQ(r, 0) << err;
    EXPECT_TRUE(has(err, "vorq [warning]: the input ended after 3 of 8 frames\n")) << err;
    EXPECT_EQ(count_slices(read_file(out)), available);
}

}  // namespace

namespace {

// A second stop request ends the process the way the signal does, at once;
// the stream half-written beside the output goes with it, and the file the
// output names keeps what it held.
TEST(CliRobustness, SecondStopRequestRemovesTheUnfinishedStream) {
    scratch_dir d;
    const std::string out = d / "out.264";
    write_file(out, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const pid_t pid = fork();
        if (pid == 0) {
            cli_options o;
            memset(&o, 0, sizeof(o));
            o.output_ops = &bytestream_writer;
            o.output_name = out.c_str();
            if (cli_open_output(&o) || !interrupt_unlink_path) _exit(2);
            struct stat st;
            if (stat(interrupt_unlink_path, &st)) _exit(3);
            // A signal ignored when the process starts stays ignored (a
            // background job keeps ignoring SIGINT): begin from the default.
            signal(sig, SIG_DFL);
            install_interrupt_handler();
            raise(sig);
            if (!abort_requested) _exit(4);
            raise(sig);
            _exit(5);  // still alive
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        for (const auto &e : std::filesystem::directory_iterator(d.path))
            EXPECT_EQ(e.path().filename().string(), "out.264");
        EXPECT_EQ(read_text(out), "keep");
    }
}

// The same during a first pass: the statistics the encoder writes under a
// name of its own go too, and the statistics file of an earlier pass stays.
int stopping_signal = 0;
int stopping_read(vorq_picture *pic, void *, int index, int width, int height) {
    if (index == 3) {
        raise(stopping_signal);
        raise(stopping_signal);
        _exit(5);  // still alive
    }
    for (int i = 0; i < 3; i++) {
        const int rows = i ? height / 2 : height;
        for (int y = 0; y < rows; y++) memset(pic->img.plane[i] + y * pic->img.stride[i], 30 * index, pic->img.stride[i]);
    }
    (void)width;
    return INPUT_OK;
}
const cli_input_ops stopping_reader = {shrinking_open, shrinking_total, stopping_read, shrinking_close};

TEST(CliRobustness, SecondStopRequestInAFirstPassRemovesItsStatistics) {
    if (!library_encoder_available()) GTEST_SKIP() << "the encoder cannot open yet";
    scratch_dir d;
    const std::string out = d / "out.264", stats = d / "pass.stats";
    write_file(out, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    write_file(stats, std::vector<uint8_t>{'o', 'l', 'd'});
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const pid_t pid = fork();
        if (pid == 0) {
            vorq_params p;
            cli_options o;
            scripted_run(&p, &o, &stopping_reader, out.c_str());
            p.use_bitrate = 1;
            p.bitrate = 100;
            p.stat_write = 1;
            p.stat_out = stats.c_str();
            stopping_signal = sig;
            signal(sig, SIG_DFL);  // as above: not ignored from the start
            install_interrupt_handler();
            encode_loop(&p, &o);
            _exit(6);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(d.path)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"out.264", "pass.stats"}));
        EXPECT_EQ(read_text(out), "keep");
        EXPECT_EQ(read_text(stats), "old");
    }
}

}  // namespace
