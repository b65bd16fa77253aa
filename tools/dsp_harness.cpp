// The calls of every registry shape on one set of buffers (tools/dsp_harness.h).
#include "tools/dsp_harness.h"

#include <cstdio>
#include <cstring>

#include "core/cpu.h"
#include "core/quant.h"
#include "core/tables.h"

namespace {

constexpr int S = dsp_io::stride;

const uint8_t chroma_w[7] = {8, 8, 4, 4, 4, 2, 2}, chroma_h[7] = {8, 4, 8, 4, 2, 4, 2};

inline int clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Two planes from one pattern: the first as a source, the second as its
// prediction (opposite extremes, or near it).
void fill_pair(std::mt19937 &rng, int pat, pixel *a, pixel *b) {
    constexpr int n = S * dsp_io::rows;
    if (pat == DSP_PAT_RANDOM || pat == DSP_PAT_NEAR) {
        // Four samples from each draw: the fill is most of the test's time.
        for (int i = 0; i < n; i += 4) {
            const uint32_t r = (uint32_t)rng(), q = (uint32_t)rng();
            for (int k = 0; k < 4; k++) {
                a[i + k] = (pixel)(r >> 8 * k);
                b[i + k] = pat == DSP_PAT_RANDOM ? (pixel)(q >> 8 * k)
                                                 : (pixel)clip255(a[i + k] + (int)((q >> 8 * k) & 0xff) % 7 - 3);
            }
        }
        return;
    }
    // The fixed patterns are made once.
    static pixel fixed[DSP_PAT_COUNT][2][n];
    static bool made[DSP_PAT_COUNT];
    if (!made[pat]) {
        for (int i = 0; i < n; i++) {
            const int x = i % S, y = i / S;
            pixel &fa = fixed[pat][0][i], &fb = fixed[pat][1][i];
            switch (pat) {
            case DSP_PAT_MAX: fa = 255, fb = 0; break;
            case DSP_PAT_MIN: fa = 0, fb = 255; break;
            case DSP_PAT_CHECKER: fa = (pixel)((x + y) & 1 ? 255 : 0), fb = (pixel)((x + y) & 1 ? 0 : 255); break;
            default:
                fa = (pixel)((x / 4 + y / 4) & 1 ? 255 : 0);
                fb = (pixel)((x / 8 + y / 2) & 1 ? 0 : 255);
                break;
            }
        }
        made[pat] = true;
    }
    memcpy(a, fixed[pat][0], n);
    memcpy(b, fixed[pat][1], n);
}

// The edges the deblocking filters are called on: the one-plane filters and
// the first plane of the two-plane ones at (16, 16); the second plane at
// (16, 40) with half the stride, so that its rows interleave in the plane.
constexpr int kEdge = 16 * S + 16, kEdge2 = 40 * S + 16, kStride2 = S / 2;

// The destination plane: for the deblocking filters a smooth area with a
// step across the edges and a little noise (so that the filters really
// filter), otherwise what the pattern says. The second plane's area gets
// the step in its own coordinates: with its other stride the plane's step
// would miss its horizontal edge and cross its vertical one only in every
// other row, and a wrong pointer or stride for it would then pass.
void fill_destination(std::mt19937 &rng, int pat, pixel *d, bool deblock) {
    if (deblock && (pat == DSP_PAT_RANDOM || pat == DSP_PAT_NEAR || pat == DSP_PAT_STEP)) {
        const int base = 20 + (int)(rng() % 200), step = (int)(rng() % 41) - 20, noise = (int)(rng() % 4);
        auto sample = [&](bool stepped) {
            const int n = noise ? (int)(rng() % (2 * noise + 1)) - noise : 0;
            return (pixel)clip255(base + (stepped ? step : 0) + n);
        };
        for (int i = 0; i < S * dsp_io::rows; i++) {
            const int x = i % S, y = i / S;
            d[i] = sample((x >= 16) != (y >= 16));
        }
        for (int y = -8; y < 16; y++)
            for (int x = -8; x < 16; x++) d[kEdge2 + y * kStride2 + x] = sample((x >= 0) != (y >= 0));
        return;
    }
    pixel tmp[S * dsp_io::rows];
    fill_pair(rng, pat, d, tmp);
}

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

pixel *src_block(dsp_io *io) { return io->plane[0] + 4 * S + 3 + io->off; }
pixel *pred_block(dsp_io *io) { return io->plane[1] + 5 * S + 1 + io->off; }
pixel *dst_block(dsp_io *io) { return io->plane[4] + 8 * S + 8; }
// Motion compensation reads up to 24 samples beyond the block (vectors of
// up to 10 samples and the 6-tap reach of the half-sample planes).
pixel *mc_origin(dsp_io *io, int k) { return io->plane[k] + dsp_io::pad * S + dsp_io::pad + (io->off & 7); }

template <typename F>
F as(void (*fn)()) {
    F f;
    memcpy(&f, &fn, sizeof f);
    return f;
}

}  // namespace

