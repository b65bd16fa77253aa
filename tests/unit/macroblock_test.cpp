// Macroblock context (neighbour availability, vector, mode and coefficient
// count predictors), decimation, and whole-picture properties of intra coding:
// lossless reconstruction, codable levels at low QPs and the PSNR report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "core/tables.h"
#include "encoder/encoder.h"
#include "encoder/macroblock.h"
#include "encoder/slice.h"
#include "tests/support/decoder.h"
#include "tests/unit/encode_harness.h"

namespace {

struct encoder_closer {
    void operator()(vorq_encoder *h) const { vorq_encoder_close(h); }
};
using encoder_ptr = std::unique_ptr<vorq_encoder, encoder_closer>;

void quiet(void *, int, const char *, va_list) {}

encoder_ptr open_encoder(int width, int height) {
    vorq_params p;
    vorq_param_default(&p);
    p.width = width;
    p.height = height;
    p.cabac = 0;
    p.log_callback = quiet;
    return encoder_ptr(vorq_encoder_open(&p));
}

// Prepares h for mb_cache_load outside a picture: a P slice from first_mb.
void begin_slice(vorq_encoder *h, int first_mb) {
    vorq_slice *sl = h->slices[0];
    h->fenc = h->fdec;
    sl->sh.slice_type = SLICE_TYPE_P;
    sl->sh.first_mb = first_mb;
    sl->sh.num_ref_idx_l0_active = 1;
    slice_mb_init(h, sl);
}

int block_index(int x, int y) {
    for (int i = 0; i < 16; i++)
        if (block_idx_x[i] == x && block_idx_y[i] == y) return i;
    return -1;
}

// Availability of a neighbouring block derived from geometry alone: a block
// inside the macroblock exists when it is coded earlier; outside, the
// neighbouring macroblock decides; below-right positions never exist.
unsigned expected_block_flags(int x, int y, int n, unsigned mb_flags, bool use_block_order) {
    auto inside_before = [&](int nx, int ny) {
        if (use_block_order) return block_index(nx, ny) < block_index(x, y);
        return ny * n + nx < y * n + x;
    };
    auto at = [&](int nx, int ny) -> bool {
        if (nx >= n) {
            if (ny < 0) return mb_flags & NEIGHBOUR_TOPRIGHT;
            return false;
        }
        if (nx < 0 && ny < 0) return mb_flags & NEIGHBOUR_TOPLEFT;
        if (nx < 0) return mb_flags & NEIGHBOUR_LEFT;
        if (ny < 0) return mb_flags & NEIGHBOUR_TOP;
        return inside_before(nx, ny);
    };
    unsigned f = 0;
    if (at(x - 1, y)) f |= NEIGHBOUR_LEFT;
    if (at(x, y - 1)) f |= NEIGHBOUR_TOP;
    if (at(x + 1, y - 1)) f |= NEIGHBOUR_TOPRIGHT;
    if (at(x - 1, y - 1)) f |= NEIGHBOUR_TOPLEFT;
    return f;
}

TEST(MacroblockContext, NeighbourAvailabilityFollowsSlicesAndCodingOrder) {
    encoder_ptr h = open_encoder(48, 48);  // 3 x 3 macroblocks
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    for (int first : {0, 4}) {  // a slice from the top, and one starting mid-row at (1, 1)
        begin_slice(h.get(), first);
        for (int a = first; a < 9; a++) {
            const int mx = a % 3, my = a / 3;
            mb_cache_load(&sl->mb, mx, my);
            const vorq_mb &m = sl->mb;
            unsigned want = 0;
            if (mx > 0 && a - 1 >= first) want |= NEIGHBOUR_LEFT;
            if (a - 3 >= first) want |= NEIGHBOUR_TOP;
            if (mx < 2 && a - 2 >= first) want |= NEIGHBOUR_TOPRIGHT;
            if (mx > 0 && a - 4 >= first) want |= NEIGHBOUR_TOPLEFT;
            const std::string where = "slice from " + std::to_string(first) + ", macroblock " + std::to_string(a);
            ASSERT_EQ(m.neighbour, want) << where;
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(m.neighbour4[i], expected_block_flags(block_idx_x[i], block_idx_y[i], 4, want, true))
                    << where << ", 4x4 block " << i;
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(m.neighbour8[k], expected_block_flags(k & 1, k >> 1, 2, want, false))
                    << where << ", 8x8 block " << k;
        }
    }
}

TEST(MacroblockContext, Block6SeesAllFourNeighboursInTheFirstColumn) {
    encoder_ptr h = open_encoder(48, 48);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    begin_slice(h.get(), 0);
    mb_cache_load(&sl->mb, 0, 1);  // no left macroblock
    const unsigned all = NEIGHBOUR_LEFT | NEIGHBOUR_TOP | NEIGHBOUR_TOPRIGHT | NEIGHBOUR_TOPLEFT;
    EXPECT_EQ(sl->mb.neighbour4[6], all);
    for (int i : {0, 2, 8, 10}) EXPECT_FALSE(sl->mb.neighbour4[i] & NEIGHBOUR_LEFT) << "block " << i;
}

TEST(MacroblockContext, AbsentNeighboursCarrySentinels) {
    encoder_ptr h = open_encoder(48, 48);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    begin_slice(h.get(), 0);
    mb_cache_load(&sl->mb, 0, 0);
    const vorq_mb &m = sl->mb;
    for (int e : {4, 5, 6, 7, 11, 19, 27, 35}) {
        EXPECT_EQ(m.cache.intra4x4_pred_mode[e], -1) << e;
        EXPECT_EQ(m.cache.non_zero_count[e], 0x80) << e;
    }
    for (int e : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35}) EXPECT_EQ(m.cache.ref[0][e], -2) << e;
    EXPECT_EQ(mb_predict_intra4x4_mode(&sl->mb, 0), 2);
    EXPECT_EQ(mb_predict_non_zero_code(&sl->mb, 0), 0);
    EXPECT_EQ(mb_predict_non_zero_code(&sl->mb, 16), 0);
}

