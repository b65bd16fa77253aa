// Intra predictors against the standard's formulas (clauses 8.3.1.2, 8.3.2.2,
// 8.3.3, 8.3.4), written here per sample from p[x, y] on random neighbours.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "core/macroblock.h"
#include "core/predict.h"

namespace {

// A plane with room around the block: the block sits at (24, 8), so the row
// above, 16 samples above-right and the left column all exist in memory.
struct plane_fixture {
    // The widest need is a 16x16 block plus 16 samples above-right: columns 24 to 55 of 64. The 8
    // rows above and 16 below it let check() notice stray writes on every side.
    static constexpr int stride = 64, x0 = 24, y0 = 8;
    std::vector<pixel> buf = std::vector<pixel>(stride * 40);
    // Seeded by each test, so a failure repeats with the same samples.
    std::mt19937 rng;
    explicit plane_fixture(uint32_t seed) : rng(seed) {}
    pixel *block() { return &buf[y0 * stride + x0]; }
    // p[x, y] relative to the block, read before prediction.
    int p(int x, int y) const { return before[(y0 + y) * stride + x0 + x]; }
    // Snapshot taken by randomise(), and the source of every reference value. Predictors overwrite
    // buf, so reading neighbours from here keeps the expected values independent of what was
    // written. Samples a test pokes into buf by hand are not in it; such tests compare with
    // constants or their own formula instead of calling check().
    std::vector<pixel> before;
    // kind 0 uniform random, 1 extremes only (0 / 255), 2 a narrow band.
    void randomise(int kind) {
        // Kind 1 produces the steepest gradients, which push plane prediction into clipping; kind
        // 2 keeps samples within 100 to 107.
        for (auto &v : buf) v = kind == 0 ? (pixel)rng() : kind == 1 ? (rng() & 1 ? 255 : 0) : (pixel)(100 + rng() % 8);
        before = buf;
    }
    // Compares the n x m block with want(x, y) and checks that nothing
    // outside it changed.
    void check(int w, int h, const std::function<int(int, int)> &want, const std::string &what) {
        // Walks the whole buffer, not just the block, so a write anywhere in it is seen.
        for (int y = -y0; y < 40 - y0; y++)
            for (int x = -x0; x < stride - x0; x++) {
                const int got = buf[(y0 + y) * stride + x0 + x];
                const bool inside = x >= 0 && x < w && y >= 0 && y < h;
                const int exp = inside ? want(x, y) : p(x, y);
                // ASSERT_EQ leaves only this function, so callers test HasFatalFailure() to stop
                // their own loops after the first mismatch.
                ASSERT_EQ(got, exp) << what << " at (" << x << ", " << y << ")" << (inside ? "" : " outside the block");
            }
    }
};

// Clamps to the 8-bit sample range, as the plane formulas need.
int clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Indexed by mode number, so the order must follow the I_PRED_4x4 values. The 8x8 test uses the
// same names.
const char *name4[] = {"V", "H", "DC", "DDL", "DDR", "VR", "HD", "VL", "HU", "DC_LEFT", "DC_TOP", "DC_128"};

// Clause 8.3.1.2, Intra4x4 sample prediction with every neighbour present.
int ref4x4(int mode, const std::function<int(int, int)> &p, int x, int y) {
    switch (mode) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    // Eight samples in all, so adding 4 before the shift by 3 rounds to nearest.
    case 2: {
        int s = 0;
        for (int i = 0; i < 4; i++) s += p(i, -1) + p(-1, i);
        return (s + 4) >> 3;
    }
    case 3:
        // The general formula would need p(8, -1) here, one past the eight samples above, so p(7,
        // -1) is counted three times.
        if (x == 3 && y == 3) return (p(6, -1) + 3 * p(7, -1) + 2) >> 2;
        return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
    case 4:
        if (x > y) return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y) return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        // On the main diagonal the filter bends around the corner sample, taking one neighbour
        // from each edge.
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case 5: {
        // z tells which edge the direction hits: zero or more lands on the row above, -1 on the
        // corner, and less on the left column. Even values fall between two samples and average
        // them; odd values use the three-tap filter.
        const int z = 2 * x - y;
        if (z >= 0 && z % 2 == 0) return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0) return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        // Only x = 0 with y = 2 or 3 gets here, so x does not appear. For y = 2 the samples are
        // left 1, left 0 and the corner.
        return (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
    }
    case 6: {
        // The mirror image of case 5, with x and y exchanged and the left column in the role of
        // the row above.
        const int z = 2 * y - x;
        if (z >= 0 && z % 2 == 0) return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0) return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
    }
    case 7:
        // Even rows average two samples and odd rows filter three, moving one sample right every
        // two rows. The farthest read is p(6, -1), at x = y = 3.
        if (y % 2 == 0) return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
    case 8: {
        const int z = x + 2 * y;
        // The direction runs off the bottom of the left column: beyond z = 5 the last sample is
        // repeated, and at z = 5 it is weighted three times because p(-1, 4) is not a neighbour.
        if (z > 5) return p(-1, 3);
        if (z == 5) return (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
        if (z % 2 == 0) return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
        return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
    }
    case 9: return (p(-1, 0) + p(-1, 1) + p(-1, 2) + p(-1, 3) + 2) >> 2;
    case 10: return (p(0, -1) + p(1, -1) + p(2, -1) + p(3, -1) + 2) >> 2;
    default: return 128;
    }
}

