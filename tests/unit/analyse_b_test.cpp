// B macroblock decision on pictures built so that one answer is clearly
// right: static content goes to skip or direct, a picture that is the average
// of its neighbours goes to bi-prediction, and a fade is followed by the
// implicit weights.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "encoder/encoder.h"
#include "tests/unit/encode_harness.h"

namespace {

constexpr int W = 64, H = 48;

struct yuv {
    std::vector<uint8_t> p[3];
    yuv() {
        p[0].assign(W * H, 128);
        p[1].assign(W * H / 4, 128);
        p[2].assign(W * H / 4, 128);
    }
};

// Smooth random texture: motion search finds nothing better than what the
// picture construction intends.
yuv texture(unsigned seed) {
    std::mt19937 rng(seed);
    yuv f;
    for (int c = 0; c < 3; c++) {
        const int w = c ? W / 2 : W, h = c ? H / 2 : H;
        std::vector<int> coarse((size_t)(w / 2 + 1) * (h / 2 + 1));
        for (int &v : coarse) v = 40 + (int)(rng() % 176);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int a = coarse[(size_t)(y / 2) * (w / 2 + 1) + x / 2];
                const int b = coarse[(size_t)(y / 2) * (w / 2 + 1) + x / 2 + 1];
                f.p[c][(size_t)y * w + x] = (uint8_t)((x & 1) ? (a + b + 1) / 2 : a);
            }
    }
    return f;
}

// a * (n - t) / n + b * t / n, rounded.
yuv blend(const yuv &a, const yuv &b, int t, int n) {
    yuv f;
    for (int c = 0; c < 3; c++)
        for (size_t i = 0; i < a.p[c].size(); i++)
            f.p[c][i] = (uint8_t)((a.p[c][i] * (n - t) + b.p[c][i] * t + n / 2) / n);
    return f;
}

struct b_result {
    int counts[MB_CLASS_COUNT] = {};
    int b_macroblocks = 0;
    int64_t b_bytes = 0;
    int b_pictures = 0;
};

void quiet(void *, int, const char *, va_list) {}

// Codes the pictures with the first and the last as I and P and all between
// as B; counts the B macroblock classes and the B pictures' bytes.
b_result encode_b(const std::vector<yuv> &pics, void (*set)(vorq_params &)) {
    b_result r;
    vorq_params p;
    vorq_param_default(&p);
    p.width = W;
    p.height = H;
    p.cabac = 0;
    p.qp = 20;
    p.bframes = (int)pics.size() - 2;
    p.b_adapt = 0;
    p.b_pyramid = 0;
    p.scenecut = -1;
    p.keyint = 250;
    p.log_callback = quiet;
    set(p);
    vorq_encoder *h = vorq_encoder_open(&p);
    EXPECT_TRUE(h);
    if (!h) return r;
    vorq_picture in;
    vorq_picture_alloc(&in, VORQ_CSP_I420, W, H);
    auto take = [&](vorq_nal *nal, int n, const vorq_picture &out) {
        if (n <= 0 || out.type != VORQ_TYPE_B) return;
        r.b_pictures++;
        for (int i = 0; i < n; i++) r.b_bytes += nal[i].payload_size;
    };
    for (size_t f = 0; f < pics.size(); f++) {
        for (int c = 0; c < 3; c++) {
            const int w = c ? W / 2 : W, hh = c ? H / 2 : H;
            for (int y = 0; y < hh; y++)
                memcpy(in.img.plane[c] + (size_t)y * in.img.stride[c], pics[f].p[c].data() + (size_t)y * w, w);
        }
        in.pts = (int64_t)f;
        in.type = f == 0 ? VORQ_TYPE_IDR : f + 1 == pics.size() ? VORQ_TYPE_P : VORQ_TYPE_B;
        vorq_nal *nal = nullptr;
        int n = 0;
        vorq_picture out{};
        EXPECT_EQ(vorq_encoder_encode(h, &nal, &n, &in, &out), 0);
        take(nal, n, out);
    }
    // Drain the delayed pictures (one call per picture at most).
    for (size_t i = 0; i < pics.size() + 2; i++) {
        vorq_nal *nal = nullptr;
        int n = 0;
        vorq_picture out{};
        EXPECT_EQ(vorq_encoder_encode(h, &nal, &n, nullptr, &out), 0);
        take(nal, n, out);
    }
    for (int t = 0; t < MB_CLASS_COUNT; t++) {
        r.counts[t] = h->stats.mb_count[SLICE_TYPE_B][t];
        r.b_macroblocks += r.counts[t];
    }
    vorq_picture_clean(&in);
    vorq_encoder_close(h);
    return r;
}

