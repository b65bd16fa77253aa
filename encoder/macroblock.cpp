// Macroblock residual coding and reconstruction.
#include "encoder/macroblock.h"

#include <bit>
#include <cstdlib>
#include <initializer_list>

#include "encoder/cavlc.h"

namespace {

const uint16_t nr_weight4[16] = {
    800, 320, 800, 320, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128,
};

uint16_t nr_weight8[64];
[[maybe_unused]] const bool nr_weight8_ready = [] {
    static const uint16_t even0[8] = {256, 227, 410, 227, 256, 227, 410, 227};
    static const uint16_t even2[8] = {410, 363, 656, 363, 410, 363, 656, 363};
    static const uint16_t odd[8] = {227, 201, 363, 201, 227, 201, 363, 201};
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            nr_weight8[8 * y + x] = (y & 1) ? odd[x] : (y % 4 == 0) ? even0[x] : even2[x];
    return true;
}();

// Flat 4x4 multipliers by QP % 6, in both forms of the quantisers: the skip
// probe uses them whatever the matrices are.
int flat_quant4[6][16];
uint16_t flat_quant4_16[6][16];
[[maybe_unused]] const bool flat_quant4_ready = [] {
    static const int even[6] = {13107, 11916, 10082, 9362, 8192, 7282};
    static const int odd[6] = {5243, 4660, 4194, 3647, 3355, 2893};
    static const int other[6] = {8066, 7490, 6554, 5825, 5243, 4559};
    for (int q = 0; q < 6; q++)
        for (int i = 0; i < 16; i++) {
            const int y = i >> 2, x = i & 3;
            flat_quant4[q][i] = (!(y & 1) && !(x & 1)) ? even[q] : ((y & 1) && (x & 1)) ? odd[q] : other[q];
            flat_quant4_16[q][i] = (uint16_t)flat_quant4[q][i];
        }
    return true;
}();

// Quantisation lists of cqm: intra Y, inter Y, intra C, inter C.
enum { CQM_4IY = 0, CQM_4PY = 1, CQM_4IC = 2, CQM_4PC = 3 };

int count_nonzero(const int32_t *l, int n) {
    int c = 0;
    for (int i = 0; i < n; i++) c += l[i] != 0;
    return c;
}

// CAVLC cannot carry every level the quantiser can produce at low QPs in the
// profiles without long escapes: such levels are clipped before they are
// dequantised, so that the reconstruction is what a decoder sees.
void clip_to_codable(const vorq_encoder *h, const vorq_slice *sl, dctcoef *dct, int n) {
    if (h->params.cabac) return;
    const int limit = cavlc_level_limit(h->sps.profile_idc);
    for (int i = 0; i < n; i++) dct[i] = (dctcoef)clip3(dct[i], -limit, limit);
}


// Quantisation of a 4x4 or 8x8 block with matrix list `list`: the trellis for
// luma when it is on, else rounding. Either way no level dequantises beyond
// 16 bits (large matrix weights at high QPs would), which a decoder need not
// survive. Returns 1 when some level is non-zero.
int quant4(const vorq_encoder *h, vorq_slice *sl, dctcoef *dct, int list, int qp, bool intra, int trellis_cat) {
    if (trellis_cat && sl->mb.trellis_on) return trellis_quant_4x4(h, sl, dct, list, qp, trellis_cat, intra);
    const int qbits = 15 + qp / 6;
    if (!h->dsp.quant.quantize_4x4(dct, h->cqm.quant4_mf[list][qp % 6], h->cqm.quant4_mf16[list][qp % 6], qbits,
                                   quant_bias(qbits, intra)))
        return 0;
    return limit_dequant_range(dct, 16, h->cqm.dequant4_mf[list][qp % 6], qp, 0, trellis_cat == TRELLIS_LUMA_4x4);
}
// quant4 over n (4 or 16) consecutive blocks of one list and QP: the mask of
// the blocks left with a non-zero level. Without the trellis the blocks are
// quantised in one call.
unsigned quant4_blocks(const vorq_encoder *h, vorq_slice *sl, dctcoef (*dct)[16], int n, int list, int qp, bool intra,
                       int trellis_cat) {
    unsigned nz = 0;
    if (trellis_cat && sl->mb.trellis_on) {
        for (int i = 0; i < n; i++) nz |= (unsigned)quant4(h, sl, dct[i], list, qp, intra, trellis_cat) << i;
        return nz;
    }
    const int qbits = 15 + qp / 6;
    const int *mf = h->cqm.quant4_mf[list][qp % 6];
    const uint16_t *mf16 = h->cqm.quant4_mf16[list][qp % 6];
    nz = n == 16 ? h->dsp.quant.quantize_4x4x16(dct, mf, mf16, qbits, quant_bias(qbits, intra))
                 : h->dsp.quant.quantize_4x4x4(dct, mf, mf16, qbits, quant_bias(qbits, intra));
    for (unsigned m = nz; m; m &= m - 1) {
        const int i = std::countr_zero(m);
        if (!limit_dequant_range(dct[i], 16, h->cqm.dequant4_mf[list][qp % 6], qp, 0, trellis_cat == TRELLIS_LUMA_4x4))
            nz &= ~(1u << i);
    }
    return nz;
}

int quant8(const vorq_encoder *h, vorq_slice *sl, dctcoef *dct, int list, int qp, bool intra) {
    if (sl->mb.trellis_on) return trellis_quant_8x8(h, sl, dct, list, qp, intra);
    const int qbits = 16 + qp / 6;
    if (!h->dsp.quant.quantize_8x8(dct, h->cqm.quant8_mf[list][qp % 6], h->cqm.quant8_mf16[list][qp % 6], qbits,
                                   quant_bias(qbits, intra)))
        return 0;
    return limit_dequant_range(dct, 64, h->cqm.dequant8_mf[list][qp % 6], qp, 1, 1);
}

void denoise_coefficients(const vorq_encoder *h, vorq_slice *sl, dctcoef *dct, int category) {
    const int n = category >= 2 ? 64 : 16;
    sl->nr_count[category]++;
    for (int pos = n - 1; pos > 0; pos--) {
        const int v = dct[pos];
        if (!v) continue;
        sl->nr_sum[category][pos] += (uint32_t)abs(v);
        const int off = h->nr.offset[category][pos];
        dct[pos] = (dctcoef)(v > 0 ? vmax(v - off, 0) : vmin(v + off, 0));
    }
}

// Transform bypass (High 4:4:4 Predictive): the residual of an intra block
// predicted vertically or horizontally is sent as differences along the
// prediction direction, each sample minus its upper (left) neighbour within
// the block; the decoder sums them back. dir: -1 none, 0 vertical,
// 1 horizontal.
void lossless_dpcm(int32_t *r, int w, int hgt, int dir) {
    if (dir == 0) {
        for (int y = hgt - 1; y > 0; y--)
            for (int x = 0; x < w; x++) r[y * w + x] -= r[(y - 1) * w + x];
    } else if (dir == 1) {
        for (int y = 0; y < hgt; y++)
            for (int x = w - 1; x > 0; x--) r[y * w + x] -= r[y * w + x - 1];
    }
}

// The w x hgt residual of the source against the prediction in dst; the
// source then becomes the reconstruction (transform bypass).
void lossless_residual(int32_t *r, int w, int hgt, pixel *dst, int dst_stride, const pixel *src, int src_stride) {
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) r[y * w + x] = src[y * src_stride + x] - dst[y * dst_stride + x];
    for (int y = 0; y < hgt; y++) memcpy(dst + y * dst_stride, src + y * src_stride, (size_t)w * sizeof(pixel));
}