TEST(MacroblockContext, SavedDataReachesTheNextMacroblocks) {
    encoder_ptr h = open_encoder(48, 48);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    begin_slice(h.get(), 0);
    vorq_mb &m = sl->mb;
    mb_cache_load(&sl->mb, 0, 0);
    m.type = MB_I4x4;
    m.qp = 26;
    m.last_qp = 26;
    m.cbp_luma = 1;
    for (int i = 0; i < 16; i++) m.cache.intra4x4_pred_mode[scan8[i]] = (int8_t)(i % 9);
    for (int i = 0; i < 24; i++) m.cache.non_zero_count[scan8[i]] = (uint8_t)i;
    mb_cache_save(&sl->mb);

    mb_cache_load(&sl->mb, 1, 0);  // right of it: the left column
    EXPECT_EQ(m.cache.intra4x4_pred_mode[scan8[0] - 1], 5 % 9);
    EXPECT_EQ(m.cache.intra4x4_pred_mode[scan8[10] - 1], 15 % 9);
    EXPECT_EQ(m.cache.non_zero_count[scan8[2] - 1], 7);
    EXPECT_EQ(m.cache.non_zero_count[scan8[16] - 1], 17);
    EXPECT_EQ(m.cache.non_zero_count[scan8[22] - 1], 23);
    EXPECT_EQ(m.cache.ref[0][11], -1);  // intra: "not used" rather than absent

    mb_cache_load(&sl->mb, 0, 1);  // below it: the bottom row
    EXPECT_EQ(m.cache.intra4x4_pred_mode[scan8[0] - 8], 10 % 9);
    EXPECT_EQ(m.cache.intra4x4_pred_mode[scan8[5] - 8], 15 % 9);
    EXPECT_EQ(m.cache.non_zero_count[scan8[4] - 8], 14);
    EXPECT_EQ(m.cache.non_zero_count[scan8[17] - 8], 19);
    // Coefficient counts: the rounded mean of both, or the one present.
    m.cache.non_zero_count[scan8[0] - 1] = 3;
    m.cache.non_zero_count[scan8[0] - 8] = 4;
    EXPECT_EQ(mb_predict_non_zero_code(&sl->mb, 0), 4);
    m.cache.non_zero_count[scan8[0] - 1] = 0x80;
    EXPECT_EQ(mb_predict_non_zero_code(&sl->mb, 0), 4);
    // Intra modes: the DC variants count as DC.
    m.cache.intra4x4_pred_mode[scan8[0] - 1] = I_PRED_4x4_DC_128;
    m.cache.intra4x4_pred_mode[scan8[0] - 8] = I_PRED_4x4_HU;
    EXPECT_EQ(mb_predict_intra4x4_mode(&sl->mb, 0), 2);
}

TEST(MacroblockContext, SkippedQpChangeFallsBackToThePreviousQp) {
    encoder_ptr h = open_encoder(48, 48);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    begin_slice(h.get(), 0);
    vorq_mb &m = sl->mb;
    struct row { int type, cbp_luma, cbp_chroma, stored; } rows[] = {
        {MB_I4x4, 0, 0, 20},   // nothing coded: no mb_qp_delta
        {MB_I4x4, 0, 1, 30},
        {MB_I16x16, 0, 0, 30}, // always carries mb_qp_delta
        {MB_IPCM, 0, 0, 20},
    };
    for (const row &r : rows) {
        mb_cache_load(&sl->mb, 0, 0);
        m.type = r.type;
        m.cbp_luma = r.cbp_luma;
        m.cbp_chroma = r.cbp_chroma;
        m.last_qp = 20;
        m.qp = 30;
        mb_cache_save(&sl->mb);
        EXPECT_EQ(m.qp_array[0], r.stored) << "class " << r.type;
        EXPECT_EQ(m.last_qp, r.stored);
    }
}

// Vector prediction from hand-filled caches.
struct mv_case {
    const char *name;
    int partition, idx, width, ref;
    struct { int entry, ref, x, y; } nb[4];  // a, b, c, d neighbours (entry -1: unused)
    int want_x, want_y;
};

