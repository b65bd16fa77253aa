// CABAC macroblock writer: macroblocks are written with the real engine and
// parsed back here with the reference decoding engine, each bin on the
// context that this file derives from the neighbourhood it set up (the
// standard's context selection for mb_type, cbp, mb_qp_delta, ref_idx, mvd
// and the residual elements).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/cabac_mb.h"
#include "tests/unit/cabac_ref.h"

namespace {

using namespace cabac_ref;

// Residual context bases by block category (ctxIdxOffset + block category offset).
const int cbf_base[5] = {85, 89, 93, 97, 101};
const int sig_base[6] = {105, 120, 134, 149, 152, 402};
const int last_base[6] = {166, 181, 195, 210, 213, 417};
const int abs_base[6] = {227, 237, 247, 257, 266, 426};

// A 3x2 macroblock picture; the current macroblock is (1, 1), its left
// neighbour 3 and its upper neighbour 1.
struct fixture {
    std::unique_ptr<vorq_encoder, void (*)(void *)> hp{(vorq_encoder *)calloc(1, sizeof(vorq_encoder)), free};
    vorq_encoder *h = hp.get();
    std::unique_ptr<vorq_slice> slp{new vorq_slice()};
    vorq_slice *sl = slp.get();
    int8_t types[6] = {};
    int16_t cbp[6] = {};
    int8_t chroma[6] = {};
    int8_t tsize[6] = {};
    int slice_type;
    int qp = 26;
    vorq_frame frame{};
    std::vector<uint8_t> planes[3];

    explicit fixture(int st) : slice_type(st) {
        vorq_mb &m = sl->mb;
        sl->sh.slice_type = st;
        m.mb_width = m.mb_stride = 3;
        m.mb_height = 2;
        m.mb_x = 1, m.mb_y = 1, m.mb_xy = 4;
        m.mb_type = types;
        m.cbp_array = cbp;
        m.chroma_pred_mode_array = chroma;
        m.transform_size_array = tsize;
        m.type_left = m.type_top = -1;
        m.qp = m.last_qp = qp;
        m.ref_count[0] = m.ref_count[1] = 1;
        memset(m.cache.non_zero_count, 0x80, sizeof m.cache.non_zero_count);
        memset(m.cache.ref, -2, sizeof m.cache.ref);
        memset(m.cache.intra4x4_pred_mode, -1, sizeof m.cache.intra4x4_pred_mode);
        for (int i = 0; i < 24; i++) m.cache.non_zero_count[scan8[i]] = 0;
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 16; i++) m.cache.ref[l][scan8[i]] = 0;
        for (int p = 0; p < 3; p++) {
            const int w = p ? 24 : 48, ht = p ? 16 : 32;
            planes[p].resize((size_t)w * ht);
            for (size_t i = 0; i < planes[p].size(); i++) planes[p][i] = (uint8_t)(i * 7 + p * 50);
            frame.plane[p] = planes[p].data();
            frame.stride[p] = w;
        }
        h->fenc = &frame;
    }
    // dir 0 left, 1 top. cbp is the stored pattern word.
    void neighbour(int dir, int type, int pattern = 0, int chroma_mode = 0, int transform = 0) {
        vorq_mb &m = sl->mb;
        const int xy = dir ? 1 : 3;
        m.neighbour |= dir ? NEIGHBOUR_TOP : NEIGHBOUR_LEFT;
        (dir ? m.type_top : m.type_left) = type;
        types[xy] = (int8_t)type;
        cbp[xy] = (int16_t)pattern;
        chroma[xy] = (int8_t)chroma_mode;
        tsize[xy] = (int8_t)transform;
        // The neighbouring column or row of blocks becomes available.
        for (int k = 0; k < 4; k++) {
            int8_t r = mb_is_intra(type) ? -1 : 0;
            if (dir) {
                m.cache.non_zero_count[4 + k] = 0;
                m.cache.ref[0][4 + k] = m.cache.ref[1][4 + k] = r;
                m.cache.intra4x4_pred_mode[4 + k] = 2;
            } else {
                m.cache.non_zero_count[11 + 8 * k] = 0;
                m.cache.ref[0][11 + 8 * k] = m.cache.ref[1][11 + 8 * k] = r;
                m.cache.intra4x4_pred_mode[11 + 8 * k] = 2;
            }
        }
        for (int i : dir ? std::vector<int>{1, 2, 25, 26} : std::vector<int>{8, 16, 32, 40})
            m.cache.non_zero_count[i] = 0;
    }

    // Writes the macroblock (with its skip flag in P and B slices) as the
    // only one of a slice and returns the bytes.
    std::vector<uint8_t> write(std::vector<uint8_t> *init_states = nullptr) {
        std::vector<uint8_t> buf(8192);
        vorq_bs bs;
        bits_init(&bs, buf.data(), (int)buf.size());
        EXPECT_EQ(cabac_init_contexts(&sl->cabac, slice_type, qp, 0), 0);
        if (init_states) init_states->assign(sl->cabac.state, sl->cabac.state + CABAC_CTX_COUNT);
        cabac_start(&sl->cabac, &bs);
        if (slice_type != SLICE_TYPE_I) cabac_write_skip_flag(h, sl, 0);
        cabac_write_macroblock(h, sl, &sl->cabac);
        cabac_put_terminate(&sl->cabac, 1);
        cabac_finish(&sl->cabac);
        EXPECT_FALSE(bs.overflow);
        return std::vector<uint8_t>(buf.data(), bs.cur);
    }
};

// Parses bins on named contexts with the reference decoder.
struct parser {
    std::vector<uint8_t> bytes;
    ref_decoder d;
    std::vector<ctx_model> m;

