// Frame store: geometry, colour-space conversion, borders, lists.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "core/frame.h"
#include "tests/unit/encode_harness.h"

namespace {

// What the frame store is handed: the frame format, the conversion table, and
// the parameters whose callback takes its messages.
struct frame_env {
    // Zeroed here because the constructor assigns only some of its fields. csp and params need no
    // initialiser: the constructor fills them through vorq_csp_init and vorq_param_default.
    vorq_frame_format format{};
    vorq_csp_table csp;
    vorq_params params;
    log_capture log;
    // bframes, me and lowres reach only the frame format, where they decide which optional planes
    // and arrays a frame gets. params keeps its defaults for them, so don't read those settings
    // back from params.
    frame_env(int w, int hh, int bframes = 0, int me = VORQ_ME_HEX, int lowres = 0) {
        vorq_param_default(&params);
        params.width = w;
        params.height = hh;
        params.log_callback = log_capture::callback;
        // This points at the record's own log member, so a frame_env must not be copied or moved:
        // the copy's messages would still go to the log of the first one. The helpers take it by
        // reference.
        params.log_private = &log;
        format.width = w;
        format.height = hh;
        format.lowres = lowres;
        format.integral = me == VORQ_ME_ESA;
        format.list1_motion = bframes > 0;
        format.cabac = params.cabac;
        vorq_csp_init(0, VORQ_CSP_I420, &csp);
    }
    // The caller owns the result and hands it to a frame_ptr, which deletes it at the end of the
    // scope.
    vorq_frame *new_frame() const { return vorq_frame_new(&format); }
};

// Sole owner of a frame. Copying one would make two destructors delete the same frame, so pass the
// raw pointer f to calls instead.
struct frame_ptr {
    vorq_frame *f;
    explicit frame_ptr(vorq_frame *p) : f(p) {}
    ~frame_ptr() { vorq_frame_delete(f); }
    vorq_frame *operator->() const { return f; }
};

// Keeps the low 8 bits of each generator output. The mt19937 sequence is fixed by the standard, so
// a seed gives the same bytes on every platform.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

// A picture in any colour space: one buffer per plane, rows top-down.
struct test_picture {
    std::vector<uint8_t> planes[3];
    vorq_picture pic{};
    // strides and rows run in parallel, one entry per plane and at most three. A stride above the
    // width of the samples leaves padding at the end of each row. All samples start at 0.
    test_picture(int csp, const std::vector<int> &strides, const std::vector<int> &rows) {
        pic.img.csp = csp;
        pic.img.plane_count = (int)strides.size();
        for (size_t i = 0; i < strides.size(); i++) {
            planes[i].assign((size_t)strides[i] * rows[i], 0);
            pic.img.stride[i] = strides[i];
        }
        bind();
    }
    // Points the picture at this object's own buffers. Call it after copying a test_picture, or
    // after replacing or swapping a plane vector: the default copy duplicates the pointers, which
    // then still lead to the source's samples.
    void bind() {
        for (int i = 0; i < pic.img.plane_count; i++) pic.img.plane[i] = planes[i].data();
    }
    // The same picture stored bottom-up, flagged as such.
    test_picture flipped() const {
        test_picture t = *this;
        for (int i = 0; i < pic.img.plane_count; i++) {
            const int s = pic.img.stride[i];
            // The row count is not stored, so it is recovered from the buffer size: 16 bytes at
            // stride 8 are 2 rows. Whole rows are mirrored, padding included.
            const int rows = (int)planes[i].size() / s;
            for (int y = 0; y < rows; y++)
                memcpy(&t.planes[i][(size_t)(rows - 1 - y) * s], &planes[i][(size_t)y * s], (size_t)s);
        }
        t.pic.img.csp |= VORQ_CSP_VFLIP;
        t.bind();
        return t;
    }
};

// A w x h picture of random samples in each colour space the converter reads.
std::vector<test_picture> random_pictures(int w, int h, uint32_t seed) {
    // w and h must be even, because the halved chroma sizes are plain integer divisions. Packed
    // layouts have a single plane whose stride counts bytes: 2, 3 or 4 per pixel.
    struct layout {
        int csp;
        std::vector<int> strides, rows;
    } layouts[] = {
        {VORQ_CSP_I420, {w, w / 2, w / 2}, {h, h / 2, h / 2}}, {VORQ_CSP_YV12, {w, w / 2, w / 2}, {h, h / 2, h / 2}},
        {VORQ_CSP_I422, {w, w / 2, w / 2}, {h, h, h}},         {VORQ_CSP_I444, {w, w, w}, {h, h, h}},
        {VORQ_CSP_YUYV, {2 * w}, {h}},                         {VORQ_CSP_RGB, {3 * w}, {h}},
        {VORQ_CSP_BGR, {3 * w}, {h}},                          {VORQ_CSP_BGRA, {4 * w}, {h}},
    };
    std::vector<test_picture> out;
    for (const layout &l : layouts) {
        test_picture t(l.csp, l.strides, l.rows);
        // The seed depends on the plane but not on the layout, so planes within a picture differ
        // while equally large planes with the same index, as in I420 and YV12, get identical
        // bytes.
        for (int i = 0; i < t.pic.img.plane_count; i++) t.planes[i] = random_bytes(t.planes[i].size(), seed + i);
        t.bind();
        out.push_back(std::move(t));
    }
    // The planes' buffers may have moved with the vector's growth.
    for (test_picture &t : out) t.bind();
    return out;
}

// The frame's picture area as I420 planes.
std::vector<uint8_t> frame_planes(const vorq_frame *f, int w, int h) {
    // Rows are appended without stride padding, in the order Y, U, V. A 4x2 frame gives 8 + 2 + 2
    // = 12 bytes, with U starting at offset 8.
    std::vector<uint8_t> out;
    for (int i = 0; i < 3; i++) {
        const int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
        for (int y = 0; y < ph; y++) out.insert(out.end(), f->plane[i] + y * f->stride[i], f->plane[i] + y * f->stride[i] + pw);
    }
    return out;
}

// Uses a new frame for each call, so nothing carries over between conversions. The picture must
// have the size of env, since the size to convert and to read back comes from there.
std::vector<uint8_t> convert(frame_env &env, const test_picture &t) {
    frame_ptr f(env.new_frame());
    EXPECT_EQ(vorq_frame_copy_picture(&env.csp, f.f, &t.pic, &env.params), 0);
    return frame_planes(f.f, env.params.width, env.params.height);
}

}  // namespace

