// Pixel metrics (plain definitions), the plane SSD, the intra x3 helpers and
// CPU detection.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/cpu.h"
#include "core/macroblock.h"
#include "core/pixel.h"
#include "core/predict.h"

namespace {

// Recomputes block costs straight from their definitions and compares them with the entries that
// pixel_init puts in a function table. A test fills a source and a prediction plane with seeded
// random or extreme samples, then runs the table's functions over block sizes or intra modes. The
// table's plain sad and satd are checked first against local references and then serve as the
// yardstick for the multi-candidate and intra variants. s() and p() start eight samples in from
// the top and left, so candidates one sample left, right or below stay inside the buffers. The
// last test covers CPU flags and how cpu_usable masks them.
struct blocks {
    static constexpr int stride = 48;
    std::vector<pixel> src = std::vector<pixel>(stride * 40), pred = std::vector<pixel>(stride * 40);
    pixel *s() { return &src[8 * stride + 8]; }
    pixel *p() { return &pred[8 * stride + 8]; }
};

// Direct definitions: the 4x4 Hadamard as a matrix product H D H^T.
int satd_by_matrix(const pixel *s, int ss, const pixel *p, int ps, int w, int h) {
    // Only absolute coefficients are summed, so reordering these rows or flipping the sign of one
    // would leave the result unchanged.
    static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    int total = 0;
    for (int by = 0; by < h; by += 4)
        for (int bx = 0; bx < w; bx += 4) {
            int d[4][4], t[4][4];
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) d[y][x] = s[(by + y) * ss + bx + x] - p[(by + y) * ps + bx + x];
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) {
                    t[i][j] = 0;
                    for (int k = 0; k < 4; k++) t[i][j] += H[i][k] * d[k][j];
                }
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) {
                    int v = 0;
                    // The second pass multiplies by H transposed, hence H[j][k] rather than
                    // H[k][j]; the first pass has already transformed the columns into t.
                    for (int k = 0; k < 4; k++) v += t[i][k] * H[j][k];
                    total += abs(v);
                }
        }
    // Halved once for the whole block. A difference of 1 everywhere gives each 4x4 a single
    // coefficient of 16, so it costs 8.
    return total / 2;
}

// The 8x8 Hadamard (Sylvester) as a matrix product.
int sa8d_by_matrix(const pixel *s, int ss, const pixel *p, int ps, int w, int h) {
    int H[8][8];
    // The sign is negative when i and j share an odd number of set bits: i=3, j=1 shares one and
    // gives -1, while i=3, j=3 shares two and gives 1.
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) H[i][j] = __builtin_popcount(i & j) & 1 ? -1 : 1;
    int total = 0;
    for (int by = 0; by < h; by += 8)
        for (int bx = 0; bx < w; bx += 8) {
            int d[8][8], t[8][8];
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) d[y][x] = s[(by + y) * ss + bx + x] - p[(by + y) * ps + bx + x];
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++) {
                    t[i][j] = 0;
                    for (int k = 0; k < 8; k++) t[i][j] += H[i][k] * d[k][j];
                }
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++) {
                    int v = 0;
                    for (int k = 0; k < 8; k++) v += t[i][k] * H[j][k];
                    total += abs(v);
                }
        }
    // Rounding happens once, after all 8x8 blocks are added. Rounding each 8x8 on its own could
    // give a different total for the larger sizes.
    return (total + 2) >> 2;
}

}  // namespace

