// Picture-type decision: the lowres cost estimator on pictures whose costs
// are known, adaptive B placement, keyframe placement and scene cuts seen
// from the coded stream.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <string>

#include "encoder/encoder.h"
#include "encoder/lookahead.h"
#include "encoder/slicetype.h"
#include "tests/unit/encode_harness.h"

namespace {

constexpr int I = VORQ_TYPE_I, IDR = VORQ_TYPE_IDR, P = VORQ_TYPE_P, B = VORQ_TYPE_B;

uint32_t hash32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// An I420 picture held by the test.
struct image {
    int w, h;
    std::vector<uint8_t> y, u, v;
    image(int w_, int h_, uint8_t fill = 128)
        : w(w_), h(h_), y((size_t)w_ * h_, fill), u((size_t)w_ * h_ / 4, 128), v((size_t)w_ * h_ / 4, 128) {}
};

// Smooth, non-repeating texture: random values on a 16-sample grid,
// interpolated bilinearly, seen `dx` samples to the right.
image smooth_texture(int w, int h, int dx, uint32_t seed = 7) {
    image im(w, h);
    auto node = [&](int gx, int gy) { return (int)(hash32((uint32_t)(gx * 977 + gy * 131071) ^ seed) & 255); };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int sx = x + dx + 64, gx = sx / 16, gy = y / 16, fx = sx % 16, fy = y % 16;
            const int top = node(gx, gy) * (16 - fx) + node(gx + 1, gy) * fx;
            const int bottom = node(gx, gy + 1) * (16 - fx) + node(gx + 1, gy + 1) * fx;
            im.y[(size_t)y * w + x] = (uint8_t)((top * (16 - fy) + bottom * fy + 128) / 256);
        }
    return im;
}

image noise(int w, int h, uint32_t seed) {
    image im(w, h);
    for (size_t i = 0; i < im.y.size(); i++) im.y[i] = (uint8_t)hash32((uint32_t)i * 31 + seed);
    return im;
}

// An open encoder and frames of its geometry, loaded from test pictures with
// their lowres planes built as the pipeline builds them.
struct estimator {
    log_capture log;
    vorq_encoder *h = nullptr;
    std::vector<vorq_frame *> frames;
    vorq_lookahead a{};

    estimator(int w, int hgt, int count, void (*set)(vorq_params &) = nullptr) {
        vorq_params p = harness_params(w, hgt, &log);
        p.bframes = 3;  // B estimates need the second vector array
        if (set) set(p);
        h = vorq_encoder_open(&p);
        if (!h) return;
        for (int i = 0; i < count; i++) frames.push_back(encoder_frame_new(h));
        lookahead_init(h, &a);
    }
    ~estimator() {
        for (vorq_frame *f : frames) vorq_frame_delete(f);
        if (h) vorq_encoder_close(h);
    }
    void load(int k, const image &im) {
        vorq_picture pic{};
        pic.img.csp = VORQ_CSP_I420;
        pic.img.plane_count = 3;
        pic.img.plane[0] = const_cast<uint8_t *>(im.y.data());
        pic.img.plane[1] = const_cast<uint8_t *>(im.u.data());
        pic.img.plane[2] = const_cast<uint8_t *>(im.v.data());
        pic.img.stride[0] = im.w;
        pic.img.stride[1] = pic.img.stride[2] = im.w / 2;
        ASSERT_EQ(vorq_frame_copy_picture(&h->csp, frames[(size_t)k], &pic, &h->params), 0);
        if ((im.w | im.h) & 15) vorq_frame_expand_border_mod16(frames[(size_t)k]);
        frames[(size_t)k]->frame_number = k;
        vorq_frame_init_lowres(&h->dsp.mc, frames[(size_t)k]);
    }
    int cost(int p0, int p1, int b) { return lowres_frame_cost(h, &a, frames.data(), p0, p1, b); }
    int interior() const { return lowres_interior_count(h); }
};