TEST(FrameStore, Geometry) {
    struct row {
        int w, h, bframes, me, lowres;
        // Luma sizes are rounded up to 16 and the stride adds 32 samples of border on both sides:
        // 50 becomes 64, and 64 + 64 = 128. Lines leave the border out, so 38 gives 48. Chroma
        // strides are half the luma stride. The lowres stride halves the rounded width but keeps
        // the full border: 64 / 2 + 64 = 96.
        int luma_stride, luma_lines, chroma_stride, lowres_stride;
    } rows[] = {
        {352, 288, 0, VORQ_ME_HEX, 0, 416, 288, 208, 0},
        {50, 38, 2, VORQ_ME_ESA, 1, 128, 48, 64, 96},
        {1920, 1080, 16, VORQ_ME_DIA, 1, 1984, 1088, 992, 1024},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
        frame_env env(r.w, r.h, r.bframes, r.me, r.lowres);
        frame_ptr f(env.new_frame());
        ASSERT_NE(f.f, nullptr);
        EXPECT_EQ(f->stride[0], r.luma_stride);
        EXPECT_EQ(f->lines[0], r.luma_lines);
        EXPECT_EQ(f->stride[1], r.chroma_stride);
        EXPECT_EQ(f->stride[2], r.chroma_stride);
        EXPECT_EQ(f->lines[1], r.luma_lines / 2);
        EXPECT_EQ(f->stride[3], 0);
        EXPECT_EQ(f->plane[3], nullptr);
        // Entry 0 of filtered is the luma plane itself, not a copy. That is why the border test
        // fills and checks only entries 1 to 3.
        EXPECT_EQ(f->filtered[0], f->plane[0]);
        EXPECT_EQ(f->stride_lowres, r.lowres_stride);
        EXPECT_EQ(f->lines_lowres, r.lowres ? r.luma_lines / 2 : 0);
        for (int i = 0; i < 4; i++) EXPECT_EQ(f->lowres[i] != nullptr, r.lowres != 0);
        EXPECT_EQ(f->integral != nullptr, r.me == VORQ_ME_ESA);
        // List 1 motion arrays exist only when the format asks for them, which frame_env does for
        // any bframes above 0. Code working on frames without B pictures finds null here.
        EXPECT_EQ(f->mv[1] != nullptr, r.bframes > 0);
        EXPECT_EQ(f->ref[1] != nullptr, r.bframes > 0);
        EXPECT_EQ((uintptr_t)f->plane[0] % 16, 0u);
        EXPECT_EQ((uintptr_t)f->plane[1] % 8, 0u);
        // The origin leaves the whole border inside the allocation.
        EXPECT_EQ(f->plane[0] - (uint8_t *)f->buffer[0], 32 * r.luma_stride + 32);
        // The chroma border is 16 samples, half the luma one. In the first row the origin lies 16
        // * 208 + 16 = 3344 bytes into the buffer.
        EXPECT_EQ(f->plane[1] - (uint8_t *)f->buffer[1], 16 * r.chroma_stride + 16);
        EXPECT_EQ(f->poc, -1);
        EXPECT_EQ(f->frame_number, -1);
        EXPECT_EQ(f->frame_num, -1);
        EXPECT_EQ(f->pts, -1);
        // The per-frame arrays are as large as the B-run count needs.
        EXPECT_GE((int)(sizeof(f->cost_est[0]) / sizeof(int)), r.bframes + 2);
    }
}

