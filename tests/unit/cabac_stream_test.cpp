// Whole CABAC streams from the macroblock writer, decoded by libopenh264.
// The pictures need no residual coding: an IDR picture of I_PCM macroblocks,
// then P pictures whose macroblocks are I_PCM or inter-predicted at
// whole-sample vectors without residual, in every partition shape and with
// several references. The expected pictures are built here by copying
// samples, so any bin of mb_type, sub_mb_type, ref_idx or mvd that the writer
// binarises or contextualises wrongly shows as a decoding failure or as
// pictures that differ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "encoder/cabac_mb.h"
#include "tests/support/decoder.h"

namespace {

const int MBW = 4, MBH = 3, W = MBW * 16, H = MBH * 16;
const int B4W = MBW * 4;
const int block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
const int block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

void put_nal(std::vector<uint8_t> &out, int ref_idc, int type, const uint8_t *rbsp, size_t size) {
    static const uint8_t start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.push_back((uint8_t)(ref_idc << 5 | type));
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
        if (zeros == 2 && rbsp[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(rbsp[i]);
        zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    }
}

// Per-picture state that the neighbour caches are loaded from.
struct picture_state {
    int8_t mb_type[MBW * MBH];
    int16_t cbp[MBW * MBH];
    int8_t chroma[MBW * MBH];
    int8_t tsize[MBW * MBH];
    int8_t ref[B4W * MBH * 4];
    int16_t mv[B4W * MBH * 4][2];
    int16_t mvd[B4W * MBH * 4][2];
};

struct stream_builder {
    std::unique_ptr<vorq_encoder, void (*)(void *)> hp{(vorq_encoder *)calloc(1, sizeof(vorq_encoder)), free};
    vorq_encoder *h = hp.get();
    std::vector<uint8_t> stream;
    std::vector<yuv_picture> expected;  // decoding order = display order
    std::mt19937 rng{2024};
    int frame_num = 0;

    void sps_pps() {
        std::vector<uint8_t> buf(64);
        vorq_bs s;
        bits_init(&s, buf.data(), (int)buf.size());
        bits_put(&s, 8, 77);  // Main
        bits_put(&s, 8, 0);
        bits_put(&s, 8, 30);
        bits_put_ue(&s, 0);
        bits_put_ue(&s, 0);  // log2_max_frame_num - 4
        bits_put_ue(&s, 2);  // pic_order_cnt_type 2: output in decoding order
        bits_put_ue(&s, 3);  // num_ref_frames
        bits_put1(&s, 0);
        bits_put_ue(&s, MBW - 1);
        bits_put_ue(&s, MBH - 1);
        bits_put1(&s, 1);  // frame_mbs_only_flag
        bits_put1(&s, 1);  // direct_8x8_inference_flag
        bits_put1(&s, 0);  // no cropping
        bits_put1(&s, 0);  // no VUI
        bits_put_trailing(&s);
        put_nal(stream, 3, 7, buf.data(), (size_t)(s.cur - buf.data()));
        bits_init(&s, buf.data(), (int)buf.size());
        bits_put_ue(&s, 0);
        bits_put_ue(&s, 0);
        bits_put1(&s, 1);  // entropy_coding_mode_flag: CABAC
        bits_put1(&s, 0);
        bits_put_ue(&s, 0);
        bits_put_ue(&s, 0);  // num_ref_idx_l0_default_active_minus1
        bits_put_ue(&s, 0);
        bits_put1(&s, 0);
        bits_put(&s, 2, 0);
        bits_put_se(&s, 0);  // pic_init_qp 26
        bits_put_se(&s, 0);
        bits_put_se(&s, 0);
        bits_put1(&s, 1);  // deblocking_filter_control_present_flag
        bits_put1(&s, 0);
        bits_put1(&s, 0);
        bits_put_trailing(&s);
        put_nal(stream, 3, 8, buf.data(), (size_t)(s.cur - buf.data()));
    }

    // Loads the neighbour caches of macroblock (x, y) from the picture state.
    void load(const picture_state &ps, int x, int y) {
        vorq_mb &m = h->mb;
        m.mb_x = x, m.mb_y = y, m.mb_xy = x + y * MBW;
        m.mb_width = m.mb_stride = MBW;
        m.mb_height = MBH;
        m.mb_type = const_cast<int8_t *>(ps.mb_type);
        m.cbp_array = const_cast<int16_t *>(ps.cbp);
        m.chroma_pred_mode_array = const_cast<int8_t *>(ps.chroma);
        m.transform_size_array = const_cast<int8_t *>(ps.tsize);
        m.neighbour = (x > 0 ? NEIGHBOUR_LEFT : 0) | (y > 0 ? NEIGHBOUR_TOP : 0) |
                      (x > 0 && y > 0 ? NEIGHBOUR_TOPLEFT : 0) | (y > 0 && x < MBW - 1 ? NEIGHBOUR_TOPRIGHT : 0);
        m.type_left = x > 0 ? ps.mb_type[m.mb_xy - 1] : -1;
        m.type_top = y > 0 ? ps.mb_type[m.mb_xy - MBW] : -1;
        memset(m.cache.ref, -2, sizeof m.cache.ref);
        memset(m.cache.mv, 0, sizeof m.cache.mv);
        memset(m.cache.mvd, 0, sizeof m.cache.mvd);
        memset(m.cache.direct, 0, sizeof m.cache.direct);
        auto take = [&](int cache_idx, int bx, int by, bool mvd) {
            const int b = bx + by * B4W;
            m.cache.ref[0][cache_idx] = ps.ref[b];
            m.cache.mv[0][cache_idx][0] = ps.mv[b][0];
            m.cache.mv[0][cache_idx][1] = ps.mv[b][1];
            if (mvd) {
                m.cache.mvd[0][cache_idx][0] = ps.mvd[b][0];
                m.cache.mvd[0][cache_idx][1] = ps.mvd[b][1];
            }
        };
        const int bx = 4 * x, by = 4 * y;
        if (y > 0)
            for (int k = 0; k < 4; k++) take(4 + k, bx + k, by - 1, true);
        if (x > 0)
            for (int k = 0; k < 4; k++) take(11 + 8 * k, bx - 1, by + k, true);
        if (x > 0 && y > 0) take(3, bx - 1, by - 1, false);
        if (y > 0 && x < MBW - 1) take(8, bx + 4, by - 1, false);
    }

    void save(picture_state &ps) {
        const vorq_mb &m = h->mb;
        const bool pcm = m.type == MB_IPCM;
        ps.mb_type[m.mb_xy] = (int8_t)m.type;
        ps.cbp[m.mb_xy] = pcm ? 0x72f : 0;
        for (int i = 0; i < 16; i++) {
            const int b = 4 * m.mb_x + block_x[i] + (4 * m.mb_y + block_y[i]) * B4W;
            const int c = scan8[i];
            ps.ref[b] = pcm ? -1 : m.cache.ref[0][c];
            for (int k = 0; k < 2; k++) {
                ps.mv[b][k] = pcm ? 0 : m.cache.mv[0][c][k];
                ps.mvd[b][k] = pcm ? 0 : m.cache.mvd[0][c][k];
            }
        }
    }

    // Chooses an inter macroblock: class, partitions, references and
    // vectors (multiples of two luma samples, so chroma stays whole too).
    void choose_inter(int refs) {
        vorq_mb &m = h->mb;
        const int shape = (int)(rng() % 4);
        m.type = shape == 3 ? MB_P_8x8 : MB_P_L0;
        m.partition = shape == 0 ? PART_16x16 : shape == 1 ? PART_16x8 : shape == 2 ? PART_8x16 : PART_8x8;
        auto vec = [&]() { return (int16_t)(8 * ((int)(rng() % 17) - 8)); };
        auto fill = [&](int x0, int y0, int w, int hgt, int ref, int16_t mx, int16_t my) {
            for (int yy = y0; yy < y0 + hgt; yy++)
                for (int xx = x0; xx < x0 + w; xx++) {
                    const int c = 12 + xx + 8 * yy;
                    m.cache.ref[0][c] = (int8_t)ref;
                    m.cache.mv[0][c][0] = mx;
                    m.cache.mv[0][c][1] = my;
                }
        };
        // Neighbouring vectors repeat often, so that predictions hit exactly.
        auto ref_of = [&]() { return (int)(rng() % refs); };
        switch (shape) {
        case 0: fill(0, 0, 4, 4, ref_of(), vec(), vec()); break;
        case 1:
            fill(0, 0, 4, 2, ref_of(), vec(), vec());
            fill(0, 2, 4, 2, ref_of(), vec(), vec());
            break;
        case 2:
            fill(0, 0, 2, 4, ref_of(), vec(), vec());
            fill(2, 0, 2, 4, ref_of(), vec(), vec());
            break;
        default:
            for (int j = 0; j < 4; j++) {
                const int sub = (int)(rng() % 4);  // SUB_L0_4x4 .. SUB_L0_8x8
                m.sub_partition[j] = sub;
                const int x0 = 2 * (j & 1), y0 = j & 2, r = ref_of();
                if (sub == SUB_L0_8x8) fill(x0, y0, 2, 2, r, vec(), vec());
                if (sub == SUB_L0_8x4)
                    for (int k = 0; k < 2; k++) fill(x0, y0 + k, 2, 1, r, vec(), vec());
                if (sub == SUB_L0_4x8)
                    for (int k = 0; k < 2; k++) fill(x0 + k, y0, 1, 2, r, vec(), vec());
                if (sub == SUB_L0_4x4)
                    for (int k = 0; k < 4; k++) fill(x0 + (k & 1), y0 + (k >> 1), 1, 1, r, vec(), vec());
            }
        }
    }

    // Codes one picture; refs lists the reference pictures, most recent first.
    void picture(bool idr, const yuv_picture &source, const std::vector<const yuv_picture *> &refs) {
        const int nref = (int)refs.size();
        std::vector<uint8_t> buf(1 << 16);
        vorq_bs s;
        bits_init(&s, buf.data(), (int)buf.size());
        const int slice_type = idr ? SLICE_TYPE_I : SLICE_TYPE_P;
        bits_put_ue(&s, 0);
        bits_put_ue(&s, (uint32_t)slice_type);
        bits_put_ue(&s, 0);
        bits_put(&s, 4, (uint32_t)(frame_num & 15));
        if (idr) bits_put_ue(&s, 0);
        if (!idr) {
            bits_put1(&s, 1);  // num_ref_idx_active_override_flag
            bits_put_ue(&s, (uint32_t)(nref - 1));
            bits_put1(&s, 0);  // no reordering
        }
        if (idr) {
            bits_put1(&s, 0);
            bits_put1(&s, 0);
        } else {
            bits_put1(&s, 0);  // sliding window
        }
        if (!idr) bits_put_ue(&s, 1);  // cabac_init_idc
        bits_put_se(&s, 0);
        bits_put_ue(&s, 1);  // no deblocking

        picture_state ps;
        memset(&ps, 0, sizeof ps);
        vorq_frame frame{};
        for (int p = 0; p < 3; p++) {
            frame.plane[p] = const_cast<uint8_t *>(source.plane(p));
            frame.stride[p] = source.plane_width(p);
        }
        h->fenc = &frame;
        h->sh.slice_type = slice_type;
        h->sh.first_mb = 0;
        vorq_mb &m = h->mb;
        m.slice_first_mb = 0;
        m.qp = m.last_qp = 26;
        m.ref_count[0] = nref;
        vorq_cabac *cb = &h->cabac;
        cabac_init_contexts(cb, slice_type, 26, 1);
        cabac_start(cb, &s);
        yuv_picture out(W, H);
        for (int a = 0; a < MBW * MBH; a++) {
            const int x = a % MBW, y = a / MBW;
            load(ps, x, y);
            m.cbp_luma = m.cbp_chroma = 0;
            if (idr || rng() % 6 == 0)
                m.type = MB_IPCM;
            else
                choose_inter(nref);
            if (a) cabac_put_terminate(cb, 0);
            if (!idr) cabac_write_skip_flag(h, 0);
            cabac_write_macroblock(h, cb);
            // The expected samples: the source, or copies from the reference.
            for (int p = 0; p < 3; p++) {
                const int size = p ? 8 : 16, pw = out.plane_width(p), ph = out.plane_height(p);
                for (int yy = 0; yy < size; yy++)
                    for (int xx = 0; xx < size; xx++) {
                        const int px = x * size + xx, py = y * size + yy;
                        uint8_t v;
                        if (m.type == MB_IPCM) {
                            v = source.plane(p)[py * pw + px];
                        } else {
                            const int lx = p ? 2 * xx : xx, ly = p ? 2 * yy : yy;
                            const int c = 12 + lx / 4 + 8 * (ly / 4);
                            const int shift = p ? 3 : 2;
                            const int sx = clip3(px + (m.cache.mv[0][c][0] >> shift), 0, pw - 1);
                            const int sy = clip3(py + (m.cache.mv[0][c][1] >> shift), 0, ph - 1);
                            v = refs[(size_t)m.cache.ref[0][c]]->plane(p)[sy * pw + sx];
                        }
                        out.plane(p)[py * pw + px] = v;
                    }
            }
            save(ps);
        }
        cabac_put_terminate(cb, 1);
        cabac_finish(cb);
        ASSERT_FALSE(s.overflow);
        put_nal(stream, 3, idr ? 5 : 1, buf.data(), (size_t)(s.cur - buf.data()));
        expected.push_back(out);
        frame_num++;
    }
};

yuv_picture random_picture(std::mt19937 &rng) {
    yuv_picture p(W, H);
    // Smooth gradients with noise: copies from wrong places are visible.
    for (int pl = 0; pl < 3; pl++)
        for (int y = 0; y < p.plane_height(pl); y++)
            for (int x = 0; x < p.plane_width(pl); x++)
                p.plane(pl)[y * p.plane_width(pl) + x] = (uint8_t)(x * 3 + y * 5 + pl * 40 + (int)(rng() % 23));
    return p;
}

TEST(CabacStream, InterMacroblocksDecodeWithOpenH264) {
    if (!openh264_available()) GTEST_SKIP() << "libopenh264 not built in";
    stream_builder b;
    b.expected.reserve(16);  // the references point into it
    b.sps_pps();
    std::mt19937 rng(7);
    std::vector<yuv_picture> sources;
    const int count = 8;
    for (int i = 0; i < count; i++) sources.push_back(random_picture(rng));
    b.picture(true, sources[0], {});
    for (int i = 1; i < count; i++) {
        std::vector<const yuv_picture *> refs;
        for (int k = i - 1; k >= 0 && k >= i - 3; k--) refs.push_back(&b.expected[(size_t)k]);
        b.picture(false, sources[(size_t)i], refs);
        if (HasFatalFailure()) return;
    }
    const decode_result r = decode_openh264(b.stream);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.pictures.size(), b.expected.size());
    for (size_t i = 0; i < b.expected.size(); i++) {
        const yuv_picture &got = r.pictures[i], &want = b.expected[i];
        size_t first = 0;
        while (first < want.data.size() && got.data[first] == want.data[first]) first++;
        EXPECT_EQ(first, want.data.size()) << "picture " << i << " differs at byte " << first;
    }
}

}  // namespace
