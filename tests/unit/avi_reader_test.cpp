// AVI reader on AVI files written by the test, good and damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frontend/input.h"
#include "tests/unit/avi_fixture.h"

namespace {

// The tests build an AVI image in memory with make_avi, optionally patch its bytes at offsets the
// fixture records, write it to disk and open it through avi_reader. An avi_session holds one such
// open: result, parameters, handle and the text printed meanwhile. Valid files are then read
// picture by picture against the fixture's pixel pattern, and bad ones must fail with a telling
// message. File names carry the process id, so test processes running in parallel do not overwrite
// each other's files. The last test repeats the cycle on 400 damaged copies of one good file.
std::string temp_path(const std::string &name) {
    return testing::TempDir() + "vorq_avi_" + std::to_string(getpid()) + "_" + name;
}

// An empty vector still creates the file, with zero bytes, which the "empty file" row relies on. A
// failed ASSERT here returns from this helper only; the calling test goes on and then fails at its
// open.
void write_file(const std::string &path, const std::vector<uint8_t> &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

using namespace avi_fixture;

// Opens in the constructor and closes in the destructor. Hand it on by reference, as
// expect_picture does: a copy would close the same handle a second time.
struct avi_session {
    void *handle = nullptr;
    vorq_params param;
    int open_result = -1;
    std::string messages;

    explicit avi_session(const std::string &path) {
        vorq_param_default(&param);
        // GoogleTest allows one stderr capture at a time, so a session must not be created while a
        // test is capturing. The capture ends before the constructor does, which leaves later
        // reads free to start their own.
        testing::internal::CaptureStderr();
        open_result = avi_reader.open_input(path.c_str(), &handle, &param);
        messages = testing::internal::GetCapturedStderr();
    }
    ~avi_session() {
        // A refused open has to leave the handle null, and then nothing is closed here.
        if (handle) avi_reader.close_input(handle);
    }
};

// Reads picture `index` and checks it against the fixture's bytes.
void expect_picture(avi_session &s, const avi_options &o, int index, int source_frame, int csp) {
    vorq_picture pic;
    // The picture is allocated as I420 even for YV12 files. The csp check below therefore shows
    // that the read itself stores the file's chroma order.
    ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, o.width, std::abs(o.height)), 0);
    ASSERT_EQ(avi_reader.read_input_frame(&pic, s.handle, index, o.width, std::abs(o.height)), INPUT_OK) << index;
    EXPECT_EQ(pic.img.csp, csp);
    // The index i runs through the picture in file order: luma, then two chroma planes of a
    // quarter each. For 32x16 these are bytes 0 to 511, 512 to 639 and 640 to 767. Planes are
    // indexed without a stride, so rows must lie back to back. The chroma planes are not swapped
    // for YV12; only csp tells the two orders apart.
    const size_t luma = (size_t)o.width * std::abs(o.height);
    // SIZE_MAX means that no difference was found. The loop stops at the first one, so a wrong
    // picture gives one message instead of hundreds.
    size_t bad = SIZE_MAX;
    for (size_t i = 0; i < luma * 3 / 2 && bad == SIZE_MAX; i++) {
        const uint8_t got = i < luma ? pic.img.plane[0][i]
                            : i < luma * 5 / 4 ? pic.img.plane[1][i - luma]
                                               : pic.img.plane[2][i - luma * 5 / 4];
        if (got != pixel(source_frame, i)) bad = i;
    }
    EXPECT_EQ(bad, SIZE_MAX) << "picture " << index << " differs at byte " << bad;
    vorq_picture_clean(&pic);
}

