// Every vector variant against its plain definition: for each CPU-flag set
// the machine supports, every slot of every primitive table is run on random
// and extreme inputs; a mismatch names the slot, the flags and the first
// differing position.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/dct.h"
#include "core/mc.h"
#include "core/pixel.h"
#include "core/predict.h"
#include "core/macroblock.h"
#include "core/quant.h"
#include "encoder/encoder.h"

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
            struct x2 {
                const char *name;
                pixel_cmp_x2_fn r, n;
            } x2s[] = {{"sad_x2_4x4", ref.sad_x2_4x4, t.sad_x2_4x4}, {"satd_x2_4x4", ref.satd_x2_4x4, t.satd_x2_4x4}};
            for (const x2 &x : x2s) {
                // The second prediction at a stride of its own.
                int r[2], n[2];
                x.r(f.s(), ss, f.p(), ps, f.p() + 7, 4, r);
                x.n(f.s(), ss, f.p(), ps, f.p() + 7, 4, n);
                variants += x.r != x.n;
                for (int k = 0; k < 2; k++) ASSERT_EQ(n[k], r[k]) << x.name << " flags " << hex(flags) << " result " << k;
            }
        }
        // The 128-bit variants exist from SSE2 on; a flag set that installs
        // nothing means the dispatch lost them.
        EXPECT_GT(variants, 0) << "no pixel variants installed for flags " << hex(flags);
    }
}

namespace {

// Coefficients: small (as real residuals give), the full int16 range, and the
// extremes only; the variants must wrap exactly where the plain code does.
void fill_coefs(std::mt19937 &rng, int pat, dctcoef *c, int n) {
    for (int i = 0; i < n; i++) {
        switch (pat % 3) {
        case 0: c[i] = (dctcoef)((int)(rng() % 601) - 300); break;
        case 1: c[i] = (dctcoef)rng(); break;
        default: c[i] = (dctcoef)(rng() & 1 ? 32767 : -32768); break;
        }
    }
}

template <typename T>
int first_difference(const T *a, const T *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return (int)i;
    return -1;
}

}  // namespace

