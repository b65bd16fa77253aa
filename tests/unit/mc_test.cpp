// Motion compensation against a direct transcription of H.264's sample
// interpolation (clause 8.4.2.2) on random planes, with picture coordinates
// clamped as the standard does, at every fractional position and up to the
// edges of the padded planes.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "core/mc.h"
#include "core/frame.h"
#include "core/mc.h"

namespace {

// Owns one frame and one function table for its whole life. The picture has no defined content
// until fill() has run, so a test calls fill() before luma(), chroma() or ref_luma(). Those three
// read the planes through clamped coordinates, so the expected values never depend on the borders
// that the code under test reads.
struct mc_env {
    mc_table mc;
    vorq_frame *f = nullptr;
    int w16, h16;
    mc_env(int w, int hh, int me = VORQ_ME_HEX, int lowres = 0, unsigned cpu = 0) {
        mc_init(cpu, &mc);
        // Sizes round up to whole macroblocks: 40x24 becomes 48x32. Fills, clamps and vector
        // limits all use these rounded sizes, not the ones passed in.
        w16 = (w + 15) & ~15;
        h16 = (hh + 15) & ~15;
        vorq_frame_format format{};
        format.width = w;
        format.height = hh;
        format.lowres = lowres;
        format.integral = me == VORQ_ME_ESA;
        f = vorq_frame_new(&format);
    }
    ~mc_env() { vorq_frame_delete(f); }
    // Random padded picture (values 0..255, or a flat v), borders replicated
    // and half-sample planes built as for a reference.
    void fill(uint32_t seed, int flat = -1) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 3; i++) {
            const int pw = i ? w16 / 2 : w16, ph = i ? h16 / 2 : h16;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++)
                    f->plane[i][y * f->stride[i] + x] = (pixel)(flat >= 0 ? flat : rng() & 255);
        }
        // The order matters. Half samples at the picture edge take in neighbours up to three
        // samples outside it, so the full-sample borders must exist before the filter runs, and
        // the filtered planes can get their own borders only afterwards.
        vorq_frame_expand_border(f);
        vorq_frame_filter_hpel(&mc, f);
        vorq_frame_expand_border_filtered(f);
    }
    int luma(int x, int y) const { return f->plane[0][clip3(y, 0, h16 - 1) * f->stride[0] + clip3(x, 0, w16 - 1)]; }
    int chroma(int c, int x, int y) const {
        return f->plane[c][clip3(y, 0, h16 / 2 - 1) * f->stride[c] + clip3(x, 0, w16 / 2 - 1)];
    }

    // Clause 8.4.2.2.1: the luma sample at full position (xi, yi) and
    // fraction (fx, fy), built from the named samples G, b, h, j, s, m.
    int ref_luma(int xi, int yi, int fx, int fy) const {
        // Returns the unrounded sum. The weights add up to 32, so one pass is scaled back by (v +
        // 16) >> 5: a flat 77 gives 2464, and 2480 >> 5 is 77 again.
        auto tap = [](int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; };
        auto b1 = [&](int x, int y) {
            return tap(luma(x - 2, y), luma(x - 1, y), luma(x, y), luma(x + 1, y), luma(x + 2, y), luma(x + 3, y));
        };
        auto h1 = [&](int x, int y) {
            return tap(luma(x, y - 2), luma(x, y - 1), luma(x, y), luma(x, y + 1), luma(x, y + 2), luma(x, y + 3));
        };
        auto clip = [](int v) { return clip3(v, 0, 255); };
        const int G = luma(xi, yi), H = luma(xi + 1, yi), M = luma(xi, yi + 1);
        const int b = clip((b1(xi, yi) + 16) >> 5), hh = clip((h1(xi, yi) + 16) >> 5);
        const int s = clip((b1(xi, yi + 1) + 16) >> 5), m = clip((h1(xi + 1, yi) + 16) >> 5);
        // The centre sample filters the unrounded vertical sums horizontally, so the gain is 32 *
        // 32 = 1024 and rounding happens once, by 512 and a shift of 10. Rounding the first pass
        // as well would give different values.
        const int j1 = tap(h1(xi - 2, yi), h1(xi - 1, yi), h1(xi, yi), h1(xi + 1, yi), h1(xi + 2, yi), h1(xi + 3, yi));
        const int j = clip((j1 + 512) >> 10);
        auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
        // The horizontal fraction is the first index. A vector with fraction (1, 0) takes avg(G,
        // b), and (3, 3) takes avg(m, s); index 2 stands for the half sample on either axis.
        const int table[4][4] = {
            // [xFrac][yFrac], Table 8-12
            {G, avg(G, hh), hh, avg(M, hh)},
            {avg(G, b), avg(b, hh), avg(hh, j), avg(hh, s)},
            {b, avg(b, j), j, avg(j, s)},
            {avg(H, b), avg(b, m), avg(j, m), avg(m, s)},
        };
        return table[fx][fy];
    }
};

}  // namespace

