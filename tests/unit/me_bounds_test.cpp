// Searches pushed toward and past the picture edges (far predictions and
// candidates, ramps that pull the walks outward, ranges up to the largest
// allowed and beyond) on tiny and large pictures: every block that the
// metrics or the interpolation read must lie inside the padded planes, and
// every found vector inside the declared range. The metric and prediction
// slots are wrapped so that each read is checked before it happens.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "encoder/encoder.h"
#include "encoder/me.h"

namespace {

// Luma width and height by block size index. The index is also the template argument S of the
// wrappers below and the slot number in the function tables.
constexpr int bw_of[7] = {16, 16, 8, 8, 8, 4, 4};
constexpr int bh_of[7] = {16, 8, 16, 8, 4, 8, 4};

// origin points at sample (0, 0), not at the start of the memory. Width and height leave out the
// border, which is equally wide on all four sides; the stride may exceed width plus both borders.
struct plane_box {
    const pixel *origin;
    int stride, width, height, border;
};

// The planes of the reference under test, and what the wrappers saw.
struct guard_state {
    plane_box planes[6];
    int count = 0;
    int64_t reads = 0;
    std::string first_error;
    pixel_table real_pix;
    mc_table real_mc;

    // The plane holding p, or null for buffers of the search itself.
    const plane_box *find(const pixel *p) const {
        for (int i = 0; i < count; i++) {
            const plane_box &b = planes[i];
            // The span runs from the top left border sample to just past the last border row,
            // compared as plain addresses. A pointer found in no span belongs to no listed plane,
            // and check() counts it without judging it.
            const pixel *lo = b.origin - (int64_t)b.border * b.stride - b.border;
            const pixel *hi = b.origin + (int64_t)(b.height + b.border) * b.stride - b.border;
            if (p >= lo && p < hi) return &b;
        }
        return nullptr;
    }
    // Checks that columns c0 .. c1 and rows r0 .. r1 around p lie inside its plane.
    void check(const pixel *p, int c0, int c1, int r0, int r1, const char *what) {
        reads++;
        const plane_box *b = find(p);
        if (!b) return;
        // Shifting by the border makes the left border column 0 of its row, so division finds the
        // row for columns left of the picture too. With stride 96 and border 32, row 2 column -5
        // is 187 from the origin: 187 / 96 would say row 1, while 219 / 96 gives row 2 and the
        // column comes back as -5.
        const int64_t off = p - b->origin + b->border;
        // Division in C++ rounds toward zero, so negative offsets are rounded down by hand. Row
        // -1, column -5 with stride 96 and border 32 gives off = -69, which must land in row -1
        // and not in row 0.
        const int64_t row = (off >= 0 ? off / b->stride : -((-off + b->stride - 1) / b->stride));
        const int64_t col = off - row * b->stride - b->border;
        if (col + c0 < -b->border || col + c1 >= b->width + b->border || row + r0 < -b->border ||
            row + r1 >= b->height + b->border) {
            // Keeps the first violation, so the message describes the read that went wrong first
            // and not a later one.
            if (first_error.empty())
                first_error = std::string(what) + " reads columns " + std::to_string(col + c0) + ".." +
                              std::to_string(col + c1) + ", rows " + std::to_string(row + r0) + ".." +
                              std::to_string(row + r1) + " of a " + std::to_string(b->width) + "x" +
                              std::to_string(b->height) + " plane with border " + std::to_string(b->border);
        }
    }
};
guard_state guard;

// The size is a template argument because the slot's signature does not carry it. The reference
// block p is checked; the source block s is not. The call goes on to the saved table, since the
// slot in the encoder now holds this very function.
template <int S>
int sad_guarded(const pixel *s, int ss, const pixel *p, int ps) {
    guard.check(p, 0, bw_of[S] - 1, 0, bh_of[S] - 1, "sad");
    return guard.real_pix.sad[S](s, ss, p, ps);
}
template <int S>
int mbcmp_guarded(const pixel *s, int ss, const pixel *p, int ps) {
    guard.check(p, 0, bw_of[S] - 1, 0, bh_of[S] - 1, "mbcmp");
    return guard.real_pix.mbcmp[S](s, ss, p, ps);
}
// Both sources are read over the full block before averaging, so both are checked.
template <int S>
int sad_avg2_guarded(const pixel *s, int ss, const pixel *a, const pixel *b, int rs) {
    guard.check(a, 0, bw_of[S] - 1, 0, bh_of[S] - 1, "sad_avg2");
    guard.check(b, 0, bw_of[S] - 1, 0, bh_of[S] - 1, "sad_avg2");
    return guard.real_mc.sad_avg2[S](s, ss, a, b, rs);
}
template <int S>
int mbcmp_avg2_guarded(const pixel *s, int ss, const pixel *a, const pixel *b, int rs) {
    guard.check(a, 0, bw_of[S] - 1, 0, bh_of[S] - 1, "mbcmp_avg2");
    guard.check(b, 0, bw_of[S] - 1, 0, bh_of[S] - 1, "mbcmp_avg2");
    return guard.real_mc.mbcmp_avg2[S](s, ss, a, b, rs);
}
// The whole block is checked whatever the limit, even if the metric could stop before its last
// row.
template <int S>
int sad_limit_guarded(const pixel *s, int ss, const pixel *p, int ps, int limit) {
    guard.check(p, 0, bw_of[S] - 1, 0, bh_of[S] - 1, "sad_limit");
    return guard.real_pix.sad_limit[S](s, ss, p, ps, limit);
}
// The left and top edges round the vector down, the right and bottom edges round it up, so a
// fraction adds one column or row. For mvx = 5 and w = 16 the columns are 1..17, for mvx = 4 they
// are 1..16. All four planes must satisfy this box, also those that the vector does not need.
void luma_reads(pixel *const src[4], int mvx, int mvy, int w, int h, const char *what) {
    for (int i = 0; i < 4; i++)
        guard.check(src[i], mvx >> 2, ((mvx + 3) >> 2) + w - 1, mvy >> 2, ((mvy + 3) >> 2) + h - 1, what);
}
void mc_luma_guarded(pixel *const src[4], int ss, pixel *d, int ds, int mvx, int mvy, int w, int h) {
    luma_reads(src, mvx, mvy, w, h, "mc_luma");
    guard.real_mc.luma(src, ss, d, ds, mvx, mvy, w, h);
}
pixel *get_ref_guarded(pixel *const src[4], int ss, pixel *d, int *ds, int mvx, int mvy, int w, int h) {
    luma_reads(src, mvx, mvy, w, h, "mc_get_ref");
    return guard.real_mc.get_ref(src, ss, d, ds, mvx, mvy, w, h);
}
// The box is w + 1 by h + 1 samples, whatever the fraction: bilinear interpolation takes in the
// right and lower neighbours, and they are demanded here even at full positions.
void chroma_guarded(const pixel *src, int ss, pixel *d, int ds, int mvx, int mvy, int w, int h) {
    guard.check(src, mvx >> 3, (mvx >> 3) + w, mvy >> 3, (mvy >> 3) + h, "mc_chroma");
    guard.real_mc.chroma(src, ss, d, ds, mvx, mvy, w, h);
}
// S is the luma size index, so the chroma block is half as wide and high: 16x16 gives 8x8, and 4x8
// gives 2x4. Both chroma planes must pass before the call goes on.
template <int S>
void chroma_pair_guarded(const pixel *const src[2], int ss, pixel *d, int ds, int mvx, int mvy) {
    const int w = bw_of[S] / 2, h = bh_of[S] / 2;
    for (int c = 0; c < 2; c++) guard.check(src[c], mvx >> 3, (mvx >> 3) + w, mvy >> 3, (mvy >> 3) + h, "mc_chroma_pair");
    guard.real_mc.chroma_pair[S](src, ss, d, ds, mvx, mvy);
}

// Expands over the size indices and replaces one slot per size. The real tables must be saved in
// guard beforehand, or the wrappers would call themselves. A null sad_limit slot stays null, so
// code that tests the slot decides as it would without the wrappers.
template <int... S>
void install(std::integer_sequence<int, S...>, vorq_encoder *h) {
    ((h->dsp.pix.sad[S] = sad_guarded<S>), ...);
    ((h->dsp.pix.mbcmp[S] = mbcmp_guarded<S>), ...);
    ((h->dsp.mc.sad_avg2[S] = sad_avg2_guarded<S>), ...);
    ((h->dsp.mc.mbcmp_avg2[S] = mbcmp_avg2_guarded<S>), ...);
    ((h->dsp.mc.chroma_pair[S] = chroma_pair_guarded<S>), ...);
    ((h->dsp.pix.sad_limit[S] = h->dsp.pix.sad_limit[S] ? sad_limit_guarded<S> : nullptr), ...);
}

// Sets up an encoder with guarded tables and two frames. Since guard is global and the constructor
// resets it, one of these can be in use at a time. The destructor deletes the frames before the
// encoder itself is released.
struct bounds_env {
    std::unique_ptr<vorq_encoder> h{new vorq_encoder()};
    std::unique_ptr<vorq_slice> slp{new vorq_slice()};
    vorq_slice *sl = slp.get();
    vorq_frame *ref = nullptr, *cur = nullptr;
    int w16, h16;
    bounds_env(int w, int hh, unsigned cpu) {
        vorq_param_default(&h->params);
        h->params.width = w;
        h->params.height = hh;
        h->params.me = VORQ_ME_ESA;  // frames with integral planes
        w16 = (w + 15) & ~15;
        h16 = (hh + 15) & ~15;
        pixel_init(cpu, &h->dsp.pix);
        mc_init(cpu, &h->dsp.mc);
        // The metric choice has to be made before the tables are copied into guard below, so that
        // the wrappers forward to the chosen functions.
        dsp_select_mbcmp(&h->dsp.pix, &h->dsp.mc, 5, 0);
        ref = encoder_frame_new(h.get());
        cur = encoder_frame_new(h.get());
        guard = guard_state{};
        guard.real_pix = h->dsp.pix;
        guard.real_mc = h->dsp.mc;
        install(std::make_integer_sequence<int, 7>{}, h.get());
        h->dsp.mc.luma = mc_luma_guarded;
        h->dsp.mc.get_ref = get_ref_guarded;
        h->dsp.mc.chroma = chroma_guarded;
        // Entries 0..3 are the luma planes with a border of 32, entries 4 and 5 the chroma planes
        // with a border of 16.
        for (int i = 0; i < 4; i++) guard.planes[i] = {ref->filtered[i], ref->stride[0], w16, h16, 32};
        for (int i = 1; i < 3; i++) guard.planes[3 + i] = {ref->plane[i], ref->stride[i], w16 / 2, h16 / 2, 16};
        guard.count = 6;
        h->slice_type = SLICE_TYPE_P;
    }
    ~bounds_env() {
        vorq_frame_delete(ref);
        vorq_frame_delete(cur);
    }
    // pattern 0: a pyramid peaking 64 samples outside one corner, written
    // into the borders as well (not replicated), with a bright source: the
    // cost keeps falling outward, so the walks run through the border toward
    // the peak. pattern 1: noise.
    void fill(int pattern, int corner, uint32_t seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 3; i++) {
            const int pw = i ? w16 / 2 : w16, ph = i ? h16 / 2 : h16;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    ref->plane[i][y * ref->stride[i] + x] = (pixel)(rng() & 255);
                    cur->plane[i][y * cur->stride[i] + x] = (pixel)(pattern ? rng() & 255 : 255);
                }
        }
        vorq_frame_expand_border(ref);
        auto pyramid = [&](pixel *plane, int stride, int pw, int ph, int border, int reach) {
            // Bit 0 of corner selects the right side, bit 1 the bottom. For corner 1 on a 32x32
            // picture with reach 64 the peak is at (96, -64), so the border sample (63, -32) is
            // 190 while (0, 31), inside the picture, is 64.
            const int tx = corner & 1 ? pw + reach : -reach, ty = corner & 2 ? ph + reach : -reach;
            for (int y = -border; y < ph + border; y++)
                for (int x = -border; x < stride - border; x++)
                    plane[y * stride + x] = (pixel)clip3(255 - std::abs(x - tx) - std::abs(y - ty), 0, 255);
        };
        if (!pattern) {
            pyramid(ref->plane[0], ref->stride[0], w16, h16, 32, 64);
            for (int i = 1; i < 3; i++) pyramid(ref->plane[i], ref->stride[i], w16 / 2, h16 / 2, 16, 32);
        }
        // The filter overwrites the half-sample planes, so their pyramids can be written only
        // after it. Plane 0 received its pyramid above and is left out of the second loop.
        vorq_frame_filter_hpel(&h->dsp.mc, ref);
        if (!pattern) {
            for (int i = 1; i < 4; i++) pyramid(ref->filtered[i], ref->stride[0], w16, h16, 32, 64);
        } else {
            vorq_frame_expand_border_filtered(ref);
        }
    }
    vorq_me record(int mx, int my, int size, int bx, int by) {
        vorq_me m{};
        m.block_size = size;
        m.mv_costs = me_mv_costs(20, lambda_table[20]);
        // The offsets come from the strides of ref but serve cur as well, which works because both
        // frames were allocated with the same parameters. Chroma positions are half the luma ones.
        const int64_t lo = (int64_t)(16 * my + by) * ref->stride[0] + 16 * mx + bx;
        const int64_t co = (int64_t)(8 * my + by / 2) * ref->stride[1] + 8 * mx + bx / 2;
        for (int i = 0; i < 4; i++) m.ref_planes[i] = ref->filtered[i] + lo;
        m.ref_planes[4] = ref->plane[1] + co;
        m.ref_planes[5] = ref->plane[2] + co;
        m.src[0] = cur->plane[0] + lo;
        m.src[1] = cur->plane[1] + co;
        m.src[2] = cur->plane[2] + co;
        m.integral = ref->integral + lo;
        m.stride[0] = ref->stride[0];
        m.stride[1] = ref->stride[1];
        return m;
    }
};