// The 4x4 block at (bx, by) of a residual array of width w, in zig-zag order
// from position `first`; its DC into *dc when asked.
void lossless_split4(const int32_t *r, int w, int bx, int by, int32_t *out, int first, int32_t *dc) {
    int32_t d[16];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) d[4 * y + x] = r[(by + y) * w + bx + x];
    for (int k = first; k < 16; k++) out[k - first] = d[zigzag4x4[k]];
    if (dc) *dc = d[0];
}

// Raw differences of a 4x4 block in zig-zag order, with the differences
// along dir for intra blocks (see lossless_dpcm).
void lossless_block4(int32_t *out, int first, pixel *dst, int dst_stride, const pixel *src, int src_stride,
                     int32_t *dc, int dir = -1) {
    int32_t r[16];
    lossless_residual(r, 4, 4, dst, dst_stride, src, src_stride);
    lossless_dpcm(r, 4, 4, dir);
    lossless_split4(r, 4, 0, 0, out, first, dc);
}

void encode_i16x16(const vorq_encoder *h, vorq_slice *sl, int qp) {
    vorq_mb &m = sl->mb;
    mb_levels &lv = m.levels;
    pixel *dst = m.pic.fdec[0];
    const pixel *src = m.pic.fenc[0];
    const int ds = m.pic.stride[0], ss = h->fenc->stride[0];
    h->dsp.predict.i16x16[m.i16x16_mode](dst, ds);

    if (h->lossless) {
        // The differences of vertical or horizontal prediction run across
        // the whole macroblock, before it is cut into 4x4 blocks.
        int32_t r[256], dc[16];
        lossless_residual(r, 16, 16, dst, ds, src, ss);
        lossless_dpcm(r, 16, 16,
                      m.i16x16_mode == I_PRED_16x16_V ? 0 : m.i16x16_mode == I_PRED_16x16_H ? 1 : -1);
        for (int i = 0; i < 16; i++)
            lossless_split4(r, 16, 4 * block_idx_x[i], 4 * block_idx_y[i], lv.levels4x4[i], 1,
                            &dc[4 * block_idx_y[i] + block_idx_x[i]]);
        for (int k = 0; k < 16; k++) lv.dc_luma[k] = dc[zigzag4x4[k]];
        return;
    }

    ALIGNED_16(dctcoef dct4[16][16]);
    ALIGNED_16(dctcoef dc[16]);
    h->dsp.dct.residual_dct4_16x16(dct4, src, ss, dst, ds);
    const int qbits = 15 + qp / 6;
    const int *mf = h->cqm.quant4_mf[CQM_4IY][qp % 6];
    for (int i = 0; i < 16; i++) {
        dc[4 * block_idx_y[i] + block_idx_x[i]] = dct4[i][0];
        if (m.denoise_on) denoise_coefficients(h, sl, dct4[i], 0);
    }
    const unsigned nz = quant4_blocks(h, sl, dct4, 16, CQM_4IY, qp, true, TRELLIS_LUMA_AC);
    for (int i = 0; i < 16; i++) {
        if (!(nz >> i & 1)) {
            // Position 0 is replaced by the DC path below; the rest stays 0.
            memset(lv.levels4x4[i], 0, sizeof(lv.levels4x4[0]));
            continue;
        }
        clip_to_codable(h, sl, dct4[i], 16);
        h->dsp.quant.scan_4x4_ac(lv.levels4x4[i], dct4[i]);
        h->dsp.quant.dequantize_4x4(dct4[i], h->cqm.dequant4_mf[CQM_4IY], qp);
    }
    h->dsp.dct.hadamard4x4_dc(dc);
    h->dsp.quant.quantize_dc4x4(dc, mf[0], qbits + 1, quant_bias(qbits + 1, true));
    clip_to_codable(h, sl, dc, 16);
    h->dsp.quant.scan_4x4(lv.dc_luma, dc);
    h->dsp.dct.ihadamard4x4_dc(dc);
    dequantize_dc4x4(dc, h->cqm.dequant4_mf[CQM_4IY], qp);
    for (int i = 0; i < 16; i++) dct4[i][0] = dc[4 * block_idx_y[i] + block_idx_x[i]];
    h->dsp.dct.add_idct4_16x16(dst, ds, dct4);
}

