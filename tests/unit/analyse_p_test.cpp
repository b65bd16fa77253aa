// P macroblock decisions seen from whole encodes: which partitions and
// references the analysis flags allow, skip detection, and streams with fast
// motion on pictures smaller than the search range, which must decode (with
// libopenh264, reliable on P pictures) to exactly the reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "encoder/encoder.h"
#include "tests/support/decoder.h"
#include "tests/unit/encode_harness.h"

namespace {

struct p_run {
    bool opened = false;
    std::vector<uint8_t> stream;
    std::vector<yuv_picture> recon;  // display order (no B pictures here)
    int64_t mb_count[MB_CLASS_COUNT] = {};
    int64_t part_size[7] = {};  // P slices, in 8x8-block units, by block size
    int64_t refs[16] = {};      // P slices, 8x8 blocks per list-0 reference
    int p_pictures = 0;
};

// The picture just coded (its macroblock types, references and vectors).
using frame_visitor = std::function<void(const vorq_frame *)>;

// Encodes I420 pictures back to back in `source` with P pictures only (no
// scene cuts), keeping the stream, the reconstructions and the P statistics;
// `visit` sees each P picture right after it is coded.
p_run encode_p(vorq_params p, const std::vector<uint8_t> &source, const frame_visitor &visit = {}) {
    p_run run;
    p.bframes = 0;
    p.scenecut = -1;
    const int w = p.width, h = p.height;
    const size_t luma = (size_t)w * h, fsize = luma * 3 / 2;
    const int frames = (int)(source.size() / fsize);
    vorq_encoder *enc = vorq_encoder_open(&p);
    if (!enc) return run;
    run.opened = true;
    auto collect = [&](vorq_nal *nal, int n, const vorq_picture &out) {
        if (n <= 0) return;
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> buf((size_t)nal[i].payload_size * 3 / 2 + 16);
            int size = (int)buf.size();
            EXPECT_GT(vorq_nal_encode(buf.data(), &size, 1, &nal[i]), 0);
            run.stream.insert(run.stream.end(), buf.begin(), buf.begin() + size);
        }
        yuv_picture y(w, h);
        for (int i = 0; i < 3; i++) {
            const int pw = y.plane_width(i), ph = i ? h / 2 : h;
            std::vector<uint8_t> plane;
            for (int r = 0; r < ph; r++) {
                const uint8_t *row = out.img.plane[i] + (ptrdiff_t)r * out.img.stride[i];
                plane.insert(plane.end(), row, row + pw);
            }
            y.set_plane(i, plane.data(), pw);
        }
        run.recon.push_back(std::move(y));
        run.p_pictures += out.type == VORQ_TYPE_P;
        if (visit && out.type == VORQ_TYPE_P) visit(enc->fdec);
    };
    for (int f = 0; f <= frames; f++) {
        vorq_picture pic{};
        vorq_picture *in = nullptr;
        if (f < frames) {
            pic.pts = f;
            pic.img.csp = VORQ_CSP_I420;
            pic.img.plane_count = 3;
            uint8_t *base = const_cast<uint8_t *>(source.data()) + fsize * (size_t)f;
            pic.img.plane[0] = base;
            pic.img.plane[1] = base + luma;
            pic.img.plane[2] = base + luma + luma / 4;
            pic.img.stride[0] = w;
            pic.img.stride[1] = pic.img.stride[2] = w / 2;
            in = &pic;
        }
        for (int guard = 0; guard < 64; guard++) {
            vorq_nal *nal;
            int n = 0;
            vorq_picture out{};
            EXPECT_EQ(vorq_encoder_encode(enc, &nal, &n, in, &out), 0);
            collect(nal, n, out);
            if (in || n == 0) break;
        }
    }
    for (int t = 0; t < MB_CLASS_COUNT; t++) run.mb_count[t] = enc->stats.mb_count[SLICE_TYPE_P][t];
    for (int i = 0; i < 7; i++) run.part_size[i] = enc->stats.part_size_count[SLICE_TYPE_P][i];
    for (int i = 0; i < 16; i++) run.refs[i] = enc->stats.ref_count_stat[SLICE_TYPE_P][i];
    vorq_encoder_close(enc);
    return run;
}

vorq_params quiet_params(int w, int h) {
    vorq_params p;
    vorq_param_default(&p);
    p.width = w;
    p.height = h;
    p.cabac = 0;
    p.log_level = VORQ_LOG_NONE;
    return p;
}

// A texture with detail at every scale, so that a wrong vector always costs.
uint8_t texture(int x, int y, uint32_t seed) {
    uint32_t v = (uint32_t)(x * 374761393u + y * 668265263u) ^ seed;
    v = (v ^ (v >> 13)) * 1274126177u;
    return (uint8_t)(((x * 7 + y * 3) & 63) + (v >> 26) * 2 + 64);
}