// Every quarter position, with block origins across the picture and vectors
// out to the farthest that keep the block's reads inside the 32-sample border.
TEST(Mc, LumaMatchesStandardInterpolation) {
    for (auto [w, hh] : {std::pair{32, 32}, std::pair{40, 24}}) {
        mc_env e(w, hh);
        e.fill(7 + w);
        std::mt19937 rng(11);
        pixel *planes[4];
        alignas(16) pixel out[16 * 16], scratch[16 * 16];
        const int mbw = e.w16 / 16, mbh = e.h16 / 16;
        for (int trial = 0; trial < 600; trial++) {
            const int mbx = trial % mbw, mby = (trial / mbw) % mbh;
            for (int i = 0; i < 4; i++) planes[i] = e.f->filtered[i] + 16 * mby * e.f->stride[0] + 16 * mbx;
            // For the first of two macroblocks across, lo_x is -128 and hi_x is 191. At 191 the
            // block starts at column 47 plus three quarters, so it covers 47..62 and needs 63 as
            // right neighbour, which is the last border column of a picture 32 wide. The -1 is
            // what keeps that neighbour inside.
            const int lo_x = 4 * (-16 * mbx - 32), hi_x = 4 * (16 * (mbw - 1 - mbx) + 32) - 1;
            const int lo_y = 4 * (-16 * mby - 32), hi_y = 4 * (16 * (mbh - 1 - mby) + 32) - 1;
            int mvx = lo_x + (int)(rng() % (hi_x - lo_x + 1)), mvy = lo_y + (int)(rng() % (hi_y - lo_y + 1));
            if (trial % 4 == 1) mvx = (trial & 8) ? lo_x : hi_x;  // the extremes, fraction kept exact below
            if (trial % 4 == 2) mvy = (trial & 16) ? lo_y : hi_y;
            for (int frac = 0; frac < 16; frac++) {
                // The two low bits of frac are the horizontal fraction, the two high bits the
                // vertical one. Masking with ~3 rounds down for negative vectors too: -5 becomes
                // -8, and fraction 1 then gives -7. As lo is a multiple of 4 and hi ends in
                // fraction 3, all sixteen fractions stay within the limits even at the extremes.
                const int vx = clip3((mvx & ~3) | (frac & 3), lo_x, hi_x);
                const int vy = clip3((mvy & ~3) | (frac >> 2), lo_y, hi_y);
                e.mc.luma(planes, e.f->stride[0], out, 16, vx, vy, 16, 16);
                int stride = 16;
                // The stride goes in as that of scratch and comes back as that of whatever the
                // returned pointer refers to, so the comparison below has to step with the
                // returned value.
                const pixel *p = e.mc.get_ref(planes, e.f->stride[0], scratch, &stride, vx, vy, 16, 16);
                // The sources the refinement compares against, from its bases.
                const mc_qpel_pair q = mc_qpel_bases(planes, e.f->stride[0]).sources(vx, vy);
                for (int y = 0; y < 16; y++)
                    for (int x = 0; x < 16; x++) {
                        // The arithmetic shift and the mask belong together for negative vectors:
                        // -5 splits into full position -2 and fraction 3, which is -1.25 samples.
                        const int want = e.ref_luma(16 * mbx + x + (vx >> 2), 16 * mby + y + (vy >> 2), vx & 3, vy & 3);
                        ASSERT_EQ(out[y * 16 + x], want) << w << "x" << hh << " mb " << mbx << "," << mby << " mv "
                                                         << vx << "," << vy << " at " << x << "," << y;
                        ASSERT_EQ(p[y * stride + x], want) << "get_ref mv " << vx << "," << vy;
                        const int64_t o = (int64_t)y * e.f->stride[0] + x;
                        // A null s2 means that the position lies on one plane and s1 is the
                        // prediction itself. Otherwise the prediction is the rounded-up average of
                        // both sources.
                        ASSERT_EQ(q.s2 ? (q.s1[o] + q.s2[o] + 1) >> 1 : q.s1[o], want)
                            << "qpel bases mv " << vx << "," << vy;
                    }
            }
        }
    }
}