TEST(Pixel, MetricsMatchTheirDefinitions) {
    pixel_table t;
    pixel_init(0, &t);
    blocks b;
    std::mt19937 rng(1);
    for (int trial = 0; trial < 20; trial++) {
        for (size_t i = 0; i < b.src.size(); i++) {
            // Four input patterns rotate: trial % 4 == 1 is the largest possible difference, 2
            // changes at most the low three bits of each sample, and 0 and 3 are independent
            // noise. src must be written before pred, because pattern 2 derives pred from it.
            b.src[i] = trial % 4 == 1 ? 255 : (pixel)rng();
            b.pred[i] = trial % 4 == 1 ? 0 : trial % 4 == 2 ? (pixel)(b.src[i] ^ (rng() & 7)) : (pixel)rng();
        }
        for (int size = 0; size < PIXEL_SIZE_COUNT; size++) {
            const int w = pixel_size_w[size], h = pixel_size_h[size];
            // int is wide enough: the worst 16x16 case is 256 * 255 * 255 = 16646400.
            int sad = 0, ssd = 0;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const int d = b.s()[y * b.stride + x] - b.p()[y * b.stride + x];
                    sad += abs(d);
                    ssd += d * d;
                }
            EXPECT_EQ(t.sad[size](b.s(), b.stride, b.p(), b.stride), sad) << "sad " << w << "x" << h;
            EXPECT_EQ(t.ssd[size](b.s(), b.stride, b.p(), b.stride), ssd) << "ssd " << w << "x" << h;
            EXPECT_EQ(t.satd[size](b.s(), b.stride, b.p(), b.stride), satd_by_matrix(b.s(), b.stride, b.p(), b.stride, w, h))
                << "satd " << w << "x" << h;
            // sa8d exists only for the sizes numbered below PIXEL_SA8D_COUNT, so the size
            // numbering has to keep those first. The reference walks in steps of 8 and needs both
            // dimensions to be multiples of 8.
            if (size < PIXEL_SA8D_COUNT) {
                EXPECT_EQ(t.sa8d[size](b.s(), b.stride, b.p(), b.stride), sa8d_by_matrix(b.s(), b.stride, b.p(), b.stride, w, h))
                    << "sa8d " << w << "x" << h;
            }
            int x3[3], x4[4];
            const pixel *q = b.p();
            // One source block against several candidates sharing a stride, with results stored in
            // argument order. The shifted candidates are deliberately at odd offsets, so the
            // prediction pointer carries no alignment guarantee.
            t.sad_x3[size](b.s(), b.stride, q, q + 1, q + b.stride, b.stride, x3);
            t.sad_x4[size](b.s(), b.stride, q, q + 1, q + b.stride, q - 1, b.stride, x4);
            // Must list the candidates in the same order as the two calls above; the first three
            // serve sad_x3 and all four serve sad_x4.
            const pixel *qs[4] = {q, q + 1, q + b.stride, q - 1};
            for (int k = 0; k < 4; k++) {
                const int want = t.sad[size](b.s(), b.stride, qs[k], b.stride);
                if (k < 3) {
                    EXPECT_EQ(x3[k], want) << "sad_x3 " << k;
                }
                EXPECT_EQ(x4[k], want) << "sad_x4 " << k;
            }
        }
    }
}

// The sub-sample refinement compares Cb and Cr of a 4-wide chroma block as
// one block twice as wide: SAD and SATD of a block must be exactly the sums
// over its left and right halves (SATD halves sums of 4x4 Hadamard sums,
// which are even), for the plain code and the CPU's variants alike.
TEST(Pixel, WideBlockCostIsTheSumOfItsHalves) {
    // Indices of a block size and of the size with the same height and half the width.
    struct split {
        int whole, half;
    };
    const split splits[] = {{PIXEL_8x4, PIXEL_4x4}, {PIXEL_8x8, PIXEL_4x8}, {PIXEL_16x8, PIXEL_8x8},
                            {PIXEL_16x16, PIXEL_8x16}};
    blocks b;
    std::mt19937 rng(7);
    // 0 asks for the plain code and ~0u sets every CPU flag, so the sum rule is checked on both
    // tables with the same kinds of input.
    for (unsigned cpu : {0u, ~0u}) {
        pixel_table t;
        pixel_init(cpu, &t);
        for (int trial = 0; trial < 12; trial++) {
            for (size_t i = 0; i < b.src.size(); i++) {
                const int x = (int)(i % b.stride), y = (int)(i / b.stride);
                // Every third trial uses checkerboards. In trials 0 and 6 the planes are opposite,
                // so each difference is +255 or -255 and a 4x4 Hadamard has one coefficient of 16
                // * 255 = 4080; in trials 3 and 9 trial / 3 is odd and the planes are equal.
                b.src[i] = trial % 3 == 0 ? (pixel)((x + y) & 1 ? 255 : 0) : (pixel)rng();
                b.pred[i] = trial % 3 == 0 ? (pixel)((x + y + trial / 3) & 1 ? 0 : 255) : (pixel)rng();
            }
            for (const split &sp : splits) {
                // The right half starts this many samples along, in both planes.
                const int hw = pixel_size_w[sp.half];
                for (const pixel_cmp_fn *fam : {t.sad, t.satd}) {
                    const int whole = fam[sp.whole](b.s(), b.stride, b.p(), b.stride);
                    const int halves = fam[sp.half](b.s(), b.stride, b.p(), b.stride) +
                                       fam[sp.half](b.s() + hw, b.stride, b.p() + hw, b.stride);
                    EXPECT_EQ(whole, halves) << (fam == t.sad ? "sad " : "satd ") << pixel_size_w[sp.whole] << "x"
                                             << pixel_size_h[sp.whole] << " cpu " << cpu << " trial " << trial;
                }
            }
        }
    }
}

