// Rate-distortion costs and the trellis quantiser: the trellis against an
// exhaustive search priced by the CABAC writer itself, its edge cases, the
// limits on levels, and the macroblock cost of trial codings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/tables.h"
#include "encoder/analyse.h"
#include "encoder/cabac_mb.h"
#include "encoder/encoder.h"
#include "encoder/macroblock.h"
#include "encoder/slice.h"
#include "encoder/rdo.h"

namespace {

struct encoder_closer {
    void operator()(vorq_encoder *h) const { vorq_encoder_close(h); }
};
using encoder_ptr = std::unique_ptr<vorq_encoder, encoder_closer>;

void quiet(void *, int, const char *, va_list) {}

// A 32x32 CABAC encoder (or CAVLC), prepared as for the first macroblock of
// a P slice: the source and list-0 reference frames filled with `value`.
struct rd_fixture {
    encoder_ptr h;
    vorq_slice *sl = nullptr;
    vorq_frame *ref = nullptr, *src = nullptr;

    explicit rd_fixture(int cabac = 1, int qp = 26, void (*tweak)(vorq_params &) = nullptr) {
        vorq_params p;
        vorq_param_default(&p);
        p.width = p.height = 32;
        p.cabac = cabac;
        p.qp = qp;
        p.log_callback = quiet;
        if (tweak) tweak(p);
        h.reset(vorq_encoder_open(&p));
        if (!h) return;
        sl = h->slices[0];
        ref = h->frames.reference[1];
        src = h->frames.free_frames[0];
        fill(ref, 100);
        fill(src, 100);
        h->ref0_count = 1;
        h->ref0[0] = ref;
        h->fenc = src;
        sl->sh.slice_type = SLICE_TYPE_P;
        sl->sh.first_mb = 0;
        sl->sh.qp = qp;
        sl->sh.num_ref_idx_l0_active = 1;
        cabac_init_contexts(&sl->cabac, SLICE_TYPE_P, qp, 0);
        slice_mb_init(h.get(), sl);
        mb_cache_load(&sl->mb, 0, 0);
        sl->mb.qp = sl->mb.last_qp = qp;
    }
    ~rd_fixture() {
        if (h) h->fenc = nullptr;
    }
    static void fill(vorq_frame *f, int v) {
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < (c ? 16 : 32); y++) memset(f->plane[c] + y * f->stride[c], v, c ? 16 : 32);
    }
    // The macroblock as a 16x16 P macroblock at the zero vector, reference 0.
    void p16x16() {
        vorq_mb &m = sl->mb;
        m.type = MB_P_L0;
        m.partition = PART_16x16;
        m.transform_8x8 = m.transform_8x8_allowed = 0;
        m.trellis_on = m.denoise_on = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                m.cache.ref[0][scan8[0] + x + 8 * y] = 0;
                m.cache.mv[0][scan8[0] + x + 8 * y][0] = m.cache.mv[0][scan8[0] + x + 8 * y][1] = 0;
            }
    }
    int64_t ssd() const {
        const vorq_mb &m = sl->mb;
        int64_t d = h->dsp.pix.ssd[PIXEL_16x16](m.pic.fenc[0], h->fenc->stride[0], m.pic.fdec[0], m.pic.stride[0]);
        for (int p = 1; p < 3; p++)
            d += h->dsp.pix.ssd[PIXEL_8x8](m.pic.fenc[p], h->fenc->stride[p], m.pic.fdec[p], m.pic.stride[p]);
        return d;
    }
};

// --- the trellis against an exhaustive search ---------------------------------

// The cost the trellis minimises, computed independently of it: weighted
// squared error of the reconstructed coefficients plus the writer's own CABAC
// count (without coded_block_flag, which the trellis leaves to the caller)
// times trellis_lambda.
struct block_model {
    vorq_encoder *h;
    vorq_slice *sl;
    int cat, qp, intra, list;
    bool is8x8() const { return cat == TRELLIS_LUMA_8x8; }
    int n() const { return is8x8() ? 64 : 16; }
    int first() const { return cat == TRELLIS_LUMA_AC ? 1 : 0; }
    const uint8_t *scan() const { return is8x8() ? zigzag8x8 : zigzag4x4; }

