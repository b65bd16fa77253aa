// Residual transforms: the 4x4 forward transform as a matrix product, the
// inverse transforms as the standard writes them (clauses 8.5.12, 8.5.13), a
// round trip through quantisation at QP 0, the block layouts and the DC
// transforms.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "core/dct.h"
#include "core/quant.h"
#include "core/tables.h"
#include "encoder/encoder.h"

namespace {

int clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Clause 8.5.12.2 for one 4x4 block, then the rounding of 8.5.12 and the
// addition of the prediction.
void std_idct4(const dctcoef d[16], int r[16]) {
    // The row pass fills f and the column pass fills h, both in int, so nothing is rounded to a
    // sample between the passes. Coefficient 4 * i + j sits at row i, column j, and the residual r
    // uses the same layout.
    int f[4][4], h[4][4];
    for (int i = 0; i < 4; i++) {  // each (horizontal) row of coefficients
        const int di0 = d[4 * i], di1 = d[4 * i + 1], di2 = d[4 * i + 2], di3 = d[4 * i + 3];
        // The halvings are arithmetic shifts that round towards minus infinity, so they must stay
        // on the single terms shown. A row {64, 0, 0, 0} gives e0 = e1 = 64 and e2 = e3 = 0, hence
        // 64 in the four outputs.
        const int e0 = di0 + di2, e1 = di0 - di2, e2 = (di1 >> 1) - di3, e3 = di1 + (di3 >> 1);
        f[i][0] = e0 + e3;
        f[i][1] = e1 + e2;
        f[i][2] = e1 - e2;
        f[i][3] = e0 - e3;
    }
    for (int j = 0; j < 4; j++) {
        const int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
        const int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3;
        h[1][j] = g1 + g2;
        h[2][j] = g1 - g2;
        h[3][j] = g0 - g3;
    }
    // Adding 32, half of 64, before the shift rounds to nearest. A lone DC of 64 reaches this
    // point as 64 everywhere and gives (64 + 32) >> 6 = 1; a DC of -128 gives -96 >> 6 = -2.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) r[4 * i + j] = (h[i][j] + 32) >> 6;
}

// Clause 8.5.13.2, the 8x8 inverse: one 1-D pass as the standard writes it.
void std_idct8_1d(const int d[8], int out[8]) {
    // The even inputs 0, 2, 4 and 6 feed e0, e2, e4 and e6, and the odd inputs feed e1, e3, e5 and
    // e7. The second stage keeps that split, with even f terms from even inputs.
    const int e0 = d[0] + d[4], e1 = -d[3] + d[5] - d[7] - (d[7] >> 1), e2 = d[0] - d[4],
              e3 = d[1] + d[7] - d[3] - (d[3] >> 1), e4 = (d[2] >> 1) - d[6], e5 = -d[1] + d[7] + d[5] + (d[5] >> 1),
              e6 = d[2] + (d[6] >> 1), e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2), f4 = e2 - e4,
              f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    // Outputs k and 7 - k are the sum and the difference of the same pair, for instance f0 + f7
    // and f0 - f7. A swapped pair or sign would therefore mirror part of the block.
    out[0] = f0 + f7;
    out[1] = f2 + f5;
    out[2] = f4 + f3;
    out[3] = f6 + f1;
    out[4] = f6 - f1;
    out[5] = f4 - f3;
    out[6] = f2 - f5;
    out[7] = f0 - f7;
}

// Runs the 1-D pass over the rows, then over the columns of that result, and rounds once at the
// end as the 4x4 version does. The copies into row and col give the pass a contiguous input.
void std_idct8(const dctcoef d[64], int r[64]) {
    int g[8][8];
    for (int i = 0; i < 8; i++) {
        int row[8], out[8];
        for (int j = 0; j < 8; j++) row[j] = d[8 * i + j];
        std_idct8_1d(row, out);
        for (int j = 0; j < 8; j++) g[i][j] = out[j];
    }
    for (int j = 0; j < 8; j++) {
        int col[8], out[8];
        for (int i = 0; i < 8; i++) col[i] = g[i][j];
        std_idct8_1d(col, out);
        for (int i = 0; i < 8; i++) r[8 * i + j] = (out[i] + 32) >> 6;
    }
}