const unsigned dsp_level_flags[DSP_LEVEL_COUNT] = {
    0, VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2,
    VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2 | VORQ_CPU_SSSE3,
    VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2 | VORQ_CPU_SSSE3 | VORQ_CPU_AVX2};
const char *const dsp_level_names[DSP_LEVEL_COUNT] = {"c", "sse2", "ssse3", "avx2"};

int dsp_slot_size_count(const dsp_slot &slot) {
    switch (slot.shape) {
    case DSP_MC_LUMA:
    case DSP_MC_GET_REF:
    case DSP_MC_CHROMA: return 7;
    default: return 1;
    }
}

std::string dsp_slot_size_name(const dsp_slot &slot, int size) {
    static const char *luma[7] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    static const char *chroma[7] = {"8x8", "8x4", "4x8", "4x4", "4x2", "2x4", "2x2"};
    if (dsp_slot_size_count(slot) == 1 || size < 0) return "";
    return slot.shape == DSP_MC_CHROMA ? chroma[size] : luma[size];
}

void dsp_io_fill(dsp_io *io, const dsp_slot &slot, std::mt19937 &rng, int pat, int size,
                 const vorq_cqm_tables *cqm) {
    io->pattern = pat;
    io->cqm = cqm;
    fill_pair(rng, pat, io->plane[0], io->plane[1]);
    fill_pair(rng, pat == DSP_PAT_NEAR ? DSP_PAT_RANDOM : pat, io->plane[2], io->plane[3]);
    fill_destination(rng, pat, io->plane[4], dsp_shape_filters_pixels(slot.shape));
    fill_coefs(rng, (int)(rng() % 3), io->coef, 256);
    if (slot.shape == DSP_SCAN4x4)
        for (int i = 0; i < 16; i++)
            if (rng() % 2) io->coef[i] = 0;  // the count
    if (slot.shape == DSP_QUANT4x4_MASK) {
        // Blocks that quantise to nothing, blocks of small coefficients
        // around the dead zone, and full ones, mixed: the mask is the output.
        for (int b = 0; b < 16; b++) {
            const unsigned kind = rng() % 3;
            for (int i = 0; i < 16; i++)
                if (kind == 0) io->coef[16 * b + i] = 0;
                else if (kind == 1) io->coef[16 * b + i] = (dctcoef)(rng() % 4 ? 0 : (int)(rng() % 33) - 16);
        }
    }
    for (int32_t &v : io->levels) v = rng() % 4 ? 0 : (int)(rng() % 5) - 2;
    if (rng() % 8 == 0) memset(io->levels, 0, sizeof io->levels);
    memset(io->ads_out, 0, sizeof io->ads_out);
    memset(io->result, 0, sizeof io->result);

    // A varying start and strides, so that nothing relies on alignment.
    io->off = (int)(rng() % 16);
    io->src_stride = S - (int)(rng() % 2) * 17;
    io->pred_stride = S - (int)(rng() % 3);

    const int frac = (int)(rng() % 16);
    io->mvx = 4 * ((int)(rng() % 17) - 8) + (frac & 3);
    io->mvy = 4 * ((int)(rng() % 17) - 8) + (frac >> 2);
    if (slot.shape == DSP_MC_CHROMA || slot.shape == DSP_MC_CHROMA_PAIR) {
        io->mvx = (int)(rng() % 160) - 80;
        io->mvy = (int)(rng() % 160) - 80;
        const int k = size >= 0 ? size : (int)(rng() % 7);
        io->width = chroma_w[k];
        io->height = chroma_h[k];
    } else if (slot.shape == DSP_HPEL) {
        // Widths that leave partial vector groups; the reads reach 2 columns
        // left, 3 right, 2 rows up and 3 down.
        io->width = size >= 0 ? 64 : 1 + (int)(rng() % 70);
        io->height = size >= 0 ? 16 : 1 + (int)(rng() % 16);
        // The extremes of the filters: 0 and 255 in a period of 3 along both
        // axes (and the inverse) give columns and rows whose sums are the
        // lowest and highest the 6-tap filter can reach, side by side, as
        // the centre sample's intermediate sums need to test their range.
        if (pat == DSP_PAT_CHECKER || pat == DSP_PAT_STEP)
            for (int i = 0; i < S * dsp_io::rows; i++) {
                const bool on = (i % S % 3 == 1) != (i / S % 3 == 1);
                io->plane[0][i] = (pixel)(on != (pat == DSP_PAT_STEP) ? 255 : 0);
            }
    } else if (slot.shape == DSP_LOWRES) {
        io->width = size >= 0 ? 40 : 1 + (int)(rng() % 40);
        io->height = size >= 0 ? 24 : 1 + (int)(rng() % 24);
    } else {
        const int k = size >= 0 ? size : (int)(rng() % 7);
        static const uint8_t w[7] = {16, 16, 8, 8, 8, 4, 4}, h[7] = {16, 8, 16, 8, 4, 8, 4};
        io->width = w[k];
        io->height = h[k];
    }
    static const int weights[6] = {32, 0, 64, -64, 128, 21};
    io->weight = rng() % 7 == 6 ? (int)(rng() % 193) - 64 : weights[rng() % 6];

    io->limit = 0;
    if (slot.shape == DSP_CMP_LIMIT) {
        const int full = pixel_sad_c[slot.arg](src_block(io), io->src_stride, pred_block(io), io->pred_stride);
        const int limits[7] = {0, 1, full / 2, full / 2 + 1, full, full + 1, (int)(rng() % 65536)};
        io->limit = limits[rng() % 7];
    }

    switch (rng() % 5) {
    case 0: io->alpha = 255, io->beta = 18; break;  // the largest thresholds
    case 1: io->alpha = (int)(rng() % 256), io->beta = (int)(rng() % 256); break;
    default: io->alpha = deblock_alpha_table[16 + rng() % 36], io->beta = deblock_beta_table[16 + rng() % 36];
    }
    for (int k = 0; k < 4; k++) io->tc0[k] = (int8_t)((int)(rng() % 28) - 1);
    if (rng() % 7 == 0) io->tc0[rng() % 4] = -1;
    if (rng() % 11 == 0) io->tc0[0] = io->tc0[1] = io->tc0[2] = io->tc0[3] = 25;

    const unsigned nb = (unsigned)(rng() % 16);
    io->neighbours = (nb & 1 ? NEIGHBOUR_LEFT : 0) | (nb & 2 ? NEIGHBOUR_TOP : 0) |
                     (nb & 4 ? NEIGHBOUR_TOPRIGHT : 0) | (nb & 8 ? NEIGHBOUR_TOPLEFT : 0);

    io->qp = (int)(rng() % 52);
    io->list = (int)(rng() % 4);
    io->intra = (int)(rng() % 3);  // 2: the largest rounding offset a quantiser may be given

    // Motion for the deblocking strengths: references equal more often than
    // not (so that vectors are compared), vectors near one another (around the
    // whole-sample step), or at the ends of the int16 range.
    io->lists = (int)(rng() % 3);
    for (int l = 0; l < 2; l++) {
        const int same = rng() % 2 ? (int)(rng() % 4) - 1 : -3;
        for (int8_t &r : io->ref[l]) r = (int8_t)(same >= -1 && rng() % 6 ? same : (int)(rng() % 5) - 2);
        const int bx = (int)(rng() % 129) - 64, by = (int)(rng() % 129) - 64;
        for (auto &m : io->mv[l]) {
            if (pat == DSP_PAT_MAX) {
                static const int16_t ends[4] = {-32768, -32767, 32766, 32767};
                m[0] = ends[rng() % 4], m[1] = ends[rng() % 4];
            } else if (pat == DSP_PAT_MIN) {
                m[0] = (int16_t)bx, m[1] = (int16_t)by;
            } else {
                m[0] = (int16_t)(bx + (int)(rng() % 11) - 5), m[1] = (int16_t)(by + (int)(rng() % 11) - 5);
            }
        }
    }
    for (unsigned &c : io->coded) c = pat == DSP_PAT_NEAR ? 0 : (unsigned)(rng() & rng() & 0xffff);

    // Block-sum tests of the exhaustive search: integral rows of any 16-bit
    // values (they wrap), sums across the whole range.
    for (int i = 0; i < 128; i++) {
        io->top[i] = (uint16_t)rng();
        io->bottom[i] = pat == DSP_PAT_MAX ? (uint16_t)(io->top[i] + 65280) : (uint16_t)rng();
    }
    io->ads_w = 4 << (rng() % 3);
    io->ads_count = size >= 0 ? 64 : 1 + (int)(rng() % 72);
    io->ads_sum = pat == DSP_PAT_MIN ? 0 : pat == DSP_PAT_MAX ? 65280 : (int)(rng() % 65281);
}