TEST(MacroblockContext, VectorPredictionRules) {
    encoder_ptr h = open_encoder(48, 48);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    const int s0 = scan8[0], s8 = scan8[8], s4 = scan8[4];
    const mv_case cases[] = {
        {"median", PART_16x16, 0, 4, 0, {{s0 - 1, 0, 1, 9}, {s0 - 8, 0, 5, 2}, {s0 - 4, 0, 3, 7}, {-1, 0, 0, 0}}, 3, 7},
        {"one matching reference", PART_16x16, 0, 4, 1,
         {{s0 - 1, 0, 1, 9}, {s0 - 8, 1, 5, 2}, {s0 - 4, 0, 3, 7}, {-1, 0, 0, 0}}, 5, 2},
        {"only the left exists", PART_16x16, 0, 4, 0, {{s0 - 1, 1, -6, 4}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}}, -6, 4},
        {"above-right missing: above-left used", PART_16x16, 0, 4, 0,
         {{s0 - 1, 0, 1, 1}, {s0 - 8, 0, 2, 2}, {s0 - 9, 0, 9, 9}, {-1, 0, 0, 0}}, 2, 2},
        {"16x8 upper takes the top", PART_16x8, 0, 4, 2,
         {{s0 - 1, 2, 1, 1}, {s0 - 8, 2, 8, -8}, {s0 - 4, 2, 3, 3}, {-1, 0, 0, 0}}, 8, -8},
        {"16x8 lower takes the left", PART_16x8, 8, 4, 1,
         {{s8 - 1, 1, -3, 5}, {s8 - 8, 1, 0, 0}, {s8 - 9, 1, 7, 7}, {-1, 0, 0, 0}}, -3, 5},
        {"8x16 left takes the left", PART_8x16, 0, 2, 0,
         {{s0 - 1, 0, 11, 12}, {s0 - 8, 0, 0, 0}, {s0 - 6, 0, 1, 1}, {-1, 0, 0, 0}}, 11, 12},
        {"8x16 right takes the above-right", PART_8x16, 4, 2, 0,
         {{s4 - 1, 0, 1, 1}, {s4 - 8, 0, 2, 2}, {s4 - 6, 0, 13, -1}, {-1, 0, 0, 0}}, 13, -1},
    };
    for (const mv_case &c : cases) {
        vorq_mb &m = sl->mb;
        memset(m.cache.ref, -2, sizeof(m.cache.ref));
        memset(m.cache.mv, 0, sizeof(m.cache.mv));
        m.partition = c.partition;
        for (const auto &n : c.nb) {
            if (n.entry < 0) continue;
            m.cache.ref[0][n.entry] = (int8_t)n.ref;
            m.cache.mv[0][n.entry][0] = (int16_t)n.x;
            m.cache.mv[0][n.entry][1] = (int16_t)n.y;
        }
        m.cache.ref[0][scan8[c.idx]] = (int8_t)c.ref;
        int16_t mvp[2];
        mb_predict_mv(&sl->mb, 0, c.idx, c.width, mvp);
        EXPECT_EQ(mvp[0], c.want_x) << c.name;
        EXPECT_EQ(mvp[1], c.want_y) << c.name;
    }
}

TEST(MacroblockContext, SkipVectorIsZeroAtEdgesAndNextToStillNeighbours) {
    encoder_ptr h = open_encoder(48, 48);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    vorq_mb &m = sl->mb;
    auto setup = [&](int ref_a, int ax, int ref_b, int bx) {
        memset(m.cache.ref, -2, sizeof(m.cache.ref));
        memset(m.cache.mv, 0, sizeof(m.cache.mv));
        m.cache.ref[0][11] = (int8_t)ref_a;
        m.cache.mv[0][11][0] = (int16_t)ax;
        m.cache.ref[0][4] = (int8_t)ref_b;
        m.cache.mv[0][4][0] = (int16_t)bx;
        m.cache.ref[0][8] = 0;
        m.cache.mv[0][8][0] = 6;
    };
    int16_t mv[2];
    setup(-2, 0, 0, 5);  // left absent
    mb_predict_mv_pskip(&sl->mb, mv);
    EXPECT_EQ(mv[0], 0);
    setup(0, 0, 0, 5);  // left still with reference 0
    mb_predict_mv_pskip(&sl->mb, mv);
    EXPECT_EQ(mv[0], 0);
    setup(0, 4, 0, 5);  // otherwise the 16x16 median
    mb_predict_mv_pskip(&sl->mb, mv);
    EXPECT_EQ(mv[0], 5);
}

// Direct prediction of macroblock (1, 1) of a 3x3 B picture whose
// co-located picture (list-1 entry 0) is filled by hand.
struct direct_fixture {
    encoder_ptr h;
    vorq_slice *sl = nullptr;
    vorq_frame *col = nullptr;

    explicit direct_fixture(int direct) {
        vorq_params p;
        vorq_param_default(&p);
        p.width = p.height = 48;
        p.cabac = 0;
        p.bframes = 1;
        p.direct = direct;
        p.log_callback = quiet;
        h.reset(vorq_encoder_open(&p));
        if (!h) return;
        sl = h->slices[0];
        col = h->frames.reference[1];
        h->ref0_count = h->ref1_count = 1;
        h->ref0[0] = col;
        h->ref1[0] = col;
        h->fenc = h->fdec;
        sl->sh.slice_type = SLICE_TYPE_B;
        sl->sh.first_mb = 0;
        sl->sh.direct_spatial_mv_pred = direct == VORQ_DIRECT_PRED_SPATIAL;
        slice_mb_init(h.get(), sl);
        mb_cache_load(&sl->mb, 1, 1);
        memset(sl->mb.cache.ref, -2, sizeof(sl->mb.cache.ref));
        memset(sl->mb.cache.mv, 0, sizeof(sl->mb.cache.mv));
    }
    // Every block of the co-located macroblock: class, list-0 ref and vector.
    void set_col(int type, int ref0, int mx, int my) {
        const vorq_mb &m = sl->mb;
        col->mb_type[m.mb_xy] = (int8_t)type;
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++) col->ref[0][m.b8_xy + x + y * m.b8_stride] = (int8_t)ref0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                col->mv[0][m.b4_xy + x + y * m.b4_stride][0] = (int16_t)mx;
                col->mv[0][m.b4_xy + x + y * m.b4_stride][1] = (int16_t)my;
            }
    }
    void neighbour(int list, int entry, int ref, int mx, int my) {
        sl->mb.cache.ref[list][entry] = (int8_t)ref;
        sl->mb.cache.mv[list][entry][0] = (int16_t)mx;
        sl->mb.cache.mv[list][entry][1] = (int16_t)my;
    }
    // The prediction in every 4x4 block must be (ref, mx, my) for the list.
    void expect_all(int list, int ref, int mx, int my, const char *what) {
        for (int i = 0; i < 16; i++) {
            const int e = scan8[i];
            EXPECT_EQ(sl->mb.cache.ref[list][e], ref) << what << ", list " << list << ", block " << i;
            EXPECT_EQ(sl->mb.cache.mv[list][e][0], mx) << what << ", list " << list << ", block " << i;
            EXPECT_EQ(sl->mb.cache.mv[list][e][1], my) << what << ", list " << list << ", block " << i;
        }
    }
};