// The cumulative flag sets this machine has (plain first).
std::vector<unsigned> cpu_sets() {
    // Without detected features the list holds just the plain set, so the same code is not run
    // twice.
    const unsigned have = vorq_cpu_detect();
    return have ? std::vector<unsigned>{0u, have} : std::vector<unsigned>{0u};
}

}  // namespace

TEST(MeBounds, SearchesStayInsidePlanesAndRange) {
    struct picture { int w, h; } pictures[] = {{16, 16}, {32, 32}, {48, 16}, {1920, 1088}};
    const int far = 1 << 20;
    // Predictions are in quarter samples. The last pair stops at half the int range because the
    // test negates these values below: -(INT_MIN / 2) still fits an int, while -INT_MIN would not.
    const int predictions[][2] = {{0, 0},    {8191, -8192}, {-8192, 8191},
                                  {far, far}, {-far, 3},     {INT_MAX / 2, INT_MIN / 2}};
    const int me_ranges[] = {4, 16, 64, ME_RANGE_MAX, INT_MAX};
    const int mv_ranges[] = {32, 512, 2048};
    std::mt19937 rng(5);
    int64_t searches = 0;
    for (unsigned cpu : cpu_sets())
        for (auto pic : pictures) {
            bounds_env e(pic.w, pic.h, cpu);
            const int mbw = e.w16 / 16, mbh = e.h16 / 16;
            for (int trial = 0; trial < (pic.w > 100 ? 48 : 160); trial++) {
                // The content changes every 16 trials, pyramid and noise in turn, and the corner
                // every 32. The 160 trials of the smaller pictures reach all four corners, the 48
                // of the largest reach corners 0 and 1.
                if (trial % 16 == 0) e.fill(trial / 16 % 2, trial / 32 % 4, trial);
                // The settings step at different rates so that they combine: trial 21 has method
                // 1, subme 6, the second me_range and the second mv_range.
                const int method = trial % 4, subme = 1 + trial / 4 % 6;
                const int me_range = me_ranges[trial % 5], mv_range = mv_ranges[trial / 5 % 3];
                e.h->params.me_range = me_range;  // past set-up's clamp on purpose
                e.sl->mb.me_method = method;
                e.sl->mb.subpel_refine = subme;
                e.sl->mb.chroma_me = subme >= 5;
                // Corner macroblocks first, then random ones.
                const int mx = trial % 3 == 0 ? 0 : trial % 3 == 1 ? mbw - 1 : (int)(rng() % mbw);
                const int my = trial % 5 < 2 ? 0 : trial % 5 < 4 ? mbh - 1 : (int)(rng() % mbh);
                me_set_window(&e.sl->mb, mx, my, mbw, mbh, mv_range);
                for (int size = 0; size < 7; size++) {
                    // Places the block at the lower right of the macroblock, where its reads reach
                    // farthest right and down: 16x8 sits at (0, 8), 4x4 at (12, 12), and 16x16
                    // stays at (0, 0).
                    const int bx = size == 0 || size == 1 ? 0 : 16 - bw_of[size];
                    const int by = size == 0 || size == 2 ? 0 : 16 - bh_of[size];
                    vorq_me m = e.record(mx, my, size, bx, by);
                    const auto &p = predictions[(trial + size) % 6];
                    m.mvp[0] = p[0], m.mvp[1] = p[1];
                    const int mvc[3][2] = {{-p[1], p[0]}, {far, -far}, {4 * (int)(rng() % 64) - 128, -4000}};
                    // Bit 0 of the trial picks the starting value and bit 1 whether the search
                    // gets a threshold at all, so the null path is covered too.
                    int threshold = trial & 1 ? INT_MAX : 1 << 28;
                    me_search_ref(e.h.get(), &e.sl->mb, &m, mvc, 1 + trial % 3, trial & 2 ? &threshold : nullptr);
                    me_refine_qpel(e.h.get(), &e.sl->mb, &m);
                    // The second record starts from the refined vector of the first but has
                    // another prediction. The joint refinement may move both vectors, which is why
                    // both are checked below.
                    vorq_me m1 = m;
                    m1.mvp[0] = -p[0] / 2, m1.mvp[1] = p[1];
                    me_refine_bidir(e.h.get(), &e.sl->mb, &m, &m1, trial % 3 ? 32 : -20);
                    searches++;
                    for (const vorq_me *r : {&m, &m1})
                        for (int i = 0; i < 2; i++) {
                            // The range is half open: for mv_range 32 a component may be -128 up
                            // to 127. The tighter limits of this macroblock, set by me_set_window
                            // before the search, are checked as well.
                            ASSERT_GE(r->mv[i], -4 * mv_range);
                            ASSERT_LT(r->mv[i], 4 * mv_range);
                            ASSERT_GE(r->mv[i], e.sl->mb.mv_limit_min[i]);
                            ASSERT_LE(r->mv[i], e.sl->mb.mv_limit_max[i]);
                        }
                    ASSERT_TRUE(guard.first_error.empty())
                        << guard.first_error << " (" << pic.w << "x" << pic.h << " mb " << mx << "," << my
                        << " method " << method << " subme " << subme << " size " << size << " me_range "
                        << me_range << " mv_range " << mv_range << " cpu " << cpu << ")";
                }
            }
        }
    // Shows that the wrappers were really called; with none installed the error string would stay
    // empty and the test would pass for nothing. The counter restarts with each bounds_env while
    // searches runs on, so the reads of the last picture alone must exceed all searches.
    EXPECT_GT(guard.reads, searches);
}