int bi_predicted(const b_result &r) {
    int n = r.counts[MB_B_BI_BI];
    for (int t = MB_B_L0_BI; t <= MB_B_BI_L1; t++) n += r.counts[t];
    return n;
}

TEST(BAnalysis, StaticContentIsSkippedOrDirect) {
    REQUIRE_PARAMETER_SETS();
    const yuv f = texture(1);
    for (int direct : {VORQ_DIRECT_PRED_SPATIAL, VORQ_DIRECT_PRED_TEMPORAL}) {
        static int mode;
        mode = direct;
        const b_result r = encode_b({f, f, f, f}, [](vorq_params &p) { p.direct = mode; });
        ASSERT_EQ(r.b_pictures, 2);
        ASSERT_EQ(r.b_macroblocks, 2 * 12) << "direct " << direct;
        EXPECT_EQ(r.counts[MB_B_SKIP] + r.counts[MB_B_DIRECT], r.b_macroblocks) << "direct " << direct;
    }
}

// Two unrelated textures and their average between them: only the
// bi-prediction of the two references at (0, 0) predicts the middle picture.
TEST(BAnalysis, AverageOfTheNeighboursIsBiPredicted) {
    REQUIRE_PARAMETER_SETS();
    const yuv a = texture(2), b = texture(3);
    const std::vector<yuv> pics = {a, blend(a, b, 1, 2), b};
    // Without direct prediction the search itself must find the pair; the
    // 8x8 analysis may split it but still bi-predicts.
    const b_result none = encode_b(pics, [](vorq_params &p) { p.direct = VORQ_DIRECT_PRED_NONE; });
    ASSERT_EQ(none.b_macroblocks, 12);
    EXPECT_EQ(none.counts[MB_B_SKIP] + none.counts[MB_B_DIRECT], 0);
    EXPECT_GE(bi_predicted(none) + none.counts[MB_B_8x8], 11);
    EXPECT_GE(bi_predicted(none), 9);
    // The same with only 16x16 shapes and joint refinement.
    const b_result b16 = encode_b(pics, [](vorq_params &p) {
        p.direct = VORQ_DIRECT_PRED_NONE;
        p.inter &= ~VORQ_ANALYSE_BSUB16x16;
        p.bime = 1;
    });
    EXPECT_EQ(b16.counts[MB_B_8x8], 0);
    EXPECT_GE(b16.counts[MB_B_BI_BI], 11);
    // With direct prediction the zero-vector average is the direct
    // prediction itself.
    const b_result spatial = encode_b(pics, [](vorq_params &p) { p.direct = VORQ_DIRECT_PRED_SPATIAL; });
    EXPECT_GE(spatial.counts[MB_B_SKIP] + spatial.counts[MB_B_DIRECT], 11);
}