// Clause 8.3.2.2.1: reference sample substitution and filtering, from the
// neighbours the flags say exist. Returns p'(x, y) for the row above
// (x = -1..15) and the left column (y = 0..7).
struct filtered8 {
    int top[17];  // top[x + 1] = p'[x, -1], x = -1..15
    int left[8];
    // The corner p'[-1, -1] is stored in top[0], so any negative y reads top, even for x = -1.
    int p(int x, int y) const { return y < 0 ? top[x + 1] : left[y]; }
};

filtered8 filter8(const plane_fixture &f, unsigned nb) {
    // Entries for missing neighbours stay 0. Only modes whose required neighbours exist may be
    // checked against the result.
    filtered8 r = {};
    const bool L = nb & NEIGHBOUR_LEFT, T = nb & NEIGHBOUR_TOP, TR = nb & NEIGHBOUR_TOPRIGHT,
               TL = nb & NEIGHBOUR_TOPLEFT;
    auto P = [&](int x, int y) {
        if (y == -1 && x >= 8 && !TR) return f.p(7, -1);  // substitution for a missing above-right
        return f.p(x, y);
    };
    if (T) {
        // Without the corner, the first sample takes its weight: 3 * p(0, -1) + p(1, -1). The flag
        // decides, since memory holds a value there either way.
        r.top[1] = TL ? (P(-1, -1) + 2 * P(0, -1) + P(1, -1) + 2) >> 2 : (3 * P(0, -1) + P(1, -1) + 2) >> 2;
        // Sample 7 is filtered with sample 8, so even purely vertical prediction depends on
        // whether the above-right samples exist or are substituted.
        for (int x = 1; x <= 14; x++) r.top[x + 1] = (P(x - 1, -1) + 2 * P(x, -1) + P(x + 1, -1) + 2) >> 2;
        // Nothing lies to the right of sample 15, so it counts three times.
        r.top[16] = (P(14, -1) + 3 * P(15, -1) + 2) >> 2;
    }
    if (TL) {
        // The corner is filtered along the edges that exist: with both it uses one neighbour from
        // each, with one it leans on that edge, and with neither it stays unfiltered.
        if (!T || !L) {
            if (T) r.top[0] = (3 * P(-1, -1) + P(0, -1) + 2) >> 2;
            else if (L) r.top[0] = (3 * P(-1, -1) + P(-1, 0) + 2) >> 2;
            else r.top[0] = P(-1, -1);
        } else {
            r.top[0] = (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
        }
    }
    if (L) {
        r.left[0] = TL ? (P(-1, -1) + 2 * P(-1, 0) + P(-1, 1) + 2) >> 2 : (3 * P(-1, 0) + P(-1, 1) + 2) >> 2;
        for (int y = 1; y <= 6; y++) r.left[y] = (P(-1, y - 1) + 2 * P(-1, y) + P(-1, y + 1) + 2) >> 2;
        // The bottom sample has no neighbour below and is weighted three times.
        r.left[7] = (P(-1, 6) + 3 * P(-1, 7) + 2) >> 2;
    }
    return r;
}

// Clause 8.3.2.2.2 onwards, on the filtered samples.
int ref8x8(int mode, const filtered8 &q, int x, int y) {
    // Lets the formulas below keep the p[x, y] notation while reading filtered samples.
    auto p = [&](int a, int b) { return q.p(a, b); };
    switch (mode) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    case 2: {
        int s = 0;
        // Sixteen filtered samples, rounded by 8 and shifted by 4.
        for (int i = 0; i < 8; i++) s += p(i, -1) + p(-1, i);
        return (s + 8) >> 4;
    }
    case 3:
        // p(16, -1) does not exist, so the last of the 16 samples above is weighted three times.
        if (x == 7 && y == 7) return (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
        return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
    case 4:
        if (x > y) return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y) return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case 5: {
        const int z = 2 * x - y;
        if (z >= 0 && z % 2 == 0) return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0) return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        // Unlike in the 4x4 case, several columns reach this branch, so 2 * x is subtracted. For x
        // = 1, y = 4 the samples are left 1, left 0 and the corner.
        return (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case 6: {
        const int z = 2 * y - x;
        if (z >= 0 && z % 2 == 0) return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0) return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        // The same step along the row above: x = 4, y = 1 reads samples 1, 0 and the corner.
        return (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case 7:
        if (y % 2 == 0) return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
    case 8: {
        const int z = x + 2 * y;
        // The left column ends at 7, so the limits move from 5 to 13: at x = 7, y = 3 the filter
        // would need p(-1, 8).
        if (z > 13) return p(-1, 7);
        if (z == 13) return (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
        if (z % 2 == 0) return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
        return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
    }
    case 9: {
        int s = 0;
        for (int i = 0; i < 8; i++) s += p(-1, i);
        return (s + 4) >> 3;
    }
    case 10: {
        int s = 0;
        for (int i = 0; i < 8; i++) s += p(i, -1);
        return (s + 4) >> 3;
    }
    default: return 128;
    }
}

// Clauses 8.3.3 / 8.3.4 DC with the neighbours that exist, for an n x n
// block: the standard's DC rules, per 4x4 chroma block for chroma.
int ref_dc16(const plane_fixture &f, bool L, bool T, int, int) {
    int st = 0, sl = 0;
    // Both sums are always formed, but a sum counts only when its flag is set. The position
    // arguments are unused because the whole block gets one value.
    for (int i = 0; i < 16; i++) st += f.p(i, -1), sl += f.p(-1, i);
    if (L && T) return (st + sl + 16) >> 5;
    if (L) return (sl + 8) >> 4;
    if (T) return (st + 8) >> 4;
    return 128;
}
int ref_dc_chroma(const plane_fixture &f, bool L, bool T, int x, int y) {
    // Origin of the 4x4 block containing the sample: (5, 2) belongs to the one at (4, 0), which
    // uses p(4..7, -1) and p(-1, 0..3).
    const int xo = x & ~3, yo = y & ~3;
    int st = 0, sl = 0;
    for (int i = 0; i < 4; i++) st += f.p(xo + i, -1), sl += f.p(-1, yo + i);
    // The top-left and bottom-right blocks average both edges when both exist.
    if ((xo == 0 && yo == 0) || (xo > 0 && yo > 0)) {
        if (L && T) return (st + sl + 4) >> 3;
        if (L) return (sl + 2) >> 2;
        if (T) return (st + 2) >> 2;
        return 128;
    }
    // The top-right block prefers the row above, even when the left column is also available.
    if (xo > 0 && yo == 0) {
        if (T) return (st + 2) >> 2;
        if (L) return (sl + 2) >> 2;
        return 128;
    }
    // The bottom-left block has the opposite preference: left first, then above.
    if (L) return (sl + 2) >> 2;
    if (T) return (st + 2) >> 2;
    return 128;
}

}  // namespace

TEST(Predict4x4, EveryModeMatchesTheStandard) {
    predict_fn pf[I_PRED_4x4_COUNT];
    predict_4x4_init(0, pf);
    plane_fixture f(1);
    for (int trial = 0; trial < 60; trial++)
        for (int mode = 0; mode < I_PRED_4x4_COUNT; mode++) {
            // Fresh samples for every mode, because the previous prediction overwrote the block
            // and the snapshot must match the buffer.
            f.randomise(trial % 3);
            pf[mode](f.block(), f.stride);
            f.check(4, 4, [&](int x, int y) { return ref4x4(mode, [&](int a, int b) { return f.p(a, b); }, x, y); },
                    std::string("4x4 ") + name4[mode]);
            if (HasFatalFailure()) return;
        }
}

TEST(Predict4x4, DcOfEdges) {
    predict_fn pf[I_PRED_4x4_COUNT];
    predict_4x4_init(0, pf);
    plane_fixture f(2);
    f.randomise(0);
    pixel *b = f.block();
    // The eight edge samples average 127.5, so the expected 128 shows that the half is rounded up.
    for (int i = 0; i < 4; i++) b[i - f.stride] = 0, b[i * f.stride - 1] = 255;
    pf[I_PRED_4x4_DC](b, f.stride);
    EXPECT_EQ(b[0], 128);  // (0 + 1020 + 4) >> 3
    EXPECT_EQ(b[3 * f.stride + 3], 128);
}

// Every mode under every neighbour set it may be used with; samples the flags
// say are missing hold random values, so any use of them shows.
TEST(Predict8x8, EveryModeAndNeighbourSetMatchesTheStandard) {
    // The 8x8 predictors share the 4x4 mode numbers but also take the neighbour flags, since their
    // reference filtering depends on them.
    predict8x8_fn pf[I_PRED_4x4_COUNT];
    predict_8x8_init(0, pf);
    plane_fixture f(3);
    const unsigned L = NEIGHBOUR_LEFT, T = NEIGHBOUR_TOP, TR = NEIGHBOUR_TOPRIGHT, TL = NEIGHBOUR_TOPLEFT;
    struct use {
        int mode;
        std::vector<unsigned> sets;
    };
    // All eight combinations that include the row above. Corner and above-right alter the filtered
    // row, so each gets its own check.
    const std::vector<unsigned> any_top = {T, T | TR, T | TL, T | TL | TR, T | L, T | L | TR, T | L | TL, T | L | TL | TR};
    const std::vector<unsigned> any_left = {L, L | TL, L | T, L | T | TL, L | T | TL | TR};
    const std::vector<unsigned> both = {L | T, L | T | TR, L | T | TL, L | T | TL | TR};
    // The diagonal modes that cross the corner need left, top and corner; only above-right may
    // vary.
    const std::vector<unsigned> all3 = {L | T | TL, L | T | TL | TR};
    // DC_128 reads no neighbours, so its sets are just samples of the possible flags.
    const use uses[] = {
        {I_PRED_4x4_V, any_top},   {I_PRED_4x4_H, any_left},       {I_PRED_4x4_DC, both},
        {I_PRED_4x4_DDL, any_top}, {I_PRED_4x4_DDR, all3},         {I_PRED_4x4_VR, all3},
        {I_PRED_4x4_HD, all3},     {I_PRED_4x4_VL, any_top},       {I_PRED_4x4_HU, any_left},
        {I_PRED_4x4_DC_LEFT, any_left}, {I_PRED_4x4_DC_TOP, any_top}, {I_PRED_4x4_DC_128, {0, L, T, L | T | TL | TR}},
    };
    for (int trial = 0; trial < 30; trial++)
        for (const use &u : uses)
            for (unsigned nb : u.sets) {
                f.randomise(trial % 3);
                // Works on the snapshot, so it must follow randomise(), which refreshes it.
                const filtered8 q = filter8(f, nb);
                pf[u.mode](f.block(), f.stride, nb);
                f.check(8, 8, [&](int x, int y) { return ref8x8(u.mode, q, x, y); },
                        std::string("8x8 ") + name4[u.mode] + " neighbours " + std::to_string(nb));
                if (HasFatalFailure()) return;
            }
}

TEST(Predict8x8, WithoutTopRightDiagonalUsesTheLastSampleAbove) {
    predict8x8_fn pf[I_PRED_4x4_COUNT];
    predict_8x8_init(0, pf);
    plane_fixture f(4);
    f.randomise(0);
    pixel *b = f.block();
    for (int x = 0; x < 8; x++) b[x - f.stride] = 40;
    for (int x = 8; x < 16; x++) b[x - f.stride] = 250;  // must not be read
    // With above-right substituted by 40, every filter step sees equal samples: (4 * 40 + 2) >> 2
    // is 40. The corner still holds a random value, but its flag is clear.
    pf[I_PRED_4x4_DDL](b, f.stride, NEIGHBOUR_TOP | NEIGHBOUR_LEFT);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) EXPECT_EQ(b[y * f.stride + x], 40) << x << "," << y;
}

TEST(Predict16x16, EveryModeMatchesTheStandard) {
    predict_fn pf[I_PRED_16x16_COUNT];
    predict_16x16_init(0, pf);
    plane_fixture f(5);
    auto plane = [&](int x, int y) {  // clause 8.3.3.4
        int H = 0, V = 0;
        for (int i = 0; i <= 7; i++) {
            // The differences are taken symmetrically around sample 7; the last step, i = 7, reads
            // the corner p(-1, -1) in both sums.
            H += (i + 1) * (f.p(8 + i, -1) - f.p(6 - i, -1));
            V += (i + 1) * (f.p(-1, 8 + i) - f.p(-1, 6 - i));
        }
        // For a ramp rising 3 per sample H is 1224, so b = (6120 + 32) >> 6 = 96, which the final
        // shift by 5 turns back into 3 per sample.
        const int a = 16 * (f.p(-1, 15) + f.p(15, -1)), b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
        return clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
    };
    struct row {
        int mode;
        bool L, T;  // the neighbours the mode stands for
    };
    const row rows[] = {{I_PRED_16x16_V, false, true},         {I_PRED_16x16_H, true, false},
                        {I_PRED_16x16_DC, true, true},         {I_PRED_16x16_P, true, true},
                        {I_PRED_16x16_DC_LEFT, true, false},   {I_PRED_16x16_DC_TOP, false, true},
                        {I_PRED_16x16_DC_128, false, false}};
    for (int trial = 0; trial < 40; trial++)
        for (const row &r : rows) {
            f.randomise(trial % 3);
            pf[r.mode](f.block(), f.stride);
            f.check(16, 16, [&](int x, int y) {
                switch (r.mode) {
                case I_PRED_16x16_V: return f.p(x, -1);
                case I_PRED_16x16_H: return f.p(-1, y);
                case I_PRED_16x16_P: return plane(x, y);
                // The DC variants differ only in the L and T flags of their row; the other modes
                // ignore them.
                default: return ref_dc16(f, r.L, r.T, x, y);
                }
            }, "16x16 mode " + std::to_string(r.mode));
            if (HasFatalFailure()) return;
        }
}

TEST(PredictChroma, EveryModeMatchesTheStandard) {
    predict_fn pf[I_PRED_CHROMA_COUNT];
    predict_chroma_init(0, pf);
    plane_fixture f(6);
    auto plane = [&](int x, int y) {  // clause 8.3.4.4, 4:2:0
        int H = 0, V = 0;
        for (int i = 0; i <= 3; i++) {
            // The half-size version is centred on sample 3, and i = 3 reaches the corner.
            H += (i + 1) * (f.p(4 + i, -1) - f.p(2 - i, -1));
            V += (i + 1) * (f.p(-1, 4 + i) - f.p(-1, 2 - i));
        }
        // The factor 34 replaces 5 because fewer samples feed the sum: a ramp of 3 per sample
        // gives H = 180 and again b = 6152 >> 6 = 96.
        const int a = 16 * (f.p(-1, 7) + f.p(7, -1)), b = (34 * H + 32) >> 6, c = (34 * V + 32) >> 6;
        return clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
    };
    struct row {
        int mode;
        bool L, T;
    };
    const row rows[] = {{I_PRED_CHROMA_DC, true, true},        {I_PRED_CHROMA_H, true, false},
                        {I_PRED_CHROMA_V, false, true},        {I_PRED_CHROMA_P, true, true},
                        {I_PRED_CHROMA_DC_LEFT, true, false},  {I_PRED_CHROMA_DC_TOP, false, true},
                        {I_PRED_CHROMA_DC_128, false, false}};
    for (int trial = 0; trial < 40; trial++)
        for (const row &r : rows) {
            f.randomise(trial % 3);
            pf[r.mode](f.block(), f.stride);
            f.check(8, 8, [&](int x, int y) {
                switch (r.mode) {
                case I_PRED_CHROMA_V: return f.p(x, -1);
                case I_PRED_CHROMA_H: return f.p(-1, y);
                case I_PRED_CHROMA_P: return plane(x, y);
                // All four DC modes come here and are told apart by the row's flags, which pick
                // the edges for each 4x4 block.
                default: return ref_dc_chroma(f, r.L, r.T, x, y);
                }
            }, "chroma mode " + std::to_string(r.mode));
            if (HasFatalFailure()) return;
        }
}

// A linear ramp is reproduced by plane prediction, and a steep one clips.
TEST(Predict16x16, PlaneReproducesARampAndClips) {
    predict_fn pf[I_PRED_16x16_COUNT];
    predict_16x16_init(0, pf);
    // Slope 3 peaks at 150 inside the block and never clips; slope 8 would reach 300 at the
    // bottom-right corner.
    for (int slope : {3, 8}) {
        plane_fixture f(7);
        f.randomise(0);
        pixel *b = f.block();
        auto line = [&](int x, int y) { return 60 + slope * (x + y); };  // at most 172 on the edges
        // Starting at -1 sets the corner as well; both assignments then write the same sample with
        // the same value.
        for (int i = -1; i < 16; i++) b[i - f.stride] = (pixel)line(i, -1), b[i * f.stride - 1] = (pixel)line(-1, i);
        pf[I_PRED_16x16_P](b, f.stride);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const int got = b[y * f.stride + x];
                // Slope 8 gives b = 16352 >> 6 = 255 rather than 256, so the plane is slightly
                // flatter than the ramp and a tolerance of 1 is needed.
                EXPECT_NEAR(got, clip1(line(x, y)), 1) << x << "," << y;
                // The margin above 255 keeps that rounding from mattering, so these samples must
                // be exactly 255.
                if (line(x, y) >= 262) {
                    EXPECT_EQ(got, 255) << x << "," << y;
                }
            }
    }
}