// Each packed or subsampled layout built from one I420 picture (chroma
// replicated where the layout has more of it) must convert back to it.
TEST(FrameStore, ColourSpacesConvertToTheSameI420) {
    // 18 is even but not a multiple of 16, so the picture ends inside the last macroblock row. Its
    // chroma planes have 16 x 9 = 144 samples.
    const int w = 32, h = 18;
    frame_env env(w, h);
    const std::vector<uint8_t> y = random_bytes((size_t)w * h, 1), u = random_bytes((size_t)w * h / 4, 2),
                               v = random_bytes((size_t)w * h / 4, 3);
    const int cw = w / 2;

    test_picture i420(VORQ_CSP_I420, {w, cw, cw}, {h, h / 2, h / 2});
    i420.planes[0] = y;
    i420.planes[1] = u;
    i420.planes[2] = v;
    i420.bind();
    const std::vector<uint8_t> expect = convert(env, i420);
    std::vector<uint8_t> direct = y;
    direct.insert(direct.end(), u.begin(), u.end());
    direct.insert(direct.end(), v.begin(), v.end());
    // Fatal on failure, because every later comparison uses expect as its reference. I420 input
    // has to come through unchanged.
    ASSERT_EQ(expect, direct);

    test_picture yv12 = i420;
    // YV12 stores V before U. Swapping the vectors and binding again gives the same picture in
    // that order, so a converter that ignored the difference would exchange the colours.
    std::swap(yv12.planes[1], yv12.planes[2]);
    yv12.pic.img.csp = VORQ_CSP_YV12;
    yv12.bind();

    // Padded strides check that the conversion honours the stride.
    test_picture i422(VORQ_CSP_I422, {w + 8, cw + 4, cw + 4}, {h, h, h});
    test_picture i444(VORQ_CSP_I444, {w, w + 2, w + 2}, {h, h, h});
    test_picture yuyv(VORQ_CSP_YUYV, {2 * w + 6}, {h});
    // Each chroma sample is repeated over the rows and columns it covers. The mean of equal
    // samples is that sample under any rounding, so the result must match exactly; the rounding
    // itself has its own test below.
    for (int r = 0; r < h; r++) {
        memcpy(&i422.planes[0][(size_t)r * (w + 8)], &y[(size_t)r * w], w);
        memcpy(&i444.planes[0][(size_t)r * w], &y[(size_t)r * w], w);
        for (int x = 0; x < cw; x++) {
            const uint8_t cu = u[(size_t)(r / 2) * cw + x], cv = v[(size_t)(r / 2) * cw + x];
            i422.planes[1][(size_t)r * (cw + 4) + x] = cu;
            i422.planes[2][(size_t)r * (cw + 4) + x] = cv;
            for (int k = 0; k < 2; k++) {
                i444.planes[1][(size_t)r * (w + 2) + 2 * x + k] = cu;
                i444.planes[2][(size_t)r * (w + 2) + 2 * x + k] = cv;
            }
            // Four bytes carry two pixels as Y, U, Y, V, so pixel pair x starts at byte 4 * x. The
            // stride of 2 * 32 + 6 = 70 leaves six bytes of padding per row.
            uint8_t *px = &yuyv.planes[0][(size_t)r * (2 * w + 6) + 4 * x];
            px[0] = y[(size_t)r * w + 2 * x];
            px[1] = cu;
            px[2] = y[(size_t)r * w + 2 * x + 1];
            px[3] = cv;
        }
    }
    EXPECT_EQ(convert(env, yv12), expect);
    EXPECT_EQ(convert(env, i422), expect);
    EXPECT_EQ(convert(env, i444), expect);
    EXPECT_EQ(convert(env, yuyv), expect);
}