#define REQUIRE_ESTIMATOR(e)                                    \
    do {                                                        \
        REQUIRE_PARAMETER_SETS();                               \
        ASSERT_NE((e).h, nullptr) << (e).log.all();             \
        ASSERT_NE((e).frames.back()->lowres[0], nullptr);       \
    } while (0)

// Costs that follow from the rules alone: a flat picture is predicted
// exactly by DC (cost = the intra penalty 5 per block); an unchanged picture
// exactly by the zero vector (SATD 0 + vector bits 2 + list penalty 3), which
// the textured intra prediction cannot beat; and a B picture between two
// copies of itself costs nothing through the temporal pair.
TEST(LowresEstimate, CostsOfExactPredictions) {
    estimator e(176, 144, 3);
    REQUIRE_ESTIMATOR(e);
    const int n = e.interior();
    ASSERT_EQ(n, 9 * 7);

    e.load(0, image(176, 144, 77));
    EXPECT_EQ(e.cost(0, 0, 0), 5 * n);

    const image tex = smooth_texture(176, 144, 0);
    for (int k = 0; k < 3; k++) e.load(k, tex);
    EXPECT_GT(e.cost(0, 0, 0), 5 * n);
    EXPECT_EQ(e.cost(0, 1, 1), 5 * n);
    EXPECT_EQ(e.frames[1]->intra_mb_count[1], 0);
    EXPECT_EQ(e.cost(0, 2, 2), 5 * n);
    EXPECT_EQ(e.cost(0, 2, 1), 0);
}

// A picture moved 4 samples (2 lowres samples) is found by the search: the
// interior blocks store the vector (8, 0) in lowres quarter samples and cost
// far less than intra. The result is cached and stays until new lowres
// planes are built.
TEST(LowresEstimate, FindsMotionAndCachesTheResult) {
    estimator e(352, 288, 2);
    REQUIRE_ESTIMATOR(e);
    e.load(0, smooth_texture(352, 288, 0));
    e.load(1, smooth_texture(352, 288, 4));
    const int intra = e.cost(0, 0, 0);
    vorq_frame *f = e.frames[1];
    const int inter = e.cost(0, 1, 1);
    EXPECT_LT(inter * 4, intra);
    EXPECT_EQ(f->cost_est[1][0], inter);
    int found = 0;
    const int mbw = e.h->mb_width, mbh = e.h->mb_height;
    for (int y = 1; y < mbh - 1; y++)
        for (int x = 1; x < mbw - 1; x++) {
            const int16_t *mv = f->mv[0][x + y * mbw];
            found += mv[0] == 8 && mv[1] == 0;
        }
    EXPECT_GE(found, e.interior() * 9 / 10);

    f->cost_est[1][0] = 12345;  // a cached value is returned as it is
    EXPECT_EQ(e.cost(0, 1, 1), 12345);
    e.load(1, smooth_texture(352, 288, 4));
    EXPECT_EQ(e.cost(0, 1, 1), inter);
}

// On several threads the rows of an estimate run as a wavefront: every
// cost, intra count and stored vector equals the one-thread estimate's, for
// P, B and intra triples in the order the placement asks for them (a B
// estimate starts from the vectors its future reference's P estimate left).
TEST(LowresEstimate, SameOnEveryThreadCount) {
    const int w = 224, hgt = 160, count = 4;
    std::vector<image> pics;
    for (int k = 0; k < count; k++) pics.push_back(k == 2 ? noise(w, hgt, 9) : smooth_texture(w, hgt, 3 * k));
    estimator one(w, hgt, count);
    estimator four(w, hgt, count, [](vorq_params &p) {
        p.threads = 4;
        p.slices = 4;
    });
    REQUIRE_ESTIMATOR(one);
    REQUIRE_ESTIMATOR(four);
    for (int k = 0; k < count; k++) {
        one.load(k, pics[(size_t)k]);
        four.load(k, pics[(size_t)k]);
    }
    const int mbs = one.h->mb_width * one.h->mb_height;
    const int triples[][3] = {{0, 2, 2}, {0, 2, 1}, {0, 1, 1}, {1, 2, 2}, {0, 3, 3}, {1, 3, 2}, {3, 3, 3}};
    for (const auto &t : triples) {
        SCOPED_TRACE(testing::Message() << "p0 " << t[0] << " p1 " << t[1] << " b " << t[2]);
        EXPECT_EQ(four.cost(t[0], t[1], t[2]), one.cost(t[0], t[1], t[2]));
        const vorq_frame *a = one.frames[(size_t)t[2]], *b = four.frames[(size_t)t[2]];
        EXPECT_EQ(b->intra_mb_count[t[2] - t[0]], a->intra_mb_count[t[2] - t[0]]);
        for (int l = 0; l < 2; l++) EXPECT_EQ(memcmp(a->mv[l], b->mv[l], sizeof(*a->mv[l]) * mbs), 0) << "list " << l;
    }
}