// Dequantises the 4x4 blocks of `dct` in `mask` (bit k for block k); the
// others are all zero and stay so.
void dequant4_blocks(const vorq_encoder *h, dctcoef (*dct)[16], unsigned mask, const int dequant_mf[6][16], int qp) {
    for (; mask; mask &= mask - 1) h->dsp.quant.dequantize_4x4(dct[std::countr_zero(mask)], dequant_mf, qp);
}

// Returns the mask of the chroma AC blocks (bit k for block 16 + k) that may
// hold a non-zero level; every other one is all zero.
unsigned encode_chroma(const vorq_encoder *h, vorq_slice *sl, int qp, bool intra) {
    vorq_mb &m = sl->mb;
    mb_levels &lv = m.levels;
    const int qpc = mb_chroma_qp(h, qp);
    unsigned maybe = 0;
    for (int p = 0; p < 2; p++) {
        pixel *dst = m.pic.fdec[1 + p];
        const pixel *src = m.pic.fenc[1 + p];
        const int ds = m.pic.stride[1 + p], ss = h->fenc->stride[1 + p];
        if (h->lossless) {
            // As for 16x16 luma: the differences span the 8x8 block.
            int32_t r[64];
            lossless_residual(r, 8, 8, dst, ds, src, ss);
            if (intra)
                lossless_dpcm(r, 8, 8,
                              m.chroma_mode == I_PRED_CHROMA_V ? 0 : m.chroma_mode == I_PRED_CHROMA_H ? 1 : -1);
            for (int k = 0; k < 4; k++)
                lossless_split4(r, 8, 4 * (k & 1), 4 * (k >> 1), lv.levels4x4[16 + 4 * p + k], 1,
                                &lv.dc_chroma[p][k]);
            maybe |= 15u << (4 * p);
            continue;
        }

        ALIGNED_16(dctcoef dct[4][16]);
        ALIGNED_16(dctcoef dc[4]);
        h->dsp.dct.residual_dct4_8x8(dct, src, ss, dst, ds);
        const int list = intra ? CQM_4IC : CQM_4PC;
        const int qbits = 15 + qpc / 6;
        const int *mf = h->cqm.quant4_mf[list][qpc % 6];
        int score = 0;
        for (int k = 0; k < 4; k++) dc[k] = dct[k][0];
        const unsigned nz = quant4_blocks(h, sl, dct, 4, list, qpc, intra, 0);
        for (int k = 0; k < 4; k++) {
            int32_t *ac = lv.levels4x4[16 + 4 * p + k];
            if (!(nz >> k & 1)) {
                memset(ac, 0, sizeof(lv.levels4x4[0]));
                continue;
            }
            clip_to_codable(h, sl, dct[k], 16);
            h->dsp.quant.scan_4x4_ac(ac, dct[k]);
            if (!intra) score += decimate_score(ac, 15);
        }
        h->dsp.dct.hadamard2x2_dc(dc);
        h->dsp.quant.quantize_dc2x2(dc, mf[0], qbits + 1, quant_bias(qbits + 1, intra));
        clip_to_codable(h, sl, dc, 4);
        for (int k = 0; k < 4; k++) lv.dc_chroma[p][k] = dc[k];
        h->dsp.dct.ihadamard2x2_dc(dc);
        dequantize_dc2x2(dc, h->cqm.dequant4_mf[list], qpc);
        // The blocks outside the mask are all zero already, and stay so
        // dequantised; with no level left at all the residual adds nothing.
        unsigned coded = nz;
        if (!intra && score < 7) {
            for (int k = 0; k < 4; k++) {
                memset(lv.levels4x4[16 + 4 * p + k], 0, sizeof(lv.levels4x4[0]));
                memset(dct[k], 0, sizeof(dct[k]));
            }
            coded = 0;
        } else {
            maybe |= nz << (4 * p);
            dequant4_blocks(h, dct, coded, h->cqm.dequant4_mf[list], qpc);
        }
        if (!coded && !(dc[0] | dc[1] | dc[2] | dc[3])) continue;
        for (int k = 0; k < 4; k++) dct[k][0] = dc[k];
        h->dsp.dct.add_idct4_8x8(dst, ds, dct);
    }
    return maybe;
}