    // levels: by scan position; raw: raster coefficients.
    double cost(const std::vector<int> &levels, const dctcoef *raw) const {
        static const int w4[16] = {800, 320, 320, 800, 128, 800, 320, 320, 320, 320, 128, 800, 128, 320, 320, 128};
        static const int row0[8] = {256, 227, 410, 227, 256, 227, 410, 227};
        static const int row2[8] = {410, 363, 656, 363, 410, 363, 656, 363};
        static const int odd[8] = {227, 201, 363, 201, 227, 201, 363, 201};
        const int *unq = is8x8() ? h->cqm.unquant8_mf[list][qp] : h->cqm.unquant4_mf[list][qp];
        double dist = 0;
        for (int i = first(); i < n(); i++) {
            const int pos = scan()[i];
            const int w = is8x8() ? ((pos >> 3) & 1 ? odd : (pos >> 3) % 4 == 0 ? row0 : row2)[pos & 7] : w4[i];
            const double d = abs(raw[pos]) - (((int64_t)unq[pos] * abs(levels[i]) + 128) >> 8);
            dist += d * d * w;
        }
        // The writer's level list: AC blocks from entry 0.
        std::vector<int32_t> l(levels.begin() + first(), levels.end());
        bool any = false;
        for (int v : l) any |= v != 0;
        if (!any) return dist;
        vorq_cabac cnt;
        memcpy(cnt.state, sl->cabac.state, sizeof cnt.state);
        cnt.f8_bits = 0;
        cabac_count_block(h, sl, &cnt, cat, 0, l.data(), (int)l.size());
        int bits = cnt.f8_bits;
        if (!is8x8()) {
            // Block 0 of a macroblock without neighbours: the flag's context
            // counts unavailable neighbours as 1 for intra, 0 for inter.
            const int ctx = cabac_ctx_coded_block_flag[cat] + (intra ? 3 : 0);
            bits -= cabac_decision_cost_peek(&sl->cabac.state[ctx], 1);
        }
        return dist + (double)bits * trellis_lambda(qp, intra) / 16;
    }
};

// Coefficients of a short block: a few non-zero values of moderate size at
// low frequencies, small ones elsewhere (rounding to zero).
std::vector<dctcoef> short_block(std::mt19937 &rng, int n, int mf_scale_shift) {
    std::vector<dctcoef> c(n, 0);
    const int k = 1 + (int)(rng() % 4);
    for (int j = 0; j < k; j++) {
        const int pos = (int)(rng() % (n == 64 ? 20 : 10));
        const int mag = 1 + (int)(rng() % (3 << mf_scale_shift));
        c[pos] = (dctcoef)(rng() & 1 ? mag : -mag);
    }
    return c;
}