TEST(FrameStore, SubsampledChromaIsTheRoundedMean) {
    const int w = 4, h = 2;
    frame_env env(w, h);
    // 4:2:2: rows 3 and 4 average to 3.5 -> 4; 4:4:4: 1+2+2+2 = 7 -> (7+1)>>2 = 2.
    test_picture i422(VORQ_CSP_I422, {w, 2, 2}, {2, 2, 2});
    // Two rows of two samples. The columns average to 3.5 and 0.5, which round up to 4 and 1; V
    // gives 10.5, rounded to 11, and an exact 20.
    i422.planes[1] = {3, 0, 4, 1};
    i422.planes[2] = {10, 20, 11, 20};
    i422.bind();
    std::vector<uint8_t> out = convert(env, i422);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.end()), (std::vector<uint8_t>{4, 1, 11, 20}));

    test_picture i444(VORQ_CSP_I444, {w, w, w}, {2, 2, 2});
    // The right-hand block sums to 1, a mean of 0.25 that rounds down to 0. In V the left block
    // sums to 1019, beyond 8 bits, and must give 255 without wrapping.
    i444.planes[1] = {1, 2, 0, 0, 2, 2, 0, 1};
    i444.planes[2] = {255, 255, 9, 9, 255, 254, 9, 9};
    i444.bind();
    out = convert(env, i444);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.end()), (std::vector<uint8_t>{2, 0, 255, 9}));
}

