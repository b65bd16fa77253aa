// The multipass statistics file: the write-then-rename rules that keep a
// good file, the round trip, and the table of damaged files the reader must
// refuse.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "encoder/rc_stats.h"
#include "tests/unit/bitstream_fixtures.h"

namespace {

// A temporary directory owned by one test. When mkdtemp fails, path is empty, so files() finds
// nothing and the destructor has nothing to remove.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and holds the real name afterwards.
        char tmpl[] = "/tmp/vorq_rc_stats_XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~scratch_dir() {
        // rmdir removes only an empty directory, so the files go first. unlink does not remove
        // subdirectories, so a test that makes one would leave the directory behind.
        for (const std::string &f : files()) unlink((path + "/" + f).c_str());
        rmdir(path.c_str());
    }
    // Lists names that begin with a dot too, except "." and "..", so a leftover temporary file
    // shows up in the comparisons whatever it is called. The result is sorted because readdir
    // promises no order.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Returns an empty string both for an empty file and for one that cannot be opened, so comparing
// with a non-empty text also proves that the file is there.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces any earlier content. The stream is flushed and closed when f goes out of scope, so the
// text can be read as soon as this returns.
void spit(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// 32x16 pictures (2 macroblocks), 25 fps, one B picture.
vorq_params pass_params() {
    // These values have to agree with options_line below: the reader compares size, frame rate,
    // B-frames and keyint with it, and a difference brings an error or a warning. Tests that want
    // such a difference change one field of the copy they get.
    vorq_params p;
    vorq_param_default(&p);
    p.width = 32;
    p.height = 16;
    p.fps_num = 25;
    p.fps_den = 1;
    p.bframes = 1;
    p.keyint = 250;
    p.use_bitrate = 1;
    p.bitrate = 500;
    return p;
}

// The closing line end matters: an options line without one is refused as cut off, and a test that
// joins records to this text relies on it.
const char *const options_line = "#options: 32x16 fps=25/1 cabac=1 ref=1 bframes=1 b_pyramid=0 keyint=250 rc=abr "
                                 "bitrate=500 rceq='blurCplx^(1-qComp)' qcomp=0.60\n";

// Pictures 0 (I), 2 (P), 1 (b) in coding order.
const char *const good_records =
    "in:0 out:0 type:I q:23.00 itex:9000 ptex:0 mv:100 misc:50 imb:2 pmb:0 smb:0;\n"
    "in:2 out:1 type:P q:26.00 itex:100 ptex:2000 mv:300 misc:40 imb:0 pmb:1 smb:1;\n"
    "in:1 out:2 type:b q:28.25 itex:0 ptex:500 mv:80 misc:30 imb:0 pmb:1 smb:1;\n";

// The outcome of one parse, independent of the encoder that made it. records stays empty unless
// count is positive; messages holds level and text pairs in the order they were logged.
struct read_result {
    int count;
    std::vector<rc_stats_record> records;
    std::vector<std::pair<int, std::string>> messages;
};

// Runs the parser on text in memory with a fresh encoder, so the messages belong to this call
// alone. The size is passed explicitly, which lets a text contain NUL bytes.
read_result parse(const std::string &text, const vorq_params &p = pass_params()) {
    test_encoder t;
    rc_stats_record *r = nullptr;
    read_result out;
    out.count = rc_stats_parse(t.h.get(), text.data(), text.size(), &p, &r);
    // The records are copied out because the parser's array is freed before returning.
    if (out.count > 0) out.records.assign(r, r + out.count);
    // A call that yields no records must leave the output pointer null, so a caller has nothing to
    // release. This is checked here for the whole table of damaged files.
    if (out.count <= 0) {
        EXPECT_EQ(r, nullptr);
    }
    vorq_free(r);
    out.messages = t.log.messages;
    return out;
}

// Joins the error messages only. Warnings are dropped, so a table row can name its error without
// listing warnings that may come with it.
std::string errors_of(const read_result &r) {
    std::string s;
    for (auto &m : r.messages)
        if (m.first == VORQ_LOG_ERROR) s += m.second;
    return s;
}

}  // namespace