TEST(MacroblockContext, SpatialDirectPrediction) {
    {
        direct_fixture f(VORQ_DIRECT_PRED_SPATIAL);
        ASSERT_TRUE(f.h);
        f.set_col(MB_P_L0, 0, 1, -1);
        ASSERT_EQ(mb_predict_mv_direct16x16(&f.sl->mb), 1);
        // No neighbour uses either list: references 0 and zero vectors.
        f.expect_all(0, 0, 0, 0, "no neighbours");
        f.expect_all(1, 0, 0, 0, "no neighbours");
    }
    for (int col_mv : {1, 2}) {
        direct_fixture f(VORQ_DIRECT_PRED_SPATIAL);
        ASSERT_TRUE(f.h);
        f.neighbour(0, 11, 1, 4, 4);  // left, reference 1
        f.neighbour(0, 4, 0, 8, 0);   // top, reference 0: the smallest wins
        f.set_col(MB_P_L0, 0, col_mv, -1);
        ASSERT_EQ(mb_predict_mv_direct16x16(&f.sl->mb), 1);
        // A co-located block standing still (|mv| <= 1) zeroes reference 0's vector.
        if (col_mv == 1) f.expect_all(0, 0, 0, 0, "still co-located");
        else f.expect_all(0, 0, 8, 0, "moving co-located");
        f.expect_all(1, -1, 0, 0, "list 1 unused");
        // The saved prediction comes back block by block.
        memset(f.sl->mb.cache.ref, 5, sizeof(f.sl->mb.cache.ref));
        for (int k = 0; k < 4; k++) mb_load_mv_direct8x8(&f.sl->mb, k);
        f.expect_all(1, -1, 0, 0, "reloaded");
    }
}

TEST(MacroblockContext, TemporalDirectPrediction) {
    direct_fixture f(VORQ_DIRECT_PRED_TEMPORAL);
    ASSERT_TRUE(f.h);
    vorq_mb &m = f.sl->mb;
    m.dist_scale_factor[0][0] = 128;  // halfway between the references
    m.map_col_to_list0[0] = 0;
    m.map_col_to_list0[1] = -2;

    f.set_col(MB_P_L0, 0, 8, -4);
    ASSERT_EQ(mb_predict_mv_direct16x16(&f.sl->mb), 1);
    f.expect_all(0, 0, 4, -2, "scaled");
    f.expect_all(1, 0, -4, 2, "scaled");

    f.set_col(MB_I16x16, -1, 0, 0);
    ASSERT_EQ(mb_predict_mv_direct16x16(&f.sl->mb), 1);
    f.expect_all(0, 0, 0, 0, "intra co-located");

    f.set_col(MB_P_L0, 1, 8, -4);  // its reference is not in list 0
    EXPECT_EQ(mb_predict_mv_direct16x16(&f.sl->mb), 0);

    direct_fixture none(VORQ_DIRECT_PRED_NONE);
    ASSERT_TRUE(none.h);
    EXPECT_EQ(mb_predict_mv_direct16x16(&none.sl->mb), 0);
}

TEST(MacroblockContext, BipredWeights) {
    direct_fixture f(VORQ_DIRECT_PRED_TEMPORAL);
    ASSERT_TRUE(f.h);
    vorq_frame past, future;
    past.poc = 0;
    future.poc = 8;
    f.h->ref0[0] = &past;
    f.h->ref1[0] = &future;
    vorq_frame current;
    current.poc = 2;
    f.sl->mb.picture.fenc = &current;
    mb_bipred_init(&f.sl->mb);
    // tb 2, td 8: tx = (16384 + 4) / 8 = 2048, scale (2 * 2048 + 32) >> 6 = 64.
    EXPECT_EQ(f.sl->mb.dist_scale_factor[0][0], 64);
    EXPECT_EQ(f.sl->mb.bipred_weight[0][0], 32);  // --weightb off
    f.sl->mb.picture.weightb = 1;
    mb_bipred_init(&f.sl->mb);
    EXPECT_EQ(f.sl->mb.bipred_weight[0][0], 64 - (64 >> 2));
}

