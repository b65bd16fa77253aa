// Quantisers and dequantisers against the standard's scaling formulas
// (clauses 8.5.9 to 8.5.13), decimation scores and the last-level search.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "core/quant.h"
#include "encoder/encoder.h"

namespace {

// normAdjust4x4 / normAdjust8x8 v (clause 8.5.9), written out here rather than
// taken from the library so that a fault in either copy shows.
const int norm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// A row is QP % 6, and the columns follow the order of the cases in norm_adjust8, so the two must
// change together.
const int norm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                         {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// The position class comes from parity: both indices even, both odd, or mixed. With m = 2,
// position (0, 1) is mixed and gives 16. Swapping i and j changes nothing.
int norm_adjust4(int m, int i, int j) {
    if (i % 2 == 0 && j % 2 == 0) return norm4[m][0];
    if (i % 2 == 1 && j % 2 == 1) return norm4[m][1];
    return norm4[m][2];
}

// The five tests leave just the positions where one index is odd and the other is 2 modulo 4, such
// as (1, 2), which gives 24 for m = 0.
int norm_adjust8(int m, int i, int j) {
    if (i % 4 == 0 && j % 4 == 0) return norm8[m][0];
    if (i % 2 == 1 && j % 2 == 1) return norm8[m][1];
    if (i % 4 == 2 && j % 4 == 2) return norm8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return norm8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return norm8[m][4];
    return norm8[m][5];
}

// Clause 8.5.12.1 (4x4 residual, not DC): d = c LS << (qP/6 - 4) for qP >= 24,
// else (c LS + 2^(3 - qP/6)) >> (4 - qP/6).
int64_t std_scale4(int c, int ls, int qp) {
    // The split at 24 keeps both shift counts valid. QP 23 rounds with 1 << 0 and shifts right by
    // 1, while at QP 24 the rounding term would need a shift by -1. The 64-bit product keeps
    // results beyond 16 bits exact, so callers can recognise and skip them.
    if (qp >= 24) return ((int64_t)c * ls) << (qp / 6 - 4);
    return ((int64_t)c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}
// Clause 8.5.13.1 (8x8), and clause 8.5.10 (Intra16x16 luma DC) has the same form.
int64_t std_scale8(int c, int ls, int qp) {
    // Same split as in std_scale4, two QP octaves later: QP 35 still rounds with 1 << 0, and QP 36
    // is a plain multiplication.
    if (qp >= 36) return ((int64_t)c * ls) << (qp / 6 - 6);
    return ((int64_t)c * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}
// Clause 8.5.11.2, 4:2:0 chroma DC: dcC = ((f LS) << (qP/6)) >> 5.
int64_t std_scale_chroma_dc(int c, int ls, int qp) { return (((int64_t)c * ls) << (qp / 6)) >> 5; }

// Owns one set of weights and the tables cqm_init builds from it. Lists 0..3 are used as 4x4
// weights, of which the tests read the first 16 entries, and lists 4 and 5 as 8x8 weights. The
// unique_ptr makes the struct non-copyable.
struct matrices {
    std::unique_ptr<vorq_cqm_tables> tables{new vorq_cqm_tables()};
    uint8_t lists[6][64];
    // kind 0 flat, 1 random weights 1..255, 2 small random weights 4..40.
    explicit matrices(int kind, uint32_t seed = 1) {
        // A fixed seed gives the same weights on each run, so a failing kind and QP can be
        // reproduced.
        std::mt19937 rng(seed);
        for (int k = 0; k < 6; k++) {
            for (int i = 0; i < 64; i++)
                lists[k][i] = kind == 0 ? 16 : kind == 1 ? (uint8_t)(1 + rng() % 255) : (uint8_t)(4 + rng() % 37);
        }
        const uint8_t *scaling_list[6] = {lists[0], lists[1], lists[2], lists[3], lists[4], lists[5]};
        cqm_init(tables.get(), scaling_list);
    }
    const vorq_cqm_tables &t() const { return *tables; }
};

}  // namespace

// Every QP, every list, flat and custom weights: the dequantisers give what
// the standard's formulas give with LevelScale = weight x normAdjust.
TEST(Dequant, MatchesTheStandardForEveryQp) {
    // One generator feeds all the loops below, so adding or removing a draw changes the data of
    // every later case.
    std::mt19937 rng(7);
    for (int kind = 0; kind < 3; kind++) {
        matrices m(kind, 11 + kind);
        for (int qp = 0; qp <= 51; qp++) {
            for (int list = 0; list < 4; list++) {
                const uint8_t *w = m.lists[list];
                // The dequantisers work in place: d is overwritten, and c keeps the input for the
                // formula.
                dctcoef c[16], d[16];
                // Levels small enough that the standard's result fits 16 bits.
                for (int i = 0; i < 16; i++) c[i] = d[i] = (dctcoef)((int)(rng() % 33) - 16);
                dequantize_4x4_c(d, m.t().dequant4_mf[list], qp);
                for (int i = 0; i < 16; i++) {
                    const int ls = w[i] * norm_adjust4(qp % 6, i / 4, i % 4);
                    int64_t want = std_scale4(c[i], ls, qp);
                    // Large levels at high QPs still leave the range. Flat weights at QP 51 and
                    // position (1, 1) give 16 x 16 x 23 << 4 = 94208 for level 16. Such positions
                    // are skipped here; SaturatesInsteadOfWrapping covers clipping.
                    if (want < -32768 || want > 32767) continue;
                    ASSERT_EQ(d[i], want) << "4x4 kind " << kind << " qp " << qp << " list " << list << " pos " << i;
                }
                // Luma DC uses the list's position-0 scale for all 16 values.
                for (int i = 0; i < 16; i++) c[i] = d[i] = (dctcoef)((int)(rng() % 65) - 32);
                dequantize_dc4x4(d, m.t().dequant4_mf[list], qp);
                // Also the scale for the chroma DC check below, which reads the same list.
                const int ls0 = w[0] * norm_adjust4(qp % 6, 0, 0);
                for (int i = 0; i < 16; i++) {
                    int64_t want = std_scale8(c[i], ls0, qp);
                    if (want < -32768 || want > 32767) continue;
                    ASSERT_EQ(d[i], want) << "luma DC kind " << kind << " qp " << qp << " pos " << i;
                }
                for (int i = 0; i < 4; i++) c[i] = d[i] = (dctcoef)((int)(rng() % 65) - 32);
                dequantize_dc2x2(d, m.t().dequant4_mf[list], qp);
                for (int i = 0; i < 4; i++) {
                    int64_t want = std_scale_chroma_dc(c[i], ls0, qp);
                    if (want < -32768 || want > 32767) continue;
                    ASSERT_EQ(d[i], want) << "chroma DC kind " << kind << " qp " << qp << " pos " << i;
                }
            }
            // The 8x8 lists sit at 4 and 5 in m.lists, but dequant8_mf counts them from 0.
            for (int list = 0; list < 2; list++) {
                const uint8_t *w = m.lists[4 + list];
                dctcoef c[64], d[64];
                for (int i = 0; i < 64; i++) c[i] = d[i] = (dctcoef)((int)(rng() % 33) - 16);
                dequantize_8x8_c(d, m.t().dequant8_mf[list], qp);
                for (int i = 0; i < 64; i++) {
                    const int ls = w[i] * norm_adjust8(qp % 6, i / 8, i % 8);
                    int64_t want = std_scale8(c[i], ls, qp);
                    if (want < -32768 || want > 32767) continue;
                    ASSERT_EQ(d[i], want) << "8x8 kind " << kind << " qp " << qp << " list " << list << " pos " << i;
                }
            }
        }
    }
}

// With q6 = QP / 6, shifting left by q6 and then right by 5 drops bits while q6 < 5. From QP 30 on
// nothing is lost, so the results there are exact multiples.
TEST(Dequant, ChromaDcTruncatesBelowQp30AndMultipliesFrom30) {
    matrices m(0);
    // Flat weights: entry 0 at QP % 6 = 0 is 16 x 10 = 160.
    dctcoef d[4] = {-1, 1, -3, 0};
    dequantize_dc2x2(d, m.t().dequant4_mf[0], 0);  // (k 160) >> 5: -5, 5, -15, 0
    EXPECT_EQ(d[0], -5);
    EXPECT_EQ(d[1], 5);
    EXPECT_EQ(d[2], -15);
    dctcoef t[4] = {-1, 1, -1, 1};
    dequantize_dc2x2(t, m.t().dequant4_mf[2], 2);  // 16 x 13 = 208: -208 >> 5 = -7 (towards minus infinity)
    EXPECT_EQ(t[0], -7);
    // 208 / 32 is 6.5, so the pair -7 and 6 pins down a plain arithmetic shift: division towards
    // zero would give -6 for the negative value, and adding half a step first would give 7 for the
    // positive one.
    EXPECT_EQ(t[1], 6);
    dctcoef u[4] = {-3, 3, 0, 1};
    dequantize_dc2x2(u, m.t().dequant4_mf[0], 30);  // q6 = 5: k x 160 exactly
    EXPECT_EQ(u[0], -480);
    EXPECT_EQ(u[1], 480);
    EXPECT_EQ(u[3], 160);
}

// The random weights cannot spoil the expectation. At QP 51 even weight 1 scales by at least 25 <<
// 2 in the 8x8 case and 14 << 4 in the 4x4 case, so full-range inputs overflow 16 bits at every
// position.
TEST(Dequant, SaturatesInsteadOfWrapping) {
    matrices m(1, 5);
    dctcoef d[64];
    for (int i = 0; i < 64; i++) d[i] = (dctcoef)(i & 1 ? -32768 : 32767);
    dequantize_8x8_c(d, m.t().dequant8_mf[0], 51);
    for (int i = 0; i < 64; i++) EXPECT_EQ(d[i], i & 1 ? -32768 : 32767) << i;
    dctcoef e[16];
    for (int i = 0; i < 16; i++) e[i] = (dctcoef)(i & 1 ? -32768 : 32767);
    dequantize_4x4_c(e, m.t().dequant4_mf[1], 51);
    for (int i = 0; i < 16; i++) EXPECT_EQ(e[i], i & 1 ? -32768 : 32767) << i;
}

// The quantisers against sign(c) ((|c| m + f) >> s) at the shifts and
// rounding constants the macroblock coder uses, with every multiplier size.
TEST(Quant, MatchesTheDeadZoneFormula) {
    std::mt19937 rng(3);
    // The magnitude is quantised and clipped before the sign returns, so results are symmetric and
    // the lowest level is -32767, not -32768.
    auto want = [](int c, int m, int s, int f) {
        int64_t a = (((int64_t)(c < 0 ? -c : c) * m) + f) >> s;
        if (a > 32767) a = 32767;
        return (int)(c < 0 ? -a : a);
    };
    for (int kind = 0; kind < 3; kind++) {
        matrices m(kind, 21 + kind);
        for (int qp = 0; qp <= 51; qp++) {
            for (int inter = 0; inter < 2; inter++) {
                const int s4 = 15 + qp / 6, s8 = 16 + qp / 6;
                // The rounding term is a third of a step for intra and a sixth for inter, which
                // widens the inter dead zone. At QP 0 the 4x4 step is 32768: f4 is 10922 or 5461,
                // so level 1 starts at |c| m = 21846 or 27307.
                const int f4 = (1 << s4) / (inter ? 6 : 3), f8 = (1 << s8) / (inter ? 6 : 3);
                const int *mf4 = m.t().quant4_mf[inter][qp % 6];
                const int *mf8 = m.t().quant8_mf[inter][qp % 6];
                dctcoef c4[16], d4[16], c8[64], d8[64];
                for (int i = 0; i < 16; i++) c4[i] = d4[i] = (dctcoef)((int)(rng() % 18361) - 9180);
                for (int i = 0; i < 64; i++) c8[i] = d8[i] = (dctcoef)((int)(rng() % 32641) - 16320);
                int nz4 = quantize_4x4_c(d4, mf4, m.t().quant4_mf16[inter][qp % 6], s4, f4);
                int nz8 = quantize_8x8_c(d8, mf8, m.t().quant8_mf16[inter][qp % 6], s8, f8);
                int any4 = 0, any8 = 0;
                for (int i = 0; i < 16; i++) {
                    ASSERT_EQ(d4[i], want(c4[i], mf4[i], s4, f4)) << "qp " << qp << " pos " << i;
                    // Levels are ORed rather than summed, so opposite signs cannot cancel. The
                    // comparison below then requires the return value to be exactly 0 or 1.
                    any4 |= d4[i];
                }
                for (int i = 0; i < 64; i++) {
                    ASSERT_EQ(d8[i], want(c8[i], mf8[i], s8, f8)) << "qp " << qp << " pos " << i;
                    any8 |= d8[i];
                }
                EXPECT_EQ(nz4, any4 != 0);
                EXPECT_EQ(nz8, any8 != 0);

                // DC blocks use the position-0 4x4 multiplier with the 8x8 shift and rounding, one
                // bit more than the 4x4 shift. The draw covers -32767..32767.
                dctcoef dc[16], dq[16];
                for (int i = 0; i < 16; i++) dc[i] = dq[i] = (dctcoef)((int)(rng() % 65535) - 32767);
                quantize_dc4x4_c(dq, mf4[0], s8, f8);
                for (int i = 0; i < 16; i++) ASSERT_EQ(dq[i], want(dc[i], mf4[0], s8, f8)) << "dc qp " << qp;
                // This overwrites the first four inputs in dc, so it must follow the loop that
                // still needs them. With equal parameters the 2x2 result must match the first four
                // 4x4 levels.
                quantize_dc2x2_c(dc, mf4[0], s8, f8);
                for (int i = 0; i < 4; i++) ASSERT_EQ(dc[i], dq[i]) << "2x2 dc qp " << qp;
            }
        }
    }
}

TEST(Quant, SymmetricZeroPreservingAndReportsNonZero) {
    matrices m(0);
    const int *mf = m.t().quant4_mf[0][0];
    dctcoef pos[16], neg[16];
    for (int i = 0; i < 16; i++) {
        pos[i] = (dctcoef)(i * 611);
        neg[i] = (dctcoef)-pos[i];
    }
    quantize_4x4_c(pos, mf, m.t().quant4_mf16[0][0], 15, (1 << 15) / 3);
    quantize_4x4_c(neg, mf, m.t().quant4_mf16[0][0], 15, (1 << 15) / 3);
    EXPECT_EQ(pos[0], 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(neg[i], -pos[i]) << i;

    // Below the dead zone everything quantises to 0 and the result says so.
    dctcoef small[64] = {};
    small[5] = 1;
    small[63] = -1;
    // At shift 24 a coefficient of 1 would need a multiplier of at least 2^24 - 2796202 = 13981014
    // to reach level 1.
    EXPECT_EQ(quantize_8x8_c(small, m.t().quant8_mf[0][0], m.t().quant8_mf16[0][0], 24, (1 << 24) / 6), 0);
    for (int i = 0; i < 64; i++) EXPECT_EQ(small[i], 0);
    // The sole non-zero value is in the last place, so the return value has to take account of the
    // whole block.
    dctcoef dc[4] = {0, 0, 0, -4000};
    EXPECT_EQ(quantize_dc2x2_c(dc, 13107, 16, (1 << 16) / 3), 1);
    EXPECT_EQ(dc[3], -800);  // (4000 x 13107 + 21845) >> 16
}

// 32767 x 209712 is about 6.9 x 10^9, more than 32 bits hold, and after the shift by 15 the level
// is still 209705, so both the wide product and the clip are exercised.
TEST(Quant, ExtremeMultipliersSaturateTheLevel) {
    // Weight 1 at QP % 6 = 0 gives 13107 x 16 = 209712.
    int mf[16];
    for (int i = 0; i < 16; i++) mf[i] = 209712;
    dctcoef d[16];
    for (int i = 0; i < 16; i++) d[i] = (dctcoef)(i & 1 ? -32768 : 32767);
    quantize_4x4_c(d, mf, nullptr, 15, 0);  // the plain code reads only the full multipliers
    // Negative levels stop at -32767 because the magnitude is clipped, unlike the dequantisers,
    // which reach -32768.
    for (int i = 0; i < 16; i++) EXPECT_EQ(d[i], i & 1 ? -32768 + 1 : 32767) << i;
}

// A level of magnitude 1 scores by the zeros between it and the previous non-zero level, with
// longer runs scoring less; any larger magnitude makes the whole block 9. Indices 11 and 24 in a
// 64-level block have runs of 11 and 12 and score 2 + 1. The same run can score differently by
// block size: run 3 gives 1 in 16 levels but 3 in 64.
TEST(Decimate, ScoresByRunAndMagnitude) {
    struct row {
        const char *name;
        int count;
        std::vector<std::pair<int, int>> levels;  // (index, value)
        int score;
    };
    const row rows[] = {
        {"empty 16", 16, {}, 0},
        {"empty 64", 64, {}, 0},
        {"one at 0", 16, {{0, 1}}, 3},
        {"one at 5 (run 5)", 16, {{5, -1}}, 1},
        {"one at 6 (run 6)", 16, {{6, 1}}, 0},
        {"two adjacent", 16, {{0, 1}, {1, -1}}, 6},
        {"magnitude 2", 16, {{15, 2}}, 9},
        {"magnitude 2 behind ones", 16, {{0, 1}, {9, -2}}, 9},
        {"run 3 and 0", 16, {{3, 1}, {4, 1}}, 1 + 3},
        {"15 levels last", 15, {{14, 1}}, 0},
        {"15 levels, index 15 ignored", 15, {{15 - 1, 0}, {2, 1}}, 2},
        {"64: run 3", 64, {{3, 1}}, 3},
        {"64: run 4", 64, {{4, 1}}, 2},
        {"64: run 11 and 12", 64, {{11, 1}, {24, -1}}, 2 + 1},
        {"64: run 23 then 24", 64, {{23, 1}, {48, 1}}, 1 + 0},
        {"64: large", 64, {{63, -3}}, 9},
    };
    quant_table t;
    quant_init(0, nullptr, &t);
    for (const row &r : rows) {
        int32_t lv[64] = {};
        for (auto [i, v] : r.levels) lv[i] = v;
        // The row's count selects the function, so a count other than 15 or 16 goes to the
        // 64-level one.
        int got = r.count == 15 ? t.decimate_score15(lv) : r.count == 16 ? t.decimate_score16(lv) : t.decimate_score64(lv);
        EXPECT_EQ(got, r.score) << r.name;
    }
    // A 15-level call never looks at entry 15.
    int32_t lv[16] = {};
    lv[15] = 5;
    EXPECT_EQ(t.decimate_score15(lv), 0);
    EXPECT_EQ(t.coeff_last15(lv), -1);
}

// The array is filled step by step and not cleared, so each expectation depends on the writes
// before it. An all-zero block gives -1, which keeps it distinct from a last level at index 0.
TEST(CoeffLast, FindsTheLastNonZero) {
    quant_table t;
    quant_init(0, nullptr, &t);
    int32_t lv[64] = {};
    EXPECT_EQ(t.coeff_last16(lv), -1);
    EXPECT_EQ(t.coeff_last64(lv), -1);
    lv[0] = -1;
    EXPECT_EQ(t.coeff_last15(lv), 0);
    // 70000 does not fit 16 bits, so the search is also tried on a level that needs the full
    // int32_t.
    lv[9] = 70000;
    EXPECT_EQ(t.coeff_last16(lv), 9);
    lv[15] = 1;
    EXPECT_EQ(t.coeff_last16(lv), 15);
    // Entry 15 is set by now, but the 15-level search stops at index 14 and still finds 9.
    EXPECT_EQ(t.coeff_last15(lv), 9);
    lv[63] = -2;
    EXPECT_EQ(t.coeff_last64(lv), 63);
}