TEST(AviReader, ReadsValidFiles) {
    // A null setup keeps the default options and a null damage leaves the bytes alone. A frames
    // value of 0 means the number of frames in the options. The message is searched as a
    // substring, so "" matches whatever was printed.
    struct row {
        const char *name;
        std::function<void(avi_options &)> setup;
        std::function<void(avi_file &)> damage;
        int fps_num, fps_den, frames, csp;
        const char *message;  // expected in the messages, or ""
    };
    // In the row with a bad idx1, the offset skips the 8-byte chunk header, the first 16-byte
    // entry, and the id and flags of the second. The flipped bit thus lies in the second entry's
    // position, and three frames must still be found by scanning.
    const row rows[] = {
        {"yv12 with idx1", [](avi_options &) {}, nullptr, 25, 1, 3, VORQ_CSP_YV12, "avis [info]: 32x16 @ 25.00 fps (3 frames)\n"},
        {"lower-case yv12, scanned", [](avi_options &o) { o.compression = "yv12"; o.idx1 = false; }, nullptr, 25, 1, 3,
         VORQ_CSP_YV12, ""},
        {"I420, absolute idx1 offsets, rate 50/2",
         [](avi_options &o) { o.compression = "I420"; o.idx1_absolute = true; o.rate = 50; o.scale = 2; }, nullptr, 25, 1, 3,
         VORQ_CSP_I420, "25.00 fps"},
        {"IYUV 30000/1001 after an audio stream, rec lists, odd chunks",
         [](avi_options &o) {
             // 30000/1001 cannot be reduced, so it has to come back unchanged, while 50/2 in the
             // row above comes back as 25/1.
             o.compression = "IYUV"; o.rate = 30000; o.scale = 1001; o.audio_first = true; o.rec_lists = true;
             o.odd_junk = true; o.frames = 4;
         },
         nullptr, 30000, 1001, 4, VORQ_CSP_I420, "29.97 fps (4 frames)"},
        {"same, scanned",
         [](avi_options &o) {
             o.compression = "IYUV"; o.audio_first = true; o.rec_lists = true; o.odd_junk = true; o.idx1 = false;
         },
         nullptr, 25, 1, 3, VORQ_CSP_I420, ""},
        {"size from the frame rectangle",
         [](avi_options &o) { o.width = 0; o.height = 0; o.size_image = 0; }, nullptr, 25, 1, 3, VORQ_CSP_YV12, ""},
        {"top-down height", [](avi_options &o) { o.height = -16; }, nullptr, 25, 1, 3, VORQ_CSP_YV12, ""},
        {"unfinished writer: RIFF and movi sizes 0, no idx1",
         [](avi_options &o) { o.idx1 = false; },
         [](avi_file &f) {
             f.bytes[f.riff_size_at] = 0;
             // Sizes are little-endian, so the byte set afterwards is the lowest one: the RIFF
             // size ends as 0 and the movi size as 4, which covers the list type and no chunks.
             // The three frames behind it must be found all the same.
             for (int i = 0; i < 4; i++) f.bytes[f.riff_size_at + i] = f.bytes[f.movi_size_at + i] = 0;
             f.bytes[f.movi_size_at] = 4;
         },
         25, 1, 0, VORQ_CSP_YV12, ""},
        {"sizes larger than the file",
         [](avi_options &o) { o.idx1 = false; },
         [](avi_file &f) {
             // Both sizes become 0xF0F0F0F0, far past the end of the file and negative if taken as
             // a signed 32-bit number. The scan has to stop at the real end of the file.
             for (int i = 0; i < 4; i++) f.bytes[f.riff_size_at + i] = f.bytes[f.movi_size_at + i] = 0xF0;
         },
         25, 1, 3, VORQ_CSP_YV12, ""},
        {"truncated in the last frame", [](avi_options &o) { o.idx1 = false; },
         [](avi_file &f) { f.bytes.resize(f.bytes.size() - 100); }, 25, 1, 2, VORQ_CSP_YV12,
         "avis [warning]: the file is truncated; reading the 2 complete frames\n"},
        {"a last chunk size near 2^32", [](avi_options &o) { o.idx1 = false; },
         [](avi_file &f) {
             // frame_at points at the chunk id, so the size field starts 4 bytes later. With
             // 0xFFFFFFFF, adding the 8-byte chunk header in 32 bits would wrap to 7 and make the
             // chunk seem to fit.
             for (int i = 0; i < 4; i++) f.bytes[f.frame_at[2] + 4 + i] = 0xFF;
         },
         25, 1, 2, VORQ_CSP_YV12, "truncated"},
        {"idx1 pointing elsewhere falls back to a scan", nullptr,
         [](avi_file &f) { f.bytes[f.idx1_at + 8 + 16 + 8] ^= 0x40; }, 25, 1, 3, VORQ_CSP_YV12,
         "avis [warning]: the index (idx1) does not match the file; scanning\n"},
        {"an empty chunk repeats the picture before it", [](avi_options &o) { o.frames = 4; o.empty_frames = {2}; },
         nullptr, 25, 1, 4, VORQ_CSP_YV12, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        avi_options o;
        if (r.setup) r.setup(o);
        avi_file f = make_avi(o);
        if (r.damage) r.damage(f);
        // A width of 0 marks the row whose size comes from the stream header's rectangle. The file
        // is built again here, after damage has run, so a damage function on such a row would have
        // no effect.
        if (!o.width) {
            // The rectangle carries the size when the format block does not.
            o.width = 32;
            o.height = 16;
            // The copy describes the file, with zeros in the format block, while o keeps 32x16 for
            // the checks and reads below.
            avi_options with_rect = o;
            with_rect.width = with_rect.height = 0;
            with_rect.rect[2] = 32;
            with_rect.rect[3] = 16;
            f = make_avi(with_rect);
        }
        const std::string path = temp_path("good.avi");
        write_file(path, f.bytes);
        avi_session s(path);
        const int expected_frames = r.frames ? r.frames : o.frames;
        ASSERT_EQ(s.open_result, 0) << s.messages;
        EXPECT_EQ(s.param.width, o.width);
        EXPECT_EQ(s.param.height, std::abs(o.height));
        EXPECT_EQ(s.param.fps_num, r.fps_num);
        EXPECT_EQ(s.param.fps_den, r.fps_den);
        EXPECT_EQ(avi_reader.input_frame_total(s.handle, 0, 0), expected_frames);
        EXPECT_NE(s.messages.find(r.message), std::string::npos) << s.messages;
        // Out of order: random access must not depend on the previous read.
        for (int k = expected_frames - 1; k >= 0; k--) {
            // A picture with an empty chunk shows the nearest earlier one that has data: with
            // frame 2 empty, picture 2 is compared with the pixels of frame 1. Frame 0 must not be
            // listed as empty, since source would then become -1.
            int source = k;
            while (std::find(o.empty_frames.begin(), o.empty_frames.end(), source) != o.empty_frames.end()) source--;
            expect_picture(s, o, k, source, o.compression == "YV12" || o.compression == "yv12" ? VORQ_CSP_YV12
                                                                                              : VORQ_CSP_I420);
        }
        vorq_picture pic;
        ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, o.width, std::abs(o.height)), 0);
        // The index just past the last picture is the normal end of input and not an error.
        EXPECT_EQ(avi_reader.read_input_frame(&pic, s.handle, expected_frames, o.width, std::abs(o.height)), INPUT_END);
        vorq_picture_clean(&pic);
        // The session is still open here and closes at the end of the pass; POSIX lets an open
        // file be unlinked.
        remove(path.c_str());
    }
}