// Inter luma residual; the prediction is already in the reconstruction.
// Returns the mask of the 4x4 blocks that may hold a non-zero level (all of
// them for the 8x8 transform and lossless coding); every other is all zero.
unsigned encode_inter_luma(const vorq_encoder *h, vorq_slice *sl, int qp) {
    vorq_mb &m = sl->mb;
    mb_levels &lv = m.levels;
    pixel *dst = m.pic.fdec[0];
    const pixel *src = m.pic.fenc[0];
    const int ds = m.pic.stride[0], ss = h->fenc->stride[0];

    if (h->lossless) {
        for (int i = 0; i < 16; i++)
            lossless_block4(lv.levels4x4[i], 0, dst + block4_offset(i, ds), ds, src + block4_offset(i, ss), ss, nullptr);
        return 0xffff;
    }

    if (m.transform_8x8) {
        ALIGNED_16(dctcoef dct8[4][64]);
        h->dsp.dct.residual_dct8_16x16(dct8, src, ss, dst, ds);
        bool empty[4] = {false, false, false, false};
        int total = 0;
        for (int j = 0; j < 4; j++) {
            if (m.denoise_on) denoise_coefficients(h, sl, dct8[j], 3);
            if (!quant8(h, sl, dct8[j], 1, qp, false)) {
                // Score 0 without the trellis, and nothing to add back in
                // any case.
                memset(lv.levels8x8[j], 0, sizeof(lv.levels8x8[j]));
                empty[j] = true;
                continue;
            }
            clip_to_codable(h, sl, dct8[j], 64);
            for (int k = 0; k < 64; k++) lv.levels8x8[j][k] = dct8[j][zigzag8x8[k]];
            if (!m.trellis_on) {
                const int s = decimate_score(lv.levels8x8[j], 64);
                total += s;
                if (s < 4) {
                    memset(lv.levels8x8[j], 0, sizeof(lv.levels8x8[j]));
                    memset(dct8[j], 0, sizeof(dct8[j]));
                    empty[j] = true;
                }
            }
        }
        if (!m.trellis_on && total < 6) {
            memset(lv.levels8x8, 0, sizeof(lv.levels8x8));
            return 0xffff;
        }
        for (int j = 0; j < 4; j++) {
            if (empty[j]) continue;
            h->dsp.quant.dequantize_8x8(dct8[j], h->cqm.dequant8_mf[1], qp);
            h->dsp.dct.add_idct8_8x8(dst + block8_offset(j, ds), ds, dct8[j]);
        }
        return 0xffff;
    }

    ALIGNED_16(dctcoef dct4[16][16]);
    h->dsp.dct.residual_dct4_16x16(dct4, src, ss, dst, ds);
    bool empty[4] = {false, false, false, false};
    int total = 0;
    if (m.denoise_on)
        for (int i = 0; i < 16; i++) denoise_coefficients(h, sl, dct4[i], 1);
    const unsigned nz = quant4_blocks(h, sl, dct4, 16, CQM_4PY, qp, false, TRELLIS_LUMA_4x4);
    for (int j = 0; j < 4; j++) {
        int score = 0;
        for (int k = 0; k < 4; k++) {
            const int i = 4 * j + k;
            if (!(nz >> i & 1)) {
                memset(lv.levels4x4[i], 0, sizeof(lv.levels4x4[0]));
                continue;
            }
            clip_to_codable(h, sl, dct4[i], 16);
            h->dsp.quant.scan_4x4(lv.levels4x4[i], dct4[i]);
            score += decimate_score(lv.levels4x4[i], 16);
        }
        total += score;
        if (score < 4) {
            for (int k = 0; k < 4; k++) {
                memset(lv.levels4x4[4 * j + k], 0, sizeof(lv.levels4x4[0]));
                memset(dct4[4 * j + k], 0, sizeof(dct4[0]));
            }
            empty[j] = true;
        }
    }
    if (total < 6) {
        for (int i = 0; i < 16; i++) memset(lv.levels4x4[i], 0, sizeof(lv.levels4x4[0]));
        return 0;
    }
    unsigned maybe = 0;
    for (int j = 0; j < 4; j++) {
        if (empty[j]) continue;
        maybe |= nz & (15u << (4 * j));
        dequant4_blocks(h, &dct4[4 * j], nz >> (4 * j) & 15, h->cqm.dequant4_mf[CQM_4PY], qp);
        h->dsp.dct.add_idct4_8x8(dst + block8_offset(j, ds), ds, &dct4[4 * j]);
    }
    return maybe;
}

