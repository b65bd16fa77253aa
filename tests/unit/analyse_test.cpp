// Intra mode decision: candidate modes by neighbour availability, and which
// partition flags each slice type obeys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <vector>

#include "encoder/analyse.h"
#include "encoder/encoder.h"
#include "tests/unit/encode_harness.h"

namespace {

std::vector<int> list_of(int (*fn)(unsigned, int *), unsigned n) {
    int modes[9];
    const int count = fn(n, modes);
    return std::vector<int>(modes, modes + count);
}

int candidates16(unsigned n, int *m) { return intra_16x16_candidates(n, m); }
int candidates_chroma(unsigned n, int *m) { return intra_chroma_candidates(n, m); }
int candidates4(unsigned n, int *m) { return intra_4x4_candidates(n, m); }

TEST(IntraAnalysis, CandidateModesNeedTheirNeighbours) {
    const unsigned L = NEIGHBOUR_LEFT, T = NEIGHBOUR_TOP, TL = NEIGHBOUR_TOPLEFT, TR = NEIGHBOUR_TOPRIGHT;
    struct row {
        unsigned neighbours;
        std::vector<int> m16, chroma, m4;
    } rows[] = {
        {0, {I_PRED_16x16_DC_128}, {I_PRED_CHROMA_DC_128}, {I_PRED_4x4_DC_128}},
        {L, {I_PRED_16x16_DC_LEFT, I_PRED_16x16_H}, {I_PRED_CHROMA_DC_LEFT, I_PRED_CHROMA_H},
         {I_PRED_4x4_DC_LEFT, I_PRED_4x4_H, I_PRED_4x4_HU}},
        {T | TR, {I_PRED_16x16_DC_TOP, I_PRED_16x16_V}, {I_PRED_CHROMA_DC_TOP, I_PRED_CHROMA_V},
         {I_PRED_4x4_DC_TOP, I_PRED_4x4_V, I_PRED_4x4_DDL, I_PRED_4x4_VL}},
        // Left and top without the corner: the 16x16 and chroma lists need
        // the corner for plane prediction, the 4x4 list does not.
        {L | T, {I_PRED_16x16_DC_LEFT, I_PRED_16x16_H}, {I_PRED_CHROMA_DC_LEFT, I_PRED_CHROMA_H},
         {I_PRED_4x4_DC, I_PRED_4x4_H, I_PRED_4x4_V, I_PRED_4x4_DDL, I_PRED_4x4_DDR, I_PRED_4x4_VR, I_PRED_4x4_HD,
          I_PRED_4x4_VL, I_PRED_4x4_HU}},
        {L | T | TL, {I_PRED_16x16_V, I_PRED_16x16_H, I_PRED_16x16_DC, I_PRED_16x16_P},
         {I_PRED_CHROMA_V, I_PRED_CHROMA_H, I_PRED_CHROMA_DC, I_PRED_CHROMA_P},
         {I_PRED_4x4_DC, I_PRED_4x4_H, I_PRED_4x4_V, I_PRED_4x4_DDL, I_PRED_4x4_DDR, I_PRED_4x4_VR, I_PRED_4x4_HD,
          I_PRED_4x4_VL, I_PRED_4x4_HU}},
    };
    for (const row &r : rows) {
        EXPECT_EQ(list_of(candidates16, r.neighbours), r.m16) << "neighbours " << r.neighbours;
        EXPECT_EQ(list_of(candidates_chroma, r.neighbours), r.chroma) << "neighbours " << r.neighbours;
        EXPECT_EQ(list_of(candidates4, r.neighbours), r.m4) << "neighbours " << r.neighbours;
    }
}

TEST(IntraAnalysis, Lambda2Table) {
    // max(1, round(0.9 * 2^((q - 12) / 3)))
    for (int q = 0; q < 52; q++) {
        const int want = std::max(1, (int)std::floor(0.9 * std::pow(2.0, (q - 12) / 3.0) + 0.5));
        EXPECT_EQ(lambda2_table[q], want) << "QP " << q;
    }
}

// Counts of each macroblock class per slice type after coding `frames`
// pictures with the given partition flags for P slices.
struct class_counts {
    int64_t i_slices[MB_CLASS_COUNT] = {};
    int64_t p_slices[MB_CLASS_COUNT] = {};
};

void quiet(void *, int, const char *, va_list) {}

class_counts encode_counting(unsigned inter, int dct8x8) {
    class_counts c;
    vorq_params p;
    vorq_param_default(&p);
    p.width = 64;
    p.height = 48;
    p.cabac = 0;
    p.inter = inter;
    p.dct8x8 = dct8x8;
    p.log_callback = quiet;
    // The last picture, coded as P (no scene-cut test), is diagonal stripes
    // unrelated to the others: intra prediction wins there wherever it is
    // tried, the diagonal 4x4 and 8x8 modes most of all.
    p.scenecut = -1;
    vorq_encoder *h = vorq_encoder_open(&p);
    EXPECT_TRUE(h);
    if (!h) return c;
    std::vector<uint8_t> clip = synth_clip(64, 48, 3);
    uint8_t *last = clip.data() + 2 * 64 * 48 * 3 / 2;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) last[64 * y + x] = ((x + y) / 4) & 1 ? 200 : 60;
    std::fill(last + 64 * 48, last + 64 * 48 * 3 / 2, (uint8_t)128);
    vorq_picture in;
    vorq_picture_alloc(&in, VORQ_CSP_I420, 64, 48);
    const size_t luma = 64 * 48;
    for (int f = 0; f < 3; f++) {
        const uint8_t *src = clip.data() + (size_t)f * luma * 3 / 2;
        memcpy(in.img.plane[0], src, luma);
        memcpy(in.img.plane[1], src + luma, luma / 4);
        memcpy(in.img.plane[2], src + luma * 5 / 4, luma / 4);
        in.pts = f;
        vorq_nal *nal;
        int n;
        vorq_picture out{};
        vorq_encoder_encode(h, &nal, &n, &in, &out);
    }
    for (int t = 0; t < MB_CLASS_COUNT; t++) {
        c.i_slices[t] = h->stats.mb_count[SLICE_TYPE_I][t];
        c.p_slices[t] = h->stats.mb_count[SLICE_TYPE_P][t];
    }
    vorq_picture_clean(&in);
    vorq_encoder_close(h);
    return c;
}

// I slices always try 4x4 (and 8x8 with the 8x8 transform); P slices only the
// intra partitions named in `inter`.
TEST(IntraAnalysis, PartitionFlagsBySliceType) {
    REQUIRE_PARAMETER_SETS();
    const class_counts none = encode_counting(0, 1);
    EXPECT_GT(none.i_slices[MB_I4x4] + none.i_slices[MB_I8x8], 0);
    EXPECT_EQ(none.p_slices[MB_I4x4] + none.p_slices[MB_I8x8], 0);
    EXPECT_GT(none.p_slices[MB_I16x16], 0);

    const class_counts i4 = encode_counting(VORQ_ANALYSE_I4x4, 1);
    EXPECT_GT(i4.p_slices[MB_I4x4], 0);
    EXPECT_EQ(i4.p_slices[MB_I8x8], 0);

    const class_counts i8 = encode_counting(VORQ_ANALYSE_I8x8, 1);
    EXPECT_EQ(i8.p_slices[MB_I4x4], 0);
    EXPECT_GT(i8.p_slices[MB_I8x8], 0);

    const class_counts no8x8 = encode_counting(VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_I8x8, 0);
    EXPECT_EQ(no8x8.i_slices[MB_I8x8] + no8x8.p_slices[MB_I8x8], 0);
}

}  // namespace