TEST(Trellis, MatchesAnExhaustiveSearchOnShortBlocks) {
    rd_fixture f;
    ASSERT_TRUE(f.h);
    vorq_encoder *h = f.h.get();
    vorq_slice *sl = f.sl;
    std::mt19937 rng(14);
    struct cfg {
        int cat, qp, intra;
    } cfgs[] = {{TRELLIS_LUMA_4x4, 26, 0}, {TRELLIS_LUMA_4x4, 36, 1}, {TRELLIS_LUMA_AC, 30, 1},
                {TRELLIS_LUMA_8x8, 28, 0}, {TRELLIS_LUMA_8x8, 20, 1}};
    for (const cfg &c : cfgs) {
        SCOPED_TRACE(testing::Message() << "category " << c.cat << " QP " << c.qp << " intra " << c.intra);
        sl->mb.type = c.intra ? (c.cat == TRELLIS_LUMA_AC ? MB_I16x16 : MB_I4x4) : MB_P_L0;
        const block_model model{h, sl, c.cat, c.qp, c.intra, c.intra ? 0 : 1};
        const int n = model.n();
        const int *mf = model.is8x8() ? h->cqm.quant8_mf[model.list][c.qp % 6] : h->cqm.quant4_mf[model.list][c.qp % 6];
        const int qbits = (model.is8x8() ? 16 : 15) + c.qp / 6;
        int exact = 0, blocks = 0;
        for (int iter = 0; iter < 300; iter++) {
            // The contexts differ from block to block: code a few random bins.
            for (int k = 0; k < 40; k++) cabac_decision_cost(&sl->cabac.state[105 + (int)(rng() % 330)], (int)(rng() & 1));
            const std::vector<dctcoef> raw = short_block(rng, n, qbits - 13 > 0 ? qbits - 13 : 0);
            std::vector<int> q(n, 0), cand;
            for (int i = model.first(); i < n; i++) {
                const int pos = model.scan()[i];
                q[i] = (int)(((int64_t)abs(raw[pos]) * mf[pos] + ((int64_t)1 << (qbits - 1))) >> qbits);
                if (q[i]) cand.push_back(i);
            }
            if (cand.empty() || cand.size() > 8) continue;
            std::vector<dctcoef> out(raw);
            if (model.is8x8()) trellis_quant_8x8(h, sl, out.data(), model.list, c.qp, c.intra);
            else trellis_quant_4x4(h, sl, out.data(), model.list, c.qp, c.cat, c.intra);
            std::vector<int> got(n, 0);
            for (int i = model.first(); i < n; i++) {
                const int pos = model.scan()[i];
                got[i] = out[pos];
                // Only the rounded level or the one below it, with the sign.
                ASSERT_TRUE(abs(got[i]) == q[i] || abs(got[i]) == q[i] - 1 || (q[i] == 0 && got[i] == 0)) << i;
                if (got[i]) { ASSERT_EQ(got[i] < 0, raw[pos] < 0); }
            }
            double best = 1e300;
            std::vector<int> bestl;
            for (unsigned mask = 0; mask < (1u << cand.size()); mask++) {
                std::vector<int> l(n, 0);
                for (size_t j = 0; j < cand.size(); j++) {
                    const int i = cand[j];
                    const int v = q[i] - ((mask >> j) & 1);
                    l[i] = raw[model.scan()[i]] < 0 ? -v : v;
                }
                const double cc = model.cost(l, raw.data());
                if (cc < best) best = cc, bestl = l;
            }
            const double mine = model.cost(got, raw.data());
            blocks++;
            // 4x4 and AC blocks have a significance context per position,
            // so the trellis (which reads those states without adapting
            // them) prices exactly what the writer counts: it must find the
            // optimum, up to the rounding of its per-decision bit terms. In
            // 8x8 blocks positions share contexts that the writer adapts as
            // it goes, so the trellis may miss by a little.
            EXPECT_LE(mine, model.is8x8() ? best * 1.05 + 64 : best + 64) << "block " << iter << [&] {
                std::string t;
                for (int i : cand) t += " [" + std::to_string(i) + "] q" + std::to_string(q[i]) + " got " + std::to_string(got[i]) + " best " + std::to_string(bestl[i]);
                return t;
            }();
            if (mine <= best + 64) exact++;
        }
        EXPECT_GT(blocks, 50);
        EXPECT_GE(exact * 100, blocks * (model.is8x8() ? 95 : 100)) << exact << " of " << blocks << " at the optimum";
    }
}

TEST(Trellis, EdgeCases) {
    rd_fixture f;
    ASSERT_TRUE(f.h);
    vorq_encoder *h = f.h.get();
    vorq_slice *sl = f.sl;
    const int qp = 26;
    // Every coefficient below half a step: zeroed without a trellis pass.
    {
        dctcoef c[16];
        for (int i = 0; i < 16; i++) c[i] = (dctcoef)(i & 1 ? 3 : -3);
        EXPECT_EQ(trellis_quant_4x4(h, sl, c, 1, qp, TRELLIS_LUMA_4x4, 0), 0);
        for (int i = 0; i < 16; i++) EXPECT_EQ(c[i], 0) << i;
    }
    // Positions after the last significant one are written as zeros too.
    {
        dctcoef c[64] = {};
        c[0] = 2000;
        for (int i = 1; i < 64; i++) c[i] = (dctcoef)((i % 3) - 1);  // tiny raw values everywhere
        EXPECT_EQ(trellis_quant_8x8(h, sl, c, 1, qp, 0), 1);
        EXPECT_GT(c[0], 0);
        for (int i = 1; i < 64; i++) EXPECT_EQ(c[i], 0) << i;
    }
    // Luma AC blocks leave position 0 (the DC, coded apart) as it was.
    {
        dctcoef c[16] = {};
        c[0] = 1234;
        c[1] = 800;
        trellis_quant_4x4(h, sl, c, 0, qp, TRELLIS_LUMA_AC, 1);
        EXPECT_EQ(c[0], 1234);
        EXPECT_NE(c[1], 0);
    }
}