// Coded-block patterns and per-block coefficient counts from the levels. The
// 4x4 luma blocks outside `luma` and the chroma AC blocks outside `chroma`
// (bit k for block 16 + k) are known to be all zero and are not counted.
void derive_patterns(const vorq_encoder *h, vorq_slice *sl, unsigned luma, unsigned chroma) {
    vorq_mb &m = sl->mb;
    mb_levels &lv = m.levels;
    uint8_t *nnz = m.cache.non_zero_count;
    m.cbp_luma = 0;
    if (m.type == MB_I16x16) {
        for (int i = 0; i < 16; i++) {
            nnz[scan8[i]] = (uint8_t)count_nonzero(lv.levels4x4[i], 15);
            if (nnz[scan8[i]]) m.cbp_luma = 15;
        }
    } else if (m.transform_8x8) {
        for (int j = 0; j < 4; j++) {
            const int any = count_nonzero(lv.levels8x8[j], 64) ? 1 : 0;
            for (int k = 0; k < 4; k++) nnz[scan8[4 * j + k]] = (uint8_t)any;
            if (any) m.cbp_luma |= 1 << j;
        }
    } else {
        for (int i = 0; i < 16; i++) {
            nnz[scan8[i]] = (uint8_t)(luma >> i & 1 ? count_nonzero(lv.levels4x4[i], 16) : 0);
            if (nnz[scan8[i]]) m.cbp_luma |= 1 << (i >> 2);
        }
    }
    bool ac = false;
    for (int i = 16; i < 24; i++) {
        nnz[scan8[i]] = (uint8_t)(chroma >> (i - 16) & 1 ? count_nonzero(lv.levels4x4[i], 15) : 0);
        ac |= nnz[scan8[i]] != 0;
    }
    const bool dc_cb = count_nonzero(lv.dc_chroma[0], 4) != 0, dc_cr = count_nonzero(lv.dc_chroma[1], 4) != 0;
    m.cbp_chroma = ac ? 2 : (dc_cb || dc_cr) ? 1 : 0;
    m.cbp_dc = 0;
    if (h->params.cabac) {
        if (m.type == MB_I16x16 && count_nonzero(lv.dc_luma, 16)) m.cbp_dc |= 1;
        if (dc_cb) m.cbp_dc |= 2;
        if (dc_cr) m.cbp_dc |= 4;
    }
    m.cbp_array[m.mb_xy] = (int16_t)(m.cbp_dc << 8 | m.cbp_chroma << 4 | m.cbp_luma);
}