// Noise reduction sees every luma 4x4 block of the final coding once (never
// the trial codings of the analysis), whichever slice codes it.
TEST(MacroblockCoding, NoiseReductionCountsEveryBlockOnce) {
    REQUIRE_PARAMETER_SETS();
    const int w = 64, hgt = 64, frames = 3;
    const std::vector<yuv_picture> src = split_i420(synth_clip(w, hgt, frames), w, hgt);
    for (int threads : {1, 4}) {
        vorq_params p;
        vorq_param_default(&p);
        p.width = w;
        p.height = hgt;
        p.cabac = 0;
        p.nr = 100;
        p.keyint = 1;  // intra only: every macroblock codes its 16 luma blocks
        p.threads = threads;
        p.log_callback = quiet;
        encoder_ptr h(vorq_encoder_open(&p));
        ASSERT_TRUE(h);
        for (int f = 0; f < frames; f++) {
            vorq_picture in{};
            in.pts = f;
            in.img.csp = VORQ_CSP_I420;
            in.img.plane_count = 3;
            for (int c = 0; c < 3; c++) {
                in.img.plane[c] = const_cast<uint8_t *>(src[(size_t)f].plane(c));
                in.img.stride[c] = src[(size_t)f].plane_width(c);
            }
            vorq_nal *nal;
            int n;
            vorq_picture out{};
            ASSERT_EQ(vorq_encoder_encode(h.get(), &nal, &n, &in, &out), 0);
        }
        EXPECT_EQ(h->nr.count[0], 16u * h->mb_count * frames) << threads << " slices";
        EXPECT_EQ(h->nr.count[1] + h->nr.count[2] + h->nr.count[3], 0u);
        bool some_offset = false;
        for (int pos = 1; pos < 16; pos++) some_offset |= h->nr.offset[0][pos] > 0;
        EXPECT_TRUE(some_offset);
        EXPECT_EQ(h->nr.offset[0][0], (int)(100u * h->nr.count[0]));  // the DC is never summed
    }
}

TEST(MacroblockContext, SearchCandidates) {
    encoder_ptr h = open_encoder(48, 48);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    vorq_frame *l0 = h->frames.reference[1];
    vorq_frame cur;
    cur.poc = 4;
    l0->poc = 2;
    l0->ref_count[0] = 0;
    h->ref0_count = 1;
    h->ref0[0] = l0;
    h->fenc = h->fdec;
    sl->sh.slice_type = SLICE_TYPE_P;
    sl->sh.first_mb = 0;
    sl->sh.num_ref_idx_l0_active = 1;
    slice_mb_init(h.get(), sl);
    vorq_mb &m = sl->mb;
    // Left (3) is a skip and offers nothing; top (1), top-left (0) and
    // top-right (2) offer their 16x16 results.
    for (int a = 0; a < 4; a++) {
        m.mvr[0][0][a][0] = (int16_t)(10 + a);
        m.mvr[0][0][a][1] = (int16_t)(-a);
        m.mb_type[a] = a == 3 ? MB_P_SKIP : MB_P_L0;
    }
    mb_cache_load(&sl->mb, 1, 1);
    int16_t mvc[8][2];
    ASSERT_EQ(mb_predict_mv_ref16x16(&sl->mb, 0, 0, mvc), 3);
    EXPECT_EQ(mvc[0][0], 11);
    EXPECT_EQ(mvc[1][0], 10);
    EXPECT_EQ(mvc[2][0], 12);

    // Temporal candidates from list-0 entry 0 at the macroblock, right of it
    // and below it, scaled by the POC distances (here 2 / 2).
    l0->ref_count[0] = 1;
    l0->ref_poc[0][0] = 0;
    memset(l0->ref[0], 0, 4 * (size_t)h->mb_count);
    for (int i = 0; i < 16 * h->mb_count; i++) {
        l0->mv[0][i][0] = 8;
        l0->mv[0][i][1] = 4;
    }
    sl->mb.picture.fenc = &cur;
    ASSERT_EQ(mb_predict_mv_ref16x16(&sl->mb, 0, 0, mvc), 6);
    for (int k = 3; k < 6; k++) {
        EXPECT_EQ(mvc[k][0], 8);
        EXPECT_EQ(mvc[k][1], 4);
    }
    h->fenc = nullptr;
}

TEST(MacroblockContext, TransformSizeAllowed) {
    std::unique_ptr<vorq_mb> mb(new vorq_mb());
    vorq_mb &m = *mb;
    mb_context_init(&m, 3, 3);
    for (int inference : {0, 1}) {
        m.picture.direct_8x8_inference = inference;
        struct row { int type, sub, allowed; } rows[] = {
            {MB_I4x4, 0, 1},           {MB_P_L0, 0, 1},
            {MB_P_SKIP, 0, 0},         {MB_B_SKIP, 0, 0},
            {MB_B_DIRECT, 0, inference},
            {MB_P_8x8, SUB_L0_8x8, 1}, {MB_P_8x8, SUB_L0_8x4, 0},
            {MB_B_8x8, SUB_BI_8x8, 1}, {MB_B_8x8, SUB_L1_4x4, 0},
            {MB_B_8x8, SUB_DIRECT_8x8, inference},
        };
        for (const row &r : rows) {
            m.type = r.type;
            for (int k = 0; k < 4; k++) m.sub_partition[k] = k == 2 ? r.sub : SUB_L0_8x8;
            EXPECT_EQ(mb_transform_8x8_allowed(&m), r.allowed)
                << "class " << r.type << " sub " << r.sub << " inference " << inference;
        }
    }
}