// A zeroed 40 x 20 sample area whose origin lies two rows and two columns in: at(0, 0) is element
// 2 * 40 + 2 = 82. Valid x runs from -2 to 37 and y from -2 to 17. Copying a plane copies its
// samples, which the tests use to keep a prediction.
struct plane {
    static constexpr int stride = 40;
    std::vector<pixel> v = std::vector<pixel>(stride * 20);
    pixel *at(int x, int y) { return &v[(y + 2) * stride + x + 2]; }
};

}  // namespace

TEST(Dct, Forward4x4IsTheCoreMatrixProduct) {
    static const int C[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    std::mt19937 rng(1);
    for (int trial = 0; trial < 200; trial++) {
        plane s, p;
        // One trial in five uses the largest residual, 255 - 0 in the whole block, whose DC is 16
        // * 255 = 4080. The others draw both planes at random from a fixed seed, so a failure
        // repeats.
        for (auto &x : s.v) x = trial % 5 == 0 ? 255 : (pixel)rng();
        for (auto &x : p.v) x = trial % 5 == 0 ? 0 : (pixel)rng();
        dctcoef out[16];
        residual_dct4x4_c(out, s.at(0, 0), s.stride, p.at(0, 0), p.stride);
        int d[4][4], t[4][4];
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) d[y][x] = *s.at(x, y) - *p.at(x, y);
        // This product C * d transforms vertically; the next one multiplies by the transpose of C,
        // hence C[h][k], and transforms horizontally. The result is indexed 4 * v + h, with v the
        // vertical frequency, which also pins the coefficient order.
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                t[i][j] = 0;
                for (int k = 0; k < 4; k++) t[i][j] += C[i][k] * d[k][j];
            }
        for (int v = 0; v < 4; v++)
            for (int h = 0; h < 4; h++) {
                int want = 0;
                for (int k = 0; k < 4; k++) want += t[v][k] * C[h][k];
                ASSERT_EQ(out[4 * v + h], want) << "v " << v << " h " << h;
            }
    }
}

TEST(Dct, InverseTransformsFollowTheStandard) {
    std::mt19937 rng(2);
    for (int trial = 0; trial < 300; trial++) {
        // Coefficients in the range a conforming stream keeps them in.
        const int range = trial % 3 == 0 ? 4096 : trial % 3 == 1 ? 64 : 2000;
        plane p;
        for (auto &x : p.v) x = (pixel)rng();
        const std::vector<pixel> before = p.v;
        dctcoef d4[16], d8[64];
        // The remainder runs from 0 to 2 * range and is cast to int before the subtraction,
        // because unsigned arithmetic would wrap instead of going negative. The 8x8 block uses a
        // sixteenth of the range: 256, 4 or 125.
        for (auto &c : d4) c = (dctcoef)((int)(rng() % (2 * range + 1)) - range);
        for (auto &c : d8) c = (dctcoef)((int)(rng() % (2 * (range / 16) + 1)) - range / 16);
        int r4[16], r8[64];
        std_idct4(d4, r4);
        add_idct4x4_c(p.at(0, 0), p.stride, d4);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                ASSERT_EQ(*p.at(x, y), clip255(before[(y + 2) * p.stride + x + 2] + r4[4 * y + x])) << "4x4 " << x << "," << y;
        std_idct8(d8, r8);
        // The 8x8 block starts at x = 8, clear of the 4x4 block at x 0 to 3, so the one snapshot
        // in before still holds its prediction although the plane has already been written.
        add_idct8_8x8_c(p.at(8, 0), p.stride, d8);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(*p.at(8 + x, y), clip255(before[(y + 2) * p.stride + 8 + x + 2] + r8[8 * y + x]))
                    << "8x8 " << x << "," << y;
    }
}