TEST(Mc, GetRefReturnsPlanePointerForFullAndHalfSamples) {
    mc_env e(32, 32);
    e.fill(3);
    pixel *planes[4];
    // The block is the macroblock at (1, 1), which leaves picture samples to the left and above
    // for the negative vectors.
    for (int i = 0; i < 4; i++) planes[i] = e.f->filtered[i] + 16 * e.f->stride[0] + 16;
    alignas(16) pixel scratch[16 * 16];
    const int s = e.f->stride[0];
    // (mv, plane, column, row offset of the returned pointer)
    const struct { int mvx, mvy, plane, dx, dy; } cases[] = {
        {0, 0, 0, 0, 0}, {2, 0, 1, 0, 0}, {0, 2, 2, 0, 0}, {2, 2, 3, 0, 0},
        {-2, 0, 1, -1, 0}, {6, -6, 3, 1, -2}, {-8, 4, 0, -2, 1},
    };
    for (auto c : cases) {
        // Reset for each case, because the previous call has overwritten it with the plane's
        // stride.
        int stride = 16;
        pixel *p = e.mc.get_ref(planes, s, scratch, &stride, c.mvx, c.mvy, 16, 16);
        EXPECT_EQ(p, planes[c.plane] + c.dy * s + c.dx) << c.mvx << "," << c.mvy;
        EXPECT_EQ(stride, s);
    }
    int stride = 16;
    // A quarter position needs an average of two sources, so there is no plane to point into: the
    // result lands in scratch and the stride stays 16.
    EXPECT_EQ(e.mc.get_ref(planes, s, scratch, &stride, 1, 0, 16, 16), scratch);
    EXPECT_EQ(stride, 16);
}

// Clause 8.4.2.2.2 with clamped coordinates, every eighth position, widths 2,
// 4 and 8, up to the 16-sample chroma border.
TEST(Mc, ChromaMatchesStandardInterpolation) {
    mc_env e(48, 32);
    e.fill(5);
    std::mt19937 rng(2);
    const int mbw = e.w16 / 16, mbh = e.h16 / 16;
    alignas(16) pixel out[8 * 8];
    for (int trial = 0; trial < 400; trial++) {
        const int c = 1 + (trial & 1);
        const int mbx = trial % mbw, mby = (trial / 3) % mbh;
        // The two divisors run through six shapes in turn: 8x8, 4x8, 2x4, 8x4, 4x2 and 2x2.
        const int bw = 8 >> (trial % 3), bh = 8 >> ((trial / 2) % 3);
        // Chroma vectors count eighths of a sample. For the first of three macroblocks across,
        // hi_x is 255: the block starts at column 31 and covers 31..38, and its right neighbour 39
        // is the last border column of a plane 24 wide.
        const int lo_x = 8 * (-8 * mbx - 16), hi_x = 8 * (8 * (mbw - 1 - mbx) + 16) - 1;
        const int lo_y = 8 * (-8 * mby - 16), hi_y = 8 * (8 * (mbh - 1 - mby) + 16) - 1;
        int mvx = lo_x + (int)(rng() % (hi_x - lo_x + 1)), mvy = lo_y + (int)(rng() % (hi_y - lo_y + 1));
        if (trial % 5 == 0) mvx = trial & 32 ? lo_x : hi_x;
        if (trial % 5 == 1) mvy = trial & 64 ? lo_y : hi_y;
        const pixel *src = e.f->plane[c] + 8 * mby * e.f->stride[c] + 8 * mbx;
        e.mc.chroma(src, e.f->stride[c], out, 8, mvx, mvy, bw, bh);
        const int fx = mvx & 7, fy = mvy & 7;
        for (int y = 0; y < bh; y++)
            for (int x = 0; x < bw; x++) {
                const int xi = 8 * mbx + x + (mvx >> 3), yi = 8 * mby + y + (mvy >> 3);
                // The four weights add up to 64, hence 32 and the shift by 6. With fx = 7 and fy =
                // 0 the left sample counts 8 and the right one 56.
                const int want = ((8 - fx) * (8 - fy) * e.chroma(c, xi, yi) + fx * (8 - fy) * e.chroma(c, xi + 1, yi) +
                                  (8 - fx) * fy * e.chroma(c, xi, yi + 1) + fx * fy * e.chroma(c, xi + 1, yi + 1) +
                                  32) >> 6;
                ASSERT_EQ(out[y * 8 + x], want) << "plane " << c << " mv " << mvx << "," << mvy << " size " << bw << "x"
                                                << bh << " at " << x << "," << y;
            }
    }
}