// A picture coded twice (its first output buffer too small) is counted once;
// the strongest setting on that many blocks gives offsets beyond 32 bits,
// which saturate.
TEST(MacroblockCoding, NoiseReductionSurvivesARecodedPicture) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(1024, 1024, &log);
    p.qp = 1;
    p.keyint = 1;
    p.nr = 65536;
    const int w = p.width, hgt = p.height;
    synth_options opt;
    opt.pattern = SYNTH_NOISE;
    const std::vector<yuv_picture> src = split_i420(synth_clip(w, hgt, 1, opt), w, hgt);
    encoder_ptr h(vorq_encoder_open(&p));
    ASSERT_TRUE(h);
    vorq_picture in{};
    in.img.csp = VORQ_CSP_I420;
    in.img.plane_count = 3;
    for (int c = 0; c < 3; c++) {
        in.img.plane[c] = const_cast<uint8_t *>(src[0].plane(c));
        in.img.stride[c] = src[0].plane_width(c);
    }
    vorq_nal *nal;
    int n;
    vorq_picture out{};
    ASSERT_EQ(vorq_encoder_encode(h.get(), &nal, &n, &in, &out), 0);
    ASSERT_TRUE(log.has("output buffer grown")) << log.all();
    EXPECT_EQ(h->nr.count[0], 16u * h->mb_count);
    EXPECT_EQ(h->nr.offset[0][0], 0x7fffffff);  // 65536 x 65536 blocks
}

TEST(MacroblockCoding, DecimationScores) {
    struct row { std::vector<int32_t> levels; int count, score; } rows[] = {
        {{}, 16, 0},
        {{1}, 16, 3},
        {{0, 0, 0, 0, 0, 0, 1}, 16, 0},           // run 6 weighs nothing
        {{1, 0, 1}, 16, 3 + 2},
        {{0, -1, 0, 0, 1}, 16, 2 + 2},
        {{0, 2}, 16, 9},                          // any magnitude above 1
        {{1}, 15, 3},
        {{0, 0, 0, 0, 1}, 64, 2},                 // 8x8 runs weigh longer
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64, 3 + 1},
    };
    for (const row &r : rows) {
        std::vector<int32_t> l(64, 0);
        for (size_t i = 0; i < r.levels.size(); i++) l[i] = r.levels[i];
        EXPECT_EQ(decimate_score(l.data(), r.count), r.score) << "levels of " << r.levels.size();
    }
}

// A white macroblock predicted as 128 at QP 1 gives 16x16 DC levels near
// 2955, beyond what CAVLC without long escapes carries (2063): the coder clips
// them before reconstructing, so that it reconstructs what a decoder will.
TEST(MacroblockCoding, DcLevelsAreClippedToWhatCavlcCarries) {
    encoder_ptr h = open_encoder(32, 32);
    vorq_slice *sl = h ? h->slices[0] : nullptr;
    ASSERT_TRUE(h);
    ASSERT_LT(h->sps.profile_idc, 100);
    vorq_frame *src = h->frames.free_frames[0];
    ASSERT_TRUE(src);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < (c ? 16 : 32); y++) memset(src->plane[c] + y * src->stride[c], c ? 128 : 255, c ? 16 : 32);
    sl->sh.slice_type = SLICE_TYPE_I;
    sl->sh.first_mb = 0;
    h->fenc = src;
    slice_mb_init(h.get(), sl);
    mb_cache_load(&sl->mb, 0, 0);
    vorq_mb &m = sl->mb;
    m.type = MB_I16x16;
    m.i16x16_mode = I_PRED_16x16_DC_128;
    m.chroma_mode = I_PRED_CHROMA_DC_128;
    m.qp = 1;
    encode_macroblock(h.get(), sl);
    int biggest = 0;
    for (int k = 0; k < 16; k++) biggest = std::max(biggest, std::abs(m.levels.dc_luma[k]));
    EXPECT_EQ(biggest, 2063);
    EXPECT_EQ(m.cbp_luma, 0);
    h->fenc = nullptr;
}

// A P macroblock at (0, 0) predicted from a flat reference (vector 0, the
// skip vector there) whose source differs by a constant in some 4x4 blocks:
// at QP 26 a difference of 4 quantises to one DC level 1, a difference of 8
// to a level 2.
struct inter_fixture {
    encoder_ptr h;
    vorq_slice *sl = nullptr;
    vorq_frame *ref = nullptr, *src = nullptr;

    inter_fixture() : h(open_encoder(32, 32)) {
        if (!h) return;
        sl = h->slices[0];
        ref = h->frames.reference[1];
        src = h->frames.free_frames[0];
        for (vorq_frame *f : {ref, src})
            for (int c = 0; c < 3; c++)
                for (int y = 0; y < (c ? 16 : 32); y++) memset(f->plane[c] + y * f->stride[c], 100, c ? 16 : 32);
        h->ref0_count = 1;
        h->ref0[0] = ref;
        h->fenc = src;
        sl->sh.slice_type = SLICE_TYPE_P;
        sl->sh.first_mb = 0;
        sl->sh.num_ref_idx_l0_active = 1;
        slice_mb_init(h.get(), sl);
        mb_cache_load(&sl->mb, 0, 0);
    }
    ~inter_fixture() {
        if (h) h->fenc = nullptr;
    }
    void raise_block(int idx, int by) {
        const int s = src->stride[0];
        uint8_t *p = src->plane[0] + 4 * block_idx_x[idx] + 4 * block_idx_y[idx] * s;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) p[y * s + x] = (uint8_t)(100 + by);
    }
    void code_p16x16() {
        vorq_mb &m = sl->mb;
        m.type = MB_P_L0;
        m.partition = PART_16x16;
        m.qp = 26;
        m.transform_8x8 = 0;
        m.trellis_on = m.denoise_on = 0;
        mb_cache_load(&sl->mb, 0, 0);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                m.cache.ref[0][scan8[0] + x + 8 * y] = 0;
                m.cache.mv[0][scan8[0] + x + 8 * y][0] = m.cache.mv[0][scan8[0] + x + 8 * y][1] = 0;
            }
        encode_macroblock(h.get(), sl);
    }
};

