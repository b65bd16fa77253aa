// YUV4MPEG2 reader on streams written by the test, good and damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/input.h"

namespace {

// The process id keeps test processes that run at once out of each other's files. Within one
// process the same name gives the same path, so tests can reuse a name and overwrite what it held.
std::string temp_path(const std::string &name) {
    return testing::TempDir() + "vorq_y4m_" + std::to_string(getpid()) + "_" + name;
}

// The assertions need a function returning void, and a failed one leaves only this helper: the
// calling test goes on with whatever the file then holds. Binary mode matters because the samples
// may contain any byte value, line ends included.
void write_bytes(const std::string &path, const std::string &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

// The sum is cut to eight bits. The i * 7 part alone would repeat every 256 bytes; i >> 7 shifts
// it, so byte 0 of picture 0 is 0 and byte 256 is 2 (1794 mod 256). The frame term moves every
// byte by 29 from one picture to the next, so a read at the wrong offset or of the wrong picture
// shows up.
uint8_t pixel(int frame, size_t i) { return (uint8_t)(frame * 29 + i * 7 + (i >> 7)); }

// header: the text after "YUV4MPEG2"; one frame line per picture (the last
// one repeats), each picture of w x h 4:2:0 bytes following pixel().
std::string make_y4m(const std::string &header, int w, int h, int frames,
                     const std::vector<std::string> &frame_lines = {"FRAME"}) {
    std::string s = "YUV4MPEG2" + header + "\n";
    for (int k = 0; k < frames; k++) {
        // The index stops at the last entry: with two lines and three pictures, pictures 1 and 2
        // both get the second line. The list must not be empty.
        s += frame_lines[std::min((size_t)k, frame_lines.size() - 1)] + "\n";
        for (size_t i = 0; i < (size_t)w * h * 3 / 2; i++) s += (char)pixel(k, i);
    }
    return s;
}

// One opened stream with the parameters the reader filled in and what it printed while opening.
// The session owns the handle and closes it when it goes out of scope, so it must not be copied.
// The defaults stand for a failed open: a null handle and -1.
struct y4m_session {
    void *handle = nullptr;
    vorq_params param;
    int open_result = -1;
    std::string messages;

    explicit y4m_session(const std::string &path, int width = 0, int height = 0) {
        // The defaults go in first, then the size that stands for the command line's; the reader
        // gets both through param and overwrites what the stream header settles.
        vorq_param_default(&param);
        param.width = width;
        param.height = height;
        // The test framework allows one capture of stderr at a time, so this one ends before the
        // constructor returns and read() can start its own.
        testing::internal::CaptureStderr();
        open_result = y4m_reader.open_input(path.c_str(), &handle, &param);
        messages = testing::internal::GetCapturedStderr();
    }
    ~y4m_session() {
        // A refused open leaves the handle null, and then there is nothing to close.
        if (handle) y4m_reader.close_input(handle);
    }
    // Reads picture index; on success checks it against source picture frame.
    int read(int index, int frame, std::string *msg = nullptr) {
        // The picture is allocated at the size the header gave, so read() is meant for sessions
        // whose open succeeded.
        vorq_picture pic;
        EXPECT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, param.width, param.height), 0);
        testing::internal::CaptureStderr();
        const int r = y4m_reader.read_input_frame(&pic, handle, index, param.width, param.height);
        const std::string m = testing::internal::GetCapturedStderr();
        if (msg) *msg = m;
        // Samples are compared only after a successful read; for the other results the frame
        // argument plays no part, and callers may pass any number.
        if (r == INPUT_OK) {
            EXPECT_EQ(pic.img.csp, VORQ_CSP_I420);
            const size_t luma = (size_t)param.width * param.height;
            size_t bad = SIZE_MAX;
            for (size_t i = 0; i < luma * 3 / 2 && bad == SIZE_MAX; i++) {
                // Runs through the planes in file order. For 32x16, bytes 0 to 511 are plane 0,
                // 512 to 639 plane 1 and 640 to 767 plane 2. No stride enters the index, so the
                // rows must lie packed without padding. The loop stops at the first difference,
                // giving one failure with its position instead of hundreds.
                const uint8_t got = i < luma ? pic.img.plane[0][i]
                                    : i < luma * 5 / 4 ? pic.img.plane[1][i - luma]
                                                       : pic.img.plane[2][i - luma * 5 / 4];
                if (got != pixel(frame, i)) bad = i;
            }
            EXPECT_EQ(bad, SIZE_MAX) << "picture " << index << " differs at byte " << bad;
        }
        vorq_picture_clean(&pic);
        return r;
    }
};

