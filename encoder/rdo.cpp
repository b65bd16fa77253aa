// Rate-distortion costs and trellis quantisation.
#include "encoder/rdo.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/tables.h"
#include "encoder/cabac_mb.h"
#include "encoder/cavlc.h"
#include "encoder/encoder.h"
#include "encoder/macroblock.h"

void rd_tables_init(rd_tables *t) {
    for (int p = 0; p < 15; p++)
        for (int s = 0; s < 128; s++) {
            uint8_t st = (uint8_t)s;
            uint32_t cost = 0;
            for (int k = 1; k < p; k++) cost += (uint32_t)cabac_decision_cost(&st, 1);
            if (p > 0 && p < 14) cost += (uint32_t)cabac_decision_cost(&st, 0);
            t->prefix_cost[p][s] = cost + 256;
            t->prefix_next[p][s] = st;
        }
}

// --- macroblock cost ---------------------------------------------------------

namespace {

// What a trial coding may change in the decided state.
struct mb_saved {
    int type, transform_8x8, transform_8x8_allowed;
    int cbp_luma, cbp_chroma, cbp_dc;
    int16_t cbp_word;
    uint8_t nnz[24];
    int16_t mvd[2][MB_CACHE_SIZE][2];
};

void save_state(const vorq_mb &m, mb_saved *s) {
    s->type = m.type;
    s->transform_8x8 = m.transform_8x8;
    s->transform_8x8_allowed = m.transform_8x8_allowed;
    s->cbp_luma = m.cbp_luma;
    s->cbp_chroma = m.cbp_chroma;
    s->cbp_dc = m.cbp_dc;
    s->cbp_word = m.cbp_array[m.mb_xy];
    for (int i = 0; i < 24; i++) s->nnz[i] = m.cache.non_zero_count[scan8[i]];
    memcpy(s->mvd, m.cache.mvd, sizeof(s->mvd));
}

void restore_state(vorq_mb &m, const mb_saved &s) {
    m.type = s.type;
    m.transform_8x8 = s.transform_8x8;
    m.transform_8x8_allowed = s.transform_8x8_allowed;
    m.cbp_luma = s.cbp_luma;
    m.cbp_chroma = s.cbp_chroma;
    m.cbp_dc = s.cbp_dc;
    m.cbp_array[m.mb_xy] = s.cbp_word;
    for (int i = 0; i < 24; i++) m.cache.non_zero_count[scan8[i]] = s.nnz[i];
    memcpy(m.cache.mvd, s.mvd, sizeof(s.mvd));
}

int64_t mb_ssd(const vorq_encoder *h, const vorq_slice *sl) {
    const vorq_mb &m = sl->mb;
    const pixel_table &px = h->dsp.pix;
    int64_t d = px.ssd[PIXEL_16x16](m.pic.fenc[0], h->fenc->stride[0], m.pic.fdec[0], m.pic.stride[0]);
    for (int p = 1; p < 3; p++) d += px.ssd[PIXEL_8x8](m.pic.fenc[p], h->fenc->stride[p], m.pic.fdec[p], m.pic.stride[p]);
    return d;
}

// Costs compare as int; a real cost never reaches the "not evaluated" value.
int clamp_cost(int64_t c) { return c > COST_MAX - 1 ? COST_MAX - 1 : (int)c; }

}  // namespace

int rd_cost_macroblock(const vorq_encoder *h, vorq_slice *sl, int lambda2) {
    vorq_mb &m = sl->mb;
    mb_saved saved;
    save_state(m, &saved);
    // The transform flag is counted as the final writer will write it: for
    // every inter candidate whose partitions allow the 8x8 transform.
    if (!mb_is_intra(m.type)) {
        m.transform_8x8_allowed = h->params.dct8x8 && mb_transform_8x8_allowed(&sl->mb);
        if (!m.transform_8x8_allowed) m.transform_8x8 = 0;
    }
    encode_macroblock(h, sl);
    const int64_t ssd = mb_ssd(h, sl);
    int64_t rate;
    if (m.type == MB_P_SKIP || m.type == MB_B_SKIP) {
        rate = lambda2;
    } else if (h->params.cabac) {
        vorq_cabac cnt;
        memcpy(cnt.state, sl->cabac.state, sizeof(cnt.state));
        cnt.f8_bits = 0;
        cabac_count_macroblock(h, sl, &cnt);
        int64_t f8 = cnt.f8_bits;
        if (m.type == MB_IPCM) f8 += 3072 * 256;  // the raw samples
        rate = (f8 * lambda2 + 128) >> 8;
    } else {
        rate = (int64_t)cavlc_size_macroblock(h, sl) * lambda2;
    }
    restore_state(m, saved);
    return clamp_cost(ssd + rate);
}