// The hard limits themselves: inside the planes' border for every block of
// the macroblock and inside [-4R, 4R - 1], never narrower than the
// expanded search window, on any picture size and range.
TEST(MeBounds, LimitsFromWindow) {
    vorq_mb mb{};
    const struct { int mbw, mbh, x, y, range; } cases[] = {
        {1, 1, 0, 0, 2048}, {2, 2, 1, 0, 32}, {120, 68, 0, 67, 512}, {120, 68, 119, 0, 32}, {120, 68, 60, 30, 64},
    };
    for (auto c : cases) {
        me_set_window(&mb, c.x, c.y, c.mbw, c.mbh, c.range);
        const int pos[2] = {c.x, c.y}, count[2] = {c.mbw, c.mbh};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(std::to_string(c.mbw) + "x" + std::to_string(c.mbh) + " mb " + std::to_string(c.x) + "," +
                         std::to_string(c.y) + " axis " + std::to_string(i));
            EXPECT_GE(16 * pos[i] + (mb.mv_limit_min[i] >> 2), -32);
            // Luma rounds up, since a fraction needs one more column. In a picture of one
            // macroblock this alone would allow a limit of 128, but the chroma check below needs
            // (max >> 3) + 8 <= 23 and so at most 127.
            EXPECT_LE(16 * pos[i] + ((mb.mv_limit_max[i] + 3) >> 2) + 15, 16 * count[i] + 31);
            EXPECT_LE(8 * pos[i] + (mb.mv_limit_max[i] >> 3) + 8, 8 * count[i] + 15);  // chroma, one extra column
            EXPECT_GE(mb.mv_limit_min[i], -4 * c.range);
            EXPECT_LE(mb.mv_limit_max[i], 4 * c.range - 1);
            // The expanded search window lies inside: the patterns decide
            // as they would without the limits wherever the window reaches.
            EXPECT_LE(mb.mv_limit_min[i], 4 * (mb.mv_min_fpel[i] - 8));
            EXPECT_GE(mb.mv_limit_max[i], 4 * (mb.mv_max_fpel[i] + 8));
            EXPECT_LE(mb.mv_min_fpel[i], mb.mv_max_fpel[i]);
        }
    }
}