TEST(Mc, AveragesAndImplicitWeights) {
    mc_table t;
    mc_init(0, &t);
    std::mt19937 rng(9);
    // The second source has a stride of 24 against 16 for the destination, so a routine that mixes
    // up the two strides fails.
    alignas(16) pixel a[16 * 16], b[16 * 24], d1[16 * 16], d2[16 * 16];
    for (auto &v : a) v = (pixel)rng();
    for (auto &v : b) v = (pixel)rng();
    // Pins the extreme pairs whatever the generator gave. For 255 against 0 the plain average is
    // 128, weight 128 gives 510 and clips to 255, and weight -64 gives -255 and clips to 0.
    a[0] = 255, b[0] = 255, a[1] = 0, b[1] = 0, a[2] = 255, b[2] = 0;
    for (int i = 0; i < MC_SIZE_COUNT; i++) {
        const int w = mc_size_w[i], h = mc_size_h[i];
        // Weight 32 is the plain average.
        memcpy(d1, a, sizeof a);
        memcpy(d2, a, sizeof a);
        t.avg[i](d1, 16, b, 24);
        t.avg_weight[i](d2, 16, b, 24, 32);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                // Samples outside the block must keep the destination's old value, so a write past
                // the width or height is caught too.
                const int in = x < w && y < h;
                ASSERT_EQ(d1[y * 16 + x], in ? (a[y * 16 + x] + b[y * 24 + x] + 1) >> 1 : a[y * 16 + x]) << i;
                ASSERT_EQ(d2[y * 16 + x], d1[y * 16 + x]) << i;
            }
        // Implicit weights reach outside 0..64 (distant references): the
        // result clips to the sample range.
        for (int wt : {-64, 0, 21, 64, 128}) {
            memcpy(d2, a, sizeof a);
            t.avg_weight[i](d2, 16, b, 24, wt);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(d2[y * 16 + x], clip3((a[y * 16 + x] * wt + b[y * 24 + x] * (64 - wt) + 32) >> 6, 0, 255))
                        << "size " << i << " weight " << wt;
        }
    }
}

TEST(Mc, FlatPictureGivesFlatHalfSampleAndLowresPlanes) {
    mc_env e(48, 32, VORQ_ME_HEX, 1);
    e.fill(0, 77);
    vorq_frame_init_lowres(&e.mc, e.f);
    const int s = e.f->stride[0];
    for (int p = 1; p < 4; p++)
        for (int y = -32; y < e.h16 + 32; y++)
            for (int x = -32; x < e.w16 + 32; x++)
                ASSERT_EQ(e.f->filtered[p][y * s + x], 77) << p << " " << x << "," << y;
    // The stride is the lowres width plus 32 border columns on either side, so ls - 32 is the end
    // of the right border.
    const int ls = e.f->stride_lowres;
    for (int p = 0; p < 4; p++)
        for (int y = -32; y < e.f->lines_lowres + 32; y++)
            for (int x = -32; x < ls - 32; x++) ASSERT_EQ(e.f->lowres[p][y * ls + x], 77) << p << " " << x << "," << y;
}