int rd_cost_as(const vorq_encoder *h, vorq_slice *sl, int type, int lambda2) {
    const int before = sl->mb.type;
    sl->mb.type = type;
    const int c = rd_cost_macroblock(h, sl, lambda2);
    sl->mb.type = before;
    return c;
}

void rd_transform_choice(const vorq_encoder *h, vorq_slice *sl, int lambda2, int *cost, int *best_satd) {
    vorq_mb &m = sl->mb;
    m.transform_8x8_allowed = h->params.dct8x8 && !mb_is_intra(m.type) && mb_transform_8x8_allowed(&sl->mb);
    if (!m.transform_8x8_allowed) return;
    m.transform_8x8 ^= 1;
    const int r = rd_cost_macroblock(h, sl, lambda2);
    if (*cost >= r) {
        if (*cost > 0) *best_satd = (int)((int64_t)*best_satd * r / *cost);
        if (*best_satd == 0) *best_satd = 1;
        *cost = r;
    } else {
        m.transform_8x8 ^= 1;
    }
}

// --- trellis -------------------------------------------------------------------

namespace {

const uint16_t trellis_weight4[16] = {800, 320, 320, 800, 128, 800, 320, 320, 320, 320, 128, 800, 128, 320, 320, 128};

// The 8x8 noise-reduction weights (raster) along the 8x8 zig-zag scan.
uint16_t trellis_weight8[64];
[[maybe_unused]] const bool trellis_weight8_ready = [] {
    static const uint16_t even0[8] = {256, 227, 410, 227, 256, 227, 410, 227};
    static const uint16_t even2[8] = {410, 363, 656, 363, 410, 363, 656, 363};
    static const uint16_t odd[8] = {227, 201, 363, 201, 227, 201, 363, 201};
    for (int i = 0; i < 64; i++) {
        const int y = zigzag8x8[i] >> 3, x = zigzag8x8[i] & 7;
        trellis_weight8[i] = (y & 1) ? odd[x] : (y % 4 == 0) ? even0[x] : even2[x];
    }
    return true;
}();

// Node tables: levels are visited from the last position towards the first;
// node 0 has no level yet, 1..3 one, two, three or more levels of 1 and none
// larger, 4..7 one, two, three, four or more larger than 1.
const uint8_t node_ctx_first[8] = {1, 2, 3, 4, 0, 0, 0, 0};
const uint8_t node_ctx_prefix[8] = {5, 5, 5, 5, 6, 7, 8, 9};
const uint8_t node_next_1[8] = {1, 2, 3, 3, 4, 5, 6, 7};
const uint8_t node_next_gt1[8] = {4, 4, 4, 4, 5, 6, 7, 7};

constexpr uint64_t UNREACHED = (uint64_t)1 << 50;

struct trellis_node {
    uint64_t score;
    int chain;
    uint8_t ctx[10];
};

struct chain_entry {
    uint16_t level;
    uint16_t next;
};

// Length of the order-0 Exp-Golomb code of v.
int eg0_bits(uint32_t v) { return bits_size_ue(v); }

struct block_desc {
    const int *mf;        // forward multipliers, raster
    const int *unquant;   // reconstruction factors, raster (8 fractional bits)
    const int *dequant;   // dequantisation scales, raster
    const uint16_t *weight;  // by scan position
    const uint8_t *scan;  // scan position -> raster
    int qbits, qp, is8x8, cat, first, count, lambda;
};

int trellis_quant_block(const vorq_encoder *h, const vorq_slice *sl, dctcoef *dct, const block_desc &b) {
    const rd_tables &rt = h->rd;
    const uint8_t *state = sl->cabac.state;
    const int n = b.count;
    const int64_t half = (int64_t)1 << (b.qbits - 1);
    int absc[64];
    bool neg[64];
    int last = -1;
    for (int i = b.first; i < n; i++) {
        const int c = dct[b.scan[i]];
        absc[i] = abs(c);
        neg[i] = c < 0;
        if ((int64_t)absc[i] * b.mf[b.scan[i]] >= half) last = i;
    }
    if (last < 0) {
        for (int i = b.first; i < n; i++) dct[b.scan[i]] = 0;
        return 0;
    }

    const int abs_ctx = cabac_ctx_abs_level[b.cat];
    const int sig_base = cabac_ctx_significant[b.cat], last_base = cabac_ctx_last[b.cat];
    // The writer codes luma AC blocks as 15 levels from entry 0: position i
    // is its entry i - 1.
    auto sig_ctx = [&](int i) { return b.is8x8 ? CTX_SIGNIFICANT_8x8 + cabac_significant_8x8_inc[i] : sig_base + i - b.first; };
    auto last_ctx = [&](int i) { return b.is8x8 ? CTX_LAST_8x8 + cabac_last_8x8_inc[i] : last_base + i - b.first; };

    chain_entry chain[1 + 16 * 64];
    int chain_n = 1;
    chain[0] = {0, 0};
    trellis_node nodes[2][8];
    trellis_node *cur = nodes[0], *prev = nodes[1];
    for (int j = 0; j < 8; j++) {
        cur[j].score = UNREACHED;
        cur[j].chain = 0;
    }
    cur[0].score = 0;
    memcpy(cur[0].ctx, state + abs_ctx, 10);
    const uint64_t lambda = (uint64_t)b.lambda;

    for (int i = last; i >= b.first; i--) {
        const int pos = b.scan[i];
        int64_t q = ((int64_t)absc[i] * b.mf[pos] + half) >> b.qbits;
        if (q > 32767) q = 32767;
        const int limit = dequant_level_limit(b.dequant[pos], b.qp, b.is8x8);
        if (q > limit) q = limit;
        const bool final_pos = i == n - 1;  // its flags are implied
        if (q == 0) {
            const uint64_t sig0 = final_pos ? 0 : (uint64_t)cabac_decision_cost_peek(&state[sig_ctx(i)], 0);
            const uint64_t add = (sig0 * lambda) >> 4;
            for (int j = 1; j < 8; j++) {
                if (cur[j].score >= UNREACHED) continue;
                chain[chain_n] = {0, (uint16_t)cur[j].chain};
                cur[j].chain = chain_n++;
                cur[j].score += add;
            }
            continue;
        }
        std::swap(cur, prev);
        for (int j = 0; j < 8; j++) cur[j].score = UNREACHED;
        uint64_t sig0 = 0, sig1 = 0, last0 = 0, last1 = 0;
        if (!final_pos) {
            sig0 = (uint64_t)cabac_decision_cost_peek(&state[sig_ctx(i)], 0);
            sig1 = (uint64_t)cabac_decision_cost_peek(&state[sig_ctx(i)], 1);
            last0 = (uint64_t)cabac_decision_cost_peek(&state[last_ctx(i)], 0);
            last1 = (uint64_t)cabac_decision_cost_peek(&state[last_ctx(i)], 1);
        }
        for (int v = (int)q; v >= (int)q - 1; v--) {
            const int64_t d = absc[i] - (((int64_t)b.unquant[pos] * v + 128) >> 8);
            const uint64_t dist = (uint64_t)(d * d) * b.weight[i];
            for (int j = 0; j < 8; j++) {
                if (prev[j].score >= UNREACHED) continue;
                trellis_node nd = prev[j];
                int k = j;
                if (v > 0 || j > 0) {
                    uint64_t bits = v > 0 ? sig1 : sig0;
                    if (v > 0) {
                        bits += j == 0 ? last1 : last0;
                        const int p = vmin(v - 1, 14);
                        bits += (uint64_t)cabac_decision_cost(&nd.ctx[node_ctx_first[j]], p > 0);
                        if (p == 0) {
                            bits += 256;
                            k = node_next_1[j];
                        } else {
                            uint8_t &st = nd.ctx[node_ctx_prefix[j]];
                            bits += rt.prefix_cost[p][st];
                            st = rt.prefix_next[p][st];
                            if (v >= 15) bits += 256 * (uint64_t)eg0_bits((uint32_t)(v - 15));
                            k = node_next_gt1[j];
                        }
                    }
                    nd.score += (bits * lambda) >> 4;
                }
                nd.score += dist;
                if (nd.score < cur[k].score) {
                    chain[chain_n] = {(uint16_t)v, (uint16_t)prev[j].chain};
                    nd.chain = chain_n++;
                    cur[k] = nd;
                }
            }
        }
    }

    int best = 0;
    for (int j = 1; j < 8; j++)
        if (cur[j].score < cur[best].score) best = j;
    // Every position is written: the chain's levels, zeros after its end.
    int c = cur[best].chain;
    int nz = 0;
    for (int i = b.first; i < n; i++) {
        const int v = chain[c].level;
        c = chain[c].next;
        dct[b.scan[i]] = (dctcoef)(neg[i] ? -v : v);
        nz |= v;
    }
    // Blocks with their own DC keep the inverse transform within 16 bits;
    // the DC of AC blocks is not known here.
    if (nz && b.first == 0) return limit_dequant_range(dct, n, b.dequant, b.qp, b.is8x8, 1);
    return nz != 0;
}

}  // namespace

