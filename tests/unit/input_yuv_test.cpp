// Raw YUV reader: picture count, sequential and seeking reads, a partial last
// picture, pipes, and offsets beyond 32 bits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "frontend/input.h"
#include "tests/unit/frontend_util.h"
#include "tools/synth.h"

namespace {

struct yuv_file {
    void *handle = nullptr;
    ~yuv_file() { yuv_reader.close_input(handle); }
};

std::vector<uint8_t> picture_bytes(const vorq_picture &pic, int w, int h) {
    std::vector<uint8_t> out(pic.img.plane[0], pic.img.plane[0] + w * h);
    for (int i = 1; i < 3; i++) out.insert(out.end(), pic.img.plane[i], pic.img.plane[i] + w * h / 4);
    return out;
}

}  // namespace

TEST(YuvReader, CountsSeeksAndEnds) {
    scratch_dir d;
    const int w = 16, h = 16, size = w * h * 3 / 2;
    std::vector<uint8_t> clip = synth_clip(w, h, 3);
    clip.resize(clip.size() + 100, 7);  // a partial fourth picture
    write_file(d / "c.yuv", clip);
    yuv_file f;
    vorq_params p;
    vorq_param_default(&p);
    ASSERT_EQ(yuv_reader.open_input((d / "c.yuv").c_str(), &f.handle, &p), 0);
    EXPECT_EQ(yuv_reader.input_frame_total(f.handle, w, h), 3);
    vorq_picture pic;
    ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, w, h), 0);
    auto expect_picture = [&](int index) {
        ASSERT_EQ(yuv_reader.read_input_frame(&pic, f.handle, index, w, h), INPUT_OK) << index;
        EXPECT_EQ(picture_bytes(pic, w, h),
                  std::vector<uint8_t>(clip.begin() + index * size, clip.begin() + (index + 1) * size))
            << index;
    };
    // In order, then out of order (seeks), then the partial picture ends it.
    for (int i : {0, 1, 2, 1, 0, 2}) expect_picture(i);
    EXPECT_EQ(yuv_reader.read_input_frame(&pic, f.handle, 3, w, h), INPUT_END);
    // 33554433 x 384 bytes is picture 1 when the offset wraps at 32 bits.
    EXPECT_EQ(yuv_reader.read_input_frame(&pic, f.handle, 33554433, w, h), INPUT_END);
    // Pictures larger than the file: none.
    EXPECT_EQ(yuv_reader.input_frame_total(f.handle, 16384, 16384), 0);
    vorq_picture_clean(&pic);
}

TEST(YuvReader, PipesReadForwardOnly) {
    const int w = 16, h = 16, size = w * h * 3 / 2;
    const std::vector<uint8_t> clip = synth_clip(w, h, 4);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], clip.data(), clip.size()), (ssize_t)clip.size());
    close(fds[1]);
    const int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    {
        yuv_file f;
        vorq_params p;
        vorq_param_default(&p);
        ASSERT_EQ(yuv_reader.open_input("-", &f.handle, &p), 0);
        EXPECT_EQ(yuv_reader.input_frame_total(f.handle, w, h), 0);  // cannot tell
        vorq_picture pic;
        ASSERT_EQ(vorq_picture_alloc(&pic, VORQ_CSP_I420, w, h), 0);
        EXPECT_EQ(yuv_reader.read_input_frame(&pic, f.handle, 0, w, h), INPUT_OK);
        // Skipping forward reads through picture 1.
        EXPECT_EQ(yuv_reader.read_input_frame(&pic, f.handle, 2, w, h), INPUT_OK);
        EXPECT_EQ(picture_bytes(pic, w, h), std::vector<uint8_t>(clip.begin() + 2 * size, clip.begin() + 3 * size));
        EXPECT_EQ(yuv_reader.read_input_frame(&pic, f.handle, 1, w, h), INPUT_ERROR);  // no way back
        EXPECT_EQ(yuv_reader.read_input_frame(&pic, f.handle, 3, w, h), INPUT_OK);
        EXPECT_EQ(yuv_reader.read_input_frame(&pic, f.handle, 4, w, h), INPUT_END);
        vorq_picture_clean(&pic);
    }
    dup2(saved, 0);
    close(saved);
}