TEST(Checkasm, DctTable) {
    dct_table ref;
    dct_init(0, &ref);
    std::mt19937 rng(99);
    pixel_fixture f;
    for (unsigned flags : flag_sets()) {
        dct_table t;
        dct_init(flags, &t);
        int variants = 0;
        for (int trial = 0; trial < 300; trial++) {
            const int pat = trial % PAT_COUNT;
            fill_pair(rng, pat, f.src, f.pred, f.stride);
            f.off = (int)(rng() % 16);
            const int ss = pixel_fixture::stride - (int)(rng() % 5), ps = pixel_fixture::stride - (int)(rng() % 7);
            const std::string tail = " flags " + hex(flags) + " pattern " + std::to_string(pat);
            // Forward transforms: every coefficient.
            {
                alignas(32) dctcoef a[16 * 16], b[16 * 16];
                struct fwd {
                    const char *name;
                    int n;
                    void (*call)(const dct_table &, dctcoef *, const pixel *, int, const pixel *, int);
                    bool differs;
                } fwds[] = {
                    {"residual_dct4x4", 16, [](const dct_table &d, dctcoef *o, const pixel *s, int a, const pixel *p, int b) { d.residual_dct4x4(o, s, a, p, b); }, t.residual_dct4x4 != ref.residual_dct4x4},
                    {"residual_dct4_8x8", 64, [](const dct_table &d, dctcoef *o, const pixel *s, int a, const pixel *p, int b) { d.residual_dct4_8x8((dctcoef(*)[16])o, s, a, p, b); }, t.residual_dct4_8x8 != ref.residual_dct4_8x8},
                    {"residual_dct4_16x16", 256, [](const dct_table &d, dctcoef *o, const pixel *s, int a, const pixel *p, int b) { d.residual_dct4_16x16((dctcoef(*)[16])o, s, a, p, b); }, t.residual_dct4_16x16 != ref.residual_dct4_16x16},
                    {"residual_dct8_8x8", 64, [](const dct_table &d, dctcoef *o, const pixel *s, int a, const pixel *p, int b) { d.residual_dct8_8x8(o, s, a, p, b); }, t.residual_dct8_8x8 != ref.residual_dct8_8x8},
                    {"residual_dct8_16x16", 256, [](const dct_table &d, dctcoef *o, const pixel *s, int a, const pixel *p, int b) { d.residual_dct8_16x16((dctcoef(*)[64])o, s, a, p, b); }, t.residual_dct8_16x16 != ref.residual_dct8_16x16},
                };
                for (const fwd &w : fwds) {
                    variants += w.differs;
                    memset(a, 0x55, sizeof a);
                    memset(b, 0x55, sizeof b);
                    w.call(ref, a, f.s(), ss, f.p(), ps);
                    w.call(t, b, f.s(), ss, f.p(), ps);
                    const int at = first_difference(a, b, 256);
                    ASSERT_EQ(at, -1) << w.name << tail << " coefficient " << at << ": " << a[at] << " vs " << b[at];
                }
            }
            // Inverse transforms: every sample of the destination area.
            {
                alignas(32) dctcoef c[16 * 16];
                fill_coefs(rng, trial, c, 256);
                struct inv {
                    const char *name;
                    void (*call)(const dct_table &, pixel *, int, const dctcoef *);
                    bool differs;
                } invs[] = {
                    {"add_idct4x4", [](const dct_table &d, pixel *p, int s, const dctcoef *c) { d.add_idct4x4(p, s, c); }, t.add_idct4x4 != ref.add_idct4x4},
                    {"add_idct4_8x8", [](const dct_table &d, pixel *p, int s, const dctcoef *c) { d.add_idct4_8x8(p, s, (const dctcoef(*)[16])c); }, t.add_idct4_8x8 != ref.add_idct4_8x8},
                    {"add_idct4_16x16", [](const dct_table &d, pixel *p, int s, const dctcoef *c) { d.add_idct4_16x16(p, s, (const dctcoef(*)[16])c); }, t.add_idct4_16x16 != ref.add_idct4_16x16},
                    {"add_idct8_8x8", [](const dct_table &d, pixel *p, int s, const dctcoef *c) { d.add_idct8_8x8(p, s, c); }, t.add_idct8_8x8 != ref.add_idct8_8x8},
                    {"add_idct8_16x16", [](const dct_table &d, pixel *p, int s, const dctcoef *c) { d.add_idct8_16x16(p, s, (const dctcoef(*)[64])c); }, t.add_idct8_16x16 != ref.add_idct8_16x16},
                };
                for (const inv &w : invs) {
                    variants += w.differs;
                    std::vector<pixel> a = f.pred, b = f.pred;
                    const int o = 4 * pixel_fixture::stride + 3 + f.off;
                    w.call(ref, &a[o], ss, c);
                    w.call(t, &b[o], ss, c);
                    const int at = first_difference(a.data(), b.data(), a.size());
                    ASSERT_EQ(at, -1) << w.name << tail << " sample (" << (at - o) % ss << ", " << (at - o) / ss << ")";
                }
            }
            // DC transforms in place.
            {
                struct dc {
                    const char *name;
                    int n;
                    void (*r)(dctcoef *), (*nw)(dctcoef *);
                } dcs[] = {{"hadamard4x4_dc", 16, ref.hadamard4x4_dc, t.hadamard4x4_dc},
                           {"ihadamard4x4_dc", 16, ref.ihadamard4x4_dc, t.ihadamard4x4_dc},
                           {"hadamard2x2_dc", 4, ref.hadamard2x2_dc, t.hadamard2x2_dc},
                           {"ihadamard2x2_dc", 4, ref.ihadamard2x2_dc, t.ihadamard2x2_dc}};
                for (const dc &w : dcs) {
                    variants += w.r != w.nw;
                    dctcoef a[16], b[16];
                    fill_coefs(rng, trial, a, 16);
                    memcpy(b, a, sizeof a);
                    w.r(a);
                    w.nw(b);
                    const int at = first_difference(a, b, w.n);
                    ASSERT_EQ(at, -1) << w.name << tail << " value " << at;
                }
            }
        }
        EXPECT_GT(variants, 0) << "no transform variants installed for flags " << hex(flags);
    }
}

