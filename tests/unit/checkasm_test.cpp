// Every vector variant against its plain definition: for each CPU-flag set
// the machine supports, every slot of every primitive table is run on random
// and extreme inputs; a mismatch names the slot, the flags and the first
// differing position.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/dct.h"
#include "core/mc.h"
#include "core/pixel.h"
#include "core/quant.h"

namespace {

// Cumulative flag sets, one per instruction-set level the machine has.
std::vector<unsigned> flag_sets() {
    const unsigned have = vorq_cpu_detect();
    std::vector<unsigned> sets;
    const unsigned levels[] = {VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2, VORQ_CPU_SSSE3,
                               VORQ_CPU_AVX2};
    unsigned acc = 0;
    for (unsigned l : levels) {
        acc |= l;
        if ((have & acc) != acc) break;
        sets.push_back(acc | (have & VORQ_CPU_3DNOW));
    }
    return sets;
}

std::string hex(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// Input patterns: random, the extremes (source 255 against prediction 0 and
// back), a checkerboard of 0 and 255 (the largest transform sums), and small
// differences.
enum { PAT_RANDOM, PAT_MAX, PAT_MIN, PAT_CHECKER, PAT_NEAR, PAT_COUNT };

void fill_pair(std::mt19937 &rng, int pat, std::vector<pixel> &a, std::vector<pixel> &b, int stride) {
    for (size_t i = 0; i < a.size(); i++) {
        const int x = (int)(i % stride), y = (int)(i / stride);
        switch (pat) {
        case PAT_RANDOM: a[i] = (pixel)rng(), b[i] = (pixel)rng(); break;
        case PAT_MAX: a[i] = 255, b[i] = 0; break;
        case PAT_MIN: a[i] = 0, b[i] = 255; break;
        case PAT_CHECKER: a[i] = (pixel)((x + y) & 1 ? 255 : 0), b[i] = (pixel)((x + y) & 1 ? 0 : 255); break;
        default: a[i] = (pixel)rng(), b[i] = (pixel)clip3(a[i] + (int)(rng() % 7) - 3, 0, 255); break;
        }
    }
}

struct pixel_fixture {
    static constexpr int stride = 80, rows = 40;
    std::vector<pixel> src = std::vector<pixel>(stride * rows), pred = std::vector<pixel>(stride * rows);
    int off = 0;  // a varying start, so that nothing relies on alignment
    const pixel *s() const { return &src[4 * stride + 3 + off]; }
    const pixel *p() const { return &pred[5 * stride + 1 + off]; }
};

const char *size_name[PIXEL_SIZE_COUNT] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};

}  // namespace