// The four half-resolution planes: 2x2 means at the four offsets, the last
// column and row by their own rules, borders replicated, estimates reset.
TEST(Mc, LowresPlanes) {
    mc_env e(40, 36, VORQ_ME_HEX, 1);  // padded to 48 x 48
    e.fill(21);
    // A marker left in the estimates, which the lowres set-up must replace with -1.
    e.f->cost_est[3][4] = 99;
    vorq_frame_init_lowres(&e.mc, e.f);
    EXPECT_EQ(e.f->cost_est[3][4], -1);
    const int lw = e.w16 / 2, lh = e.h16 / 2, ls = e.f->stride_lowres;
    ASSERT_EQ(lw, ls - 64);
    ASSERT_EQ(lh, e.f->lines_lowres);
    auto s = [&](int x, int y) { return (int)e.f->plane[0][y * e.f->stride[0] + x]; };
    // All four samples are summed and rounded once. Averaging in pairs would round up twice: 0, 0,
    // 0, 1 gives 0 here but 1 in two steps.
    auto mean4 = [&](int x, int y) { return (s(x, y) + s(x + 1, y) + s(x, y + 1) + s(x + 1, y + 1) + 2) >> 2; };
    auto at = [&](int p, int x, int y) { return (int)e.f->lowres[p][clip3(y, 0, lh - 1) * ls + clip3(x, 0, lw - 1)]; };
    for (int y = 0; y < lh; y++)
        for (int x = 0; x < lw; x++) {
            const int yy = y == lh - 1 ? y - 1 : y;  // the last row repeats the one above
            int want[4] = {mean4(2 * x, 2 * yy), mean4(2 * x + 1, 2 * yy), mean4(2 * x, 2 * yy + 1),
                           mean4(2 * x + 1, 2 * yy + 1)};
            // The last column has no right neighbour in the picture, so the two planes shifted
            // right average two vertical samples instead of four.
            if (x == lw - 1) {
                want[1] = (s(2 * x + 1, 2 * yy) + s(2 * x + 1, 2 * yy + 1) + 1) >> 1;
                want[3] = (s(2 * x + 1, 2 * yy + 1) + s(2 * x + 1, 2 * yy + 2) + 1) >> 1;
            }
            for (int p = 0; p < 4; p++) ASSERT_EQ(at(p, x, y), want[p]) << "plane " << p << " at " << x << "," << y;
        }
    for (int p = 0; p < 4; p++)
        for (int y = -32; y < lh + 32; y++)
            for (int x = -32; x < lw + 32; x++) ASSERT_EQ(e.f->lowres[p][y * ls + x], at(p, x, y)) << "border " << p;
}

// Block sums from the integral plane equal direct sums modulo 65536, for
// blocks anywhere the exhaustive search can put them, border included.
TEST(Mc, IntegralBlockSums) {
    mc_env e(64, 48, VORQ_ME_ESA);
    ASSERT_NE(e.f->integral, nullptr);
    e.fill(4);
    // A bright picture, so that sums of 16x16 blocks wrap 16 bits.
    for (int y = 0; y < e.h16; y++) memset(e.f->plane[0] + y * e.f->stride[0], 250, 40);
    // The samples have changed since fill(), so the borders and the filter pass are redone in the
    // same order before the integral plane is compared.
    vorq_frame_expand_border(e.f);
    vorq_frame_filter_hpel(&e.mc, e.f);
    const int s = e.f->stride[0];
    std::mt19937 rng(8);
    for (int trial = 0; trial < 500; trial++) {
        const int size = trial % 7;
        const int bw = (int[]){16, 16, 8, 8, 8, 4, 4}[size], bh = (int[]){16, 8, 16, 8, 4, 8, 4}[size];
        // Positions keep one sample of margin inside the 32-sample border. With a width of 64 and
        // a 16-wide block, x runs from -31 to 79, so the last column read is 94 of at most 95.
        const int x = -31 + (int)(rng() % (e.w16 + 63 - bw)), y = -31 + (int)(rng() % (e.h16 + 63 - bh));
        int sum = 0;
        for (int j = 0; j < bh; j++)
            for (int i = 0; i < bw; i++) sum += e.f->plane[0][(y + j) * s + x + i];
        ASSERT_EQ(integral_block_sum(e.f->integral + y * s + x, s, bw, bh), sum & 0xffff) << x << "," << y;
    }
}