// Pictures of fewer than three macroblock rows or columns have no interior
// blocks: every estimate is 0.
TEST(LowresEstimate, NoInteriorMacroblocks) {
    estimator e(320, 32, 2);
    REQUIRE_ESTIMATOR(e);
    EXPECT_EQ(e.interior(), 0);
    e.load(0, noise(320, 32, 1));
    e.load(1, noise(320, 32, 2));
    EXPECT_EQ(e.cost(0, 0, 0), 0);
    EXPECT_EQ(e.cost(0, 1, 1), 0);
}

// The B cost is the block sum scaled by 100 / (120 + b_bias). On 1080p
// noise the sum times 100 passes 2^31, so the scaling must not be done in
// 32 bits.
TEST(LowresEstimate, BScalingOfLargeSumsIn64Bits) {
    estimator e(1920, 1080, 3, [](vorq_params &p) { p.b_bias = 10; });
    REQUIRE_ESTIMATOR(e);
    for (int k = 0; k < 3; k++) e.load(k, noise(1920, 1080, 100 + k));
    ASSERT_GT(e.cost(0, 2, 2), 0);

    // The same blocks summed here, in the order and from the cleared vectors
    // that the estimate starts from.
    vorq_frame *f = e.frames[1];
    const int mbw = e.h->mb_width, mbh = e.h->mb_height;
    memset(f->mv[0], 0, sizeof(*f->mv[0]) * mbw * mbh);
    memset(f->mv[1], 0, sizeof(*f->mv[1]) * mbw * mbh);
    int64_t sum = 0;
    for (int y = 1; y < mbh - 1; y++)
        for (int x = 1; x < mbw - 1; x++) {
            e.a.mb.mb_x = x;
            e.a.mb.mb_y = y;
            sum += lowres_mb_cost(e.h, &e.a, e.frames.data(), 0, 2, 1, 128);
        }
    ASSERT_GT(sum * 100, (int64_t)INT_MAX);
    EXPECT_EQ(e.cost(0, 2, 1), sum * 100 / 130);
}