TEST(FrameStore, RgbConversionKnownColours) {
    // Solid pictures of one colour: (R, G, B) -> (Y, U, V).
    struct row {
        // The expected values are compared exactly, so a change to the converter's coefficients or
        // rounding shows up here even when it moves a sample by only one.
        uint8_t r, g, b, y, u, v;
    } rows[] = {
        {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 81, 90, 239},
        {0, 255, 0, 144, 54, 34},    {0, 0, 255, 40, 239, 110},      {128, 128, 128, 126, 128, 128},
    };
    const int w = 4, h = 2;
    frame_env env(w, h);
    for (const row &c : rows) {
        SCOPED_TRACE(testing::Message() << (int)c.r << "," << (int)c.g << "," << (int)c.b);
        test_picture rgb(VORQ_CSP_RGB, {3 * w}, {h}), bgr(VORQ_CSP_BGR, {3 * w}, {h}),
            bgra(VORQ_CSP_BGRA, {4 * w}, {h});
        for (int i = 0; i < w * h; i++) {
            // The rows have no padding, so a single pixel index runs through both of them. The
            // three pointers address the same pixel in each layout.
            uint8_t *p = &rgb.planes[0][3 * i], *q = &bgr.planes[0][3 * i], *a = &bgra.planes[0][4 * i];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
            q[0] = c.b, q[1] = c.g, q[2] = c.r;
            a[0] = c.b, a[1] = c.g, a[2] = c.r, a[3] = (uint8_t)(i * 37);  // alpha is ignored
        }
        std::vector<uint8_t> expect((size_t)w * h, c.y);
        // A 4x2 picture has two 2x2 blocks, hence two samples in each chroma plane.
        expect.insert(expect.end(), 2, c.u);
        expect.insert(expect.end(), 2, c.v);
        EXPECT_EQ(convert(env, rgb), expect);
        EXPECT_EQ(convert(env, bgr), expect);
        EXPECT_EQ(convert(env, bgra), expect);
    }
    // One 2x2 block of red, green, blue and white: luma per pixel, chroma
    // from the block sums (510 each: neutral).
    test_picture mix(VORQ_CSP_RGB, {6}, {2});
    mix.planes[0] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    mix.bind();
    // convert takes the picture size from its environment, so the 2x2 picture can't use the 4x2
    // one above.
    frame_env env2(2, 2);
    EXPECT_EQ(convert(env2, mix), (std::vector<uint8_t>{81, 144, 40, 235, 128, 128}));
}

TEST(FrameStore, VerticalFlipEqualsTopDown) {
    const int w = 16, h = 6;
    frame_env env(w, h);
    for (const test_picture &t : random_pictures(w, h, 10)) {
        SCOPED_TRACE(testing::Message() << "csp " << t.pic.img.csp);
        const std::vector<uint8_t> top_down = convert(env, t);
        EXPECT_EQ(convert(env, t.flipped()), top_down);
        // And not trivially: a flip without the flag gives another picture.
        test_picture unflagged = t.flipped();
        // Only the flag is cleared and the rows stay reversed. The random rows differ, so reading
        // them top-down must give another result; otherwise the equality above would prove
        // nothing.
        unflagged.pic.img.csp &= ~VORQ_CSP_VFLIP;
        EXPECT_NE(convert(env, unflagged), top_down);
    }
}