TEST(Trellis, LambdaAndPrefixTables) {
    EXPECT_EQ(trellis_lambda(0, 1), (1024 * 65 * 65 / 10000) >> 4);
    EXPECT_EQ(trellis_lambda(51, 0), ((2048 * 85 * 85 / 10000) << 16) >> 4);  // 51 % 6 = 3
    rd_tables t;
    rd_tables_init(&t);
    for (int s : {1, 30, 63, 64, 100, 126}) {
        uint8_t st = (uint8_t)s;
        uint32_t cost = 0;
        // Prefix 3: two ones and the closing zero, then the sign.
        cost += cabac_decision_cost(&st, 1);
        cost += cabac_decision_cost(&st, 1);
        cost += cabac_decision_cost(&st, 0);
        EXPECT_EQ(t.prefix_cost[3][s], cost + 256) << s;
        EXPECT_EQ(t.prefix_next[3][s], st) << s;
        // Prefix 14: thirteen ones, no closing zero.
        st = (uint8_t)s;
        cost = 0;
        for (int k = 0; k < 13; k++) cost += cabac_decision_cost(&st, 1);
        EXPECT_EQ(t.prefix_cost[14][s], cost + 256) << s;
        EXPECT_EQ(t.prefix_next[14][s], st) << s;
    }
}

// A custom 8x8 weight of 1 makes |c| x mf exceed 32 bits at QP 0: the level
// saturates at 32767 with its sign instead of wrapping.
TEST(Trellis, HugeLevelsSaturateWithTheirSign) {
    rd_fixture f(1, 26, [](vorq_params &p) {
        p.cqm = 2;
        memset(p.cqm_4iy, 1, 16), memset(p.cqm_4py, 1, 16), memset(p.cqm_4ic, 16, 16), memset(p.cqm_4pc, 16, 16);
        memset(p.cqm_8iy, 1, 64), memset(p.cqm_8py, 1, 64);
    });
    ASSERT_TRUE(f.h);
    dctcoef c[64] = {};
    c[0] = 32000;
    c[1] = -32000;
    trellis_quant_8x8(f.h.get(), f.sl, c, 0, 0, 1);
    EXPECT_GT(c[0], 20000);
    EXPECT_LT(c[1], -20000);
    EXPECT_LE(c[0], 32767);
    dctcoef d[16] = {};
    d[0] = 30000;
    d[5] = -30000;
    trellis_quant_4x4(f.h.get(), f.sl, d, 0, 0, TRELLIS_LUMA_4x4, 1);
    EXPECT_GT(d[0], 0);
    EXPECT_LT(d[5], 0);
}

// Large matrix weights at high QPs: a level whose dequantised value would
// leave 16 bits is lowered to one that fits, or to 0 when even 1 does not.
TEST(Trellis, DequantisedLevelsStayWithin16Bits) {
    for (int is8x8 = 0; is8x8 < 2; is8x8++)
        for (int qp : {0, 20, 43, 51})
            for (int scale : {10, 16 * 25, 127 * 25, 255 * 25}) {
                const int lim = dequant_level_limit(scale, qp, is8x8);
                auto deq = [&](int64_t k) {
                    const int q6 = qp / 6, base = is8x8 ? 6 : 4;
                    return q6 >= base ? (k * scale) << (q6 - base) : (k * scale + (1 << (base - q6 - 1))) >> (base - q6);
                };
                if (lim > 0) { EXPECT_LE(deq(lim), 32767) << scale << " " << qp; }
                if (lim < 32767) { EXPECT_GT(deq(lim + 1), 32767) << scale << " " << qp; }
                // The block limiter clamps each level to exactly that limit,
                // on both sides of it and of zero, up to the int16 extremes.
                for (int k : {lim, lim + 1, -lim, -lim - 1, 32767, -32768, 1, -1}) {
                    if (k < -32768 || k > 32767) continue;
                    dctcoef b[16] = {};
                    int rows[16];
                    for (int i = 0; i < 16; i++) rows[i] = scale;
                    b[3] = (dctcoef)k;
                    limit_dequant_range(b, 16, rows, qp, is8x8, 0);
                    EXPECT_EQ(b[3], std::clamp(k, -lim, lim)) << k << " " << scale << " " << qp << " " << is8x8;
                }
            }
    // 4x4 weight 127 at QP 51: level 1 already leaves 16 bits (127 x 25 << 4).
    EXPECT_EQ(dequant_level_limit(127 * 25, 51, 0), 0);
    dctcoef c[16] = {};
    c[5] = 1;
    c[0] = 1;
    int row[16];
    for (int i = 0; i < 16; i++) row[i] = i == 5 ? 127 * 25 : 16 * 10;
    EXPECT_EQ(limit_dequant_range(c, 16, row, 51, 0, 1), 1);
    EXPECT_EQ(c[5], 0);
    EXPECT_EQ(c[0], 1);
    // Levels that each fit but whose inverse transform overflows 16 bits are
    // lowered until it fits.
    dctcoef big[16];
    int flat[16];
    for (int i = 0; i < 16; i++) big[i] = 200, flat[i] = 16 * 16;
    limit_dequant_range(big, 16, flat, 40, 0, 1);
    // DC alone after both passes of the transform: the sum of the row sums.
    int64_t dc = 0;
    for (int i = 0; i < 16; i++) dc += (int64_t)big[i] * flat[i] << (40 / 6 - 4);
    EXPECT_LT(big[0], 200);
    EXPECT_LT(dc, 16 * 200 * 256 * 4);
    dctcoef again[16];
    memcpy(again, big, sizeof again);
    limit_dequant_range(again, 16, flat, 40, 0, 1);
    EXPECT_EQ(0, memcmp(again, big, sizeof again)) << "a block that fits is left alone";
}