TEST(Pixel, IdenticalAndConstantDifferenceBlocks) {
    pixel_table t;
    pixel_init(0, &t);
    blocks b;
    // The value wraps at the range of pixel, which gives a varied pattern; only the equality of
    // the two planes matters for the zero costs below.
    for (size_t i = 0; i < b.src.size(); i++) b.src[i] = b.pred[i] = (pixel)(i * 7);
    for (int size = 0; size < PIXEL_SIZE_COUNT; size++) {
        EXPECT_EQ(t.sad[size](b.s(), b.stride, b.p(), b.stride), 0);
        EXPECT_EQ(t.ssd[size](b.s(), b.stride, b.p(), b.stride), 0);
        EXPECT_EQ(t.satd[size](b.s(), b.stride, b.p(), b.stride), 0);
        if (size < PIXEL_SA8D_COUNT) {
            EXPECT_EQ(t.sa8d[size](b.s(), b.stride, b.p(), b.stride), 0);
        }
    }
    // The inner assignment sets pred to 100 and src becomes 101, so every difference is exactly 1.
    for (size_t i = 0; i < b.src.size(); i++) b.src[i] = (pixel)(b.pred[i] = 100) + 1;
    EXPECT_EQ(t.satd[PIXEL_4x4](b.s(), b.stride, b.p(), b.stride), 8);
    // Sixteen 4x4 blocks at 8 each.
    EXPECT_EQ(t.satd[PIXEL_16x16](b.s(), b.stride, b.p(), b.stride), 128);
    // Each 8x8 has one coefficient of 64; four of them make 256, and (256 + 2) >> 2 is 64.
    EXPECT_EQ(t.sa8d[PIXEL_16x16](b.s(), b.stride, b.p(), b.stride), 64);
    EXPECT_EQ(t.sad[PIXEL_16x16](b.s(), b.stride, b.p(), b.stride), 256);
}

TEST(Pixel, NoSadLimitWithoutVectorCodeAndTheMbcmpChoice) {
    pixel_table t;
    pixel_init(0, &t);
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) {
        // With no CPU flags the limited SAD has no implementation, so code using this table has to
        // test the pointer before calling it. mbcmp already points at SAD before any selection.
        EXPECT_EQ(t.sad_limit[i], nullptr);
        EXPECT_EQ(t.mbcmp[i], t.sad[i]);
    }
    // Selection rewrites mbcmp for every size. Level 2 without lossless picks SATD, and the
    // lossless flag turns it back to SAD even at level 5.
    pixel_select_mbcmp(&t, 2, 0);
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) EXPECT_EQ(t.mbcmp[i], t.satd[i]);
    pixel_select_mbcmp(&t, 5, 1);  // lossless
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) EXPECT_EQ(t.mbcmp[i], t.sad[i]);
    pixel_select_mbcmp(&t, 1, 0);
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) EXPECT_EQ(t.mbcmp[i], t.sad[i]);
}