// Bands that meet at any line, odd ones included, must each convert their
// own lines only and together give the whole conversion: the slices convert
// their bands on several threads at once.
TEST(FrameStore, ConversionInBandsEqualsWhole) {
    const int w = 16, h = 10;
    frame_env env(w, h);
    // Band edges between 0 and the height; the odd ones fall inside a pair.
    const std::vector<std::vector<int>> cuts = {{0, 3, h}, {0, 5, 6, h}, {0, 1, 2, 7, 9, h}, {0, 4, h}};
    for (const test_picture &top_down : random_pictures(w, h, 30)) {
        for (const bool flip : {false, true}) {
            SCOPED_TRACE(testing::Message() << "csp " << top_down.pic.img.csp << (flip ? " flipped" : ""));
            test_picture t = flip ? top_down.flipped() : top_down;
            t.bind();
            const std::vector<uint8_t> whole = convert(env, t);
            for (const std::vector<int> &cut : cuts) {
                SCOPED_TRACE(testing::Message() << "first cut " << cut[1]);
                std::vector<uint8_t> bands(whole.size(), 0);
                std::vector<int> writes(whole.size(), 0);
                for (size_t b = 0; b + 1 < cut.size(); b++) {
                    // Each band alone, on a frame cleared to 0 and on one
                    // cleared to 255: the samples it writes agree in both.
                    std::vector<uint8_t> part[2];
                    for (int fill = 0; fill < 2; fill++) {
                        frame_ptr f(env.new_frame());
                        // stride * lines bytes from the origin cover every picture row and the
                        // border samples between them. The last row's fill runs on into the border
                        // below, which is still inside the allocation.
                        for (int i = 0; i < 3; i++)
                            memset(f->plane[i], fill ? 255 : 0, (size_t)f->stride[i] * f->lines[i]);
                        // Rows are converted directly here, without vorq_frame_copy_picture, so
                        // the picture is checked by a separate call first.
                        ASSERT_EQ(vorq_frame_check_picture(f.f, &t.pic, &env.params), 0);
                        vorq_frame_convert_rows(&env.csp, f.f, &t.pic, cut[b], cut[b + 1]);
                        part[fill] = frame_planes(f.f, w, h);
                    }
                    for (size_t k = 0; k < whole.size(); k++) {
                        // A sample the band left alone is still 0 in one frame and 255 in the
                        // other, so it differs. Equal values therefore mean that the band wrote
                        // it.
                        if (part[0][k] != part[1][k]) continue;
                        writes[k]++;
                        bands[k] = part[0][k];
                    }
                }
                // Exactly one write per sample: 0 would be a gap between bands, and 2 would mean
                // two threads storing to the same sample. A chroma row whose two lines fall in
                // different bands must also be written by just one of them.
                EXPECT_EQ(writes, std::vector<int>(whole.size(), 1));
                EXPECT_EQ(bands, whole);
            }
        }
    }
}

TEST(FrameStore, InvalidPicturesAreRefused) {
    frame_env env(16, 16);
    frame_ptr f(env.new_frame());
    test_picture t(VORQ_CSP_I420, {16, 8, 8}, {16, 8, 8});
    // These three values matter only for the accepted picture at the end, where they must arrive
    // in the frame. The refused copies are made from the same picture, so each has just one thing
    // wrong with it.
    t.pic.type = VORQ_TYPE_P;
    t.pic.qp_plus1 = 7;
    t.pic.pts = 99;

    test_picture bad_csp = t;
    bad_csp.pic.img.csp = 9;
    bad_csp.bind();
    EXPECT_EQ(vorq_frame_copy_picture(&env.csp, f.f, &bad_csp.pic, &env.params), -1);
    EXPECT_TRUE(env.log.has("Arg invalid CSP\n"));

    test_picture no_plane = t;
    no_plane.bind();
    // Set after bind, which would otherwise restore the pointer.
    no_plane.pic.img.plane[2] = nullptr;
    EXPECT_EQ(vorq_frame_copy_picture(&env.csp, f.f, &no_plane.pic, &env.params), -1);

    test_picture narrow = t;
    narrow.bind();
    // One byte less than the width of 16, the smallest step into the refused range.
    narrow.pic.img.stride[0] = 15;
    EXPECT_EQ(vorq_frame_copy_picture(&env.csp, f.f, &narrow.pic, &env.params), -1);

    // The same frame is used again after three refusals, so a refusal must leave it fit for the
    // next picture.
    EXPECT_EQ(vorq_frame_copy_picture(&env.csp, f.f, &t.pic, &env.params), 0);
    EXPECT_EQ(f->type, VORQ_TYPE_P);
    EXPECT_EQ(f->qp_plus1, 7);
    EXPECT_EQ(f->pts, 99);
}