// A fade: picture t of 0..5 is (5 - t)/5 of one texture and t/5 of another.
// The implicit weights predict the four B pictures almost exactly. For the
// first and the last B picture the plain average is worse than the nearer
// reference alone, so bi-prediction wins there only if the decision weighs
// its estimate as motion compensation does.
TEST(BAnalysis, FadeIsPredictedWithImplicitWeights) {
    REQUIRE_PARAMETER_SETS();
    const yuv a = texture(4), b = texture(5);
    std::vector<yuv> pics;
    for (int t = 0; t <= 5; t++) pics.push_back(blend(a, b, t, 5));
    // Direct prediction off, with and without the 8x8 analysis (whose blocks
    // and halves estimate the average on their own), and spatial direct.
    const struct {
        int direct;
        unsigned drop;
    } cases[] = {{VORQ_DIRECT_PRED_NONE, 0}, {VORQ_DIRECT_PRED_NONE, VORQ_ANALYSE_BSUB16x16},
                 {VORQ_DIRECT_PRED_SPATIAL, 0}};
    for (const auto &c : cases) {
        static int mode;
        static unsigned drop;
        mode = c.direct;
        drop = c.drop;
        const b_result plain = encode_b(pics, [](vorq_params &p) {
            p.direct = mode;
            p.inter &= ~drop;
        });
        const b_result weighted = encode_b(pics, [](vorq_params &p) {
            p.direct = mode;
            p.inter &= ~drop;
            p.weightb = 1;
        });
        SCOPED_TRACE(testing::Message() << "direct " << c.direct << ", without " << c.drop);
        ASSERT_EQ(weighted.b_pictures, 4);
        EXPECT_LT(weighted.b_bytes * 3, plain.b_bytes * 2);
        if (c.direct == VORQ_DIRECT_PRED_NONE) {
            EXPECT_GE(bi_predicted(weighted), 44);
            // Unweighted, the outer B pictures take the nearer reference.
            EXPECT_LE(bi_predicted(plain), 36);
        }
    }
}

// Each macroblock of the B picture takes one half from the picture before
// and the other from the picture after (two unrelated textures): one
// prediction per half, found through the 8x8 analysis, and coded as the
// two-prediction class named first half first.
TEST(BAnalysis, HalvesFromDifferentListsGetTheirOwnPrediction) {
    REQUIRE_PARAMETER_SETS();
    const yuv a = texture(6), b = texture(7);
    const struct {
        const char *name;
        bool rows;       // split into top and bottom halves, else left and right
        bool first_l0;   // the first half comes from the picture before
        int type;
    } cases[] = {
        {"16x8 list 0 then list 1", true, true, MB_B_L0_L1},
        {"16x8 list 1 then list 0", true, false, MB_B_L1_L0},
        {"8x16 list 0 then list 1", false, true, MB_B_L0_L1},
        {"8x16 list 1 then list 0", false, false, MB_B_L1_L0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        yuv mid;
        for (int plane = 0; plane < 3; plane++) {
            const int w = plane ? W / 2 : W, hh = plane ? H / 2 : H, half = plane ? 4 : 8;
            for (int y = 0; y < hh; y++)
                for (int x = 0; x < w; x++) {
                    const bool first = ((c.rows ? y : x) % (2 * half)) < half;
                    const yuv &from = first == c.first_l0 ? a : b;
                    mid.p[plane][(size_t)y * w + x] = from.p[plane][(size_t)y * w + x];
                }
        }
        const std::vector<yuv> pics = {a, mid, b};
        const b_result r = encode_b(pics, [](vorq_params &p) { p.direct = VORQ_DIRECT_PRED_NONE; });
        ASSERT_EQ(r.b_macroblocks, 12);
        EXPECT_GE(r.counts[c.type], 10);
        // Halves are analysed only through the 8x8 analysis.
        const b_result no8x8 = encode_b(pics, [](vorq_params &p) {
            p.direct = VORQ_DIRECT_PRED_NONE;
            p.inter &= ~VORQ_ANALYSE_BSUB16x16;
        });
        EXPECT_EQ(no8x8.counts[c.type] + no8x8.counts[MB_B_8x8], 0);
    }
}

}  // namespace