    parser(std::vector<uint8_t> b, const std::vector<uint8_t> &states) : bytes(std::move(b)), d(bytes) {
        for (uint8_t s : states) m.push_back(from_pre_state(s));
        d.init();
    }
    int bin(int ctx) { return d.decision(m[ctx]); }
    int bypass() { return d.bypass(); }
    // Bins on the listed contexts, as a string.
    std::string bins(std::initializer_list<int> ctxs) {
        std::string s;
        for (int c : ctxs) s += (char)('0' + bin(c));
        return s;
    }
    // Unary value: first bin on c0, second on c1, the rest on c2.
    int unary(int c0, int c1, int c2) {
        int v = 0;
        for (int ctx = c0; bin(ctx); ctx = v == 1 ? c1 : c2) v++;
        return v;
    }
    uint32_t expgolomb(int k) {
        uint32_t v = 0;
        while (bypass()) v += 1u << k++;
        while (k--) v += (uint32_t)bypass() << k;
        return v;
    }
    // UEG3 signed, cut-off 9; prefix contexts offset + inc, then +3, +4, +5, +6...
    int mvd(int offset, int sum) {
        int ctx = offset + (sum < 3 ? 0 : sum <= 32 ? 1 : 2);
        int a = 0;
        while (a < 9 && bin(ctx)) {
            a++;
            ctx = offset + std::min(a + 2, 6);
        }
        if (a == 9) a += (int)expgolomb(3);
        return a && bypass() ? -a : a;
    }
    int qp_delta(int inc) {
        const int k = unary(60 + inc, 62, 63);
        return k & 1 ? (k + 1) / 2 : -(k / 2);
    }
    // coded_block_flag on cbf (none when negative), significance map and
    // levels of one block.
    std::vector<int> block(int cat, int cbf, int count) {
        std::vector<int> l(count, 0);
        if (cbf >= 0 && !bin(cbf)) return l;
        std::vector<int> pos;
        int i = 0;
        for (; i < count - 1; i++) {
            const int si = cat == 5 ? cabac_significant_8x8_inc[i] : i;
            const int li = cat == 5 ? cabac_last_8x8_inc[i] : i;
            if (bin(sig_base[cat] + si)) {
                pos.push_back(i);
                if (bin(last_base[cat] + li)) break;
            }
        }
        if (i == count - 1) pos.push_back(count - 1);
        int eq1 = 0, gt1 = 0;
        for (auto it = pos.rbegin(); it != pos.rend(); ++it) {
            int v = 0;
            if (bin(abs_base[cat] + (gt1 ? 0 : std::min(4, 1 + eq1)))) {
                const int c1 = abs_base[cat] + 5 + std::min(cat == 3 ? 3 : 4, gt1);
                v = 1;
                while (v < 14 && bin(c1)) v++;
                if (v == 14) v += (int)expgolomb(0);
                gt1++;
            } else {
                eq1++;
            }
            l[*it] = bypass() ? -(v + 1) : v + 1;
        }
        return l;
    }
    // end_of_slice_flag 1, and nothing after the stop bit.
    bool at_end() {
        if (d.terminate() != 1) return false;
        while (!d.r.byte_aligned())
            if (d.r.u(1)) return false;
        return d.r.pos == bytes.size() * 8 && !d.r.error;
    }
};

std::vector<int> as_vector(const int32_t *l, int n) { return std::vector<int>(l, l + n); }