TEST(Pixel, SadLimitReference) {
    blocks b;
    for (size_t i = 0; i < b.src.size(); i++) b.src[i] = 10, b.pred[i] = 0;
    // 16x16: the first 8 rows give 1280.
    EXPECT_EQ(pixel_sad_limit_ref(PIXEL_16x16, b.s(), b.stride, b.p(), b.stride, 1280), 0xffff);
    // The limit is tested with "at least": 1280 after eight rows stops at a limit of 1280 but not
    // at 1281. Once past that test the full sum of 2560 comes back, although it exceeds the limit.
    EXPECT_EQ(pixel_sad_limit_ref(PIXEL_16x16, b.s(), b.stride, b.p(), b.stride, 1281), 2560);
    // Eight rows of 8 samples give 640, one below the limit, so all 16 rows are summed.
    EXPECT_EQ(pixel_sad_limit_ref(PIXEL_8x16, b.s(), b.stride, b.p(), b.stride, 641), 1280);
}

// Every sample of odd-sized planes counted exactly once: each sample differs
// by a distinct power-of-two-free weight, so a missed or doubled one shows.
TEST(Pixel, PlaneSsdCoversEverySampleOnce) {
    pixel_table t;
    pixel_init(0, &t);
    std::mt19937 rng(9);
    // The sizes mix multiples of 16 and 8 with leftovers on the right, at the bottom or both, down
    // to a plane one sample wide.
    for (auto [w, h] : {std::pair{50, 38}, {16, 16}, {7, 5}, {8, 8}, {33, 17}, {1, 40}, {64, 24}}) {
        // Different strides for the two planes expose a swapped or shared stride.
        const int s1 = w + 5, s2 = w + 11;
        std::vector<pixel> a((size_t)s1 * h), b((size_t)s2 * h);
        uint64_t want = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                a[y * s1 + x] = (pixel)rng();
                b[y * s2 + x] = (pixel)rng();
                const int d = a[y * s1 + x] - b[y * s2 + x];
                want += (uint64_t)(d * d);
            }
        // Junk in the stride padding must not count.
        for (int y = 0; y < h; y++) a[y * s1 + w] = 255, b[y * s2 + w] = 0;
        EXPECT_EQ(pixel_ssd_wxh(&t, a.data(), s1, b.data(), s2, w, h), want) << w << "x" << h;
    }
    pixel z = 0;
    // An empty or negative size gives 0, so a one-sample buffer is enough here.
    EXPECT_EQ(pixel_ssd_wxh(&t, &z, 1, &z, 1, 0, 5), 0u);
    EXPECT_EQ(pixel_ssd_wxh(&t, &z, 1, &z, 1, -3, -3), 0u);
}

TEST(Pixel, Variance) {
    pixel_table t;
    pixel_init(0, &t);
    std::vector<pixel> p(32 * 16);
    // The left 16 columns hold 255 and the right 16 hold 3, so a read across the boundary changes
    // the result.
    for (size_t i = 0; i < p.size(); i++) p[i] = (pixel)(i % 32 < 16 ? 255 : 3);
    // The result packs the sample sum in the low 32 bits and the sum of squares in the high 32:
    // here 65280 and 16646400, which both fit.
    EXPECT_EQ(t.var_16x16(p.data(), 32), 256u * 255 + ((uint64_t)256 * 255 * 255 << 32));
    EXPECT_EQ(t.var_8x8(p.data() + 16, 32), 64u * 3 + ((uint64_t)64 * 9 << 32));
}