TEST(MacroblockCoding, InterDecimation) {
    {
        // Three isolated +-1 levels in different 8x8 blocks: each 8x8 block
        // scores 3, all are cleared, and the macroblock becomes a skip.
        inter_fixture f;
        ASSERT_TRUE(f.h);
        f.raise_block(0, 4);
        f.raise_block(5, 4);
        f.raise_block(15, -4);
        f.code_p16x16();
        EXPECT_EQ(f.sl->mb.cbp_luma, 0);
        EXPECT_EQ(f.sl->mb.type, MB_P_SKIP);
        // The reconstruction keeps the bare prediction.
        EXPECT_EQ(f.h->fdec->plane[0][0], 100);
    }
    {
        // One level of magnitude 2 keeps its 8x8 block and the macroblock.
        inter_fixture f;
        ASSERT_TRUE(f.h);
        f.raise_block(13, 8);
        f.code_p16x16();
        EXPECT_EQ(f.sl->mb.cbp_luma, 1 << 3);
        EXPECT_EQ(f.sl->mb.type, MB_P_L0);
        EXPECT_EQ(f.sl->mb.levels.levels4x4[13][0], 2);
        EXPECT_EQ(f.sl->mb.cache.non_zero_count[scan8[13]], 1);
    }
}

TEST(MacroblockCoding, SkipProbe) {
    struct row { int block, by, skip; } rows[] = {
        {-1, 0, 1},  // identical
        {3, 4, 1},   // one isolated level 1 scores 3, below 6
        {3, 8, 0},   // a level 2 scores 9
    };
    for (const row &r : rows) {
        inter_fixture f;
        ASSERT_TRUE(f.h);
        if (r.block >= 0) f.raise_block(r.block, r.by);
        f.sl->mb.qp = 26;
        EXPECT_EQ(probe_skip(f.h.get(), f.sl, 0), r.skip) << "block " << r.block << " raised by " << r.by;
    }
}

// Encodes the given I420 pictures and returns the stream and the
// reconstructions in display order.
struct raw_run {
    std::vector<uint8_t> stream;
    std::vector<yuv_picture> recon;
    log_capture log;
};

void encode_raw(raw_run &run, vorq_params p, const std::vector<yuv_picture> &pics) {
    p.log_callback = log_capture::callback;
    p.log_private = &run.log;
    p.log_level = VORQ_LOG_DEBUG;
    encoder_ptr h(vorq_encoder_open(&p));
    ASSERT_TRUE(h);
    auto take = [&](vorq_nal *nal, int n, const vorq_picture &out) {
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> buf((size_t)nal[i].payload_size * 3 / 2 + 16);
            int size = (int)buf.size();
            ASSERT_GT(vorq_nal_encode(buf.data(), &size, 1, &nal[i]), 0);
            run.stream.insert(run.stream.end(), buf.begin(), buf.begin() + size);
        }
        if (!n) return;
        yuv_picture r(p.width, p.height);
        for (int c = 0; c < 3; c++) r.set_plane(c, out.img.plane[c], out.img.stride[c]);
        ASSERT_GE(out.pts, 0);
        ASSERT_LT(out.pts, (int64_t)pics.size());
        if (run.recon.size() < pics.size()) run.recon.resize(pics.size());
        run.recon[(size_t)out.pts] = std::move(r);  // display order
    };
    for (size_t f = 0; f < pics.size(); f++) {
        vorq_picture in{};
        in.pts = (int64_t)f;
        in.img.csp = VORQ_CSP_I420;
        in.img.plane_count = 3;
        for (int c = 0; c < 3; c++) {
            in.img.plane[c] = const_cast<uint8_t *>(pics[f].plane(c));
            in.img.stride[c] = pics[f].plane_width(c);
        }
        vorq_nal *nal;
        int n = 0;
        vorq_picture out{};
        ASSERT_EQ(vorq_encoder_encode(h.get(), &nal, &n, &in, &out), 0);
        take(nal, n, out);
    }
    for (int guard = 0; guard < 8; guard++) {
        vorq_nal *nal;
        int n = 0;
        vorq_picture out{};
        ASSERT_EQ(vorq_encoder_encode(h.get(), &nal, &n, nullptr, &out), 0);
        if (!n) break;
        take(nal, n, out);
    }
}

yuv_picture flat_picture(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    yuv_picture p(w, h);
    memset(p.plane(0), y, (size_t)w * h);
    memset(p.plane(1), u, (size_t)p.plane_width(1) * p.plane_height(1));
    memset(p.plane(2), v, (size_t)p.plane_width(2) * p.plane_height(2));
    return p;
}