TEST(Dct, InverseDcAddsAndClips) {
    plane p;
    // The first sample starts at the upper limit, the second at the lower and the rest at 100, so
    // one added DC tests both clips and the plain sum. The three calls accumulate on the same
    // block.
    for (int i = 0; i < 16; i++) *p.at(i % 4, i / 4) = (pixel)(i == 0 ? 255 : i == 1 ? 0 : 100);
    dctcoef z[16] = {};
    add_idct4x4_c(p.at(0, 0), p.stride, z);
    EXPECT_EQ(*p.at(2, 0), 100);
    dctcoef dc[16] = {64};
    add_idct4x4_c(p.at(0, 0), p.stride, dc);
    EXPECT_EQ(*p.at(0, 0), 255);
    EXPECT_EQ(*p.at(1, 0), 1);
    EXPECT_EQ(*p.at(3, 3), 101);
    // A DC of -128 adds -2 to the samples left by the previous call: 255 becomes 253, 1 is clipped
    // to 0 and 101 becomes 99.
    dctcoef m[16] = {-128};
    add_idct4x4_c(p.at(0, 0), p.stride, m);
    EXPECT_EQ(*p.at(0, 0), 253);
    EXPECT_EQ(*p.at(1, 0), 0);
    EXPECT_EQ(*p.at(3, 3), 99);
}

// Transform, quantise at QP 0 (intra rounding), dequantise and inverse
// transform: the reconstruction stays within a sample of the source. A
// wrong term in any forward or inverse formula breaks this.
TEST(Dct, RoundTripAtQp0) {
    std::unique_ptr<vorq_cqm_tables> flat(new vorq_cqm_tables());
    cqm_init(flat.get(), nullptr);
    const vorq_cqm_tables &t = *flat;
    std::mt19937 rng(3);
    for (int trial = 0; trial < 100; trial++) {
        plane s, p;
        for (auto &x : s.v) x = (pixel)rng();
        for (auto &x : p.v) x = trial % 2 ? (pixel)rng() : (pixel)128;
        // The inverse transforms add to what is already in the destination, so the reconstruction
        // has to start as a copy of the prediction.
        plane r = p;
        dctcoef c4[4][16], c8[64];
        residual_dct4_8x8_c(c4, s.at(0, 0), s.stride, p.at(0, 0), p.stride);
        for (auto &b : c4) {
            // The rounding term is a third of the divisor, 32768 / 3 = 10922, so a level is
            // rounded up only once its fraction reaches about two thirds. The 8x8 call below does
            // the same with 65536 / 3 = 21845.
            quantize_4x4_c(b, t.quant4_mf[0][0], t.quant4_mf16[0][0], 15, (1 << 15) / 3);
            dequantize_4x4_c(b, t.dequant4_mf[0], 0);
        }
        add_idct4_8x8_c(r.at(0, 0), r.stride, c4);
        residual_dct8_8x8_c(c8, s.at(8, 0), s.stride, p.at(8, 0), p.stride);
        quantize_8x8_c(c8, t.quant8_mf[0][0], t.quant8_mf16[0][0], 16, (1 << 16) / 3);
        dequantize_8x8_c(c8, t.dequant8_mf[0], 0);
        add_idct8_8x8_c(r.at(8, 0), r.stride, c8);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 16; x++) ASSERT_NEAR(*r.at(x, y), *s.at(x, y), 1) << x << "," << y;
    }
}