// Random 4x4 blocks on both sides of the limits: afterwards every level
// dequantises within 16 bits and so does every stage of the inverse
// transform; a block that already met both is left alone.
TEST(Trellis, DequantisedBlocksFitAfterTheLimiter) {
    std::mt19937 rng(7);
    auto deq = [](int64_t k, int scale, int qp) {
        const int q6 = qp / 6;
        return q6 >= 4 ? (k * scale) << (q6 - 4) : (k * scale + (1 << (3 - q6))) >> (4 - q6);
    };
    auto fits = [&](const dctcoef *b, const int *row, int qp) {
        int64_t x[16];
        for (int i = 0; i < 16; i++) {
            x[i] = deq(b[i], row[i], qp);
            if (x[i] < -32768 || x[i] > 32767) return false;
        }
        auto pass = [](int64_t *v, int st) {
            const int64_t d0 = v[0], d1 = v[st], d2 = v[2 * st], d3 = v[3 * st];
            const int64_t e = d0 + d2, f = d0 - d2, g = (d1 >> 1) - d3, h = d1 + (d3 >> 1);
            for (int64_t t : {e, f, g, h, e + h, f + g, f - g, e - h})
                if (t < -32768 || t > 32767) return false;
            v[0] = e + h, v[st] = f + g, v[2 * st] = f - g, v[3 * st] = e - h;
            return true;
        };
        for (int i = 0; i < 4; i++)
            if (!pass(x + 4 * i, 1)) return false;
        for (int i = 0; i < 4; i++)
            if (!pass(x + i, 4)) return false;
        for (int64_t v : x)
            if (v + 32 > 32767) return false;
        return true;
    };
    int changed = 0, kept = 0;
    for (int t = 0; t < 3000; t++) {
        const int qp = (int)(rng() % 52);
        int row[16];
        const int base = 16 * (10 + (int)(rng() % 16));
        for (int &r : row) r = rng() % 4 ? base : base * (1 + (int)(rng() % 8));
        // Level sizes from 1 to far beyond the limits of this QP.
        const int big = 1 + (int)(rng() % (t % 3 == 0 ? 8 : t % 3 == 1 ? 400 : 32768));
        dctcoef b[16] = {};
        const int count = 1 + (int)(rng() % 16);
        for (int k = 0; k < count; k++) b[rng() % 16] = (dctcoef)((int)(rng() % (2 * big + 1)) - big);
        dctcoef before[16];
        memcpy(before, b, sizeof b);
        const bool was_fit = fits(b, row, qp);
        limit_dequant_range(b, 16, row, qp, 0, 1);
        ASSERT_TRUE(fits(b, row, qp)) << "qp " << qp << " block " << t;
        if (was_fit) {
            ASSERT_EQ(0, memcmp(before, b, sizeof b)) << "qp " << qp << " block " << t;
            kept++;
        } else {
            changed++;
        }
    }
    // Both kinds are met often.
    EXPECT_GT(changed, 300);
    EXPECT_GT(kept, 300);
}

// --- macroblock costs ----------------------------------------------------------

TEST(RdCost, SkipCostsExactlyLambda2WithEitherCoder) {
    for (int cabac = 0; cabac < 2; cabac++) {
        rd_fixture f(cabac);
        ASSERT_TRUE(f.h);
        f.p16x16();  // source == reference: no residual, the predicted vector
        const int cost = rd_cost_macroblock(f.h.get(), f.sl, 29);
        EXPECT_EQ(cost, 29) << "cabac " << cabac;
        // The trial's skip does not leak into the decided class.
        EXPECT_EQ(f.sl->mb.type, MB_P_L0);
    }
}