bool dsp_io_call(const vorq_dsp *dsp, const dsp_slot &slot, dsp_io *io) {
    void (*fn)() = dsp_slot_fn(dsp, slot);
    if (!fn) return false;
    pixel *s = src_block(io), *p = pred_block(io), *d = dst_block(io);
    const int ss = io->src_stride, ps = io->pred_stride;
    int *res = io->result;
    // The quantisers' parameters, as the macroblock coder forms them; the
    // harness adds a third kind, the largest offset, for the rounding edge.
    const int s4 = quant_shift_4x4(io->qp), s8 = quant_shift_8x8(io->qp);
    const int f4 = io->intra == 2 ? (1 << s4) - 1 : quant_bias(s4, io->intra);
    const int f8 = io->intra == 2 ? (1 << s8) - 1 : quant_bias(s8, io->intra);
    switch (slot.shape) {
    case DSP_CMP: res[0] = as<pixel_cmp_fn>(fn)(s, ss, p, ps); return true;
    case DSP_CMP_LIMIT: res[0] = as<pixel_cmp_limit_fn>(fn)(s, ss, p, ps, io->limit); return true;
    case DSP_CMP_X3: as<pixel_cmp_x3_fn>(fn)(s, ss, p, p + 1, p + 2 * ps + 3, ps, res); return true;
    case DSP_CMP_X4: as<pixel_cmp_x4_fn>(fn)(s, ss, p, p + 1, p + 2 * ps + 3, p + ps - 1, ps, res); return true;
    case DSP_VAR: {
        const uint64_t v = as<pixel_var_fn>(fn)(s, ss);
        res[0] = (int)(uint32_t)v;
        res[1] = (int)(uint32_t)(v >> 32);
        return true;
    }
    case DSP_INTRA_X3: as<pixel_intra_x3_fn>(fn)(s, ss, p + ps + 1, ps, res); return true;
    case DSP_INTRA_X9: as<pixel_intra_x9_fn>(fn)(s, ss, p + ps + 1, ps, res); return true;
    case DSP_MC_LUMA: {
        pixel *src[4] = {mc_origin(io, 0), mc_origin(io, 1), mc_origin(io, 2), mc_origin(io, 3)};
        as<mc_luma_fn>(fn)(src, S, d, S, io->mvx, io->mvy, io->width, io->height);
        return true;
    }
    case DSP_MC_GET_REF: {
        pixel *src[4] = {mc_origin(io, 0), mc_origin(io, 1), mc_origin(io, 2), mc_origin(io, 3)};
        int stride = S;
        const pixel *r = as<mc_get_ref_fn>(fn)(src, S, d, &stride, io->mvx, io->mvy, io->width, io->height);
        // Where the prediction is (scratch or plane) and what it holds.
        res[0] = r == d;
        res[1] = stride;
        pixel *copy = io->plane[4] + 40 * S + 8;
        for (int y = 0; y < io->height; y++) memcpy(copy + y * S, r + (int64_t)y * stride, (size_t)io->width);
        return true;
    }
    case DSP_MC_CHROMA:
        as<mc_chroma_fn>(fn)(mc_origin(io, 0), S, d, S, io->mvx, io->mvy, io->width, io->height);
        return true;
    case DSP_MC_CHROMA_PAIR: {
        const pixel *const src[2] = {mc_origin(io, 0), mc_origin(io, 1)};
        as<mc_chroma_pair_fn>(fn)(src, S, d, S, io->mvx, io->mvy);
        return true;
    }
    case DSP_AVG: as<pixel_avg_fn>(fn)(d, S, mc_origin(io, 1), S); return true;
    case DSP_AVG_WEIGHT: as<pixel_avg_weight_fn>(fn)(d, S, mc_origin(io, 2), S, io->weight); return true;
    case DSP_CMP_AVG2:
        // Planes 1 and 3 share the extremes, so the average keeps them.
        res[0] = as<pixel_cmp_avg2_fn>(fn)(s, ss, mc_origin(io, 1), mc_origin(io, 3) + io->off / 4, ps);
        return true;
    case DSP_HPEL:
        as<hpel_filter_fn>(fn)(io->plane[4], io->plane[4] + 20 * S, io->plane[4] + 40 * S, io->plane[0] + 3 * S + 3,
                               S, io->width, io->height);
        return true;
    case DSP_ADS:
        as<mc_ads_fn>(fn)(io->top, io->bottom, io->ads_w, io->ads_sum, io->ads_out, io->ads_count);
        return true;
    case DSP_LOWRES: {
        pixel *const planes[4] = {io->plane[4], io->plane[4] + 48, io->plane[4] + 32 * S, io->plane[4] + 32 * S + 48};
        as<lowres_fn>(fn)(io->plane[0], S, planes, S, io->width, io->height);
        return true;
    }
    case DSP_DCT4x4: as<dct_residual4x4_fn>(fn)(io->coef, s, ss, p, ps); return true;
    case DSP_DCT4_8x8: as<dct_residual4_8x8_fn>(fn)((dctcoef(*)[16])io->coef, s, ss, p, ps); return true;
    case DSP_DCT4_16x16: as<dct_residual4_16x16_fn>(fn)((dctcoef(*)[16])io->coef, s, ss, p, ps); return true;
    case DSP_DCT8_8x8: as<dct_residual8_8x8_fn>(fn)(io->coef, s, ss, p, ps); return true;
    case DSP_DCT8_16x16: as<dct_residual8_16x16_fn>(fn)((dctcoef(*)[64])io->coef, s, ss, p, ps); return true;
    case DSP_IDCT4x4: as<dct_add4x4_fn>(fn)(d, ss, io->coef); return true;
    case DSP_IDCT4_8x8: as<dct_add4_8x8_fn>(fn)(d, ss, (const dctcoef(*)[16])io->coef); return true;
    case DSP_IDCT4_16x16: as<dct_add4_16x16_fn>(fn)(d, ss, (const dctcoef(*)[16])io->coef); return true;
    case DSP_IDCT8_8x8: as<dct_add8_8x8_fn>(fn)(d, ss, io->coef); return true;
    case DSP_IDCT8_16x16: as<dct_add8_16x16_fn>(fn)(d, ss, (const dctcoef(*)[64])io->coef); return true;
    case DSP_DC4x4: as<dct_dc4x4_fn>(fn)(io->coef); return true;
    case DSP_DC2x2: as<dct_dc2x2_fn>(fn)(io->coef); return true;
    case DSP_QUANT8x8:
        if (!io->cqm) return false;
        res[0] = as<quant_8x8_fn>(fn)(io->coef, io->cqm->quant8_mf[io->list & 1][io->qp % 6],
                                          io->cqm->quant8_mf16[io->list & 1][io->qp % 6], s8, f8);
        return true;
    case DSP_QUANT4x4:
        if (!io->cqm) return false;
        res[0] = as<quant_4x4_fn>(fn)(io->coef, io->cqm->quant4_mf[io->list][io->qp % 6],
                                          io->cqm->quant4_mf16[io->list][io->qp % 6], s4, f4);
        return true;
    case DSP_QUANT4x4_MASK:
        if (!io->cqm) return false;
        res[0] = (int)as<quant_4x4_mask_fn>(fn)((dctcoef(*)[16])io->coef, io->cqm->quant4_mf[io->list][io->qp % 6],
                                                io->cqm->quant4_mf16[io->list][io->qp % 6], s4, f4);
        return true;
    case DSP_QUANT_DC4x4:
        if (!io->cqm) return false;
        res[0] = as<quant_dc4x4_fn>(fn)(io->coef, io->cqm->quant4_mf[io->list][io->qp % 6][0], s8, f8);
        return true;
    case DSP_QUANT_DC2x2:
        if (!io->cqm) return false;
        res[0] = as<quant_dc2x2_fn>(fn)(io->coef, io->cqm->quant4_mf[io->list][io->qp % 6][0], s8, f8);
        return true;
    case DSP_DEQUANT4x4:
        if (!io->cqm) return false;
        as<dequant_4x4_fn>(fn)(io->coef, io->cqm->dequant4_mf[io->list], io->qp);
        return true;
    case DSP_DEQUANT8x8:
        if (!io->cqm) return false;
        as<dequant_8x8_fn>(fn)(io->coef, io->cqm->dequant8_mf[io->list & 1], io->qp);
        return true;
    case DSP_LEVELS: res[0] = as<coeff_last_fn>(fn)(io->levels); return true;
    case DSP_SCAN4x4: res[0] = as<scan_4x4_fn>(fn)(io->levels, io->coef); return true;
    case DSP_DEBLOCK:
        as<deblock_inter_fn>(fn)(io->plane[4] + kEdge, S, io->alpha, io->beta, io->tc0);
        return true;
    case DSP_DEBLOCK_INTRA:
        as<deblock_intra_fn>(fn)(io->plane[4] + kEdge, S, io->alpha, io->beta);
        return true;
    // Both chroma edges in the one plane (kEdge, kEdge2).
    case DSP_DEBLOCK2:
        as<deblock_chroma2_fn>(fn)(io->plane[4] + kEdge, io->plane[4] + kEdge2, S, kStride2, io->alpha,
                                   io->beta, io->tc0);
        return true;
    case DSP_DEBLOCK2_INTRA:
        as<deblock_chroma2_intra_fn>(fn)(io->plane[4] + kEdge, io->plane[4] + kEdge2, S, kStride2, io->alpha,
                                         io->beta);
        return true;
    case DSP_DEBLOCK_STRENGTH: {
        const int8_t *r[2] = {io->ref[0] + 2 * 4 + 2, io->ref[1] + 2 * 4 + 2};
        const int16_t (*m[2])[2] = {io->mv[0] + 4 * 8 + 4, io->mv[1] + 4 * 8 + 4};
        as<deblock_strength_fn>(fn)(r, 4, m, 8, io->lists, io->coded, io->neighbours,
                                    reinterpret_cast<uint8_t(*)[4][4]>(io->plane[4]));
        return true;
    }
    case DSP_PREDICT: as<predict_fn>(fn)(d, S); return true;
    case DSP_PREDICT8x8: as<predict8x8_fn>(fn)(d, S, io->neighbours); return true;
    case DSP_SHAPE_COUNT: break;
    }
    return false;
}