// The quantisers are called with the multipliers of the matrices in use, so
// the walk draws them from real tables: flat, small custom weights (vector
// quantisers installed) and weights down to 1 (multipliers past 16 bits: the
// table must fall back to code that handles them).
TEST(Checkasm, QuantTable) {
    quant_table ref;
    quant_init(0, nullptr, &ref);
    std::mt19937 rng(7);
    for (int kind = 0; kind < 3; kind++) {
        std::unique_ptr<vorq_encoder> h(new vorq_encoder());
        uint8_t lists[6][64];
        for (int k = 0; k < 6; k++) {
            for (int i = 0; i < 64; i++)
                lists[k][i] = kind == 0 ? 16 : kind == 1 ? (uint8_t)(4 + rng() % 60) : (uint8_t)(1 + rng() % 255);
            h->pps.scaling_list[k] = lists[k];
        }
        cqm_init(h.get());
        const vorq_cqm_tables &cqm = h->cqm;
        for (unsigned flags : flag_sets()) {
            quant_table t;
            quant_init(flags, &cqm, &t);
            if (kind < 2) {
                EXPECT_NE(t.quantize_4x4, ref.quantize_4x4) << "kind " << kind << " flags " << hex(flags);
            }
            for (int trial = 0; trial < 300; trial++) {
                const int qp = (int)(rng() % 52), list = (int)(rng() % 4), list8 = list & 1;
                const int intra = trial & 1;
                const int s4 = 15 + qp / 6, s8 = 16 + qp / 6;
                const int f4 = (1 << s4) / (intra ? 3 : 6), f8 = (1 << s8) / (intra ? 3 : 6);
                const int *mf4 = cqm.quant4_mf[list][qp % 6], *mf8 = cqm.quant8_mf[list8][qp % 6];
                const std::string tail = " kind " + std::to_string(kind) + " flags " + hex(flags) + " qp " + std::to_string(qp);
                dctcoef a[64], b[64];
                auto check = [&](const char *name, int n, int rr, int rn) {
                    ASSERT_EQ(rn, rr) << name << " result" << tail;
                    const int at = first_difference(a, b, n);
                    ASSERT_EQ(at, -1) << name << tail << " coefficient " << at << ": " << a[at] << " vs " << b[at];
                };
                fill_coefs(rng, trial, a, 64);
                memcpy(b, a, sizeof a);
                check("quantize_8x8", 64, ref.quantize_8x8(a, mf8, s8, f8), t.quantize_8x8(b, mf8, s8, f8));
                fill_coefs(rng, trial, a, 64);
                memcpy(b, a, sizeof a);
                check("quantize_4x4", 16, ref.quantize_4x4(a, mf4, s4, f4), t.quantize_4x4(b, mf4, s4, f4));
                fill_coefs(rng, trial, a, 64);
                memcpy(b, a, sizeof a);
                check("quantize_dc4x4", 16, ref.quantize_dc4x4(a, mf4[0], s8, f8), t.quantize_dc4x4(b, mf4[0], s8, f8));
                check("quantize_dc2x2", 4, ref.quantize_dc2x2(a + 16, mf4[0], s8, f8), t.quantize_dc2x2(b + 16, mf4[0], s8, f8));
                // A block quantising to nothing reports so.
                memset(a, 0, sizeof a);
                memset(b, 0, sizeof b);
                check("quantize_4x4 of zeros", 16, ref.quantize_4x4(a, mf4, s4, f4), t.quantize_4x4(b, mf4, s4, f4));
                fill_coefs(rng, trial, a, 64);
                memcpy(b, a, sizeof a);
                ref.dequantize_4x4(a, cqm.dequant4_mf[list], qp);
                t.dequantize_4x4(b, cqm.dequant4_mf[list], qp);
                check("dequantize_4x4", 16, 0, 0);
                ref.dequantize_8x8(a, cqm.dequant8_mf[list8], qp);
                t.dequantize_8x8(b, cqm.dequant8_mf[list8], qp);
                check("dequantize_8x8", 64, 0, 0);
                int32_t lv[64];
                for (int &v : lv) v = rng() % 4 ? 0 : (int)(rng() % 5) - 2;
                ASSERT_EQ(t.decimate_score15(lv), ref.decimate_score15(lv)) << tail;
                ASSERT_EQ(t.decimate_score16(lv), ref.decimate_score16(lv)) << tail;
                ASSERT_EQ(t.decimate_score64(lv), ref.decimate_score64(lv)) << tail;
                ASSERT_EQ(t.coeff_last15(lv), ref.coeff_last15(lv)) << tail;
                ASSERT_EQ(t.coeff_last16(lv), ref.coeff_last16(lv)) << tail;
                ASSERT_EQ(t.coeff_last64(lv), ref.coeff_last64(lv)) << tail;
            }
        }
    }
}