TEST(AviReader, RefusesBadFiles) {
    struct row {
        const char *name;
        std::function<void(avi_options &)> setup;
        std::function<void(avi_file &)> damage;
        const char *message;
    };
    // Rows with an impossible size also set frames to 0, so the fixture has no huge pictures to
    // build. They still expect "out of range" rather than "holds no video frames", which fixes the
    // order of the checks: size first, then frames.
    const row rows[] = {
        {"compressed", [](avi_options &o) { o.compression = "MJPG"; }, nullptr,
         "avis [error]: unsupported input format (MJPG)\n"},
        {"packed 4:2:2", [](avi_options &o) { o.compression = "YUY2"; }, nullptr,
         "avis [error]: unsupported input format (YUY2)\n"},
        {"RGB", [](avi_options &o) { o.compression = "RGB"; }, nullptr, "avis [error]: unsupported input format (RGB"},
        {"rate 0", [](avi_options &o) { o.rate = 0; }, nullptr, "avis [error]: invalid frame rate (rate 0, scale 1)\n"},
        {"scale 0", [](avi_options &o) { o.scale = 0; }, nullptr, "avis [error]: invalid frame rate (rate 25, scale 0)\n"},
        {"rate past int", [](avi_options &o) { o.rate = 0xffffffffu; }, nullptr,
         "avis [error]: frame rate 4294967295/1 is out of range\n"},
        {"odd width", [](avi_options &o) { o.width = 33; o.size_image = 0; }, nullptr, "even width and height"},
        {"odd height", [](avi_options &o) { o.height = 15; o.size_image = 0; }, nullptr, "even width and height"},
        {"too wide", [](avi_options &o) { o.width = 16386; o.frames = 0; o.size_image = 0; }, nullptr, "out of range"},
        {"height overflowing", [](avi_options &o) { o.height = INT32_MIN; o.frames = 0; o.size_image = 0; }, nullptr,
         "out of range"},
        {"no size anywhere", [](avi_options &o) { o.width = 0; o.height = 0; o.frames = 0; }, nullptr, "out of range"},
        {"wrong picture size in the header", [](avi_options &o) { o.size_image = 100; }, nullptr,
         "the header gives 100 bytes per picture"},
        {"frame smaller than a picture", nullptr,
         [](avi_file &f) {
             // One byte less than a 32x16 picture needs (32 * 16 * 3 / 2 = 768). The loop stores
             // it little-endian as FF 02 00 00, and the open itself must refuse the file.
             const uint32_t size = 767;
             for (int i = 0; i < 4; i++) f.bytes[f.frame_at[1] + 4 + i] = (uint8_t)(size >> (8 * i));
         },
         "avis [error]: frame 1 holds 767 bytes"},
        {"no video stream", [](avi_options &o) { o.stream_type = "txts"; }, nullptr, "no video stream"},
        {"short stream header", [](avi_options &o) { o.strh_size = 40; }, nullptr, "damaged video stream header"},
        {"not RIFF", nullptr, [](avi_file &f) { f.bytes[0] = 'X'; }, "avis [error]: not an AVI file\n"},
        {"RIFF WAVE", nullptr, [](avi_file &f) { f.bytes[8] = 'W'; }, "avis [error]: not an AVI file\n"},
        {"header list larger than the file", nullptr,
         [](avi_file &f) { f.bytes[f.hdrl_size_at + 3] = 0x7F; }, "damaged header list"},
        {"stream list larger than the header list", nullptr,
         [](avi_file &f) { f.bytes[f.hdrl_size_at + 4 + 4 + 8 + 56 + 4] += 40; }, "damaged header list"},
        {"cut inside the header", nullptr, [](avi_file &f) { f.bytes.resize(100); }, "damaged header list"},
        {"no pictures at all", [](avi_options &o) { o.frames = 0; }, nullptr, "holds no video frames"},
        {"no movi list", nullptr,
         [](avi_file &f) { f.bytes[f.movi_size_at + 4] = 'n'; }, "no 'movi' list"},
        {"OpenDML extension", nullptr,
         [](avi_file &f) {
             // A second RIFF chunk whose size of 4 covers just its 'AVIX' type. The file before it
             // is complete, yet the open must fail rather than silently deliver the first part
             // alone.
             const uint8_t avix[] = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', 'X'};
             f.bytes.insert(f.bytes.end(), avix, avix + 12);
         },
         "'AVIX'"},
        {"empty file", nullptr, [](avi_file &f) { f.bytes.clear(); }, "not an AVI file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        avi_options o;
        if (r.setup) r.setup(o);
        avi_file f = make_avi(o);
        if (r.damage) r.damage(f);
        const std::string path = temp_path("bad.avi");
        write_file(path, f.bytes);
        avi_session s(path);
        EXPECT_EQ(s.open_result, -1);
        // The handle must stay null on failure, or the session's destructor would close something
        // that was never opened.
        EXPECT_EQ(s.handle, nullptr);
        EXPECT_NE(s.messages.find(r.message), std::string::npos) << s.messages;
        remove(path.c_str());
    }
}

TEST(AviReader, ScriptsAndMissingFiles) {
    // No such file is written, so the refusal rests on the name alone, and the extension must be
    // recognised in upper case too.
    avi_session script(temp_path("clip.AVS"));
    EXPECT_EQ(script.open_result, -1);
    EXPECT_EQ(script.messages, "avis [error]: AviSynth scripts are not supported on this platform\n");
    avi_session missing(temp_path("missing.avi"));
    EXPECT_EQ(missing.open_result, -1);
    // A directory: on Linux, fopen can open one for reading and only the reads fail, so a
    // successful fopen is not enough.
    avi_session dir(testing::TempDir() + ".");
    EXPECT_EQ(dir.open_result, -1);
}

TEST(AviReader, ReadFailuresAreErrors) {
    avi_options o;
    avi_file f = make_avi(o);
    const std::string path = temp_path("read.avi");
    write_file(path, f.bytes);
    avi_session s(path);
    ASSERT_EQ(s.open_result, 0) << s.messages;
    vorq_picture pic;
    ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, 32, 16), 0);
    // Starts after the session is built, because its constructor captures stderr too, and gathers
    // the messages of all the reads below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(avi_reader.read_input_frame(&pic, s.handle, 0, 16, 16), INPUT_ERROR) << "size differs from the file";
    // A negative index is an error, unlike an index past the last picture, which gives INPUT_END.
    EXPECT_EQ(avi_reader.read_input_frame(&pic, s.handle, -1, 32, 16), INPUT_ERROR);
    // The file shrinks under the reader: the frame is gone.
    ASSERT_EQ(truncate(path.c_str(), (off_t)(f.frame_at[2] + 100)), 0);
    // The cut leaves the 8-byte chunk header and 92 bytes of picture 2. Picture 1 lies before it
    // and must still read well, so one failed read may not spoil the handle.
    EXPECT_EQ(avi_reader.read_input_frame(&pic, s.handle, 2, 32, 16), INPUT_ERROR);
    EXPECT_EQ(avi_reader.read_input_frame(&pic, s.handle, 1, 32, 16), INPUT_OK);
    // Its chunk header is rewritten: the index no longer matches.
    FILE *w = fopen(path.c_str(), "r+b");
    ASSERT_NE(w, nullptr);
    // Only the four id bytes change; the size and the pixels stay. Picture 1 was read successfully
    // just before, so the error below shows that the chunk header is checked at each read and not
    // only at open.
    fseek(w, (long)f.frame_at[1], SEEK_SET);
    fputs("01wb", w);
    fclose(w);
    EXPECT_EQ(avi_reader.read_input_frame(&pic, s.handle, 1, 32, 16), INPUT_ERROR);
    const std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_NE(msg.find("avis [error]: frame 2 is truncated\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("avis [error]: frame 1: no matching chunk"), std::string::npos) << msg;
    vorq_picture_clean(&pic);
    remove(path.c_str());
}

}  // namespace