void clear_residual(const vorq_encoder *h, vorq_slice *sl) {
    vorq_mb &m = sl->mb;
    m.cbp_luma = m.cbp_chroma = m.cbp_dc = 0;
    // The 4x4 luma entries are four rows of four, the chroma ones rows of two.
    uint8_t *nnz = m.cache.non_zero_count;
    for (int first : {0, 2, 8, 10}) memset(nnz + scan8[first], 0, 4);
    for (int first : {16, 18, 20, 22}) memset(nnz + scan8[first], 0, 2);
    m.cbp_array[m.mb_xy] = 0;
}

}  // namespace

int mb_chroma_qp(const vorq_encoder *h, int qp) {
    return chroma_qp_table[clip3(qp + h->pps.chroma_qp_index_offset, 0, 51)];
}

int decimate_score(const int32_t *levels, int count) {
    const uint8_t *table = count == 64 ? decimate_table8 : decimate_table4;
    int i = count - 1;
    while (i >= 0 && levels[i] == 0) i--;
    int score = 0;
    while (i >= 0) {
        if (abs(levels[i]) > 1) return 9;
        int run = 0;
        i--;
        while (i >= 0 && levels[i] == 0) {
            run++;
            i--;
        }
        score += table[run];
    }
    return score;
}

void intra4x4_fill_topright(const vorq_encoder *h, vorq_slice *sl, int idx) {
    const unsigned n = sl->mb.neighbour4[idx];
    if (!(n & NEIGHBOUR_TOP) || (n & NEIGHBOUR_TOPRIGHT)) return;
    const int stride = sl->mb.pic.stride[0];
    pixel *above = sl->mb.pic.fdec[0] + block4_offset(idx, stride) - stride;
    memset(above + 4, above[3], 4);
}

void encode_intra4x4_block(const vorq_encoder *h, vorq_slice *sl, int idx, int qp) {
    vorq_mb &m = sl->mb;
    const int ds = m.pic.stride[0], ss = h->fenc->stride[0];
    pixel *dst = m.pic.fdec[0] + block4_offset(idx, ds);
    const pixel *src = m.pic.fenc[0] + block4_offset(idx, ss);
    int32_t *levels = m.levels.levels4x4[idx];
    if (h->lossless) {
        const int mode = m.cache.intra4x4_pred_mode[scan8[idx]];
        lossless_block4(levels, 0, dst, ds, src, ss, nullptr,
                        mode == I_PRED_4x4_V ? 0 : mode == I_PRED_4x4_H ? 1 : -1);
        m.cache.non_zero_count[scan8[idx]] = (uint8_t)count_nonzero(levels, 16);
        return;
    }
    ALIGNED_16(dctcoef dct[16]);
    h->dsp.dct.residual_dct4x4(dct, src, ss, dst, ds);
    if (m.denoise_on) denoise_coefficients(h, sl, dct, 0);
    if (!quant4(h, sl, dct, CQM_4IY, qp, true, TRELLIS_LUMA_4x4)) {
        // Nothing survived: the prediction is the reconstruction.
        memset(levels, 0, 16 * sizeof(*levels));
        m.cache.non_zero_count[scan8[idx]] = 0;
        return;
    }
    clip_to_codable(h, sl, dct, 16);
    const int nz = h->dsp.quant.scan_4x4(levels, dct);
    m.cache.non_zero_count[scan8[idx]] = (uint8_t)nz;
    if (!nz) return;
    h->dsp.quant.dequantize_4x4(dct, h->cqm.dequant4_mf[CQM_4IY], qp);
    h->dsp.dct.add_idct4x4(dst, ds, dct);
}