TEST(Dct, AreaLayouts) {
    std::mt19937 rng(4);
    plane s, p;
    for (auto &x : s.v) x = (pixel)rng();
    for (auto &x : p.v) x = (pixel)rng();
    dctcoef a16[16][16], a8[4][16], b8[4][64], one[16], one8[64];
    residual_dct4_16x16_c(a16, s.at(0, 0), s.stride, p.at(0, 0), p.stride);
    for (int i = 0; i < 16; i++) {
        // The tables give block positions in units of 4 samples, in the order the area transform
        // stores its blocks. Comparing against single transforms taken there checks both
        // coefficients and block order.
        const int x = 4 * block_idx_x[i], y = 4 * block_idx_y[i];
        residual_dct4x4_c(one, s.at(x, y), s.stride, p.at(x, y), p.stride);
        EXPECT_EQ(0, memcmp(one, a16[i], sizeof one)) << "16x16 block " << i;
    }
    residual_dct4_8x8_c(a8, s.at(0, 0), s.stride, p.at(0, 0), p.stride);
    residual_dct8_16x16_c(b8, s.at(0, 0), s.stride, p.at(0, 0), p.stride);
    for (int i = 0; i < 4; i++) {
        // For a 2 x 2 arrangement, bit 0 of i is the column and bit 1 the row: i = 2 is the block
        // at (0, 4) here and at (0, 8) for the 8x8 transform.
        residual_dct4x4_c(one, s.at(4 * (i & 1), 4 * (i >> 1)), s.stride, p.at(4 * (i & 1), 4 * (i >> 1)), p.stride);
        EXPECT_EQ(0, memcmp(one, a8[i], sizeof one)) << "8x8 area block " << i;
        residual_dct8_8x8_c(one8, s.at(8 * (i & 1), 8 * (i >> 1)), s.stride, p.at(8 * (i & 1), 8 * (i >> 1)), p.stride);
        EXPECT_EQ(0, memcmp(one8, b8[i], sizeof one8)) << "16x16 area 8x8 block " << i;
    }
    // The inverse areas put each block back where the forward took it from.
    plane r1 = p, r2 = p;
    add_idct4_16x16_c(r1.at(0, 0), r1.stride, a16);
    for (int i = 0; i < 16; i++) add_idct4x4_c(r2.at(4 * block_idx_x[i], 4 * block_idx_y[i]), r2.stride, a16[i]);
    // The whole vectors are compared, margins included, so a write outside the 16x16 area fails as
    // well.
    EXPECT_EQ(r1.v, r2.v);
    plane r3 = p, r4 = p;
    add_idct8_16x16_c(r3.at(0, 0), r3.stride, b8);
    for (int i = 0; i < 4; i++) add_idct8_8x8_c(r4.at(8 * (i & 1), 8 * (i >> 1)), r4.stride, b8[i]);
    EXPECT_EQ(r3.v, r4.v);
}

TEST(Dct, DcTransforms) {
    dctcoef c[4] = {3, -7, 100, 0};
    const dctcoef orig[4] = {3, -7, 100, 0};
    // The outputs are a + b + c + d, a - b + c - d, a + b - c - d and a - b - c + d; the second is
    // 3 + 7 + 100 - 0 = 110. Applied twice, the transform returns 4 times its input.
    hadamard2x2_dc_c(c);
    EXPECT_EQ(c[0], 96);
    EXPECT_EQ(c[1], 110);
    EXPECT_EQ(c[2], -104);
    EXPECT_EQ(c[3], -90);
    hadamard2x2_dc_c(c);
    for (int i = 0; i < 4; i++) EXPECT_EQ(c[i], 4 * orig[i]);

    // The 4x4 Hadamard: constant input v gives 16 v at DC only (halved by the
    // forward, unscaled by the inverse); the forward of the inverse gives 8x.
    dctcoef d[16];
    for (auto &x : d) x = 5;
    hadamard4x4_dc_c(d);
    EXPECT_EQ(d[0], 40);
    for (int i = 1; i < 16; i++) EXPECT_EQ(d[i], 0);
    std::mt19937 rng(6);
    dctcoef e[16], g[16];
    // Inputs stay within 1000 either way so that the unscaled inverse, at most 16 * 1000 = 16000,
    // fits in 16 bits. Larger inputs could lose the exact factor of 8.
    for (int i = 0; i < 16; i++) e[i] = g[i] = (dctcoef)((int)(rng() % 2001) - 1000);
    ihadamard4x4_dc_c(g);
    hadamard4x4_dc_c(g);
    for (int i = 0; i < 16; i++) EXPECT_EQ(g[i], 8 * e[i]) << i;
    // Sums beyond 16 bits saturate in the forward transform.
    for (auto &x : d) x = 30000;
    // The halved sum would be 16 * 30000 / 2 = 240000, far above the 16-bit maximum expected here.
    hadamard4x4_dc_c(d);
    EXPECT_EQ(d[0], 32767);
}