namespace {
// Value of a sample replicated outward from the w x h area at `origin`.
uint8_t nearest(const uint8_t *origin, int stride, int w, int h, int x, int y) {
    // Coordinates are clamped to the area. With w = 48, x = -3 reads column 0 and x = 50 reads
    // column 47; clamping both gives the corner sample for positions outside in both directions.
    x = x < 0 ? 0 : x >= w ? w - 1 : x;
    y = y < 0 ? 0 : y >= h ? h - 1 : y;
    return origin[(ptrdiff_t)y * stride + x];
}

// Every sample of the band around (area w x h at origin, border b) equals the
// nearest area sample; returns the number of mismatches.
int border_mismatches(const uint8_t *origin, int stride, int w, int h, int b) {
    // Samples inside the area are skipped. A 48x32 area with a border of 32 leaves 112 * 96 - 48 *
    // 32 = 9216 samples to compare.
    int bad = 0;
    for (int y = -b; y < h + b; y++)
        for (int x = -b; x < w + b; x++)
            if ((x < 0 || y < 0 || x >= w || y >= h) &&
                origin[(ptrdiff_t)y * stride + x] != nearest(origin, stride, w, h, x, y))
                bad++;
    return bad;
}

// Draws exactly w * h values in row order, so the same seed and size give the same area in another
// frame. Nothing outside the area is touched.
void fill_random(uint8_t *origin, int stride, int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) origin[(ptrdiff_t)y * stride + x] = (uint8_t)rng();
}
}  // namespace

TEST(FrameStore, BordersReplicateTheNearestSample) {
    // Both sizes are multiples of 16, so the picture fills the coded area and the borders start
    // right at its edge. The last argument asks for the lowres planes checked at the end.
    frame_env env(48, 32, 0, VORQ_ME_HEX, 1);
    frame_ptr f(env.new_frame());
    for (int i = 0; i < 3; i++) fill_random(f->plane[i], f->stride[i], f->stride[i] - (i ? 32 : 64), f->lines[i], i);
    vorq_frame_expand_border(f.f);
    EXPECT_EQ(border_mismatches(f->plane[0], f->stride[0], 48, 32, 32), 0);
    EXPECT_EQ(border_mismatches(f->plane[1], f->stride[1], 24, 16, 16), 0);
    EXPECT_EQ(border_mismatches(f->plane[2], f->stride[2], 24, 16, 16), 0);

    // Half-pel planes hold real samples 8 beyond the padded picture.
    for (int i = 1; i < 4; i++) fill_random(f->filtered[i] - 8 * f->stride[0] - 8, f->stride[0], 64, 48, 10 + i);
    vorq_frame_expand_border_filtered(f.f);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(border_mismatches(f->filtered[i] - 8 * f->stride[0] - 8, f->stride[0], 64, 48, 24), 0) << i;

    // Expanded in ranges as the lines are interpolated (one of them empty,
    // the first and last reaching beyond the lines): the same planes.
    frame_ptr g(env.new_frame());
    for (int i = 1; i < 4; i++) fill_random(g->filtered[i] - 8 * g->stride[0] - 8, g->stride[0], 64, 48, 10 + i);
    // The ranges follow one another without gaps. The frame has 32 lines, so -20 and 90 lie
    // outside even the filled rows, -8 to 39, and must be limited by the function.
    for (auto [first, end] : {std::pair{-20, 5}, std::pair{5, 5}, std::pair{5, 29}, std::pair{29, 90}})
        vorq_frame_expand_border_filtered_rows(g.f, first, end);
    for (int i = 1; i < 4; i++) {
        // Compares the plane with its whole border: from -32 * 112 - 32 = -3616, over 112 * 96 =
        // 10752 bytes. The filled area plus 24 samples on each side is exactly that large, so no
        // uninitialised byte is compared.
        const int64_t from = -32 * (int64_t)f->stride[0] - 32, size = (int64_t)f->stride[0] * (f->lines[0] + 64);
        EXPECT_EQ(memcmp(f->filtered[i] + from, g->filtered[i] + from, (size_t)size), 0) << i;
    }

    // Removing the two borders of 32 from the stride of 88 gives the lowres width, 24.
    for (int i = 0; i < 4; i++) fill_random(f->lowres[i], f->stride_lowres, f->stride_lowres - 64, f->lines_lowres, 20 + i);
    vorq_frame_expand_border_lowres(f.f);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(border_mismatches(f->lowres[i], f->stride_lowres, f->stride_lowres - 64, f->lines_lowres, 32), 0) << i;
}