int trellis_lambda(int qp, int intra) {
    static const int T[6] = {1024, 1290, 1625, 2048, 2580, 3251};
    const int c = intra ? 65 : 85;
    return (int)((((int64_t)T[qp % 6] * c * c / 10000) << (2 * (qp / 6))) >> 4);
}

int trellis_quant_4x4(const vorq_encoder *h, const vorq_slice *sl, dctcoef dct[16], int list, int qp, int cat,
                      int intra) {
    block_desc b;
    b.mf = h->cqm.quant4_mf[list][qp % 6];
    b.unquant = h->cqm.unquant4_mf[list][qp];
    b.dequant = h->cqm.dequant4_mf[list][qp % 6];
    b.weight = trellis_weight4;
    b.scan = zigzag4x4;
    b.qbits = 15 + qp / 6;
    b.qp = qp;
    b.is8x8 = 0;
    b.cat = cat;
    b.first = cat == TRELLIS_LUMA_AC ? 1 : 0;
    b.count = 16;
    b.lambda = trellis_lambda(qp, intra);
    return trellis_quant_block(h, sl, dct, b);
}

int trellis_quant_8x8(const vorq_encoder *h, const vorq_slice *sl, dctcoef dct[64], int list, int qp, int intra) {
    block_desc b;
    b.mf = h->cqm.quant8_mf[list][qp % 6];
    b.unquant = h->cqm.unquant8_mf[list][qp];
    b.dequant = h->cqm.dequant8_mf[list][qp % 6];
    b.weight = trellis_weight8;
    b.scan = zigzag8x8;
    b.qbits = 16 + qp / 6;
    b.qp = qp;
    b.is8x8 = 1;
    b.cat = TRELLIS_LUMA_8x8;
    b.first = 0;
    b.count = 64;
    b.lambda = trellis_lambda(qp, intra);
    return trellis_quant_block(h, sl, dct, b);
}