void encode_intra8x8_block(const vorq_encoder *h, vorq_slice *sl, int idx, int qp) {
    vorq_mb &m = sl->mb;
    const int ds = m.pic.stride[0], ss = h->fenc->stride[0];
    pixel *dst = m.pic.fdec[0] + block8_offset(idx, ds);
    const pixel *src = m.pic.fenc[0] + block8_offset(idx, ss);
    int32_t *levels = m.levels.levels8x8[idx];
    ALIGNED_16(dctcoef dct[64]);
    h->dsp.dct.residual_dct8_8x8(dct, src, ss, dst, ds);
    if (m.denoise_on) denoise_coefficients(h, sl, dct, 2);
    if (!quant8(h, sl, dct, 0, qp, true)) {
        memset(levels, 0, 64 * sizeof(*levels));
        for (int k = 0; k < 4; k++) m.cache.non_zero_count[scan8[4 * idx + k]] = 0;
        return;
    }
    clip_to_codable(h, sl, dct, 64);
    for (int k = 0; k < 64; k++) levels[k] = dct[zigzag8x8[k]];
    const int any = count_nonzero(levels, 64) ? 1 : 0;
    for (int k = 0; k < 4; k++) m.cache.non_zero_count[scan8[4 * idx + k]] = (uint8_t)any;
    if (!any) return;
    h->dsp.quant.dequantize_8x8(dct, h->cqm.dequant8_mf[0], qp);
    h->dsp.dct.add_idct8_8x8(dst, ds, dct);
}

void encode_macroblock(const vorq_encoder *h, vorq_slice *sl) {
    vorq_mb &m = sl->mb;
    const int qp = m.qp;

    const bool pred_ready = m.pred_ready, intra4x4_ready = m.intra4x4_ready;
    m.pred_ready = m.intra4x4_ready = 0;
    if (m.type == MB_P_SKIP || m.type == MB_B_SKIP) {
        // The prediction is the whole reconstruction (mb_mc clips the
        // vectors to the allowed range).
        if (!pred_ready) mb_mc(&sl->mb);
        clear_residual(h, sl);
        return;
    }

    const bool intra = mb_is_intra(m.type);
    if (!intra && !pred_ready) mb_mc(&sl->mb);
    unsigned luma = 0xffff;  // the 4x4 luma blocks that may hold a level
    switch (m.type) {
    case MB_I4x4: {
        m.transform_8x8 = 0;
        if (intra4x4_ready) break;
        for (int i = 0; i < 16; i++) {
            intra4x4_fill_topright(h, sl, i);
            const int ds = m.pic.stride[0];
            h->dsp.predict.i4x4[m.cache.intra4x4_pred_mode[scan8[i]]](m.pic.fdec[0] + block4_offset(i, ds), ds);
            encode_intra4x4_block(h, sl, i, qp);
        }
        break;
    }
    case MB_I8x8: {
        m.transform_8x8 = 1;
        for (int j = 0; j < 4; j++) {
            const int ds = m.pic.stride[0];
            h->dsp.predict.i8x8[m.cache.intra4x4_pred_mode[scan8[4 * j]]](m.pic.fdec[0] + block8_offset(j, ds), ds,
                                                                     m.neighbour8[j]);
            encode_intra8x8_block(h, sl, j, qp);
        }
        break;
    }
    case MB_I16x16:
        m.transform_8x8 = 0;
        encode_i16x16(h, sl, qp);
        break;
    default:
        luma = encode_inter_luma(h, sl, qp);
        break;
    }

    if (intra) {
        h->dsp.predict.chroma[m.chroma_mode](m.pic.fdec[1], m.pic.stride[1]);
        h->dsp.predict.chroma[m.chroma_mode](m.pic.fdec[2], m.pic.stride[2]);
    }
    const unsigned chroma = encode_chroma(h, sl, qp, intra);
    derive_patterns(h, sl, luma, chroma);

    if (m.type == MB_P_L0 && m.partition == PART_16x16 && !m.cbp_luma && !m.cbp_chroma &&
        m.cache.ref[0][scan8[0]] == 0) {
        int16_t mvp[2];
        mb_predict_mv_pskip(&sl->mb, mvp);
        if (m.cache.mv[0][scan8[0]][0] == mvp[0] && m.cache.mv[0][scan8[0]][1] == mvp[1]) m.type = MB_P_SKIP;
    } else if (m.type == MB_B_DIRECT && !m.cbp_luma && !m.cbp_chroma) {
        m.type = MB_B_SKIP;
    }
}