TEST(MacroblockCoding, LosslessReconstructionIsTheSource) {
    REQUIRE_PARAMETER_SETS();
    const int w = 64, hgt = 48;
    // I, P and B pictures; noise, and slow motion where skips would tempt.
    struct row { int keyint, bframes, pattern; } rows[] = {
        {1, 0, SYNTH_NOISE}, {250, 0, SYNTH_NOISE}, {250, 2, SYNTH_NOISE}, {250, 2, SYNTH_MOVING}, {250, 0, SYNTH_FLAT},
    };
    for (const row &r : rows) {
        synth_options opt;
        opt.pattern = r.pattern;
        const std::vector<yuv_picture> src = split_i420(synth_clip(w, hgt, 5, opt), w, hgt);
        vorq_params p;
        vorq_param_default(&p);
        p.width = w;
        p.height = hgt;
        p.cabac = 0;
        p.qp = 0;
        p.keyint = r.keyint;
        p.bframes = r.bframes;
        raw_run run;
        encode_raw(run, p, src);
        ASSERT_EQ(run.recon.size(), src.size());
        for (size_t f = 0; f < src.size(); f++)
            EXPECT_EQ(compare_pictures("lossless", "reconstruction", {src[f]}, {run.recon[f]}), "")
                << "keyint " << r.keyint << ", bframes " << r.bframes << ", pattern " << r.pattern;
        EXPECT_EQ(parse_stream(run.stream).sps.profile_idc, 244);
    }

    // A B picture one sample away from both its references: the skip probe
    // would call it a skip, which lossless coding must not take.
    std::vector<yuv_picture> flat = {flat_picture(w, hgt, 100, 90, 80), flat_picture(w, hgt, 100, 90, 80),
                                     flat_picture(w, hgt, 100, 90, 80)};
    flat[1].plane(0)[w * 5 + 7] = 101;
    vorq_params p;
    vorq_param_default(&p);
    p.width = w;
    p.height = hgt;
    p.cabac = 0;
    p.qp = 0;
    p.bframes = 1;
    raw_run run;
    encode_raw(run, p, flat);
    ASSERT_EQ(run.recon.size(), flat.size());
    EXPECT_EQ(compare_pictures("lossless", "reconstruction", flat, run.recon), "");
}

// White and black pictures at QP 1 push the 16x16 DC levels beyond what
// CAVLC carries without long escapes: the coder must clip them so that the
// decoder still reproduces the reconstruction.
TEST(MacroblockCoding, ExtremeLevelsStayDecodable) {
    if (!openh264_available()) GTEST_SKIP() << "libopenh264 not built in";
    const int w = 48, hgt = 32;
    std::vector<yuv_picture> src = {flat_picture(w, hgt, 255, 0, 255), flat_picture(w, hgt, 0, 255, 0)};
    vorq_params p;
    vorq_param_default(&p);
    p.width = w;
    p.height = hgt;
    p.cabac = 0;
    p.qp = 1;
    p.keyint = 1;
    raw_run run;
    encode_raw(run, p, src);
    ASSERT_EQ(run.recon.size(), 2u);
    const decode_result d = decode_openh264(run.stream);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(compare_pictures("extreme", "openh264", run.recon, d.pictures), "");
    EXPECT_FALSE(run.log.has("OVERFLOW")) << run.log.all();
}

// The error is measured row by row behind the slices as the filter finishes
// each row: on one thread, and on three slices and threads with a picture
// height that ends inside a macroblock row.
TEST(MacroblockCoding, ReportedPsnrIsThatOfTheDecodedPicture) {
    if (!openh264_available()) GTEST_SKIP() << "libopenh264 not built in";
    const struct {
        int w, hgt, slices, threads;
    } cases[] = {{64, 48, 1, 1}, {64, 40, 3, 3}};
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::Message() << cs.w << "x" << cs.hgt << ", " << cs.slices << " slices");
        const int w = cs.w, hgt = cs.hgt;
        const std::vector<yuv_picture> src = split_i420(synth_clip(w, hgt, 3), w, hgt);
        vorq_params p;
        vorq_param_default(&p);
        p.width = w;
        p.height = hgt;
        p.cabac = 0;
        p.qp = 30;
        p.psnr = 1;
        p.bframes = 1;  // a non-reference picture too: it is filtered like the others
        p.b_adapt = 0;  // a fixed B picture, whatever the estimates prefer
        // No B 8x8 macroblocks: libopenh264 mis-decodes their direct 8x8 blocks.
        p.inter &= ~VORQ_ANALYSE_BSUB16x16;
        p.slices = cs.slices;
        p.threads = cs.threads;
        raw_run run;
        encode_raw(run, p, src);
        const decode_result d = decode_openh264(run.stream);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.pictures.size(), src.size());
        int lines = 0;
        for (const auto &l : run.log.lines) {
            // The line counts pictures in coding order; its POC gives the display
            // position (two per picture from the IDR picture on).
            int frame = -1;
            float py = 0, pu = 0, pv = 0;
            const size_t at = l.second.find("PSNR Y:"), poc_at = l.second.find("Poc:");
            if (at == std::string::npos || poc_at == std::string::npos) continue;
            ASSERT_EQ(sscanf(l.second.c_str() + poc_at, "Poc:%d", &frame), 1);
            frame /= 2;
            ASSERT_EQ(sscanf(l.second.c_str() + at, "PSNR Y:%f U:%f V:%f", &py, &pu, &pv), 3);
            ASSERT_LT(frame, (int)src.size());
            const float want[3] = {py, pu, pv};
            for (int c = 0; c < 3; c++) {
                const yuv_picture &a = src[(size_t)frame], &b = d.pictures[(size_t)frame];
                const size_t n = (size_t)a.plane_width(c) * a.plane_height(c);
                double sse = 0;
                for (size_t i = 0; i < n; i++) sse += std::pow(a.plane(c)[i] - b.plane(c)[i], 2);
                const double psnr = sse ? 10 * std::log10(255.0 * 255.0 * (double)n / sse) : 100;
                EXPECT_NEAR(want[c], psnr, 0.006) << "frame " << frame << " plane " << c;
            }
            lines++;
        }
        EXPECT_EQ(lines, (int)src.size()) << run.log.all();
        EXPECT_TRUE(run.log.has("NAL=0 Slice:B")) << run.log.all();
    }
}

}  // namespace