bool dsp_io_call_reference(const dsp_slot &slot, dsp_io *io) {
    if (slot.shape != DSP_CMP_LIMIT) return false;
    io->result[0] = pixel_sad_limit_ref(slot.arg, src_block(io), io->src_stride, pred_block(io), io->pred_stride,
                                        io->limit);
    return true;
}

namespace {
template <typename T>
int first_difference(const T *a, const T *b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return i;
    return -1;
}
}  // namespace

std::string dsp_io_compare(const dsp_io &a, const dsp_io &b) {
    if (!memcmp(a.result, b.result, sizeof a.result) && !memcmp(a.plane, b.plane, sizeof a.plane) &&
        !memcmp(a.coef, b.coef, sizeof a.coef) && !memcmp(a.levels, b.levels, sizeof a.levels) &&
        !memcmp(a.ads_out, b.ads_out, sizeof a.ads_out))
        return "";
    char msg[160];
    for (int k = 0; k < (int)(sizeof a.result / sizeof a.result[0]); k++)
        if (a.result[k] != b.result[k]) {
            snprintf(msg, sizeof msg, "result %d: %d (plain) vs %d", k, a.result[k], b.result[k]);
            return msg;
        }
    for (int k = 0; k < 5; k++) {
        const int at = first_difference(a.plane[k], b.plane[k], S * dsp_io::rows);
        if (at >= 0) {
            snprintf(msg, sizeof msg, "plane %d at x %d y %d: %d (plain) vs %d", k, at % S, at / S, a.plane[k][at],
                     b.plane[k][at]);
            return msg;
        }
    }
    int at = first_difference(a.coef, b.coef, 256);
    if (at >= 0) {
        snprintf(msg, sizeof msg, "coefficient %d: %d (plain) vs %d", at, a.coef[at], b.coef[at]);
        return msg;
    }
    at = first_difference(a.levels, b.levels, 64);
    if (at >= 0) {
        snprintf(msg, sizeof msg, "level %d: %d (plain) vs %d", at, (int)a.levels[at], (int)b.levels[at]);
        return msg;
    }
    at = first_difference(a.ads_out, b.ads_out, 128);
    if (at >= 0) {
        snprintf(msg, sizeof msg, "candidate %d: %d (plain) vs %d", at, a.ads_out[at], b.ads_out[at]);
        return msg;
    }
    return "";
}