// The lowres estimation's geometry: 8x8 blocks on the half-size planes with
// their 32-sample border, its own window, and the limits for that geometry.
TEST(MeBounds, LowresSearchesStayInsideLowresPlanes) {
    for (auto [w, hh] : {std::pair{32, 32}, std::pair{96, 64}}) {
        std::unique_ptr<vorq_encoder> h(new vorq_encoder());
        std::unique_ptr<vorq_slice> slp{new vorq_slice()};
        vorq_slice *sl = slp.get();
        vorq_param_default(&h->params);
        h->params.width = w;
        h->params.height = hh;
        // Must be set before the frames are allocated, because this test works on their half-size
        // planes.
        h->frames.have_lowres = 1;
        pixel_init(0, &h->dsp.pix);
        mc_init(0, &h->dsp.mc);
        dsp_select_mbcmp(&h->dsp.pix, &h->dsp.mc, 4, 0);
        std::unique_ptr<vorq_frame, void (*)(vorq_frame *)> ref(encoder_frame_new(h.get()), vorq_frame_delete),
            cur(encoder_frame_new(h.get()), vorq_frame_delete);
        const int lw = ref->stride_lowres - 64, lh = ref->lines_lowres, ls = ref->stride_lowres;
        const int mbw = w / 16, mbh = hh / 16;
        guard = guard_state{};
        guard.real_pix = h->dsp.pix;
        guard.real_mc = h->dsp.mc;
        install(std::make_integer_sequence<int, 7>{}, h.get());
        h->dsp.mc.luma = mc_luma_guarded;
        h->dsp.mc.get_ref = get_ref_guarded;
        for (int i = 0; i < 4; i++) guard.planes[i] = {ref->lowres[i], ls, lw, lh, 32};
        guard.count = 4;
        sl->mb.me_method = VORQ_ME_HEX;
        sl->mb.subpel_refine = 4;
        sl->mb.chroma_me = 0;
        h->slice_type = SLICE_TYPE_P;
        for (int corner = 0; corner < 4; corner++) {
            // A pyramid beyond one corner of the lowres planes, borders
            // included, under a bright source: the walks head outward.
            const int tx = corner & 1 ? lw + 40 : -40, ty = corner & 2 ? lh + 40 : -40;
            for (int i = 0; i < 4; i++)
                for (int y = -32; y < lh + 32; y++)
                    for (int x = -32; x < ls - 32; x++) {
                        ref->lowres[i][y * ls + x] = (pixel)clip3(255 - std::abs(x - tx) - std::abs(y - ty), 0, 255);
                        cur->lowres[i][y * ls + x] = 255;
                    }
            for (int me_range : {16, ME_RANGE_MAX}) {
                h->params.me_range = me_range;
                for (int my = 0; my < mbh; my++)
                    for (int mx = 0; mx < mbw; mx++) {
                        vorq_mb &mb = sl->mb;
                        const int pos[2] = {mx, my}, count[2] = {mbw, mbh};
                        for (int i = 0; i < 2; i++) {
                            // The window lets a block reach 4 samples past the picture, and the
                            // subpel window adds 8 more. For the second of two columns the
                            // full-sample window is -12..4: the block at column 8 can start at -4
                            // or end at 20 in a plane 16 wide.
                            mb.mv_min_fpel[i] = -8 * pos[i] - 4;
                            mb.mv_max_fpel[i] = 8 * (count[i] - pos[i] - 1) + 4;
                            mb.mv_min_spel[i] = 4 * (mb.mv_min_fpel[i] - 8);
                            mb.mv_max_spel[i] = 4 * (mb.mv_max_fpel[i] + 8);
                        }
                        me_set_limits(&mb, mx, my, mbw, mbh, 8, 32, 2048);
                        vorq_me m{};
                        m.block_size = PIXEL_8x8;
                        m.mv_costs = me_mv_costs(12, 1);
                        // One step in my moves down 8 rows and one in mx moves 8 samples right.
                        // With a stride of 80, block (1, 1) starts at 648.
                        const int64_t o = 8 * ((int64_t)mx + (int64_t)my * ls);
                        for (int i = 0; i < 4; i++) m.ref_planes[i] = ref->lowres[i] + o;
                        m.src[0] = cur->lowres[0] + o;
                        m.stride[0] = ls;
                        // Points 1000 full samples toward the corner that holds the peak, far
                        // beyond the limits. The same vector is also the single candidate, so both
                        // ways of starting the search depend on clamping.
                        m.mvp[0] = corner & 1 ? 4000 : -4000;
                        m.mvp[1] = corner & 2 ? 4000 : -4000;
                        const int mvc[1][2] = {{m.mvp[0], m.mvp[1]}};
                        me_search_ref(h.get(), &sl->mb, &m, mvc, 1, nullptr);
                        ASSERT_TRUE(guard.first_error.empty())
                            << guard.first_error << " (" << w << "x" << hh << " mb " << mx << "," << my << " corner "
                            << corner << " me_range " << me_range << ")";
                    }
            }
        }
        EXPECT_GT(guard.reads, 0);
    }
}