TEST(Y4mReader, ReadsHeadersAndPictures) {
    struct row {
        const char *name;
        std::string header;
        std::vector<std::string> frame_lines;
        int frames;
        int fps_num, fps_den, sar_w, sar_h;  // expected; the defaults are 25/1 and 0:0
        int total;                           // -1: as many as written
        const char *message;
    };
    // Ratios are expected in lowest terms: F50:2 gives 25/1 and A16:12 gives 4:3. A rate of 0:0
    // leaves 25/1 in place with a warning, whereas an aspect of 0:0 is a valid way to say unknown.
    const row rows[] = {
        {"plain", " W32 H16 F25:1 Ip A1:1 C420jpeg", {"FRAME"}, 3, 25, 1, 1, 1, -1, "y4m [info]: 32x16 @ 25.00 fps (3 frames)\n"},
        {"NTSC, tags in any order", " F30000:1001 A128:117 H16 W32", {"FRAME"}, 2, 30000, 1001, 128, 117, -1, ""},
        {"ratios are reduced", " W32 H16 F50:2 A16:12 C420mpeg2", {"FRAME"}, 2, 25, 1, 4, 3, -1, ""},
        {"no rate or aspect tags", " W32 H16", {"FRAME"}, 2, 25, 1, 0, 0, -1, ""},
        {"unknown rate and aspect", " W32 H16 F0:0 A0:0", {"FRAME"}, 2, 25, 1, 0, 0, -1,
         "y4m [warning]: unknown frame rate F0:0, using 25/1\n"},
        {"comments and later tags", " W32 H16 XYSCSS=420JPEG XCOLORRANGE=FULL Z9 C420paldv", {"FRAME"}, 2, 25, 1, 0,
         0, -1, ""},
        {"interlaced", " W32 H16 It", {"FRAME"}, 2, 25, 1, 0, 0, -1,
         "y4m [warning]: interlace mode It: the pictures are coded as progressive frames\n"},
        {"frame lines with parameters", " W32 H16", {"FRAME Ixyz XA=1"}, 3, 25, 1, 0, 0, -1, ""},
        // Frame lines of differing lengths: the count is unknown, the
        // pictures are found by reading.
        {"frame lines of differing lengths", " W32 H16", {"FRAME", "FRAME Xlonger", "FRAME"}, 4, 25, 1, 0, 0, 0,
         "y4m [info]: 32x16 @ 25.00 fps\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = temp_path("good.y4m");
        write_bytes(path, make_y4m(r.header, 32, 16, r.frames, r.frame_lines));
        y4m_session s(path);
        ASSERT_EQ(s.open_result, 0) << s.messages;
        EXPECT_EQ(s.param.width, 32);
        EXPECT_EQ(s.param.height, 16);
        EXPECT_EQ(s.param.fps_num, r.fps_num);
        EXPECT_EQ(s.param.fps_den, r.fps_den);
        EXPECT_EQ(s.param.sar_width, r.sar_w);
        EXPECT_EQ(s.param.sar_height, r.sar_h);
        EXPECT_EQ(y4m_reader.input_frame_total(s.handle, 32, 16), r.total < 0 ? r.frames : r.total);
        // Only a part of the output has to match, so a row can name one line out of several.
        EXPECT_NE(s.messages.find(r.message), std::string::npos) << s.messages;
        // In order, then backwards and skipping: every index reaches its picture.
        for (int k = 0; k < r.frames; k++) EXPECT_EQ(s.read(k, k), INPUT_OK) << k;
        // One past the last picture is a plain end, not an error, also in the stream whose total
        // is reported as 0.
        EXPECT_EQ(s.read(r.frames, 0), INPUT_END);
        // With four pictures this reads 3 and 1, and the line after it jumps forward to 3 again,
        // so seeking is tried in both directions.
        for (int k = r.frames - 1; k >= 0; k -= 2) EXPECT_EQ(s.read(k, k), INPUT_OK) << k;
        EXPECT_EQ(s.read(r.frames - 1, r.frames - 1), INPUT_OK);
        // The session is still open here and closes at the end of the loop body; on POSIX removing
        // the name does not disturb a file that is open.
        remove(path.c_str());
    }
}

TEST(Y4mReader, RefusesBadHeaders) {
    // Five thousand bytes without a line end serve three rows: as a stream with no signature, as
    // an overlong header, and as the too few samples of a huge picture. That last size needs 16384
    // * 16384 * 3 / 2 = 402653184 bytes, and the open itself must notice that they are not there.
    const std::string big(5000, 'x');
    const struct {
        const char *name;
        std::string bytes;
        const char *message;
    } rows[] = {
        {"empty", "", "y4m [error]: not a YUV4MPEG2 stream\n"},
        {"other signature", "YUV4MPEG W32 H16\nFRAME\n", "y4m [error]: not a YUV4MPEG2 stream\n"},
        {"raw bytes without a line end", big, "y4m [error]: not a YUV4MPEG2 stream\n"},
        {"header without its line end", "YUV4MPEG2 W32 H16", "y4m [error]: the stream header is truncated\n"},
        {"header longer than any writer's", "YUV4MPEG2 W32 H16 X" + big + "\n", "y4m [error]: damaged stream header\n"},
        {"no width", "YUV4MPEG2 H16\n", "y4m [error]: the stream header lacks the picture width (W)\n"},
        {"no height", "YUV4MPEG2 W32\n", "y4m [error]: the stream header lacks the picture height (H)\n"},
        {"width 0", "YUV4MPEG2 W0 H16\n", "y4m [error]: picture size 0x16 is out of range (1 to 16384)\n"},
        {"too high", "YUV4MPEG2 W32 H16386\n", "out of range"},
        {"width past int", "YUV4MPEG2 W99999999999 H16\n", "y4m [error]: invalid picture width 'W99999999999'\n"},
        {"signed width", "YUV4MPEG2 W-32 H16\n", "invalid picture width"},
        {"odd width", "YUV4MPEG2 W33 H16\n", "y4m [error]: 33x16: 4:2:0 input needs an even width and height\n"},
        {"4:2:2", "YUV4MPEG2 W32 H16 C422\n", "y4m [error]: unsupported colour space C422 (only 8-bit 4:2:0 is read)\n"},
        {"4:4:4", "YUV4MPEG2 W32 H16 C444\n", "unsupported colour space C444"},
        {"10-bit 4:2:0", "YUV4MPEG2 W32 H16 C420p10\n", "unsupported colour space C420p10"},
        {"grey", "YUV4MPEG2 W32 H16 Cmono\n", "unsupported colour space Cmono"},
        {"rate without denominator", "YUV4MPEG2 W32 H16 F25\n", "y4m [error]: invalid frame rate 'F25'\n"},
        {"rate past int", "YUV4MPEG2 W32 H16 F99999999999:1\n", "y4m [error]: invalid frame rate 'F99999999999:1'\n"},
        {"negative rate", "YUV4MPEG2 W32 H16 F-25:1\n", "y4m [error]: invalid frame rate 'F-25:1'\n"},
        {"negative denominator", "YUV4MPEG2 W32 H16 F25:-1\n", "y4m [error]: invalid frame rate 'F25:-1'\n"},
        {"aspect with garbage", "YUV4MPEG2 W32 H16 A1:1x\n", "y4m [error]: invalid aspect ratio 'A1:1x'\n"},
        {"pictures larger than the file", "YUV4MPEG2 W16384 H16384\nFRAME\n" + big,
         "y4m [error]: the file ends inside its first picture (16384x16384 needs 402653184 bytes, 5000 left)\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = temp_path("bad.y4m");
        write_bytes(path, r.bytes);
        y4m_session s(path);
        EXPECT_EQ(s.open_result, -1);
        // A null handle also keeps the session's destructor from closing a stream that never
        // opened.
        EXPECT_EQ(s.handle, nullptr);
        EXPECT_NE(s.messages.find(r.message), std::string::npos) << s.messages;
        remove(path.c_str());
    }
    y4m_session missing(temp_path("missing.y4m"));
    EXPECT_EQ(missing.open_result, -1);
}

TEST(Y4mReader, DamagedPicturesAreErrors) {
    const std::string good = make_y4m(" W32 H16", 32, 16, 3);
    // The header line takes 18 bytes and a picture 768, so with its 6-byte frame line each picture
    // spans 774 bytes: the frame lines start at 18, 792 and 1566. The offsets below are built from
    // these numbers.
    const size_t picture = 32 * 16 * 3 / 2, first = good.find('\n') + 1;
    const struct {
        const char *name;
        std::string bytes;
        int bad_index;  // pictures before it read well
        const char *message;
    } rows[] = {
        {"cut inside the last picture", good.substr(0, good.size() - 10), 2, "y4m [error]: picture 2 is truncated\n"},
        {"cut inside a frame line", good.substr(0, first + 2 * (6 + picture) + 3), 2,
         "y4m [error]: picture 2 is truncated\n"},
        {"marker damaged", std::string(good).replace(first + 6 + picture, 5, "FRAMX"), 1,
         "y4m [error]: picture 1: missing FRAME marker\n"},
        {"frame line without its end",
         good.substr(0, first) + "FRAME X" + std::string(5000, 'y'), 0,
         "y4m [error]: picture 0: missing FRAME marker\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = temp_path("damaged.y4m");
        write_bytes(path, r.bytes);
        y4m_session s(path);
        // None of this damage stops the open; it comes to light when the picture concerned is
        // read.
        ASSERT_EQ(s.open_result, 0) << s.messages;
        for (int k = 0; k < r.bad_index; k++) EXPECT_EQ(s.read(k, k), INPUT_OK) << k;
        std::string msg;
        EXPECT_EQ(s.read(r.bad_index, r.bad_index, &msg), INPUT_ERROR);
        EXPECT_EQ(msg, r.message);
        // After a failure the reader finds its way back by index.
        if (r.bad_index > 0) {
            EXPECT_EQ(s.read(0, 0), INPUT_OK);
        }
        remove(path.c_str());
    }

    // A longer frame line in the middle, and sample bytes of picture 1 that
    // spell a frame line where a fixed stride would look for the next one:
    // picture 2 must be found by reading in order, where the damage shows,
    // not at a computed position holding the wrong bytes.
    {
        // The longer line at 792 adds 6 bytes, so the true frame line of picture 2 moves from 1566
        // to 1572.
        std::string b = std::string(good).replace(first + 6 + picture, 6, "FRAME Ixxxx\n");
        // Offset 1566 now lies in the last 6 samples of picture 1, just where a stride of 774
        // would look for picture 2.
        b.replace(first + 2 * (6 + picture), 6, "FRAME\n");
        // Dropping 6 bytes restores the original 2340, so the file size fits three equal pictures
        // as well. Picture 2's samples start at 1578 and would end at 2346, hence the truncation
        // expected below.
        b.resize(b.size() - 6);
        const std::string path = temp_path("lines.y4m");
        write_bytes(path, b);
        y4m_session s(path);
        ASSERT_EQ(s.open_result, 0) << s.messages;
        std::string msg;
        // Picture 2 is asked for first, with no earlier read that could have shown the reader the
        // longer line.
        EXPECT_EQ(s.read(2, 2, &msg), INPUT_ERROR);
        EXPECT_EQ(msg, "y4m [error]: picture 2 is truncated\n");
        EXPECT_EQ(s.read(0, 0), INPUT_OK);
        remove(path.c_str());
    }

    // A picture of another size than the stream's, a negative index.
    const std::string path = temp_path("size.y4m");
    write_bytes(path, good);
    y4m_session s(path);
    ASSERT_EQ(s.open_result, 0);
    vorq_picture pic;
    ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, 16, 16), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(y4m_reader.read_input_frame(&pic, s.handle, 0, 16, 16), INPUT_ERROR);
    // The size matches the stream this time, but the picture holds only 16x16, so the index has to
    // be refused before any sample is written.
    EXPECT_EQ(y4m_reader.read_input_frame(&pic, s.handle, -1, 32, 16), INPUT_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("y4m [error]: picture 0 of 32x16 cannot be read"),
              std::string::npos);
    vorq_picture_clean(&pic);
    remove(path.c_str());
}

TEST(Y4mReader, HeaderSizeWinsOverTheCommandLine) {
    const std::string path = temp_path("size.y4m");
    write_bytes(path, make_y4m(" W32 H16", 32, 16, 1));
    y4m_session s(path, 64, 48);
    ASSERT_EQ(s.open_result, 0);
    EXPECT_EQ(s.param.width, 32);
    EXPECT_EQ(s.param.height, 16);
    EXPECT_NE(s.messages.find("y4m [warning]: the stream header gives 32x16; the size 64x48 is ignored\n"),
              std::string::npos)
        << s.messages;
    // A second session on the same file, given the size the header states, must stay silent.
    y4m_session same(path, 32, 16);
    EXPECT_EQ(same.messages.find("warning"), std::string::npos) << same.messages;
    remove(path.c_str());
}

// Random damage to the header and frame lines: every outcome is a clean
// refusal or pictures that read or fail cleanly, and no size that the file
// cannot hold is accepted.
TEST(Y4mReader, SurvivesRandomDamage) {
    const std::string good = make_y4m(" W32 H16 F25:1 A1:1", 32, 16, 3, {"FRAME", "FRAME Ix"});
    const size_t first = good.find('\n') + 1;
    const std::string alphabet = "YUV4MPEG2 WHFACIX0123456789:-\nFRAME\0";
    const std::string path = temp_path("random.y4m");
    // A fixed seed makes a failing round repeatable. The shift drops the low bits, which follow
    // short cycles in this kind of generator (the lowest one just alternates), and leaves 24 bits,
    // which fit an int.
    uint32_t seed = 99;
    auto rnd = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 300; round++) {
        std::string b = good;
        const int kind = round % 3;
        if (kind == 0) {
            // The bound is drawn again at each test of the loop, giving one to three writes. They
            // fall in the 29-byte header or the 8 bytes after it, which cover the first frame
            // line.
            for (int k = 0; k < 1 + (int)(rnd() % 3); k++) b[rnd() % (first + 8)] = alphabet[rnd() % alphabet.size()];
        } else if (kind == 1) {
            // Around the frame lines.
            const size_t at = first + (rnd() % 3) * (6 + 768) + rnd() % 16;
            // Inserting shifts all that follows. The 774 stride ignores the 3 extra bytes of
            // picture 1's longer line, so for picture 2 it points to 1577 while the line starts at
            // 1580; the random 0 to 15 added to it still reaches the line.
            b.insert(at, 1 + rnd() % 3, alphabet[rnd() % alphabet.size()]);
        } else {
            // The new length is below the old one, down to an empty file, so at least one byte is
            // lost.
            b.resize(rnd() % b.size());
        }
        write_bytes(path, b);
        y4m_session s(path);
        if (s.open_result != 0) {
            EXPECT_EQ(s.handle, nullptr);
            EXPECT_NE(s.messages, "") << "round " << round << ": a refusal says why";
            continue;
        }
        // Stops the test before a picture of an absurd size is allocated from a damaged header.
        ASSERT_LE((int64_t)s.param.width * s.param.height, (int64_t)b.size()) << "round " << round;
        vorq_picture pic;
        ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, s.param.width, s.param.height), 0);
        testing::internal::CaptureStderr();
        // Goes in order to one past the original last picture, then back, so seeking is also tried
        // after errors. The reader is called directly because read() would compare samples that
        // the damage may have changed.
        for (int k : {0, 1, 2, 3, 1, 0}) {
            const int r = y4m_reader.read_input_frame(&pic, s.handle, k, s.param.width, s.param.height);
            EXPECT_TRUE(r == INPUT_OK || r == INPUT_ERROR || r == INPUT_END) << round << " " << k;
        }
        // The text is dropped, but the capture has to end before the next round's session starts
        // another.
        testing::internal::GetCapturedStderr();
        vorq_picture_clean(&pic);
    }
    remove(path.c_str());
}

}  // namespace