int dequant_level_limit(int scale, int qp, int is8x8) {
    if (scale <= 0) return 32767;
    const int q6 = qp / 6, base = is8x8 ? 6 : 4;
    int64_t lim;
    if (q6 >= base) {
        lim = 32767 / ((int64_t)scale << (q6 - base));
    } else {
        const int s = base - q6;
        lim = (((int64_t)32768 << s) - 1 - ((int64_t)1 << (s - 1))) / scale;
    }
    return lim > 32767 ? 32767 : (int)lim;
}

namespace {

int64_t dequant_one(int k, int scale, int qp, int is8x8) {
    const int q6 = qp / 6, base = is8x8 ? 6 : 4;
    if (q6 >= base) return ((int64_t)k * scale) << (q6 - base);
    const int s = base - q6;
    return ((int64_t)k * scale + ((int64_t)1 << (s - 1))) >> s;
}

bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

// One pass of the inverse transform over n (4 or 8) values at stride st;
// false when an intermediate value leaves 16 bits.
bool idct_pass(int64_t *x, int st, int n) {
    int64_t d[8];
    for (int j = 0; j < n; j++) d[j] = x[j * st];
    int64_t out[8];
    if (n == 4) {
        const int64_t e = d[0] + d[2], f = d[0] - d[2], g = (d[1] >> 1) - d[3], h = d[1] + (d[3] >> 1);
        out[0] = e + h, out[1] = f + g, out[2] = f - g, out[3] = e - h;
        if (!fits16(e) || !fits16(f) || !fits16(g) || !fits16(h)) return false;
    } else {
        const int64_t a0 = d[0] + d[4], a4 = d[0] - d[4], a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
        const int64_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
        const int64_t a1 = -d[3] + d[5] - d[7] - (d[7] >> 1), a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
        const int64_t a5 = -d[1] + d[7] + d[5] + (d[5] >> 1), a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
        const int64_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
        for (int64_t v : {a0, a4, a2, a6, b0, b2, b4, b6, a1, a3, a5, a7, b1, b7, b3, b5})
            if (!fits16(v)) return false;
        out[0] = b0 + b7, out[1] = b2 + b5, out[2] = b4 + b3, out[3] = b6 + b1;
        out[4] = b6 - b1, out[5] = b4 - b3, out[6] = b2 - b5, out[7] = b0 - b7;
    }
    for (int j = 0; j < n; j++) {
        if (!fits16(out[j])) return false;
        x[j * st] = out[j];
    }
    return true;
}

// Whether the inverse transform of the dequantised block keeps every
// intermediate value within 16 bits, as a decoder may rely on.
bool idct_fits(const dctcoef *dct, const int *row, int qp, int is8x8) {
    const int n = is8x8 ? 8 : 4;
    int64_t x[64];
    for (int i = 0; i < n * n; i++) x[i] = dequant_one(dct[i], row[i], qp, is8x8);
    for (int i = 0; i < n; i++)
        if (!idct_pass(x + n * i, 1, n)) return false;
    for (int i = 0; i < n; i++)
        if (!idct_pass(x + i, n, n)) return false;
    for (int i = 0; i < n * n; i++)
        if (!fits16(x[i] + 32)) return false;
    return true;
}

// The sum of the level magnitudes and the largest scale of a block; inlined
// with the two usual sizes as constants, so that those loops are vectorised.
[[gnu::always_inline]] inline void level_bounds(const dctcoef *dct, const int *row, int n, int &sum, int &scale) {
    int s = 0, m = 0;
    for (int i = 0; i < n; i++) {
        s += dct[i] < 0 ? -dct[i] : dct[i];
        m = row[i] > m ? row[i] : m;
    }
    sum = s;
    scale = m;
}

}  // namespace