TEST(Checkasm, PixelTable) {
    pixel_table ref;
    pixel_init(0, &ref);
    std::mt19937 rng(1234);
    pixel_fixture f;
    for (unsigned flags : flag_sets()) {
        pixel_table t;
        pixel_init(flags, &t);
        int variants = 0;
        for (int trial = 0; trial < 200; trial++) {
            const int pat = trial % PAT_COUNT;
            fill_pair(rng, pat, f.src, f.pred, f.stride);
            f.off = (int)(rng() % 16);
            const int ss = pixel_fixture::stride - (int)(rng() % 2) * 17, ps = pixel_fixture::stride - (int)(rng() % 3);
            auto where = [&](const char *family, int size) {
                return std::string(family) + " " + size_name[size] + " flags " + hex(flags) + " pattern " +
                       std::to_string(pat);
            };
            for (int i = 0; i < PIXEL_SIZE_COUNT; i++) {
                struct slot {
                    const char *name;
                    pixel_cmp_fn r, n;
                } slots[] = {{"sad", ref.sad[i], t.sad[i]}, {"ssd", ref.ssd[i], t.ssd[i]},
                             {"satd", ref.satd[i], t.satd[i]}, {"mbcmp", ref.mbcmp[i], t.mbcmp[i]},
                             {"sa8d", i < PIXEL_SA8D_COUNT ? ref.sa8d[i] : nullptr,
                              i < PIXEL_SA8D_COUNT ? t.sa8d[i] : nullptr}};
                for (const slot &sl : slots) {
                    if (!sl.r) continue;
                    variants += sl.r != sl.n;
                    ASSERT_EQ(sl.n(f.s(), ss, f.p(), ps), sl.r(f.s(), ss, f.p(), ps)) << where(sl.name, i);
                }
                int r3[3], n3[3], r4[4], n4[4];
                const pixel *q = f.p();
                ref.sad_x3[i](f.s(), ss, q, q + 1, q + 2 * ps + 3, ps, r3);
                t.sad_x3[i](f.s(), ss, q, q + 1, q + 2 * ps + 3, ps, n3);
                ref.sad_x4[i](f.s(), ss, q, q + 1, q + 2 * ps + 3, q + ps - 1, ps, r4);
                t.sad_x4[i](f.s(), ss, q, q + 1, q + 2 * ps + 3, q + ps - 1, ps, n4);
                variants += (ref.sad_x3[i] != t.sad_x3[i]) + (ref.sad_x4[i] != t.sad_x4[i]);
                for (int k = 0; k < 3; k++) ASSERT_EQ(n3[k], r3[k]) << where("sad_x3", i) << " result " << k;
                for (int k = 0; k < 4; k++) ASSERT_EQ(n4[k], r4[k]) << where("sad_x4", i) << " result " << k;
                if (t.sad_limit[i]) {
                    variants++;
                    const int full = ref.sad[i](f.s(), ss, f.p(), ps);
                    for (int limit : {0, 1, full / 2, full / 2 + 1, full, full + 1, (int)(rng() % 65536)})
                        ASSERT_EQ(t.sad_limit[i](f.s(), ss, f.p(), ps, limit),
                                  pixel_sad_limit_ref(i, f.s(), ss, f.p(), ps, limit))
                            << where("sad_limit", i) << " limit " << limit;
                }
            }
            variants += (ref.var_16x16 != t.var_16x16) + (ref.var_8x8 != t.var_8x8);
            ASSERT_EQ(t.var_16x16(f.s(), ss), ref.var_16x16(f.s(), ss)) << "var 16x16 flags " << hex(flags);
            ASSERT_EQ(t.var_8x8(f.s(), ss), ref.var_8x8(f.s(), ss)) << "var 8x8 flags " << hex(flags);
            struct x3 {
                const char *name;
                pixel_intra_x3_fn r, n;
            } x3s[] = {{"intra_sad_x3_16x16", ref.intra_sad_x3_16x16, t.intra_sad_x3_16x16},
                       {"intra_satd_x3_16x16", ref.intra_satd_x3_16x16, t.intra_satd_x3_16x16},
                       {"intra_sad_x3_8x8c", ref.intra_sad_x3_8x8c, t.intra_sad_x3_8x8c},
                       {"intra_satd_x3_8x8c", ref.intra_satd_x3_8x8c, t.intra_satd_x3_8x8c},
                       {"intra_sad_x3_4x4", ref.intra_sad_x3_4x4, t.intra_sad_x3_4x4},
                       {"intra_satd_x3_4x4", ref.intra_satd_x3_4x4, t.intra_satd_x3_4x4}};
            for (const x3 &x : x3s) {
                int r[3], n[3];
                x.r(f.s(), ss, f.p() + ps + 1, ps, r);
                x.n(f.s(), ss, f.p() + ps + 1, ps, n);
                variants += x.r != x.n;
                for (int k = 0; k < 3; k++) ASSERT_EQ(n[k], r[k]) << x.name << " flags " << hex(flags) << " mode " << k;
            }
        }
        // The 128-bit variants exist from SSE2 on; a flag set that installs
        // nothing means the dispatch lost them.
        EXPECT_GT(variants, 0) << "no pixel variants installed for flags " << hex(flags);
    }
}