// However long the walk (a large me_range on noise, where the pattern
// search wanders), and whatever vectors the future reference holds for the
// temporal trial (here: far outside any picture), every vector used and
// stored keeps the 8x8 block and its interpolation inside the lowres planes
// and their 32-sample border.
TEST(LowresEstimate, VectorsStayInsideThePlanes) {
    for (int me : {VORQ_ME_DIA, VORQ_ME_HEX, VORQ_ME_UMH, VORQ_ME_ESA}) {
        SCOPED_TRACE("me " + std::to_string(me));
        static int method;
        method = me;
        estimator e(96, 80, 3, [](vorq_params &p) {
            p.me = method;
            p.me_range = 64;
        });
        REQUIRE_ESTIMATOR(e);
        for (int k = 0; k < 3; k++) e.load(k, noise(96, 80, 40 + k));
        e.cost(0, 2, 2);
        const int count = e.h->mb_width * e.h->mb_height;
        for (int i = 0; i < count; i++) {
            e.frames[2]->mv[0][i][0] = (int16_t)(i & 1 ? 16000 : -16000);
            e.frames[2]->mv[0][i][1] = (int16_t)(i & 2 ? 16000 : -16000);
        }
        e.cost(0, 2, 1);
        const int mbw = e.h->mb_width, mbh = e.h->mb_height;
        for (vorq_frame *f : {e.frames[1], e.frames[2]})
            for (int l = 0; l < 2; l++)
                for (int y = 1; y < mbh - 1; y++)
                    for (int x = 1; x < mbw - 1; x++) {
                        if (f == e.frames[2]) continue;  // the planted vectors
                        const int16_t *mv = f->mv[l][x + y * mbw];
                        EXPECT_GE(mv[0], 4 * (-8 * x - 32));
                        EXPECT_LE(mv[0], 4 * (8 * (mbw - 1 - x) + 32) - 1);
                        EXPECT_GE(mv[1], 4 * (-8 * y - 32));
                        EXPECT_LE(mv[1], 4 * (8 * (mbh - 1 - y) + 32) - 1);
                    }
    }
}