TEST(CabacMb, IntraMbTypeAndResidual) {
    // Neighbour classes pick mb_type's first context: only I_NxN (stored as
    // MB_I4x4, also for I8x8) and unavailable neighbours count 0.
    struct {
        const char *name;
        int left, top;  // -1 unavailable
        int inc;
    } rows[] = {{"none", -1, -1, 0},
                {"left I8x8 top I16x16", MB_I4x4, MB_I16x16, 1},
                {"left I_PCM top I4x4", MB_IPCM, MB_I4x4, 1},
                {"left I16x16 top I_PCM", MB_I16x16, MB_IPCM, 2}};
    for (auto row : rows) {
        for (int chroma_cbp = 0; chroma_cbp < 3; chroma_cbp++) {
            SCOPED_TRACE(testing::Message() << row.name << " chroma " << chroma_cbp);
            fixture f(SLICE_TYPE_I);
            // Left neighbour: DC luma bit and chroma DC of Cb set, chroma mode 1.
            if (row.left >= 0) f.neighbour(0, row.left, row.left == MB_IPCM ? 0x72f : 0x30f | 1 << 4, row.left == MB_IPCM ? 0 : 1);
            if (row.top >= 0) f.neighbour(1, row.top, row.top == MB_IPCM ? 0x72f : 0x000, 0);
            vorq_mb &m = f.sl->mb;
            m.type = MB_I16x16;
            m.i16x16_mode = 3;
            m.chroma_mode = 2;
            m.cbp_luma = 15;
            m.cbp_chroma = chroma_cbp;
            m.qp = 30;
            m.last_qp = 26;
            m.levels.dc_luma[0] = 7;
            m.levels.dc_luma[5] = -1;
            m.levels.levels4x4[3][14] = 2;  // last AC position
            m.cache.non_zero_count[scan8[3]] = 1;
            m.levels.dc_chroma[1][2] = -3;
            m.levels.levels4x4[17][0] = 1;
            m.cache.non_zero_count[scan8[17]] = 1;

            std::vector<uint8_t> init;
            auto bytes = f.write(&init);
            // The bits go to the header and intra texture counters.
            const vorq_frame_stats &st = f.sl->stats;
            EXPECT_GT(st.header_bits, 0);
            EXPECT_GT(st.intra_texture_bits, 0);
            EXPECT_EQ(st.inter_texture_bits, 0);
            // The end of the slice (terminate bin, flush, stop bit and
            // alignment) takes at most 7 + 3 + 7 bits.
            const int64_t counted = st.header_bits + st.intra_texture_bits, total = 8 * (int64_t)bytes.size();
            EXPECT_LE(counted, total);
            EXPECT_GE(counted, total - 17);
            parser p(bytes, init);
            ASSERT_EQ(p.bin(3 + row.inc), 1);
            ASSERT_EQ(p.d.terminate(), 0);
            const int luma = p.bin(6), chroma = p.bin(7), chroma2 = chroma ? p.bin(8) : 0;
            const int mode = p.bin(9) * 2 + p.bin(10);
            EXPECT_EQ(luma, 1);
            EXPECT_EQ(chroma + chroma2, chroma_cbp);
            EXPECT_EQ(mode, 3);
            // intra_chroma_pred_mode: one neighbour with a non-zero mode.
            const int cinc = row.left >= 0 && row.left != MB_IPCM;
            int cm = 0;
            if (p.bin(64 + cinc)) cm = p.bin(67) ? 2 + p.bin(67) : 1;
            EXPECT_EQ(cm, 2);
            EXPECT_EQ(p.qp_delta(0), 4);
            // Luma DC: a neighbour counts when it is I16x16 with its DC bit
            // or I_PCM; unavailable ones count 1 for an intra macroblock.
            auto dc_cond = [&](int t, int pattern) { return t < 0 || t == MB_IPCM || (t == MB_I16x16 && (pattern & 0x100)); };
            const int dc_ctx = cbf_base[0] + dc_cond(row.left, 0x30f) + 2 * dc_cond(row.top, 0);
            EXPECT_EQ(p.block(0, dc_ctx, 16), as_vector(m.levels.dc_luma, 16));
            for (int i = 0; i < 16; i++) {
                // Neighbours inside are the earlier AC blocks (only block 3
                // has levels); outside, the neighbour's stored counts are 0.
                const int x = i % 4, y = i / 4;
                (void)x, (void)y;
                const int bx[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
                const int by[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
                auto has = [&](int cx, int cy) { return cx == 1 && cy == 1; };  // block 3
                auto outside = [&](int t) { return t < 0 || t == MB_IPCM; };
                const int a = bx[i] ? has(bx[i] - 1, by[i]) : outside(row.left);
                const int b = by[i] ? has(bx[i], by[i] - 1) : outside(row.top);
                EXPECT_EQ(p.block(1, cbf_base[1] + a + 2 * b, 15), as_vector(m.levels.levels4x4[i], 15)) << "AC " << i;
            }
            if (chroma_cbp) {
                for (int c = 0; c < 2; c++) {
                    // Left has Cb's DC bit (bit 9) only; I_PCM has all.
                    auto cond = [&](int t, int pattern) {
                        return t < 0 || t == MB_IPCM || (((pattern >> 4) & 3) && ((pattern >> (9 + c)) & 1));
                    };
                    const int ctx = cbf_base[3] + cond(row.left, 0x30f | 1 << 4) + 2 * cond(row.top, 0);
                    EXPECT_EQ(p.block(3, ctx, 4), as_vector(m.levels.dc_chroma[c], 4)) << "chroma DC " << c;
                }
            }
            if (chroma_cbp == 2) {
                for (int i = 16; i < 24; i++) {
                    const int k = (i - 16) & 3;
                    auto outside = [&](int t) { return t < 0 || t == MB_IPCM; };
                    const int a = k & 1 ? (i == 17 ? 0 : 0) : outside(row.left);
                    const int b = k & 2 ? (i == 19 ? 1 : 0) : outside(row.top);
                    EXPECT_EQ(p.block(4, cbf_base[4] + a + 2 * b, 15), as_vector(m.levels.levels4x4[i], 15)) << "chroma AC " << i;
                }
            }
            EXPECT_TRUE(p.at_end());
        }
    }
}

TEST(CabacMb, InterRefMvdCbpAndBlocks) {
    // P_L0 16x8 with three references: ref_idx and mvd contexts from the
    // neighbours, an mvd past the UEG3 cut-off, cbp contexts from the stored
    // patterns, mb_qp_delta, 4x4 luma blocks and an 8x8 block.
    for (int t8 = 0; t8 < 2; t8++) {
        SCOPED_TRACE(t8 ? "8x8 transform" : "4x4 transform");
        fixture f(SLICE_TYPE_P);
        f.h->pps.transform_8x8_mode = 1;
        // Left: inter with ref 1 and mvd (5, -40) beside rows 0..1, ref 0
        // below, pattern luma 0b0010 (its block 1 coded), chroma 0. Top:
        // skipped (pattern 0, counts 0, ref 0).
        f.neighbour(0, MB_P_L0, 0x002);
        f.neighbour(1, MB_P_SKIP, 0);
        vorq_mb &m = f.sl->mb;
        m.cache.ref[0][11] = m.cache.ref[0][19] = 1;
        m.cache.mvd[0][11][0] = 5, m.cache.mvd[0][11][1] = -40;
        m.cache.mvd[0][27][0] = 1, m.cache.mvd[0][27][1] = 1;
        m.cache.mv[0][11][0] = 12, m.cache.mv[0][11][1] = -8;
        m.type = MB_P_L0;
        m.partition = PART_16x8;
        m.ref_count[0] = 3;
        const int refs[2] = {2, 0}, mvs[2][2] = {{-100, 3}, {4, 20}};
        for (int part = 0; part < 2; part++)
            for (int i = 0; i < 8; i++) {
                const int b = scan8[part * 8] + (i & 3) + 8 * (i >> 2);
                m.cache.ref[0][b] = (int8_t)refs[part];
                m.cache.mv[0][b][0] = (int16_t)mvs[part][0];
                m.cache.mv[0][b][1] = (int16_t)mvs[part][1];
            }
        m.transform_8x8_allowed = 1;
        m.transform_8x8 = t8;
        m.neighbour_transform_8x8_count = 0;
        m.cbp_luma = 0b1001;
        m.cbp_chroma = 1;
        m.qp = 20, m.last_qp = 26, m.last_dqp = 2;
        m.mb_x = 1, m.mb_y = 1;
        m.slice_first_mb = 0;
        if (t8) {
            m.levels.levels8x8[0][0] = 1;
            m.levels.levels8x8[0][63] = -16;
            m.levels.levels8x8[3][30] = 300;
            for (int i = 0; i < 4; i++) m.cache.non_zero_count[scan8[i]] = m.cache.non_zero_count[scan8[12 + i]] = 1;
        } else {
            m.levels.levels4x4[1][0] = 1;
            m.levels.levels4x4[1][15] = -2;  // last position: implied significance
            m.levels.levels4x4[13][3] = 15;
            m.levels.levels4x4[14][0] = -1;
            m.cache.non_zero_count[scan8[1]] = 2;
            m.cache.non_zero_count[scan8[13]] = 1;
            m.cache.non_zero_count[scan8[14]] = 1;
        }
        m.levels.dc_chroma[0][3] = 2;

        int16_t mvp[2][2];
        mb_predict_mv(&f.sl->mb, 0, 0, 4, mvp[0]);
        mb_predict_mv(&f.sl->mb, 0, 8, 4, mvp[1]);
        std::vector<uint8_t> init;
        auto bytes = f.write(&init);
        parser p(bytes, init);
        EXPECT_EQ(p.bin(11 + 1), 0);  // skip flag: the left is not skipped
        EXPECT_EQ(p.bins({14, 15, 17}), "011");
        // ref_idx: partition 0 sees the left's ref 1; partition 1 the
        // upper partition's ref 2 (and the left's ref 0).
        EXPECT_EQ(p.unary(54 + 1, 58, 59), 2);
        EXPECT_EQ(p.unary(54 + 2, 58, 59), 0);
        // mvd of partition 0: sums |5| + 0 and |-40| + 0.
        EXPECT_EQ(p.mvd(40, 5), mvs[0][0] - mvp[0][0]);
        EXPECT_EQ(p.mvd(47, 40), mvs[0][1] - mvp[0][1]);
        // Partition 1 (block 8): left block mvd (1, 1), the upper one is
        // partition 0's difference.
        const int d0x = mvs[0][0] - mvp[0][0], d0y = mvs[0][1] - mvp[0][1];
        EXPECT_EQ(p.mvd(40, 1 + abs(d0x)), mvs[1][0] - mvp[1][0]);
        EXPECT_EQ(p.mvd(47, 1 + abs(d0y)), mvs[1][1] - mvp[1][1]);
        // cbp luma: condN = 1 for an available neighbouring 8x8 block whose
        // bit is 0 (the skipped top has all bits 0; the left codes only its
        // block 1).
        const int cbp_bits[4] = {1, 0, 0, 1}, cbp_inc[4] = {2, 2, 1, 3};
        for (int b = 0; b < 4; b++) EXPECT_EQ(p.bin(73 + cbp_inc[b]), cbp_bits[b]) << "cbp luma " << b;
        EXPECT_EQ(p.bin(77 + 0), 1);  // chroma non-zero; neither neighbour has chroma
        EXPECT_EQ(p.bin(81 + 0), 0);  // ... and is DC only
        EXPECT_EQ(p.bin(399 + 0), t8);
        EXPECT_EQ(p.qp_delta(1), -6);  // previous mb_qp_delta was non-zero
        if (t8) {
            EXPECT_EQ(p.block(5, -1, 64), as_vector(m.levels.levels8x8[0], 64));
            EXPECT_EQ(p.block(5, -1, 64), as_vector(m.levels.levels8x8[3], 64));
        } else {
            // Blocks 0..3, then 12..15: only coded neighbours with levels
            // count (block 1 above block 3; blocks 13 and 14 beside 15).
            const int blocks[8] = {0, 1, 2, 3, 12, 13, 14, 15};
            const int ctx_inc[8] = {0, 0, 0, 2, 0, 0, 0, 3};
            for (int k = 0; k < 8; k++) {
                const int i = blocks[k];
                EXPECT_EQ(p.block(2, cbf_base[2] + ctx_inc[k], 16), as_vector(m.levels.levels4x4[i], 16)) << "block " << i;
            }
        }
        for (int c = 0; c < 2; c++) EXPECT_EQ(p.block(3, cbf_base[3], 4), as_vector(m.levels.dc_chroma[c], 4));
        EXPECT_TRUE(p.at_end());
        // The differences are left in the cache for later macroblocks.
        EXPECT_EQ(m.cache.mvd[0][scan8[15]][1], mvs[1][1] - mvp[1][1]);
        EXPECT_EQ(m.cache.mvd[0][scan8[5]][0], d0x);
    }
}

// B mb_type and sub_mb_type read back with the standard's decoding tree
// (bin 0 on 27 + inc, bin 1 on 30, bin 2 on 31 after a 1 and on 32 after a
// 0, further bins on 32; sub_mb_type on 36, 37, 38 / 39, 39...).
int parse_b_mb_type(parser &p, int inc) {
    if (!p.bin(27 + inc)) return 0;
    if (!p.bin(30)) return 1 + p.bin(32);
    int bits = p.bin(31) << 3;
    bits |= p.bin(32) << 2;
    bits |= p.bin(32) << 1;
    bits |= p.bin(32);
    if (bits < 8) return bits + 3;
    if (bits == 13) return 23;  // intra prefix
    if (bits == 14) return 11;
    if (bits == 15) return 22;
    return 12 + ((bits & 7) << 1 | p.bin(32));
}

int parse_b_sub_mb_type(parser &p) {
    if (!p.bin(36)) return 0;
    if (!p.bin(37)) return 1 + p.bin(39);
    int type = 3;
    if (p.bin(38)) {
        if (p.bin(39)) return 11 + p.bin(39);
        type += 4;
    }
    type += 2 * p.bin(39);
    return type + p.bin(39);
}

TEST(CabacMb, BMbTypesAndSubTypes) {
    struct {
        int type, partition, value;
    } rows[] = {{MB_B_DIRECT, PART_16x16, 0},  {MB_B_L0_L0, PART_16x16, 1}, {MB_B_L1_L1, PART_16x16, 2},
                {MB_B_BI_BI, PART_16x16, 3},   {MB_B_L0_L0, PART_16x8, 4},  {MB_B_L0_L0, PART_8x16, 5},
                {MB_B_L1_L1, PART_16x8, 6},    {MB_B_L1_L1, PART_8x16, 7},  {MB_B_L0_L1, PART_16x8, 8},
                {MB_B_L0_L1, PART_8x16, 9},    {MB_B_L1_L0, PART_16x8, 10}, {MB_B_L1_L0, PART_8x16, 11},
                {MB_B_L0_BI, PART_16x8, 12},   {MB_B_L0_BI, PART_8x16, 13}, {MB_B_L1_BI, PART_16x8, 14},
                {MB_B_L1_BI, PART_8x16, 15},   {MB_B_BI_L0, PART_16x8, 16}, {MB_B_BI_L0, PART_8x16, 17},
                {MB_B_BI_L1, PART_16x8, 18},   {MB_B_BI_L1, PART_8x16, 19}, {MB_B_BI_BI, PART_16x8, 20},
                {MB_B_BI_BI, PART_8x16, 21},   {MB_B_8x8, PART_8x8, 22},    {MB_I16x16, PART_16x16, 23}};
    // Internal sub-macroblock types and their standard values (Table 7-18).
    const int sub_value[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};
    for (auto row : rows) {
        for (int nb = 0; nb < 3; nb++) {
            SCOPED_TRACE(testing::Message() << "value " << row.value << " neighbours " << nb);
            fixture f(SLICE_TYPE_B);
            // Neighbours that count are neither B_SKIP nor B_DIRECT.
            const int inc = nb == 2 ? 1 : nb;
            if (nb >= 1) f.neighbour(0, MB_B_L0_L0);
            if (nb == 2) f.neighbour(1, MB_B_SKIP);
            vorq_mb &m = f.sl->mb;
            m.type = row.type;
            m.partition = row.partition;
            const int subs[4] = {(row.value * 5) % 13, (row.value * 5 + 3) % 13, (row.value + 7) % 13, 12};
            for (int j = 0; j < 4; j++) m.sub_partition[j] = subs[j];
            std::vector<uint8_t> init;
            auto bytes = f.write(&init);
            parser p(bytes, init);
            EXPECT_EQ(p.bin(24 + inc), 0);  // skip flag
            EXPECT_EQ(parse_b_mb_type(p, inc), row.value);
            if (row.type == MB_B_8x8) {
                for (int j = 0; j < 4; j++) EXPECT_EQ(parse_b_sub_mb_type(p), sub_value[subs[j]]) << "sub " << j;
            }
        }
    }
}

TEST(CabacMb, CountingFormFollowsTheWriter) {
    // A slice of random macroblocks: the counting form must adapt the same
    // states and price the slice within 1% of what the writer produces.
    std::mt19937 rng(11);
    fixture f(SLICE_TYPE_P);
    f.h->pps.transform_8x8_mode = 1;
    f.neighbour(0, MB_P_L0, 0x01f);
    f.neighbour(1, MB_I16x16, 0x12f);
    vorq_mb &m = f.sl->mb;
    m.ref_count[0] = 2;
    std::vector<uint8_t> buf(1 << 20);
    vorq_bs bs;
    bits_init(&bs, buf.data(), (int)buf.size());
    vorq_cabac &cb = f.sl->cabac;
    ASSERT_EQ(cabac_init_contexts(&cb, SLICE_TYPE_P, f.qp, 0), 0);
    vorq_cabac cnt;
    memcpy(&cnt, &cb, sizeof cnt);
    cnt.f8_bits = 0;
    cabac_start(&cb, &bs);
    auto level = [&](int scale) {
        if (rng() % 3) return 0;
        const int v = 1 + (int)(std::exponential_distribution<double>(1.0 / scale)(rng));
        return rng() & 1 ? -v : v;
    };
    for (int n = 0; n < 400; n++) {
        const int kind = (int)(rng() % 5);
        memset(&m.levels, 0, sizeof m.levels);
        m.type = kind == 0 ? MB_I16x16 : kind == 1 ? MB_I4x4 : kind == 4 ? MB_P_8x8 : MB_P_L0;
        m.partition = kind == 2 ? PART_16x16 : kind == 3 ? (rng() & 1 ? PART_16x8 : PART_8x16) : PART_8x8;
        for (int j = 0; j < 4; j++) m.sub_partition[j] = (int)(rng() % 4);
        m.i16x16_mode = (int)(rng() % 4);
        m.chroma_mode = (int)(rng() % 4);
        for (int i = 0; i < 16; i++) m.cache.intra4x4_pred_mode[scan8[i]] = (int8_t)(rng() % 9);
        for (int i = 0; i < 16; i++) {
            m.cache.ref[0][scan8[i]] = (int8_t)(rng() % 2);
            m.cache.mv[0][scan8[i]][0] = (int16_t)((int)(rng() % 65) - 32);
            m.cache.mv[0][scan8[i]][1] = (int16_t)((int)(rng() % 17) - 8);
        }
        m.cbp_luma = m.type == MB_I16x16 ? (rng() & 1 ? 15 : 0) : (int)(rng() % 16);
        m.cbp_chroma = (int)(rng() % 3);
        m.transform_8x8_allowed = m.type == MB_P_L0;
        m.transform_8x8 = m.transform_8x8_allowed && (rng() & 1);
        m.last_qp = m.qp;
        m.qp = clip3(m.qp + (int)(rng() % 5) - 2, 10, 40);
        for (int i = 0; i < 16; i++) m.levels.dc_luma[i] = level(3);
        m.levels.dc_luma[0] = 5;
        for (int i = 0; i < 24; i++) {
            const bool used = i >= 16 ? m.cbp_chroma == 2 : ((m.cbp_luma >> (i / 4)) & 1);
            int nz = 0;
            for (int k = 0; k < 16 && used; k++) nz += (m.levels.levels4x4[i][k] = level(2)) != 0;
            m.cache.non_zero_count[scan8[i]] = (uint8_t)nz;
        }
        for (int j = 0; j < 4; j++) {
            for (int k = 0; k < 64; k++) m.levels.levels8x8[j][k] = k < 20 ? level(2) : 0;
            m.levels.levels8x8[j][0] = 1;
        }
        for (int c = 0; c < 2; c++) {
            for (int k = 0; k < 4; k++) m.levels.dc_chroma[c][k] = level(2);
            m.levels.dc_chroma[c][0] = 1;
        }
        if (n) {
            cabac_put_terminate(&cb, 0);
            cabac_count_terminate(&cnt, 0);
        }
        cabac_count_skip_flag(f.h, f.sl, &cnt, 0);
        cabac_count_macroblock(f.h, f.sl, &cnt);
        cabac_write_skip_flag(f.h, f.sl, 0);
        cabac_write_macroblock(f.h, f.sl, &cb);
        m.last_dqp = m.qp - m.last_qp;
    }
    cabac_put_terminate(&cb, 1);
    cabac_count_terminate(&cnt, 1);
    cabac_finish(&cb);
    ASSERT_FALSE(bs.overflow);
    for (int i = 0; i < CABAC_CTX_COUNT; i++)
        if (i != CABAC_CTX_TERMINATE) {
            ASSERT_EQ(cnt.state[i], cb.state[i]) << "context " << i;
        }
    const double written = 8.0 * (double)(bs.cur - buf.data()), counted = cnt.f8_bits / 256.0;
    EXPECT_NEAR(counted, written, 0.01 * written);
    printf("random macroblocks: counted %.1f bits, written %.0f (%+.2f%%)\n", counted, written,
           100 * (counted - written) / written);
}

// Codes what `body` writes as a slice of its own and returns a parser on it.
template <typename F>
parser code_alone(fixture &f, F body) {
    std::vector<uint8_t> buf(8192), init;
    vorq_bs bs;
    bits_init(&bs, buf.data(), (int)buf.size());
    EXPECT_EQ(cabac_init_contexts(&f.sl->cabac, f.slice_type, f.qp, 0), 0);
    init.assign(f.sl->cabac.state, f.sl->cabac.state + CABAC_CTX_COUNT);
    cabac_start(&f.sl->cabac, &bs);
    body(&f.sl->cabac);
    cabac_put_terminate(&f.sl->cabac, 1);
    cabac_finish(&f.sl->cabac);
    return parser(std::vector<uint8_t>(buf.data(), bs.cur), init);
}

TEST(CabacMb, MvdContextEdgesAndSuffix) {
    // Sums of neighbouring |mvd| at the context edges 3 and 32/33, values
    // around the cut-off 9, and the inter macroblock's intra neighbour (0).
    struct {
        int left, top, dx, dy;
    } rows[] = {{2, 0, 0, 8}, {1, 2, 9, -9}, {32, 0, -1, 10}, {20, 13, 300, -4000}, {-16, -16, 1, 0}};
    for (auto row : rows) {
        SCOPED_TRACE(testing::Message() << row.left << " " << row.top << " " << row.dx << " " << row.dy);
        fixture f(SLICE_TYPE_P);
        f.neighbour(0, MB_P_L0);
        f.neighbour(1, MB_P_L0);
        vorq_mb &m = f.sl->mb;
        m.type = MB_P_L0;
        m.partition = PART_16x16;
        m.cache.mvd[0][11][0] = (int16_t)row.left, m.cache.mvd[0][11][1] = (int16_t)row.top;
        m.cache.mvd[0][4][0] = (int16_t)row.top, m.cache.mvd[0][4][1] = (int16_t)row.left;
        int16_t mvp[2];
        mb_predict_mv(&f.sl->mb, 0, 0, 4, mvp);
        for (int i = 0; i < 16; i++) {
            m.cache.mv[0][scan8[i]][0] = (int16_t)(mvp[0] + row.dx);
            m.cache.mv[0][scan8[i]][1] = (int16_t)(mvp[1] + row.dy);
        }
        parser p = code_alone(f, [&](vorq_cabac *cb) { cabac_write_mvd(f.h, f.sl, cb, 0, 0, 4, 4); });
        const int sum = abs(row.left) + abs(row.top);
        EXPECT_EQ(p.mvd(40, sum), row.dx);
        EXPECT_EQ(p.mvd(47, sum), row.dy);
        EXPECT_TRUE(p.at_end());
    }
}

TEST(CabacMb, ResidualLevelsAndMaps) {
    // Runs of levels above 1 (the greater-than-1 context saturates, at 3 for
    // chroma DC), magnitudes around the prefix limit 14, single coefficients
    // first and last, and an 8x8 block ending at position 63.
    struct {
        int cat, count;
        std::vector<int> levels;
    } rows[] = {{2, 16, {3, -4, 5, 6, 2, 7, 2, 2, -2, 1, 1, 0, 0, 0, 0, 0}},
                {2, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                {2, 16, {14, -15, 16, 1, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 70000}},
                {1, 15, {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
                {3, 4, {5, -6, 7, 8}},
                {4, 15, {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                {5, 64, std::vector<int>(64, 0)},
                {5, 64, std::vector<int>(64, -2)}};
    rows[6].levels[63] = 1;
    rows[6].levels[17] = -30;
    for (auto &row : rows) {
        for (int intra = 0; intra < 2; intra++) {
            SCOPED_TRACE(testing::Message() << "category " << row.cat << " intra " << intra);
            // No neighbours: coded_block_flag sees 1 on both sides for an
            // intra macroblock and 0 for an inter one.
            fixture f(SLICE_TYPE_I);
            f.sl->mb.type = intra ? MB_I4x4 : MB_P_L0;
            f.sl->mb.cbp_luma = 15;
            f.sl->mb.cbp_chroma = 2;
            std::vector<int32_t> l(row.levels.begin(), row.levels.end());
            const int idx = row.cat == 4 ? 16 : 0;
            parser p = code_alone(f, [&](vorq_cabac *cb) { cabac_write_block(f.h, f.sl, cb, row.cat, idx, l.data(), row.count); });
            const int cbf = row.cat == 5 ? -1 : cbf_base[row.cat] + 3 * intra;
            EXPECT_EQ(p.block(row.cat, cbf, row.count), row.levels);
            EXPECT_TRUE(p.at_end());
        }
    }
}

TEST(CabacMb, QpDeltaAndWhenItIsAbsent) {
    // The first bin's context looks at the previous macroblock's delta, but
    // not across the start of the slice; deltas wrap into -26..25.
    struct {
        int qp, last_qp, last_dqp, first_of_slice, cbp_chroma, type;
        int delta, inc;  // delta 99: not coded
    } rows[] = {{30, 26, 0, 0, 1, MB_P_L0, 4, 0},    {20, 26, -3, 0, 1, MB_P_L0, -6, 1},
                {26, 26, 5, 1, 1, MB_P_L0, 0, 0},    {51, 0, 0, 0, 1, MB_P_L0, -1, 0},
                {0, 51, 1, 0, 1, MB_P_L0, 1, 1},     {26, 20, 1, 0, 0, MB_P_L0, 99, 0},
                {26, 20, 1, 0, 0, MB_I16x16, 6, 1}};
    for (auto row : rows) {
        SCOPED_TRACE(testing::Message() << row.qp << " after " << row.last_qp << " type " << row.type);
        fixture f(SLICE_TYPE_P);
        vorq_mb &m = f.sl->mb;
        m.type = row.type;
        m.partition = PART_16x16;
        m.qp = row.qp, m.last_qp = row.last_qp, m.last_dqp = row.last_dqp;
        m.slice_first_mb = row.first_of_slice ? 4 : 0;
        m.cbp_chroma = row.cbp_chroma;
        m.levels.dc_chroma[0][0] = m.levels.dc_chroma[1][0] = 1;
        m.transform_8x8_allowed = 1;
        f.h->pps.transform_8x8_mode = 1;
        std::vector<uint8_t> init;
        auto bytes = f.write(&init);
        parser p(bytes, init);
        EXPECT_EQ(p.bin(11), 0);
        if (row.type == MB_I16x16) {
            EXPECT_EQ(p.bin(14), 1);
            EXPECT_EQ(p.bin(17), 1);
            EXPECT_EQ(p.d.terminate(), 0);
            p.bins({18, 19, 20, 20});  // cbp flags and the 16x16 mode
            EXPECT_EQ(p.unary(64, 67, 67), 0);
        } else {
            EXPECT_EQ(p.bins({14, 15, 16}), "000");
            EXPECT_EQ(p.mvd(40, 0), 0);
            EXPECT_EQ(p.mvd(47, 0), 0);
            for (int b = 0; b < 4; b++) EXPECT_EQ(p.bin(73 + (b == 3 ? 3 : b)), 0);
            EXPECT_EQ(p.bin(77), row.cbp_chroma != 0);
            if (row.cbp_chroma) {
                EXPECT_EQ(p.bin(81), 0);
            }
        }
        // No transform_size_8x8_flag without luma residual.
        if (row.delta != 99) {
            EXPECT_EQ(p.qp_delta(row.inc), row.delta);
            if (row.type == MB_I16x16) {
                EXPECT_EQ(p.block(0, cbf_base[0] + 3, 16), std::vector<int>(16, 0));
            }
            if (row.cbp_chroma) {
                for (int c = 0; c < 2; c++) EXPECT_EQ(p.block(3, cbf_base[3], 4), (std::vector<int>{1, 0, 0, 0}));
            }
        }
        EXPECT_TRUE(p.at_end());
    }
}

TEST(CabacMb, IntraNxNModesAndTransformFlag) {
    // transform_size_8x8_flag on 399 + the neighbours with the flag; each
    // mode as "same as predicted" or three bits of the remaining mode, the
    // prediction being the smaller of the left and upper modes (DC where a
    // neighbour is missing); the chroma mode's first bin counts neighbours
    // with a non-zero mode.
    struct {
        int type, left_t8, top_t8;
        int modes[16];
    } rows[] = {{MB_I4x4, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6}},
                {MB_I4x4, 0, 0, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 9}},
                {MB_I8x8, 1, 1, {8, 8, 8, 8, 0, 0, 0, 0, 1, 1, 1, 1, 7, 7, 7, 7}}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.type == MB_I8x8 ? "I8x8" : "I4x4");
        fixture f(SLICE_TYPE_I);
        f.h->pps.transform_8x8_mode = 1;
        f.neighbour(0, MB_I4x4, 0, 3, row.left_t8);
        f.neighbour(1, MB_I16x16, 0, 0, row.top_t8);  // chroma mode 0, modes read as DC
        vorq_mb &m = f.sl->mb;
        m.type = row.type;
        m.chroma_mode = 3;
        m.neighbour_transform_8x8_count = row.left_t8 + row.top_t8;
        // Left neighbour modes 5, 1, 4, 0 by row; the top ones are DC.
        const int left_modes[4] = {5, 1, 4, 0};
        for (int k = 0; k < 4; k++) m.cache.intra4x4_pred_mode[11 + 8 * k] = (int8_t)left_modes[k];
        for (int i = 0; i < 16; i++) m.cache.intra4x4_pred_mode[scan8[i]] = (int8_t)row.modes[i];
        std::vector<uint8_t> init;
        auto bytes = f.write(&init);
        parser p(bytes, init);
        ASSERT_EQ(p.bin(3 + 1), 0);  // I_NxN; only the I16x16 above counts
        EXPECT_EQ(p.bin(399 + row.left_t8 + row.top_t8), row.type == MB_I8x8);
        const int bx[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
        const int by[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
        int grid[4][4];
        for (int i = 0; i < 16; i++) grid[by[i]][bx[i]] = row.modes[i] > 8 ? 2 : row.modes[i];
        const int step = row.type == MB_I8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += step) {
            const int x = bx[i], y = by[i];
            const int left = x ? grid[y][x - 1] : left_modes[y];
            const int top = y ? grid[y - 1][x] : 2;
            const int pred = std::min(left, top), mode = grid[y][x];
            if (p.bin(68)) {
                EXPECT_EQ(mode, pred) << "block " << i;
            } else {
                int rem = p.bin(69);
                rem |= p.bin(69) << 1;
                rem |= p.bin(69) << 2;
                EXPECT_EQ(rem < pred ? rem : rem + 1, mode) << "block " << i;
            }
        }
        // Truncated unary with maximum 3: "111" has no closing 0.
        int cm = 0;
        while (cm < 3 && p.bin(cm ? 67 : 64 + 1)) cm++;
        EXPECT_EQ(cm, 3);
        // cbp 0 with both neighbours' bits 0: contexts 73 + 3 throughout;
        // then nothing (no mb_qp_delta without residual).
        EXPECT_EQ(p.bins({76, 76, 76, 76, 77}), "00000");
        EXPECT_TRUE(p.at_end());
    }
}

TEST(CabacMb, UnknownSliceTypeIsReportedAndSkipsMbType) {
    struct capture {
        std::vector<std::pair<int, std::string>> lines;
        static void cb(void *priv, int level, const char *fmt, va_list args) {
            char buf[256];
            vsnprintf(buf, sizeof buf, fmt, args);
            static_cast<capture *>(priv)->lines.emplace_back(level, buf);
        }
    } log;
    fixture f(SLICE_TYPE_SP);
    f.h->params.log_callback = capture::cb;
    f.h->params.log_private = &log;
    f.h->params.log_level = VORQ_LOG_INFO;
    vorq_mb &m = f.sl->mb;
    m.type = MB_P_L0;
    m.partition = PART_16x16;
    m.cache.mv[0][scan8[0]][0] = 4;  // one difference, so that a wrong start shows
    std::vector<uint8_t> init;
    auto bytes = f.write(&init);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VORQ_LOG_ERROR);
    EXPECT_EQ(log.lines[0].second, "unknown SLICE_TYPE unsupported in vorq_macroblock_write_cabac\n");
    int16_t mvp[2];
    mb_predict_mv(&f.sl->mb, 0, 0, 4, mvp);
    parser p(bytes, init);
    EXPECT_EQ(p.bin(11), 0);
    // The prediction follows without any mb_type bins.
    EXPECT_EQ(p.mvd(40, 0), 4 - mvp[0]);
    EXPECT_EQ(p.mvd(47, 0), -mvp[1]);
}

TEST(CabacMb, BDirectSubMacroblocksCountAsZeroForRefAndMvd) {
    // B_8x8 with a direct sub-macroblock: its (derived) reference and its
    // vector difference must not raise the contexts of the later ones.
    fixture f(SLICE_TYPE_B);
    vorq_mb &m = f.sl->mb;
    m.type = MB_B_8x8;
    m.partition = PART_8x8;
    const int subs[4] = {SUB_L0_8x8, SUB_DIRECT_8x8, SUB_L0_8x8, SUB_L0_8x8};
    const int refs[4] = {2, 1, 1, 0};
    const int mvs[4][2] = {{40, -12}, {8, 8}, {-4, 60}, {0, 1}};
    for (int j = 0; j < 4; j++) {
        m.sub_partition[j] = subs[j];
        for (int k = 0; k < 4; k++) {
            const int c = scan8[4 * j + k];
            m.cache.ref[0][c] = (int8_t)refs[j];
            m.cache.ref[1][c] = subs[j] == SUB_DIRECT_8x8 ? 0 : -1;
            m.cache.mv[0][c][0] = (int16_t)mvs[j][0];
            m.cache.mv[0][c][1] = (int16_t)mvs[j][1];
        }
    }
    m.ref_count[0] = m.ref_count[1] = 3;
    int16_t mvp[4][2];
    for (int j : {0, 2, 3}) mb_predict_mv(&f.sl->mb, 0, 4 * j, 2, mvp[j]);
    std::vector<uint8_t> init;
    auto bytes = f.write(&init);
    parser p(bytes, init);
    EXPECT_EQ(p.bin(24), 0);
    EXPECT_EQ(parse_b_mb_type(p, 0), 22);
    const int values[4] = {1, 0, 1, 1};
    for (int j = 0; j < 4; j++) EXPECT_EQ(parse_b_sub_mb_type(p), values[j]);
    // ref_idx of sub-macroblocks 0, 2, 3: nothing left or above block 0;
    // block 8 has sub-macroblock 0 (ref 2) above; block 12 has
    // sub-macroblock 2 (ref 1) on the left and the direct one above.
    EXPECT_EQ(p.unary(54 + 0, 58, 59), 2);
    EXPECT_EQ(p.unary(54 + 2, 58, 59), 1);
    EXPECT_EQ(p.unary(54 + 1, 58, 59), 0);
    // No list-1 reference or difference: no sub-macroblock uses list 1.
    const int d0x = mvs[0][0] - mvp[0][0], d0y = mvs[0][1] - mvp[0][1];
    EXPECT_EQ(p.mvd(40, 0), d0x);
    EXPECT_EQ(p.mvd(47, 0), d0y);
    const int d2x = mvs[2][0] - mvp[2][0], d2y = mvs[2][1] - mvp[2][1];
    EXPECT_EQ(p.mvd(40, abs(d0x)), d2x);
    EXPECT_EQ(p.mvd(47, abs(d0y)), d2y);
    EXPECT_EQ(p.mvd(40, abs(d2x)), mvs[3][0] - mvp[3][0]);
    EXPECT_EQ(p.mvd(47, abs(d2y)), mvs[3][1] - mvp[3][1]);
    // cbp 0: contexts see nothing coded around (no neighbours, own bits 0).
    EXPECT_EQ(p.bins({73, 73 + 1, 73 + 2, 73 + 3, 77}), "00000");
    EXPECT_TRUE(p.at_end());
}
}  // namespace