// Pictures of a large textured canvas seen through a window moving by
// (dx, dy) samples per picture: the motion exceeds the picture itself.
std::vector<uint8_t> fast_motion(int w, int h, int frames, int dx, int dy) {
    std::vector<uint8_t> out;
    for (int f = 0; f < frames; f++) {
        for (int c = 0; c < 3; c++) {
            const int s = c ? 2 : 1;
            for (int y = 0; y < h / s; y++)
                for (int x = 0; x < w / s; x++)
                    out.push_back(texture(x + (512 + f * dx) / s, y + (512 + f * dy) / s, 77u * c));
        }
    }
    return out;
}

std::string decode_check(const p_run &run) {
    const decode_result dec = decode_openh264(run.stream);
    if (!dec.ok) return "decoding failed: " + dec.error;
    return compare_pictures("p", "openh264", run.recon, dec.pictures);
}

// The partition and reference flags bound what the P decision produces.
TEST(PAnalysis, PartitionsAndReferencesFollowTheSettings) {
    REQUIRE_PARAMETER_SETS();
    const std::vector<uint8_t> clip = synth_clip(176, 144, 6);
    struct row {
        const char *name;
        std::function<void(vorq_params &)> set;
        bool p8x8, sub8x8, far_refs;
    };
    const row rows[] = {
        {"none", [](vorq_params &p) { p.inter = 0; }, false, false, false},
        {"i4x4 only", [](vorq_params &p) { p.inter = VORQ_ANALYSE_I4x4; }, false, false, false},
        {"p8x8", [](vorq_params &p) { p.inter = VORQ_ANALYSE_PSUB16x16; }, true, false, false},
        {"p8x8 and p4x4", [](vorq_params &p) { p.inter = VORQ_ANALYSE_PSUB16x16 | VORQ_ANALYSE_PSUB8x8; }, true,
         true, false},
        // p4x4 alone: the sub-8x8 shapes only search inside an 8x8 decision.
        {"p4x4 without p8x8", [](vorq_params &p) { p.inter = VORQ_ANALYSE_PSUB8x8; }, false, false, false},
        {"all, three references", [](vorq_params &p) { p.inter = ~0u; p.ref = 3; }, true, true, true},
        {"all, three mixed references",
         [](vorq_params &p) {
             p.inter = ~0u;
             p.ref = 3;
             p.mixed_ref = 1;
         },
         true, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vorq_params p = quiet_params(176, 144);
        r.set(p);
        const p_run run = encode_p(p, clip);
        ASSERT_TRUE(run.opened);
        ASSERT_EQ(run.p_pictures, 5);
        EXPECT_GT(run.part_size[0], 0);
        const int64_t split = run.part_size[1] + run.part_size[2] + run.part_size[3];
        const int64_t sub = run.part_size[4] + run.part_size[5] + run.part_size[6];
        EXPECT_EQ(split > 0, r.p8x8);
        EXPECT_EQ(run.mb_count[MB_P_8x8] > 0, r.p8x8);
        EXPECT_EQ(sub > 0, r.sub8x8);
        int64_t far = 0;
        for (int i = 1; i < 16; i++) far += run.refs[i];
        EXPECT_EQ(far > 0, r.far_refs);
        EXPECT_EQ(decode_check(run), "");
    }
}

// With --mixed-refs each 8x8 block of an 8x8 macroblock picks its own
// reference; without it they share the 16x16 reference.
TEST(PAnalysis, MixedReferencesPerEightByEightBlock) {
    REQUIRE_PARAMETER_SETS();
    const std::vector<uint8_t> clip = synth_clip(176, 144, 8);
    for (int mixed : {0, 1}) {
        SCOPED_TRACE(mixed ? "mixed" : "shared");
        vorq_params p = quiet_params(176, 144);
        p.ref = 3;
        p.mixed_ref = mixed;
        p.inter = ~0u;
        int split = 0, p8x8 = 0;
        const int mbw = 11, mbh = 9;
        const p_run run = encode_p(p, clip, [&](const vorq_frame *f) {
            for (int xy = 0; xy < mbw * mbh; xy++) {
                if (f->mb_type[xy] != MB_P_8x8) continue;
                p8x8++;
                const int b8 = 2 * (xy % mbw) + 2 * (xy / mbw) * 2 * mbw;
                const int8_t *r = f->ref[0] + b8;
                split += r[0] != r[1] || r[0] != r[2 * mbw] || r[0] != r[2 * mbw + 1];
            }
        });
        ASSERT_TRUE(run.opened);
        EXPECT_GT(p8x8, 0);
        EXPECT_EQ(split > 0, mixed == 1);
        EXPECT_EQ(decode_check(run), "");
    }
}

// A still picture: every P macroblock is a skip, by the neighbour probe
// (sub-pel levels below 3) or after the first search (3 and above); without
// fast skip detection the analysis never decides one, though the coder may
// still turn a residual-free 16x16 macroblock into a skip.
TEST(PAnalysis, StillPicturesAreSkipped) {
    REQUIRE_PARAMETER_SETS();
    std::vector<uint8_t> still;
    const std::vector<uint8_t> one = fast_motion(64, 48, 1, 0, 0);
    for (int f = 0; f < 4; f++) still.insert(still.end(), one.begin(), one.end());
    for (int subme : {1, 2, 3, 5}) {
        SCOPED_TRACE("subme " + std::to_string(subme));
        vorq_params p = quiet_params(64, 48);
        p.subme = subme;
        const p_run run = encode_p(p, still);
        ASSERT_TRUE(run.opened);
        EXPECT_EQ(run.mb_count[MB_P_SKIP], 3 * 12);
        EXPECT_EQ(decode_check(run), "");
    }
    vorq_params p = quiet_params(64, 48);
    p.fast_pskip = 0;
    const p_run run = encode_p(p, still);
    EXPECT_EQ(run.mb_count[MB_P_SKIP] + run.mb_count[MB_P_L0], 3 * 12);
    EXPECT_EQ(decode_check(run), "");
}

// The P-skip vector a decoder derives for macroblock (mx, my) of frame f
// from the neighbours' stored references and vectors (one slice).
void derive_skip(const vorq_frame *f, int mbw, int mx, int my, int out[2]) {
    const int s4 = 4 * mbw, s8 = 2 * mbw;
    struct nb {
        bool avail;
        int ref, mv[2];
    };
    auto at = [&](int bx, int by) {  // 4x4 block coordinates
        nb n{};
        if (bx < 0 || by < 0 || bx >= s4) return n;
        n.avail = true;
        n.ref = f->ref[0][(bx >> 1) + (by >> 1) * s8];
        n.mv[0] = f->mv[0][bx + by * s4][0];
        n.mv[1] = f->mv[0][bx + by * s4][1];
        return n;
    };
    const nb a = at(4 * mx - 1, 4 * my), b = at(4 * mx, 4 * my - 1);
    out[0] = out[1] = 0;
    if (!a.avail || !b.avail || (a.ref == 0 && !a.mv[0] && !a.mv[1]) || (b.ref == 0 && !b.mv[0] && !b.mv[1])) return;
    nb c = at(4 * mx + 4, 4 * my - 1);
    if (!c.avail) c = at(4 * mx - 1, 4 * my - 1);
    const int match = (a.ref == 0) + (b.ref == 0) + (c.ref == 0);
    for (int i = 0; i < 2; i++) {
        if (match == 1) out[i] = a.ref == 0 ? a.mv[i] : b.ref == 0 ? b.mv[i] : c.mv[i];
        else out[i] = std::max(std::min(a.mv[i], b.mv[i]), std::min(std::max(a.mv[i], b.mv[i]), c.mv[i]));
    }
}

// Content moving up by 30 rows on a 48x48 picture: the neighbours above
// pass their vectors down to macroblocks near the bottom edge, whose skip
// vector then points further down than motion compensation reaches (24
// samples beyond the picture). Every skip macroblock must store the vector
// a decoder derives, unclipped: later predictions, the deblocking strengths
// and direct prediction read it; only the copy is clipped.
TEST(PAnalysis, SkipVectorsBeyondTheRangeStayUnclipped) {
    REQUIRE_PARAMETER_SETS();
    const int w = 48, h = 48, mbw = 3, mbh = 3, frames = 4;
    int beyond = 0;
    for (int subme : {1, 2, 5}) {
        for (int qp : {20, 30, 40}) {
            std::vector<uint8_t> clip;
            for (int f = 0; f < frames; f++)
                for (int c = 0; c < 3; c++) {
                    const int s = c ? 2 : 1;
                    for (int y = 0; y < h / s; y++)
                        for (int x = 0; x < w / s; x++) {
                            const int row = std::min(y + 30 * f / s, h / s - 1);
                            clip.push_back((uint8_t)(60 + 2 * x + (x & 4) * 4 + row + 40 * c));
                        }
                }
            SCOPED_TRACE("subme " + std::to_string(subme) + " qp " + std::to_string(qp));
            vorq_params p = quiet_params(w, h);
            p.me = VORQ_ME_ESA;
            p.me_range = 64;
            p.subme = subme;
            p.qp = qp;
            p.bframes = 0;
            p.scenecut = -1;
            vorq_encoder *enc = vorq_encoder_open(&p);
            ASSERT_TRUE(enc);
            for (int f = 0; f < frames; f++) {
                vorq_picture pic{};
                pic.pts = f;
                pic.img.csp = VORQ_CSP_I420;
                pic.img.plane_count = 3;
                uint8_t *base = clip.data() + (size_t)f * w * h * 3 / 2;
                pic.img.plane[0] = base;
                pic.img.plane[1] = base + w * h;
                pic.img.plane[2] = base + w * h * 5 / 4;
                pic.img.stride[0] = w;
                pic.img.stride[1] = pic.img.stride[2] = w / 2;
                vorq_nal *nal;
                int n;
                vorq_picture out{};
                ASSERT_EQ(vorq_encoder_encode(enc, &nal, &n, &pic, &out), 0);
                // The picture just coded, before a later one replaces it.
                const vorq_frame *fr = enc->fdec;
                if (n <= 0 || out.type != VORQ_TYPE_P || !fr) continue;
                for (int my = 0; my < mbh; my++)
                    for (int mx = 0; mx < mbw; mx++) {
                        if (fr->mb_type[mx + my * mbw] != MB_P_SKIP) continue;
                        int want[2];
                        derive_skip(fr, mbw, mx, my, want);
                        const int lim[2][2] = {{-4 * (16 * mx + 24), 4 * (16 * (mbw - 1 - mx) + 24)},
                                               {-4 * (16 * my + 24), 4 * (16 * (mbh - 1 - my) + 24)}};
                        for (int i = 0; i < 2; i++) beyond += want[i] < lim[i][0] || want[i] > lim[i][1];
                        for (int j = 0; j < 16; j++) {
                            const int16_t *v = fr->mv[0][4 * mx + (j & 3) + (4 * my + (j >> 2)) * 4 * mbw];
                            ASSERT_EQ(v[0], want[0]) << "picture " << f << " macroblock " << mx << "," << my;
                            ASSERT_EQ(v[1], want[1]) << "picture " << f << " macroblock " << mx << "," << my;
                        }
                    }
            }
            vorq_encoder_close(enc);
        }
    }
    EXPECT_GT(beyond, 0) << "no skip vector beyond the range: the fixture no longer tests the clipping";
}

// Motion larger than the picture, on pictures smaller than the search range,
// with every search method that reaches far: vectors stay inside the limits
// (the sanitizer build checks every read) and the streams decode exactly.
TEST(PAnalysis, FastMotionOnSmallPictures) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        int w, h, dx, dy;
        int me;
        int subme;
    };
    const row rows[] = {
        {16, 16, 13, -9, VORQ_ME_UMH, 5}, {16, 16, -21, 17, VORQ_ME_ESA, 5}, {32, 32, 19, 23, VORQ_ME_UMH, 1},
        {32, 32, -27, -30, VORQ_ME_ESA, 3}, {32, 32, 40, 0, VORQ_ME_HEX, 5}, {48, 32, -7, 45, VORQ_ME_DIA, 5},
    };
    for (const row &r : rows) {
        for (int cabac : {0, 1}) {
            SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " me " + std::to_string(r.me) +
                         " motion " + std::to_string(r.dx) + "," + std::to_string(r.dy) + " cabac " +
                         std::to_string(cabac));
            vorq_params p = quiet_params(r.w, r.h);
            p.cabac = cabac;
            p.me = r.me;
            p.subme = r.subme;
            p.me_range = 64;
            p.inter = ~0u;
            p.ref = 3;
            p.mixed_ref = 1;
            const p_run run = encode_p(p, fast_motion(r.w, r.h, 6, r.dx, r.dy));
            ASSERT_TRUE(run.opened);
            EXPECT_EQ(run.p_pictures, 5);
            EXPECT_EQ(decode_check(run), "");
        }
    }
}

// Noise has no true motion: the searches wander over the whole window and
// every partition shape competes. The stream must still decode exactly.
TEST(PAnalysis, NoiseWithEveryPartition) {
    REQUIRE_PARAMETER_SETS();
    synth_options opt;
    opt.pattern = SYNTH_NOISE;
    for (int me : {VORQ_ME_UMH, VORQ_ME_ESA}) {
        SCOPED_TRACE("me " + std::to_string(me));
        vorq_params p = quiet_params(32, 32);
        p.me = me;
        p.me_range = 64;
        p.inter = ~0u;
        p.ref = 2;
        const p_run run = encode_p(p, synth_clip(32, 32, 4, opt));
        ASSERT_TRUE(run.opened);
        EXPECT_EQ(decode_check(run), "");
    }
}

}  // namespace