// Motion compensation: every quarter and eighth position, every block size,
// weights inside and outside 0..64, and the half-sample filter on widths that
// leave partial vector groups, with random and extreme (0/255 checker) input.
TEST(Checkasm, McTable) {
    mc_table ref;
    mc_init(0, &ref);
    std::mt19937 rng(77);
    constexpr int stride = 96, rows = 64, pad = 24;
    std::vector<pixel> planes[4];
    for (auto &p : planes) p.resize(stride * rows);
    for (unsigned flags : flag_sets()) {
        mc_table t;
        mc_init(flags, &t);
        int variants = (t.luma != ref.luma) + (t.get_ref != ref.get_ref) + (t.chroma != ref.chroma) +
                       (t.hpel_filter != ref.hpel_filter);
        for (int i = 0; i < MC_SIZE_COUNT; i++) variants += (t.avg[i] != ref.avg[i]) + (t.avg_weight[i] != ref.avg_weight[i]);
        EXPECT_GT(variants, 0) << "no mc variants installed for flags " << hex(flags);
        for (int trial = 0; trial < 120; trial++) {
            const int pat = trial % PAT_COUNT;
            for (int k = 0; k < 4; k += 2) fill_pair(rng, pat, planes[k], planes[k + 1], stride);
            pixel *src[4];
            const int off = pad * stride + pad + (int)(rng() % 8);
            for (int k = 0; k < 4; k++) src[k] = planes[k].data() + off;
            auto where = [&](const char *slot) {
                return std::string(slot) + " flags " + hex(flags) + " pattern " + std::to_string(pat);
            };
            alignas(16) pixel a[16 * 24], b[16 * 24];
            for (int size = 0; size < PIXEL_SIZE_COUNT; size++) {
                const int w = mc_size_w[size], h = mc_size_h[size];
                for (int frac = 0; frac < 16; frac++) {
                    const int mvx = 4 * ((int)(rng() % 17) - 8) + (frac & 3), mvy = 4 * ((int)(rng() % 17) - 8) + (frac >> 2);
                    memset(a, 1, sizeof a);
                    memset(b, 1, sizeof b);
                    ref.luma(src, stride, a, 24, mvx, mvy, w, h);
                    t.luma(src, stride, b, 24, mvx, mvy, w, h);
                    ASSERT_EQ(memcmp(a, b, sizeof a), 0) << where("mc_luma") << " size " << size << " mv " << mvx << "," << mvy;
                    int rs = 24, ns = 24;
                    const pixel *rp = ref.get_ref(src, stride, a, &rs, mvx, mvy, w, h);
                    const pixel *np = t.get_ref(src, stride, b, &ns, mvx, mvy, w, h);
                    ASSERT_EQ(rs, ns) << where("mc_get_ref");
                    ASSERT_EQ(rp == a, np == b) << where("mc_get_ref");
                    for (int y = 0; y < h; y++)
                        ASSERT_EQ(memcmp(rp + y * rs, np + y * ns, (size_t)w), 0) << where("mc_get_ref") << " row " << y;
                }
            }
            for (int cw : {2, 4, 8})
                for (int ch : {2, 4, 8}) {
                    const int mvx = (int)(rng() % 160) - 80, mvy = (int)(rng() % 160) - 80;
                    memset(a, 1, sizeof a);
                    memset(b, 1, sizeof b);
                    ref.chroma(src[0], stride, a, 16, mvx, mvy, cw, ch);
                    t.chroma(src[0], stride, b, 16, mvx, mvy, cw, ch);
                    ASSERT_EQ(memcmp(a, b, sizeof a), 0) << where("mc_chroma") << " " << cw << "x" << ch << " mv " << mvx << "," << mvy;
                }
            for (int i = 0; i < MC_SIZE_COUNT; i++) {
                for (int y = 0; y < 24; y++) memcpy(a + 16 * y, src[0] + y * stride, 16);
                memcpy(b, a, sizeof a);
                ref.avg[i](a, 16, src[1], stride);
                t.avg[i](b, 16, src[1], stride);
                ASSERT_EQ(memcmp(a, b, sizeof a), 0) << where("avg") << " size " << i;
                for (int wt : {32, 0, 64, -64, 128, (int)(rng() % 193) - 64}) {
                    memcpy(b, a, sizeof a);
                    pixel c[sizeof a];
                    memcpy(c, a, sizeof a);
                    ref.avg_weight[i](c, 16, src[2], stride, wt);
                    t.avg_weight[i](b, 16, src[2], stride, wt);
                    ASSERT_EQ(memcmp(c, b, sizeof a), 0) << where("avg_weight") << " size " << i << " weight " << wt;
                }
            }
            // Half-sample planes of a region: its reads reach 2 columns left, 3
            // right, 2 rows up and 3 down.
            const int hw = 1 + (int)(rng() % 70), hh = 1 + (int)(rng() % 16);
            std::vector<pixel> rh(stride * rows, 7), rv = rh, rc = rh, nh = rh, nv = rh, nc = rh;
            const pixel *hs = planes[0].data() + 3 * stride + 3;
            ref.hpel_filter(rh.data(), rv.data(), rc.data(), hs, stride, hw, hh);
            t.hpel_filter(nh.data(), nv.data(), nc.data(), hs, stride, hw, hh);
            const std::vector<pixel> *outs[3][2] = {{&rh, &nh}, {&rv, &nv}, {&rc, &nc}};
            for (int k = 0; k < 3; k++)
                for (size_t i = 0; i < rh.size(); i++)
                    ASSERT_EQ((*outs[k][1])[i], (*outs[k][0])[i])
                        << where("hpel_filter") << " plane " << "HVC"[k] << " region " << hw << "x" << hh << " at "
                        << i % stride << "," << i / stride;
        }
    }
}