// With no CPU flags (--no-asm) every table holds exactly the plain code, and
// a flag the machine lacks selects nothing.
TEST(Checkasm, NoFlagsMeansPlainDefinitions) {
    dct_table d;
    dct_init(0, &d);
    EXPECT_EQ(d.residual_dct4x4, residual_dct4x4_c);
    EXPECT_EQ(d.add_idct4x4, add_idct4x4_c);
    EXPECT_EQ(d.residual_dct4_16x16, residual_dct4_16x16_c);
    EXPECT_EQ(d.add_idct8_16x16, add_idct8_16x16_c);
    EXPECT_EQ(d.hadamard4x4_dc, hadamard4x4_dc_c);
    EXPECT_EQ(d.ihadamard2x2_dc, hadamard2x2_dc_c);
    std::unique_ptr<vorq_encoder> h(new vorq_encoder());
    cqm_init(h.get());
    quant_table q;
    quant_init(0, &h->cqm, &q);
    EXPECT_EQ(q.quantize_4x4, quantize_4x4_c);
    EXPECT_EQ(q.quantize_8x8, quantize_8x8_c);
    EXPECT_EQ(q.quantize_dc2x2, quantize_dc2x2_c);
    EXPECT_EQ(q.dequantize_8x8, dequantize_8x8_c);
    pixel_table p;
    pixel_init(0, &p);
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) {
        EXPECT_EQ(p.sad[i], pixel_sad_c[i]);
        EXPECT_EQ(p.satd[i], pixel_satd_c[i]);
        EXPECT_EQ(p.ssd[i], pixel_ssd_c[i]);
        EXPECT_EQ(p.sad_limit[i], nullptr);
    }
    // The sum of absolute transformed differences of 8x8 Hadamard blocks has
    // no variant under any flags.
    pixel_table all;
    pixel_init(~0u, &all);
    for (int i = 0; i < PIXEL_SA8D_COUNT; i++) EXPECT_EQ(all.sa8d[i], pixel_sa8d_c[i]);
    if (!(vorq_cpu_detect() & VORQ_CPU_AVX2)) {
        pixel_table no_avx2, asked;
        pixel_init(vorq_cpu_detect(), &no_avx2);
        pixel_init(vorq_cpu_detect() | VORQ_CPU_AVX2, &asked);
        EXPECT_EQ(memcmp(&no_avx2, &asked, sizeof asked), 0);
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
                       (t.hpel_filter != ref.hpel_filter) + (t.ads != ref.ads);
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
            // Block-sum tests of the exhaustive search: integral rows of any
            // 16-bit values (they wrap), sums across the whole range.
            {
                std::vector<uint16_t> top(96), bottom(96);
                for (auto &v : top) v = (uint16_t)rng();
                for (auto &v : bottom) v = pat == PAT_MAX ? (uint16_t)(top[&v - bottom.data()] + 65280) : (uint16_t)rng();
                const int bw = 4 << (trial % 3), count = 1 + (int)(rng() % 72);
                const int sum = pat == PAT_MIN ? 0 : pat == PAT_MAX ? 65280 : (int)(rng() % 65281);
                uint16_t r[80], n[80];
                ref.ads(top.data(), bottom.data(), bw, sum, r, count);
                t.ads(top.data(), bottom.data(), bw, sum, n, count);
                for (int i = 0; i < count; i++)
                    ASSERT_EQ(n[i], r[i]) << where("ads") << " width " << bw << " sum " << sum << " candidate " << i;
                variants += ref.ads != t.ads;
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

// Intra predictors: every slot of the four tables, each 8x8 mode under every
// neighbour set, on edges that are random, flat at 0 or 255, a checkerboard,
// and steps from 0 to 255 (or back) across the middle, the steepest plane
// gradients there are. The whole area around the block must come out equal.
TEST(Checkasm, PredictTables) {
    predict_fn r16[I_PRED_16x16_COUNT], rc[I_PRED_CHROMA_COUNT], r4[I_PRED_4x4_COUNT];
    predict8x8_fn r8[I_PRED_4x4_COUNT];
    predict_16x16_init(0, r16);
    predict_chroma_init(0, rc);
    predict_4x4_init(0, r4);
    predict_8x8_init(0, r8);
    constexpr int stride = 48, rows = 24, x0 = 8, y0 = 2;
    std::mt19937 rng(31);
    std::vector<pixel> ref(stride * rows), got(stride * rows);
    auto fill = [&](int pat) {
        for (int i = 0; i < stride * rows; i++) {
            const int x = i % stride - x0, y = i / stride - y0;
            // The position along the edges: the row above by x, the left column by y.
            const int pos = y < 0 ? x : y;
            switch (pat) {
            case 0: ref[i] = (pixel)rng(); break;
            case 1: ref[i] = 255; break;
            case 2: ref[i] = 0; break;
            case 3: ref[i] = (pixel)((x + y) & 1 ? 255 : 0); break;
            case 4: ref[i] = (pixel)(pos < 8 ? 0 : 255); break;
            case 5: ref[i] = (pixel)(pos < 8 ? 255 : 0); break;
            case 6: ref[i] = (pixel)((y < 0) == (pos < 4) ? 0 : 255); break;
            default: ref[i] = (pixel)((y < 0) == (pos < 4) ? 255 : 0); break;
            }
        }
        got = ref;
    };
    auto compare = [&](const char *family, int mode, unsigned nb, unsigned flags) {
        for (int i = 0; i < stride * rows; i++)
            ASSERT_EQ(got[i], ref[i]) << family << " mode " << mode << " neighbours " << hex(nb) << " flags "
                                      << hex(flags) << " at x " << i % stride - x0 << " y " << i / stride - y0;
    };
    pixel *rb = &ref[y0 * stride + x0], *gb = &got[y0 * stride + x0];
    for (unsigned flags : flag_sets()) {
        predict_fn n16[I_PRED_16x16_COUNT], nc[I_PRED_CHROMA_COUNT], n4[I_PRED_4x4_COUNT];
        predict8x8_fn n8[I_PRED_4x4_COUNT];
        predict_16x16_init(flags, n16);
        predict_chroma_init(flags, nc);
        predict_4x4_init(flags, n4);
        predict_8x8_init(flags, n8);
        for (int pat = 0; pat < 8; pat++) {
            for (int mode = 0; mode < I_PRED_16x16_COUNT; mode++) {
                fill(pat);
                r16[mode](rb, stride);
                n16[mode](gb, stride);
                compare("16x16", mode, 0, flags);
            }
            for (int mode = 0; mode < I_PRED_CHROMA_COUNT; mode++) {
                fill(pat);
                rc[mode](rb, stride);
                nc[mode](gb, stride);
                compare("chroma", mode, 0, flags);
            }
            for (int mode = 0; mode < I_PRED_4x4_COUNT; mode++) {
                fill(pat);
                r4[mode](rb, stride);
                n4[mode](gb, stride);
                compare("4x4", mode, 0, flags);
            }
            for (int mode = 0; mode < I_PRED_4x4_COUNT; mode++)
                for (unsigned nb = 0; nb < 16; nb++) {
                    const unsigned flags8 = (nb & 1 ? NEIGHBOUR_LEFT : 0) | (nb & 2 ? NEIGHBOUR_TOP : 0) |
                                            (nb & 4 ? NEIGHBOUR_TOPRIGHT : 0) | (nb & 8 ? NEIGHBOUR_TOPLEFT : 0);
                    fill(pat);
                    r8[mode](rb, stride, flags8);
                    n8[mode](gb, stride, flags8);
                    compare("8x8", mode, flags8, flags);
                }
        }
    }
}