// The case of the letter carries the reference flag: 'I' and 'B' for reference pictures, 'i' and
// 'b' for the others. The second half checks the way back.
TEST(RcStats, TypeLetters) {
    EXPECT_EQ(rc_stats_type_letter(SLICE_TYPE_I, true), 'I');
    EXPECT_EQ(rc_stats_type_letter(SLICE_TYPE_I, false), 'i');
    EXPECT_EQ(rc_stats_type_letter(SLICE_TYPE_P, true), 'P');
    EXPECT_EQ(rc_stats_type_letter(SLICE_TYPE_B, true), 'B');
    EXPECT_EQ(rc_stats_type_letter(SLICE_TYPE_B, false), 'b');
    // Starts at a value that is neither 0 nor 1, so the first check proves that the call stored
    // the flag.
    int ref = -1;
    EXPECT_EQ(rc_stats_slice_type('I', &ref), SLICE_TYPE_I);
    EXPECT_EQ(ref, 1);
    EXPECT_EQ(rc_stats_slice_type('i', &ref), SLICE_TYPE_I);
    EXPECT_EQ(ref, 0);
    EXPECT_EQ(rc_stats_slice_type('B', &ref), SLICE_TYPE_B);
    EXPECT_EQ(ref, 1);
    EXPECT_EQ(rc_stats_slice_type('b', &ref), SLICE_TYPE_B);
    EXPECT_EQ(rc_stats_slice_type('P', &ref), SLICE_TYPE_P);
    EXPECT_EQ(ref, 0);
    // An unknown letter gives -1. The bad_type_letter row further down expects the same number as
    // its "parser out".
    EXPECT_EQ(rc_stats_slice_type('X', &ref), -1);
}

// Records are written in coding order and must come back indexed by input number: the P picture is
// put second, with in 2 and out 1, and is found at got[2].
TEST(RcStats, RoundTripPlacesRecordsByInputNumber) {
    scratch_dir dir;
    const std::string path = dir.path + "/pass.log";
    test_encoder t;
    rc_stats_writer w{};
    // The caller passes only the options themselves. The writer adds the "#options: " prefix and
    // the line end, as the check of the first line below shows.
    ASSERT_EQ(rc_stats_writer_open(t.h.get(), &w, path.c_str(), "32x16 fps=25/1 bframes=1 keyint=250 rceq='a b'"),
              0);
    // The QP 26.004 is written with two decimals as 26.00 and so returns 0.004 off, within the
    // 0.005 allowed below. The ptex value 3000000000 is above 2147483647, so a signed 32-bit field
    // anywhere on the way would spoil it.
    const rc_stats_record in[3] = {
        {0, 0, 'I', 23, 9000, 0, 100, 50, 2, 0, 0},
        {2, 1, 'P', 26.004, 100, 3000000000LL, 300, 40, 0, 1, 1},  // beyond 32 bits
        {1, 2, 'b', 28.25, 0, 500, 80, 30, 0, 1, 1},
    };
    for (const auto &r : in) EXPECT_EQ(rc_stats_writer_put(t.h.get(), &w, &r), 0);
    EXPECT_FALSE(access(path.c_str(), F_OK) == 0) << "the final name appears only at the end";
    // The last argument says that the pass coded everything. Only then, and with at least one
    // record, does the temporary file take the final name.
    EXPECT_EQ(rc_stats_writer_finish(t.h.get(), &w, true), 0);
    EXPECT_EQ(w.f, nullptr);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"pass.log"});
    EXPECT_TRUE(t.log.messages.empty());

    const std::string text = slurp(path);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "#options: 32x16 fps=25/1 bframes=1 keyint=250 rceq='a b'\n");
    EXPECT_NE(text.find("in:2 out:1 type:P q:26.00 itex:100 ptex:3000000000 mv:300 misc:40 imb:0 pmb:1 smb:1;\n"),
              std::string::npos);

    // A second encoder, so that its log holds the reader's messages and none of the writer's.
    test_encoder r;
    rc_stats_record *got = nullptr;
    const vorq_params p = pass_params();
    ASSERT_EQ(rc_stats_read(r.h.get(), path.c_str(), &p, &got), 3);
    // The streamed text is evaluated only when the check fails, that is when there is a message to
    // show, so the index is not used on an empty log.
    EXPECT_TRUE(r.log.messages.empty()) << r.log.texts()[0];
    for (const auto &want : in) {
        const rc_stats_record &g = got[want.in];
        EXPECT_EQ(g.in, want.in);
        EXPECT_EQ(g.out, want.out);
        EXPECT_EQ(g.type, want.type);
        EXPECT_NEAR(g.qp, want.qp, 0.005);
        EXPECT_EQ(g.itex_bits, want.itex_bits);
        EXPECT_EQ(g.ptex_bits, want.ptex_bits);
        EXPECT_EQ(g.mv_bits, want.mv_bits);
        EXPECT_EQ(g.misc_bits, want.misc_bits);
        EXPECT_EQ(g.i_count, want.i_count);
        EXPECT_EQ(g.p_count, want.p_count);
        EXPECT_EQ(g.s_count, want.s_count);
    }
    // The array from a successful read belongs to the caller and is released with vorq_free.
    vorq_free(got);
}