int limit_dequant_range(dctcoef *dct, int n, const int *dequant_row, int qp, int is8x8, int check_transform) {
    // Almost every block is settled by one bound: with s the sum of the
    // magnitudes and d the largest scale, no level dequantises beyond
    // dequant(s, d) and the dequantised magnitudes (each rounded up by at
    // most one) sum to no more than dequant(s, d) + n. Within the limits
    // below nothing is clamped and the transform check passes, as the
    // level-by-level walk would find.
    int sum_levels, scale_max;
    if (n == 16) level_bounds(dct, dequant_row, 16, sum_levels, scale_max);
    else if (n == 64) level_bounds(dct, dequant_row, 64, sum_levels, scale_max);
    else level_bounds(dct, dequant_row, n, sum_levels, scale_max);
    if (sum_levels <= 32767 && dequant_one(sum_levels, scale_max, qp, is8x8) + n <= (is8x8 ? 32767 / 4 : 32767 - 32))
        return sum_levels != 0;

    int nz = 0;
    int64_t sum = 0;
    for (int i = 0; i < n; i++) {
        // A zero level needs no limit and dequantises to zero; most blocks
        // are mostly zeros, skipped four at a time (n is a multiple of 4).
        if (!(i & 3)) {
            uint64_t four;
            memcpy(&four, dct + i, sizeof four);
            if (!four) {
                i += 3;
                continue;
            }
        }
        if (!dct[i]) continue;
        // |level| is above its limit exactly when its magnitude dequantises
        // beyond 16 bits (or it is -32768): the division that finds the
        // limit is needed only then.
        const int a = dct[i] < 0 ? -dct[i] : dct[i];
        if (a > 32767 || (dequant_row[i] > 0 && dequant_one(a, dequant_row[i], qp, is8x8) > 32767)) {
            const int lim = dequant_level_limit(dequant_row[i], qp, is8x8);
            if (dct[i] > lim) dct[i] = (dctcoef)lim;
            else if (dct[i] < -lim) dct[i] = (dctcoef)-lim;
        }
        nz |= dct[i];
        const int64_t d = dequant_one(dct[i], dequant_row[i], qp, is8x8);
        sum += d < 0 ? -d : d;
    }
    // Every intermediate of the inverse transform is bounded by the sum of
    // the magnitudes (times less than 2 per pass for 8x8 blocks); only blocks that
    // may exceed 16 bits are checked exactly, and their largest dequantised
    // level is lowered until the transform fits.
    if (!nz || !check_transform || sum <= (is8x8 ? 32767 / 4 : 32767 - 32)) return nz != 0;
    while (!idct_fits(dct, dequant_row, qp, is8x8)) {
        int best = -1;
        int64_t big = 0;
        for (int i = 0; i < n; i++) {
            const int64_t d = dequant_one(dct[i], dequant_row[i], qp, is8x8);
            if ((d < 0 ? -d : d) > big) big = d < 0 ? -d : d, best = i;
        }
        if (best < 0) break;
        dct[best] = (dctcoef)(dct[best] > 0 ? dct[best] - 1 : dct[best] + 1);
    }
    nz = 0;
    for (int i = 0; i < n; i++) nz |= dct[i];
    return nz != 0;
}