namespace {

// Random damage to a valid file: every outcome is a clean open failure or
// pictures that read or fail cleanly (run under the sanitizers, an
// out-of-bounds read or a hang shows here).
TEST(AviReader, SurvivesRandomDamage) {
    avi_options o;
    o.audio_first = true;
    o.frames = 4;
    const avi_file good = make_avi(o);
    const std::string path = temp_path("damaged.avi");
    uint32_t seed = 12345;
    // A fixed seed gives the same 400 files on each run, so the round number in a failure is
    // enough to reproduce it. The shift drops the low bits, which repeat quickly in such a
    // generator: the lowest merely alternates, and rnd() % 2 would do the same.
    auto rnd = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int opened = 0;
    for (int round = 0; round < 400; round++) {
        avi_file f = good;
        std::vector<uint8_t> &b = f.bytes;
        const int kind = round % 4;
        // The loop bound is drawn again on each pass but is at least 1 and at most 4, so one to
        // four bytes are replaced.
        if (kind == 0) {
            // A few bytes anywhere in the headers.
            for (int k = 0; k < 1 + (int)(rnd() % 4); k++) b[rnd() % 420] = (uint8_t)rnd();
        } else if (kind == 1) {
            // A size field (or any 32-bit word) set to a large or random value.
            const size_t at = (rnd() % (b.size() / 4)) * 4;
            // Half the values lie in the last 16 before 2^32, where adding a header size can wrap.
            // The others are multiplied to spread the 24-bit random number over all 32 bits.
            const uint32_t v = rnd() % 2 ? 0xFFFFFFF0u + rnd() % 16 : rnd() * 2654435761u;
            for (int i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = (uint8_t)(v >> (8 * i));
        } else if (kind == 2) {
            // The new length is 0 to size - 1, so the file gets shorter and may become empty.
            b.resize(rnd() % b.size());
        } else {
            for (int k = 0; k < 16; k++) b[rnd() % b.size()] ^= (uint8_t)(1 << (rnd() % 8));
        }
        write_file(path, b);
        avi_session s(path);
        if (s.open_result != 0) {
            EXPECT_EQ(s.handle, nullptr);
            EXPECT_NE(s.messages, "") << "round " << round << ": a refusal says why";
            // Skipping the removal is fine, as the next round truncates and rewrites the same
            // path.
            continue;
        }
        opened++;
        // Damage can change the size in the header, so it is bounded before a picture of that size
        // is allocated. The product is taken in 64 bits because it could overflow an int.
        ASSERT_LE((int64_t)s.param.width * s.param.height, 1 << 20) << "round " << round;
        vorq_picture pic;
        ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, s.param.width, s.param.height), 0);
        const int total = avi_reader.input_frame_total(s.handle, 0, 0);
        EXPECT_GT(total, 0);
        testing::internal::CaptureStderr();
        // Goes one past the last picture when there are fewer than 8, to reach the end as well;
        // the cap keeps a large frame count from slowing the test. INPUT_END is accepted at k ==
        // total and nowhere earlier.
        for (int k = 0; k <= total && k < 8; k++) {
            const int r = avi_reader.read_input_frame(&pic, s.handle, k, s.param.width, s.param.height);
            EXPECT_TRUE(r == INPUT_OK || r == INPUT_ERROR || (r == INPUT_END && k == total)) << round << " " << k;
        }
        testing::internal::GetCapturedStderr();
        vorq_picture_clean(&pic);
    }
    // Without this, a reader that refused every file would pass the whole test.
    EXPECT_GT(opened, 0) << "some damage (in unused bytes) leaves the file readable";
    remove(path.c_str());
}

}  // namespace