int probe_skip(const vorq_encoder *h, vorq_slice *sl, int bidirectional) {
    vorq_mb &m = sl->mb;
    const int qp = m.qp;
    if (!bidirectional) {
        int16_t mv[2];
        mb_predict_mv_pskip(&sl->mb, mv);
        // Only the list-0 reference 0 entries matter here; the analysis
        // writes the final ones.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int e = scan8[0] + x + 8 * y;
                m.cache.ref[0][e] = 0;
                m.cache.mv[0][e][0] = mv[0];
                m.cache.mv[0][e][1] = mv[1];
            }
        mb_mc_partition(&sl->mb, 0, 0, 4, 4, 1);
    }

    const int ds = m.pic.stride[0], ss = h->fenc->stride[0];
    ALIGNED_16(dctcoef dct4[16][16]);
    int32_t levels[16];
    h->dsp.dct.residual_dct4_16x16(dct4, m.pic.fenc[0], ss, m.pic.fdec[0], ds);
    int qbits = 15 + qp / 6;
    int total = 0;
    // A block quantised to nothing adds nothing to the score.
    for (unsigned nz = h->dsp.quant.quantize_4x4x16(dct4, flat_quant4[qp % 6], flat_quant4_16[qp % 6], qbits,
                                                    quant_bias(qbits, false));
         nz; nz &= nz - 1) {
        const int i = std::countr_zero(nz);
        h->dsp.quant.scan_4x4(levels, dct4[i]);
        total += decimate_score(levels, 16);
        if (total >= 6) return 0;
    }

    const int qpc = mb_chroma_qp(h, qp);
    qbits = 15 + qpc / 6;
    for (int p = 0; p < 2; p++) {
        const int cds = m.pic.stride[1 + p], css = h->fenc->stride[1 + p];
        ALIGNED_16(dctcoef dct[4][16]);
        ALIGNED_16(dctcoef dc[4]);
        h->dsp.dct.residual_dct4_8x8(dct, m.pic.fenc[1 + p], css, m.pic.fdec[1 + p], cds);
        for (int k = 0; k < 4; k++) dc[k] = dct[k][0];
        h->dsp.dct.hadamard2x2_dc(dc);
        if (h->dsp.quant.quantize_dc2x2(dc, flat_quant4[qpc % 6][0], qbits + 1, quant_bias(qbits + 1, false))) return 0;
        int score = 0;
        for (unsigned nz = h->dsp.quant.quantize_4x4x4(dct, flat_quant4[qpc % 6], flat_quant4_16[qpc % 6], qbits,
                                                       quant_bias(qbits, false));
             nz; nz &= nz - 1) {
            const int k = std::countr_zero(nz);
            h->dsp.quant.scan_4x4_ac(levels, dct[k]);
            score += decimate_score(levels, 15);
            if (score >= 7) return 0;
        }
    }
    return 1;
}

void update_denoise_offsets(vorq_encoder *h) {
    auto &nr = h->nr;
    for (int c = 0; c < 4; c++) {
        const int n = c >= 2 ? 64 : 16;
        const uint16_t *w = c >= 2 ? nr_weight8 : nr_weight4;
        if (nr.count[c] > (c < 2 ? 1u << 18 : 1u << 16)) {
            for (int pos = 0; pos < n; pos++) nr.sum[c][pos] >>= 1;
            nr.count[c] >>= 1;
        }
        for (int pos = 0; pos < n; pos++) {
            const uint64_t sum = nr.sum[c][pos];
            const uint64_t num = (uint64_t)(unsigned)h->params.nr * nr.count[c] + sum / 2;
            const uint64_t den = (sum * w[pos]) / 256 + 1;
            // A large strength on many blocks can exceed 32 bits; any offset
            // beyond the coefficient range clears the position all the same.
            nr.offset[c][pos] = (int32_t)(num / den > 0x7fffffff ? 0x7fffffff : num / den);
        }
    }
}