// The placement rules on planted estimates (a cached cost is returned as it
// is): the intra share of the P estimate, the P/B comparison of the first
// picture, and the threshold t x N per further B-frame, which falls by
// 50 - b_bias per B-frame and never below 30.
TEST(SliceTypes, AdaptivePlacementThresholds) {
    constexpr int A = VORQ_TYPE_AUTO;
    struct row {
        const char *name;
        int b_bias;
        int64_t c3, c4;           // cost (0, 3, 3) and (0, 4, 4) in units of N, plus the extras
        int extra3, extra4;
        int intra2, intra3;       // planted intra counts of the P estimates of pictures 2 and 3
        bool p_cheaper;           // c1p0 + c2p0 < c1b1 + c2p1
        int types[4];             // pictures 1 ... 4 after the analysis
    };
    const int n = 63;  // 176x144
    const row rows[] = {
        {"bias 0 at the thresholds", 0, 250, 200, 0, 0, 0, 0, false, {B, B, B, A}},
        {"bias 0 above the second", 0, 250, 200, 1, 0, 0, 0, false, {B, P, A, A}},
        {"bias 0 above the third", 0, 250, 200, 0, 1, 0, 0, false, {B, B, P, A}},
        {"bias -90", -90, 160, 30, 0, 0, 0, 0, false, {B, B, B, A}},
        {"bias -90 above the floor", -90, 160, 30, 0, 1, 0, 0, false, {B, B, P, A}},
        {"bias 100", 100, 350, 400, 0, 0, 0, 0, false, {B, B, B, A}},
        {"bias 100 above", 100, 350, 400, 1, 0, 0, 0, false, {B, P, A, A}},
        {"half intra", 0, 0, 0, 0, 0, n / 2 + 1, 0, false, {P, A, A, A}},
        {"half intra exactly", 0, 0, 0, 0, 0, n / 2, 0, false, {B, B, B, A}},
        {"a third intra", 0, 0, 0, 0, 0, 0, n / 3 + 1, false, {B, P, A, A}},
        {"P cheaper", 0, 0, 0, 0, 0, 0, 0, true, {P, A, A, A}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        estimator e(176, 144, 6);
        REQUIRE_ESTIMATOR(e);
        ASSERT_EQ(e.interior(), n);
        vorq_encoder *h = e.h;
        h->params.b_bias = r.b_bias;
        h->params.bframes = 3;
        h->params.keyint = 250;
        h->frames.last_idr = 0;
        for (int k = 0; k < 6; k++) {
            vorq_frame *f = e.frames[(size_t)k];
            memset(f->cost_est, 0xff, sizeof(f->cost_est));
            memset(f->intra_mb_count, 0, sizeof(f->intra_mb_count));
            f->frame_number = k;
            f->type = A;
        }
        auto plant = [&](int p0, int p1, int b, int64_t cost) {
            e.frames[(size_t)b]->cost_est[b - p0][p1 - b] = (int)cost;
        };
        plant(0, 2, 2, 100 * n);
        plant(0, 2, 1, r.p_cheaper ? 150 * n : 50 * n);
        plant(0, 1, 1, 100 * n);
        plant(1, 2, 2, 100 * n);
        plant(0, 3, 3, r.c3 * n + r.extra3);
        plant(0, 4, 4, r.c4 * n + r.extra4);
        e.frames[2]->intra_mb_count[2] = r.intra2;
        e.frames[3]->intra_mb_count[3] = r.intra3;
        h->frames.last_nonb = e.frames[0];
        for (int k = 1; k < 6; k++) h->frames.next[k - 1] = e.frames[(size_t)k];
        h->frames.next[5] = nullptr;
        slicetype_analyse(h);
        for (int k = 0; k < 4; k++) EXPECT_EQ(e.frames[(size_t)k + 1]->type, r.types[k]) << "picture " << k + 1;
        for (vorq_frame *&f : h->frames.next) f = nullptr;  // the fixture owns the frames
        h->frames.last_nonb = nullptr;
    }
}

// With one picture left before the keyframe interval (or in `next`), it
// becomes P without any estimate; with none, nothing is decided.
TEST(SliceTypes, AdaptivePlacementAtTheKeyframeInterval) {
    estimator e(176, 144, 4);
    REQUIRE_ESTIMATOR(e);
    vorq_encoder *h = e.h;
    h->params.keyint = 10;
    h->frames.last_idr = 0;
    for (int k = 0; k < 4; k++) {
        e.frames[(size_t)k]->frame_number = 8 + k;
        e.frames[(size_t)k]->type = VORQ_TYPE_AUTO;
        memset(e.frames[(size_t)k]->cost_est, 0xff, sizeof(e.frames[(size_t)k]->cost_est));
    }
    h->frames.last_nonb = e.frames[0];  // picture 8: only picture 9 is left before the IDR at 10
    for (int k = 1; k < 4; k++) h->frames.next[k - 1] = e.frames[(size_t)k];
    slicetype_analyse(h);
    EXPECT_EQ(e.frames[1]->type, P);
    EXPECT_EQ(e.frames[2]->type, VORQ_TYPE_AUTO);
    for (vorq_frame *f : e.frames)
        for (auto &row : f->cost_est)
            for (int c : row) EXPECT_EQ(c, -1);

    e.frames[1]->type = VORQ_TYPE_AUTO;
    e.frames[0]->frame_number = 9;  // the next picture reaches keyint
    slicetype_analyse(h);
    EXPECT_EQ(e.frames[1]->type, VORQ_TYPE_AUTO);
    for (vorq_frame *&f : h->frames.next) f = nullptr;  // the fixture owns the frames
    h->frames.last_nonb = nullptr;
}

// Rate control's estimate: intra-only for an I picture, else the P estimate
// from the first list-0 reference at the distance of the B run before it,
// taken from the cache when it is there.
TEST(LowresEstimate, EstimateOfThePictureBeingCoded) {
    estimator e(176, 144, 2);
    REQUIRE_ESTIMATOR(e);
    vorq_encoder *h = e.h;
    e.load(0, smooth_texture(176, 144, 0));
    e.load(1, smooth_texture(176, 144, 2));
    vorq_frame *f = e.frames[1];
    f->type = I;
    h->fenc = f;
    const int intra = lookahead_frame_cost(h);
    EXPECT_EQ(intra, f->cost_est[0][0]);
    EXPECT_GT(intra, 0);

    f->type = P;
    h->ref0[0] = e.frames[0];
    h->ref0_count = 1;
    const int inter = lookahead_frame_cost(h);
    EXPECT_EQ(inter, f->cost_est[1][0]);
    EXPECT_LT(inter, intra);
    f->cost_est[1][0] = 777;
    EXPECT_EQ(lookahead_frame_cost(h), 777);
    h->fenc = nullptr;
    h->ref0_count = 0;
}

// Types in display order of a coded run.
std::string display_types(const encode_run &run) {
    std::string s(run.pictures.size(), '?');
    for (const coded_picture &c : run.pictures) {
        if (c.pts < 0 || c.pts >= (int64_t)s.size()) continue;
        s[(size_t)c.pts] = c.type == IDR ? 'D' : c.type == I ? 'I' : c.type == P ? 'P' : c.type == B ? 'B' : '?';
    }
    return s;
}

struct placement_row {
    const char *name;
    void (*set)(vorq_params &);
    int frames;
    int pattern;
    const char *types;  // display order: D = IDR; null: only the IDR position is checked
    bool cut;           // the scene-cut message for picture 30
};

// Keyframe placement and scene cuts. The synthetic cut is at picture 30;
// keyint 60 with keyint_min 10 puts its bias near 0.17, far from the ratio
// of any other picture.
const placement_row kPlacementRows[] = {
    {"keyint 5, min-keyint 2", [](vorq_params &p) { p.keyint = 5; p.keyint_min = 2; }, 12, SYNTH_MOVING,
     "DPPPPDPPPPDP", false},
    {"keyint 4 with two fixed B-frames",
     [](vorq_params &p) { p.keyint = 4; p.bframes = 2; p.b_adapt = 0; }, 10, SYNTH_MOVING, "DBBPDBBPDP", false},
    {"cut becomes IDR", [](vorq_params &p) { p.keyint = 60; p.keyint_min = 10; }, 36, SYNTH_SCENE_CUT,
     "DPPPPPPPPPPPPPPPPPPPPPPPPPPPPPDPPPPP", true},
    {"cut with CABAC", [](vorq_params &p) { p.keyint = 60; p.keyint_min = 10; p.cabac = 1; }, 36,
     SYNTH_SCENE_CUT, "DPPPPPPPPPPPPPPPPPPPPPPPPPPPPPDPPPPP", true},
    {"cut before keyint_min becomes I", [](vorq_params &p) { p.keyint = 80; p.keyint_min = 31; }, 36,
     SYNTH_SCENE_CUT, "DPPPPPPPPPPPPPPPPPPPPPPPPPPPPPIPPPPP", true},
    {"scenecut -1 disables cuts", [](vorq_params &p) { p.keyint = 60; p.keyint_min = 10; p.scenecut = -1; }, 36,
     SYNTH_SCENE_CUT, "DPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", false},
    // 32 pictures: at picture 32 the moving clip's Cr plane drops by 31 all
    // over, which costs inter prediction more than intra (a cut by the rule).
    {"no cut without one", [](vorq_params &p) { p.keyint = 60; p.keyint_min = 10; }, 32, SYNTH_MOVING,
     "DPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", false},
    {"cut inside a fixed B run: the run is shortened", [](vorq_params &p) {
         p.keyint = 60;
         p.keyint_min = 10;
         p.bframes = 3;
         p.b_adapt = 0;
     },
     36, SYNTH_SCENE_CUT, "DBBBPBBBPBBBPBBBPBBBPBBBPBBBPPDBBBPP", true},
    {"cut with adaptive B-frames", [](vorq_params &p) {
         p.keyint = 60;
         p.keyint_min = 10;
         p.bframes = 3;
     },
     36, SYNTH_SCENE_CUT, nullptr, true},
    {"keyint still counts from the cut", [](vorq_params &p) { p.keyint = 12; p.keyint_min = 2; p.scenecut = 40; },
     36, SYNTH_SCENE_CUT, "DPPPPPPPPPPPDPPPPPPPPPPPDPPPPPDPPPPP", true},
};

TEST(SliceTypes, KeyframeAndSceneCutPlacement) {
    REQUIRE_PARAMETER_SETS();
    for (const placement_row &r : kPlacementRows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(176, 144, &log);
        r.set(p);
        const encode_run run = encode_pictures(p, r.frames, {}, {}, r.pattern);
        ASSERT_TRUE(run.opened) << log.all();
        const std::string types = display_types(run);
        if (r.types) {
            EXPECT_EQ(types, r.types) << log.all();
        } else {
            // Adaptive runs: wherever the B-frames go, the cut picture is the IDR.
            ASSERT_EQ(types.size(), (size_t)r.frames);
            EXPECT_EQ(types.find('D', 1), 30u) << types;
        }
        EXPECT_EQ(log.has("scene cut at 30 "), r.cut);
        // No picture before the cut is taken for one (those after it that
        // are still predicted from before it are cuts too).
        for (auto &l : log.lines) {
            int at = -1;
            if (sscanf(l.second.c_str(), "scene cut at %d", &at) == 1) { EXPECT_GE(at, 30) << l.second; }
        }
    }
}

// Requested types where the structure cannot honour them: a B beyond
// `bframes` becomes P, a P reaching keyint stays P (both with their error
// message), and an IDR in a run ends the run before it with a P.
TEST(SliceTypes, RequestedTypes) {
    REQUIRE_PARAMETER_SETS();
    constexpr int A = VORQ_TYPE_AUTO;
    struct row {
        const char *name;
        int bframes, keyint;
        std::vector<int> requested;
        const char *types;
        const char *message;  // error-level message, "" for none
    };
    const row rows[] = {
        {"B beyond bframes", 2, 250, {A, B, B, B, A, A}, "DBBPBP",
         "specified frame type is not compatible with max B-frames\n"},
        {"P at keyint", 0, 4, {A, A, A, A, P, A, A, A}, "DPPPPDPP",
         "specified frame type (3) is not compatible with keyframe interval\n"},
        {"IDR inside a run", 3, 250, {A, A, IDR, A, A, A, A, A}, "DPDBBBPP", ""},
        {"B requested within bframes", 2, 250, {A, B, A, P, B, A}, "DBBPBP", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(64, 64, &log);
        p.bframes = r.bframes;
        p.b_adapt = 0;
        p.keyint = r.keyint;
        p.scenecut = -1;
        const encode_run run = encode_pictures(p, (int)r.requested.size(), r.requested);
        ASSERT_TRUE(run.opened) << log.all();
        EXPECT_EQ(display_types(run), r.types);
        int errors = 0;
        for (auto &l : log.lines) errors += l.first == VORQ_LOG_ERROR;
        if (*r.message) {
            EXPECT_TRUE(log.has(r.message)) << log.all();
            EXPECT_EQ(errors, 1) << log.all();
        } else {
            EXPECT_EQ(errors, 0) << log.all();
        }
    }
}

// Adaptive placement: an unchanging picture makes B-frames free, so a run
// gets as many as allowed; pictures that predict nothing (noise) make the
// first of the run P; a run stops at the keyframe interval.
TEST(SliceTypes, AdaptiveBPlacement) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        const char *name;
        int bframes, keyint, pattern;
        const char *types;
    };
    const row rows[] = {
        {"static", 3, 250, SYNTH_EDGE8, "DBBBPBBBPBBP"},
        {"static, keyint 6", 3, 6, SYNTH_EDGE8, "DBBBPPDBBBPP"},
        {"noise", 3, 250, SYNTH_NOISE, "DPPPPPPPPPPP"},
        // The longest run: estimates at distance 17 from the reference.
        {"static, 16 B-frames", 16, 250, SYNTH_EDGE8, "DBBBBBBBBBBBBBBBBPBP"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        vorq_params p = harness_params(176, 144, &log);
        p.bframes = r.bframes;
        p.keyint = r.keyint;
        p.keyint_min = 1;
        p.scenecut = -1;
        const encode_run run = encode_pictures(p, (int)strlen(r.types), {}, {}, r.pattern);
        ASSERT_TRUE(run.opened) << log.all();
        EXPECT_EQ(display_types(run), r.types) << log.all();
    }
}

}  // namespace