TEST(FrameStore, Mod16ExtensionReplicatesLastColumnAndRow) {
    const int w = 50, h = 38;
    frame_env env(w, h);
    frame_ptr f(env.new_frame());
    for (int i = 0; i < 3; i++) fill_random(f->plane[i], f->stride[i], i ? w / 2 : w, i ? h / 2 : h, 30 + i);
    vorq_frame_expand_border_mod16(f.f);
    for (int i = 0; i < 3; i++) {
        // The picture grows from 50x38 to 64x48 and its chroma from 25x19 to 32x24, so each plane
        // needs new columns and new rows. The corner between them must repeat the last sample of
        // the picture.
        const int pw = i ? w / 2 : w, ph = i ? h / 2 : h, w16 = i ? 32 : 64, h16 = i ? 24 : 48;
        int bad = 0;
        for (int y = 0; y < h16; y++)
            for (int x = 0; x < w16; x++)
                if ((x >= pw || y >= ph) && f->plane[i][y * f->stride[i] + x] != nearest(f->plane[i], f->stride[i], pw, ph, x, y))
                    bad++;
        EXPECT_EQ(bad, 0) << "plane " << i;
    }
}

TEST(FrameStore, Lists) {
    // These frames live on the stack and only serve as list entries, so they must never reach
    // vorq_frame_delete.
    vorq_frame frames[4]{};
    const int numbers[4] = {3, 1, 2, 0}, types[4] = {VORQ_TYPE_B, VORQ_TYPE_P, VORQ_TYPE_B, VORQ_TYPE_BREF};
    for (int i = 0; i < 4; i++) {
        frames[i].frame_number = numbers[i];
        frames[i].type = types[i];
    }
    // A null pointer ends a list, so the array has to start out all null. Shifting an empty list
    // returns null and changes nothing.
    vorq_frame *list[FRAME_LIST_SLOTS] = {};
    EXPECT_EQ(vorq_frame_shift(list), nullptr);
    EXPECT_EQ(list[0], nullptr);

    for (auto &f : frames) vorq_frame_put(list, &f);
    EXPECT_EQ(vorq_frame_list_count(list), 4);
    vorq_frame_sort(list, 0);
    // The numbers are a permutation of 0 to 3, so in sorted order each frame's number equals its
    // index.
    for (int i = 0; i < 4; i++) EXPECT_EQ(list[i]->frame_number, i);
    vorq_frame_sort(list, 1);  // by type code: P 3, BREF 4, then the B pictures 5 by number
    EXPECT_EQ(list[0], &frames[1]);
    EXPECT_EQ(list[1], &frames[3]);
    EXPECT_EQ(list[2], &frames[2]);
    EXPECT_EQ(list[3], &frames[0]);

    // Shifting at an offset removes that entry and closes the gap.
    EXPECT_EQ(vorq_frame_shift(list + 1), &frames[3]);
    EXPECT_EQ(vorq_frame_list_count(list), 3);
    EXPECT_EQ(list[1], &frames[2]);
    // The slot freed at the end has to become null again, or the list would still end with a
    // duplicate of its last entry.
    EXPECT_EQ(list[3], nullptr);
    EXPECT_EQ(vorq_frame_shift(list), &frames[1]);
    EXPECT_EQ(vorq_frame_shift(list), &frames[2]);
    EXPECT_EQ(vorq_frame_shift(list), &frames[0]);
    EXPECT_EQ(vorq_frame_shift(list), nullptr);

    // A full list never loses its terminator.
    vorq_frame many[FRAME_LIST_SLOTS]{};
    // The shifts above emptied the list. This loop offers more frames than FRAME_LIST_SIZE, and
    // the surplus must be dropped rather than stored over the final null.
    for (auto &f : many) vorq_frame_put(list, &f);
    EXPECT_EQ(vorq_frame_list_count(list), FRAME_LIST_SIZE);
    EXPECT_EQ(list[FRAME_LIST_SIZE], nullptr);
}