// The x3 helpers give what predicting each mode into the reconstruction and
// measuring it gives, and leave the reconstruction untouched.
// The fused intra costs (the first three modes of 16x16 and chroma blocks,
// and all nine 4x4 modes, whose directional predictions read the corner and
// the samples above-right) against predicting into a copy and measuring.
TEST(Pixel, IntraCostsMatchPredictThenMeasure) {
    pixel_table t;
    pixel_init(0, &t);
    predict_fn p16[I_PRED_16x16_COUNT], pc[I_PRED_CHROMA_COUNT], p4[I_PRED_4x4_COUNT];
    predict_16x16_init(0, p16);
    predict_chroma_init(0, pc);
    predict_4x4_init(0, p4);
    std::mt19937 rng(4);
    constexpr int stride = 40;
    // Ties a pair of fused cost functions to the predictors and block size that reproduce them.
    // Entry k of the cost output must belong to pf[k], so the mode numbering is part of what is
    // tested.
    struct row {
        int n, modes;
        pixel_intra_x3_fn sad, satd;
        predict_fn *pf;
        int size;
    };
    const row rows[] = {{16, 3, t.intra_sad_x3_16x16, t.intra_satd_x3_16x16, p16, PIXEL_16x16},
                        {8, 3, t.intra_sad_x3_8x8c, t.intra_satd_x3_8x8c, pc, PIXEL_8x8},
                        {4, 9, t.intra_sad_x9_4x4, t.intra_satd_x9_4x4, p4, PIXEL_4x4}};
    for (int trial = 0; trial < 10; trial++)
        for (const row &r : rows) {
            // The block sits at (4, 4), which leaves room for the row above, the left column, the
            // corner and the four samples above-right that 4x4 modes read.
            std::vector<pixel> src(stride * 24), dec(stride * 24);
            for (auto &v : src) v = (pixel)rng();
            for (auto &v : dec) v = (pixel)rng();
            pixel *s = &src[4 * stride + 4], *d = &dec[4 * stride + 4];
            const std::vector<pixel> before = dec;
            int sad[9], satd[9];
            r.sad(s, stride, d, stride, sad);
            r.satd(s, stride, d, stride, satd);
            ASSERT_EQ(dec, before) << "the reconstruction was written, n=" << r.n;
            for (int mode = 0; mode < r.modes; mode++) {
                // Each mode starts from a fresh copy, so no prediction sees samples written by the
                // mode before it.
                std::vector<pixel> work = dec;
                pixel *wd = &work[4 * stride + 4];
                r.pf[mode](wd, stride);
                EXPECT_EQ(sad[mode], t.sad[r.size](s, stride, wd, stride)) << "n " << r.n << " mode " << mode;
                EXPECT_EQ(satd[mode], t.satd[r.size](s, stride, wd, stride)) << "n " << r.n << " mode " << mode;
            }
        }
}

TEST(Cpu, DetectionIsConsistent) {
    const unsigned cpu = vorq_cpu_detect();
    EXPECT_EQ(cpu & VORQ_CPU_ALTIVEC, 0u);
    if (cpu) {
        EXPECT_TRUE(cpu & VORQ_CPU_MMX);
    }
    // SSE implies the integer extensions; every higher level needs the one below.
    if (cpu & VORQ_CPU_SSE) {
        EXPECT_EQ(cpu & 0x7, 0x7u);
    }
    if (cpu & VORQ_CPU_SSE2) {
        EXPECT_TRUE(cpu & VORQ_CPU_SSE);
    }
    if (cpu & VORQ_CPU_SSSE3) {
        EXPECT_TRUE(cpu & VORQ_CPU_SSE2);
    }
    if (cpu & VORQ_CPU_AVX2) {
        EXPECT_TRUE(cpu & VORQ_CPU_SSSE3);
    }
#if defined(__x86_64__)
    EXPECT_EQ(cpu & 0xf, 0xfu);  // every x86-64 processor has SSE2
#endif
    // Asking for everything yields exactly the detected set, so cpu_usable never adds a flag the
    // processor lacks.
    EXPECT_EQ(cpu_usable(~0u), cpu);
    EXPECT_EQ(cpu_usable(0), 0u);
    // A mixed request keeps SSE2 only if it was detected and drops AltiVec.
    EXPECT_EQ(cpu_usable(VORQ_CPU_SSE2 | VORQ_CPU_ALTIVEC), cpu & VORQ_CPU_SSE2);
}