TEST(RcStats, AnEarlierFileSurvivesEveryFailedOrShortPass) {
    scratch_dir dir;
    const std::string path = dir.path + "/pass.log";
    const std::string old_text = std::string(options_line) + good_records;
    const rc_stats_record rec = {0, 0, 'I', 23, 1, 0, 1, 1, 1, 0, 0};
    spit(path, old_text);

    // An empty pass and an incomplete one leave it, with a warning.
    for (int records : {0, 1}) {
        test_encoder t;
        rc_stats_writer w{};
        ASSERT_EQ(rc_stats_writer_open(t.h.get(), &w, path.c_str(), "x"), 0);
        // With 0 records the pass is declared complete but is empty; with 1 record it is declared
        // incomplete. Each condition alone must be enough to keep the old file, and neither counts
        // as a failure of finish.
        for (int i = 0; i < records; i++) rc_stats_writer_put(t.h.get(), &w, &rec);
        EXPECT_EQ(rc_stats_writer_finish(t.h.get(), &w, records == 0), 0);
        EXPECT_EQ(slurp(path), old_text);
        EXPECT_EQ(dir.files(), std::vector<std::string>{"pass.log"});
        ASSERT_EQ(t.log.messages.size(), 1u);
        EXPECT_EQ(t.log.messages[0].first, VORQ_LOG_WARNING);
    }
    // A pass abandoned at open leaves it, silently.
    {
        rc_stats_writer w{};
        // The writer also works with a null encoder; the messages then have no log to be checked
        // in.
        ASSERT_EQ(rc_stats_writer_open(nullptr, &w, path.c_str(), "x"), 0);
        rc_stats_writer_put(nullptr, &w, &rec);
        rc_stats_writer_abort(&w);
        EXPECT_EQ(slurp(path), old_text);
        EXPECT_EQ(dir.files(), std::vector<std::string>{"pass.log"});
    }
    // Two writers of one name at once: each has its own temporary file, and
    // the one finishing last wins with a whole file.
    {
        test_encoder t;
        rc_stats_writer a{}, b{};
        ASSERT_EQ(rc_stats_writer_open(t.h.get(), &a, path.c_str(), "first"), 0);
        ASSERT_EQ(rc_stats_writer_open(t.h.get(), &b, path.c_str(), "second"), 0);
        // With a shared temporary name the two writers would mix their records, and the first
        // rename would take the file away from the second.
        EXPECT_STRNE(a.temp_name, b.temp_name);
        rc_stats_writer_put(t.h.get(), &a, &rec);
        rc_stats_writer_put(t.h.get(), &b, &rec);
        EXPECT_EQ(rc_stats_writer_finish(t.h.get(), &a, true), 0);
        EXPECT_EQ(slurp(path).substr(0, 16), "#options: first\n");
        EXPECT_EQ(rc_stats_writer_finish(t.h.get(), &b, true), 0);
        EXPECT_EQ(slurp(path).substr(0, 17), "#options: second\n");
        EXPECT_EQ(dir.files(), std::vector<std::string>{"pass.log"});
        // Puts the old text back, since the next block expects it and this one has replaced it
        // twice.
        spit(path, old_text);
    }
    // A write failure (here the file-size limit, as a full disk would) keeps
    // the old file and is an error. In a child: the limit is per process.
    {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an error
            // that the writer has to notice.
            signal(SIGXFSZ, SIG_IGN);
            // 64 bytes leave room for the 12 of "#options: x" and its line end, but not for a
            // record, which takes about 71.
            const rlimit lim = {64, 64};
            setrlimit(RLIMIT_FSIZE, &lim);
            rc_stats_writer w{};
            // The child leaves through _exit on every path. A normal return would run the
            // destructor of dir and delete the directory the parent still checks. Status 2 means
            // that open failed, 1 that finish did not report the failure, 0 the expected result.
            if (rc_stats_writer_open(nullptr, &w, path.c_str(), "x")) _exit(2);
            // The results of put are ignored on purpose of the check: finish alone must still
            // report that an earlier write failed.
            for (int i = 0; i < 1000; i++) rc_stats_writer_put(nullptr, &w, &rec);
            _exit(rc_stats_writer_finish(nullptr, &w, true) == -1 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status, so WIFEXITED is tested first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(slurp(path), old_text);
        EXPECT_EQ(dir.files(), std::vector<std::string>{"pass.log"});
    }
}

TEST(RcStats, NonRegularPathsAreRefused) {
    scratch_dir dir;
    for (const std::string &path : {std::string("/dev/null"), dir.path, std::string("/nonexistent/dir/pass.log")}) {
        test_encoder t;
        rc_stats_writer w{};
        EXPECT_EQ(rc_stats_writer_open(t.h.get(), &w, path.c_str(), "x"), -1) << path;
        EXPECT_EQ(w.f, nullptr);
        ASSERT_FALSE(t.log.messages.empty());
        EXPECT_EQ(t.log.messages.back().second, "ratecontrol_init: can't open stats file\n");
    }
    struct stat st;
    // Renaming a finished file over /dev/null would turn it into a regular file, so its type is
    // checked after the attempt.
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(dir.files().empty());

    // Reading: missing, a directory, a device.
    const vorq_params p = pass_params();
    // /dev/zero never reaches an end, so the reader has to refuse it by its type instead of
    // reading until the data stops.
    for (const std::string &path : {dir.path + "/missing.log", dir.path, std::string("/dev/zero")}) {
        test_encoder t;
        rc_stats_record *r = nullptr;
        EXPECT_EQ(rc_stats_read(t.h.get(), path.c_str(), &p, &r), -1) << path;
        EXPECT_EQ(r, nullptr);
        // Two messages are expected, with the general one last. ASSERT stops the test before
        // messages[1] is used on a shorter list.
        ASSERT_EQ(t.log.messages.size(), 2u) << path;
        EXPECT_EQ(t.log.messages[1].second, "ratecontrol_init: can't open stats file\n");
    }
}

TEST(RcStats, DamagedFilesAreRefused) {
    const std::string opt = options_line;
    const std::string recs = good_records;
    // Changes the first match only, which decides the record that is damaged: "smb:1" first occurs
    // in record 1, because record 0 has "smb:0". A pattern that is not found fails the test, so a
    // row cannot pass an undamaged text by mistake.
    auto replace = [](std::string s, const std::string &from, const std::string &to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct row {
        const char *name;
        std::string text;
        std::string error;  // the error messages, concatenated
        // The default lets a row leave the parameters out; only rows about a mismatch between the
        // passes give their own.
        vorq_params p = pass_params();
    };
    vorq_params small = pass_params();
    small.width = 16;
    vorq_params ntsc = pass_params();
    ntsc.fps_num = 30000;
    ntsc.fps_den = 1001;
    vorq_params two_b = pass_params();
    two_b.bframes = 2;
    // Five pictures against three recorded is two more, beyond the one that bframes=1 allows. Four
    // would be accepted, as the next test shows.
    vorq_params longer = pass_params();
    longer.frame_total = 5;
    // Messages count records from 0, without the options line. "parser out" counts the fields read
    // after the in number: with mv missing, out, type, q, itex and ptex make 5. The overflowing
    // pmb 4294967297 and in 4294967298 would wrap in 32 bits to 1 and 2, the very values they
    // replace, so only a range check catches them.
    const std::vector<row> rows = {
        {"empty", "", "empty stats file\n"},
        {"options_only", opt, "empty stats file\n"},
        {"options_without_line_end", "#options: 32x16 fps=25/1", "stats file ends inside its \"#options:\" line\n"},
        {"no_options_line", recs, "stats file does not begin with an \"#options:\" line\n"},
        {"garbage", "\x7f" "ELF\x02\x01;;;", "stats file does not begin with an \"#options:\" line\n"},
        {"options_without_geometry", "#options: cabac=1 bframes=1\n" + recs,
         "stats file options give no picture size and frame rate\n"},
        {"other_size", opt + recs, "stats file was written for 32x16 pictures, this pass codes 16x16\n", small},
        {"other_frame_rate", opt + recs,
         "stats file was written at 25/1 pictures per second, this pass has 30000/1001\n", ntsc},
        {"other_bframes", opt + recs, "different number of B-frames than 1st pass (2 vs 1)\n", two_b},
        {"more_pictures_than_recorded", opt + recs, "2nd pass has more frames than 1st pass (5 vs 3)\n", longer},
        {"truncated_record", opt + recs + "in:3 out:3 type:P q:2",
         "stats file ends inside a record (after line 2)\n"},
        {"truncated_inside_record", opt + recs.substr(0, recs.size() - 30) + ";",
         "statistics are damaged at line 2, parser out=5\n"},
        {"missing_field", opt + replace(recs, " mv:300", ""), "statistics are damaged at line 1, parser out=5\n"},
        {"extra_text_in_record", opt + replace(recs, "smb:1;", "smb:1 x;"),
         "statistics are damaged at line 1, parser out=10\n"},
        {"bad_type_letter", opt + replace(recs, "type:P", "type:X"), "statistics are damaged at line 1, parser out=-1\n"},
        {"q_nan", opt + replace(recs, "q:26.00", "q:nan"), "bad QP (nan) at stats line 1\n"},
        {"q_inf", opt + replace(recs, "q:26.00", "q:inf"), "bad QP (inf) at stats line 1\n"},
        {"q_above_51", opt + replace(recs, "q:26.00", "q:52"), "bad QP (52.00) at stats line 1\n"},
        {"q_negative", opt + replace(recs, "q:26.00", "q:-1"), "bad QP (-1.00) at stats line 1\n"},
        {"overflowing_bits", opt + replace(recs, "ptex:2000", "ptex:99999999999999999999999"),
         "statistics are damaged at line 1, parser out=4\n"},
        {"overflowing_count", opt + replace(recs, "pmb:1", "pmb:4294967297"),
         "statistics are damaged at line 1, parser out=8\n"},
        {"overflowing_frame_number", opt + replace(recs, "in:2", "in:4294967298"),
         "statistics are damaged at line 1, parser out=0\n"},
        {"negative_bits", opt + replace(recs, "itex:100", "itex:-100"), "negative count (itex:-100) at stats line 1\n"},
        {"negative_count", opt + replace(recs, "smb:1", "smb:-1"), "negative count (smb:-1) at stats line 1\n"},
        {"too_many_macroblocks", opt + replace(recs, "imb:2", "imb:3"),
         "macroblock counts at stats line 0 add up to 3, more than the 2 of a picture\n"},
        {"frame_number_outside_table", opt + replace(recs, "in:2", "in:3"), "bad frame number (3) at stats line 1\n"},
        {"negative_frame_number", opt + replace(recs, "in:2", "in:-1"), "bad frame number (-1) at stats line 1\n"},
        {"duplicate_frame_number", opt + replace(recs, "in:2", "in:1"),
         "duplicate frame number (1) at stats line 2\n"},
        {"out_of_order", opt + replace(replace(recs, "out:1", "out:9"), "out:2", "out:1"),
         "stats line 1 is out of order (out:9, expected 1)\n"},
        {"semicolons_only", opt + std::string(1000000, ';'), "statistics are damaged at line 0, parser out=0\n"},
        {"nul_byte_inside", opt + replace(recs, "mv:300", std::string("mv:3\0" "0", 6)),
         "statistics are damaged at line 1, parser out=6\n"},
    };
    for (const row &r : rows) {
        const read_result got = parse(r.text, r.p);
        EXPECT_EQ(got.count, -1) << r.name;
        // The whole text is compared, so a second error after the first would fail the row as
        // well.
        EXPECT_EQ(errors_of(got), r.error) << r.name;
    }
}

TEST(RcStats, AcceptedVariationsAndWarnings) {
    const std::string opt = options_line;
    const std::string recs = good_records;
    // Records need no line ends, and white space between fields is free.
    std::string flat = recs;
    // Without line ends the semicolon alone separates the records.
    for (char &c : flat)
        if (c == '\n') c = ' ';
    std::string spaced = recs;
    // The first "out:1" is in record 1, which becomes "in:2", a space, a tab, another space and
    // "out:1".
    spaced.insert(spaced.find("out:1"), "\t ");
    for (const std::string &text : {opt + flat, opt + spaced, opt + recs + "\n\n  "}) {
        const read_result got = parse(text);
        EXPECT_EQ(got.count, 3);
        EXPECT_TRUE(got.messages.empty());
        ASSERT_EQ(got.records.size(), 3u);
        EXPECT_EQ(got.records[1].type, 'b');
        EXPECT_EQ(got.records[2].ptex_bits, 2000);
    }
    // Warnings of the options line, and fewer pictures than recorded (the
    // fallback of a longer pass up to bframes is rate control's).
    vorq_params p = pass_params();
    // Each change causes one warning: keyint 50 against the recorded 250, and 2 pictures against 3
    // records. The options text below adds two more, with b_pyramid=1 and with the constant QP of
    // 0.
    p.keyint = 50;
    p.frame_total = 2;
    const read_result warned = parse("#options: 32x16 fps=25/1 cabac=1 bframes=1 b_pyramid=1 keyint=250 rc=cqp qp=0\n" + recs, p);
    EXPECT_EQ(warned.count, 3);
    std::vector<std::string> warnings;
    for (auto &m : warned.messages) {
        EXPECT_EQ(m.first, VORQ_LOG_WARNING);
        warnings.push_back(m.second);
    }
    // Comparing the whole vector fixes the order of the warnings as well as their wording.
    EXPECT_EQ(warnings, (std::vector<std::string>{"1st pass used B-pyramid, 2nd doesn't\n",
                                                  "different keyint than 1st pass (50 vs 250)\n",
                                                  "1st pass was lossless, bitrate prediction will be inaccurate\n",
                                                  "2nd pass has fewer frames than 1st pass (2 vs 3)\n"}));
    p.frame_total = 4;  // up to bframes more: accepted
    // Only the count is checked, because p still has the keyint of 50 that differs from the file.
    EXPECT_EQ(parse(opt + recs, p).count, 3);
}