TEST(RdCost, TrialRestoresTheDecidedState) {
    rd_fixture f;
    ASSERT_TRUE(f.h);
    std::mt19937 rng(3);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) f.src->plane[0][y * f.src->stride[0] + x] = (uint8_t)(60 + rng() % 80);
    f.p16x16();
    vorq_mb &m = f.sl->mb;
    m.transform_8x8 = 1;
    m.transform_8x8_allowed = 1;
    m.cbp_luma = 5;
    m.cache.non_zero_count[scan8[3]] = 7;
    m.cbp_array[m.mb_xy] = 0x25;
    const int c1 = rd_cost_macroblock(f.h.get(), f.sl, 29);
    EXPECT_GT(c1, 29);
    EXPECT_EQ(m.type, MB_P_L0);
    EXPECT_EQ(m.transform_8x8, 1);
    EXPECT_EQ(m.cbp_luma, 5);
    EXPECT_EQ(m.cache.non_zero_count[scan8[3]], 7);
    EXPECT_EQ(m.cbp_array[m.mb_xy], 0x25);
    // The same trial twice costs the same (nothing it left behind feeds it).
    EXPECT_EQ(rd_cost_macroblock(f.h.get(), f.sl, 29), c1);
}

// Noise coded as I4x4 at QP 51: the product of its 1/256-bit CABAC cost and
// lambda2 would wrap in 32 bits from about 1140 bits on; the cost never
// falls below the distortion.
TEST(RdCost, ExpensiveMacroblocksDoNotWrap) {
    rd_fixture f(1, 51);
    ASSERT_TRUE(f.h);
    std::mt19937 rng(7);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < (c ? 8 : 16); y++)
            for (int x = 0; x < (c ? 8 : 16); x++) f.src->plane[c][y * f.src->stride[c] + x] = (uint8_t)(rng() & 255);
    f.sl->sh.slice_type = SLICE_TYPE_I;
    cabac_init_contexts(&f.sl->cabac, SLICE_TYPE_I, 51, 0);
    vorq_mb &m = f.sl->mb;
    m.type = MB_I4x4;
    m.chroma_mode = I_PRED_CHROMA_DC_128;
    for (int i = 0; i < 16; i++) m.cache.intra4x4_pred_mode[scan8[i]] = I_PRED_4x4_DC_128;
    const int cost = rd_cost_macroblock(f.h.get(), f.sl, lambda2_table[51]);
    const int64_t ssd = f.ssd();
    EXPECT_GT(cost, ssd);
    // A rate term far beyond 32 bits (about 700 bits x 2^22 x 256) is
    // formed in 64 bits and saturates the cost instead of wrapping it.
    EXPECT_EQ(rd_cost_macroblock(f.h.get(), f.sl, 1 << 22), COST_MAX - 1);
    EXPECT_GT(cost, rd_cost_macroblock(f.h.get(), f.sl, lambda2_table[51] / 2));
}

// The DC of intra 16x16 macroblocks and every chroma coefficient are
// quantised the same with the trellis on and off.
TEST(RdCost, TrellisLeavesDcAndChromaAlone) {
    mb_levels with{}, without{};
    for (int trellis = 0; trellis < 2; trellis++) {
        rd_fixture f;
        ASSERT_TRUE(f.h);
        std::mt19937 rng(11);
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < (c ? 8 : 16); y++)
                for (int x = 0; x < (c ? 8 : 16); x++)
                    f.src->plane[c][y * f.src->stride[c] + x] = (uint8_t)(40 + 4 * x + 3 * y + rng() % 9);
        vorq_mb &m = f.sl->mb;
        m.type = MB_I16x16;
        m.i16x16_mode = I_PRED_16x16_DC_128;
        m.chroma_mode = I_PRED_CHROMA_DC_128;
        m.trellis_on = trellis;
        m.denoise_on = 0;
        encode_macroblock(f.h.get(), f.sl);
        (trellis ? with : without) = m.levels;
    }
    EXPECT_EQ(0, memcmp(with.dc_luma, without.dc_luma, sizeof with.dc_luma));
    EXPECT_EQ(0, memcmp(with.dc_chroma, without.dc_chroma, sizeof with.dc_chroma));
    EXPECT_EQ(0, memcmp(with.levels4x4[16], without.levels4x4[16], 8 * sizeof with.levels4x4[0]));
}

}  // namespace
