// The deblocking filter of H.264 clause 8.7: plain edge filters, the table
// init, and the whole-picture filter with its boundary-strength rules.
#include "core/deblock.h"
#if VORQ_X86
#include "core/x86/deblock_x86.h"
#endif

#include <cstdlib>

#include "core/cpu.h"
#include "core/frame.h"
#include "core/macroblock.h"
#include "core/tables.h"

// ---------------------------------------------------------------------------
// Edge filters. `xs` steps across the edge (from p0 to q0), `ys` along it.

static inline void luma_normal_line(pixel *pix, intptr_t xs, int alpha, int beta, int tc0) {
    const int p2 = pix[-3 * xs], p1 = pix[-2 * xs], p0 = pix[-xs];
    const int q0 = pix[0], q1 = pix[xs], q2 = pix[2 * xs];
    if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta) return;
    int tc = tc0;
    // The p1 and q1 updates read p0 and q0 as they were before filtering.
    if (abs(p2 - p0) < beta) {
        pix[-2 * xs] = (pixel)(p1 + clip3(((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1, -tc0, tc0));
        tc++;
    }
    if (abs(q2 - q0) < beta) {
        pix[xs] = (pixel)(q1 + clip3(((q2 + ((p0 + q0 + 1) >> 1)) >> 1) - q1, -tc0, tc0));
        tc++;
    }
    const int delta = clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
    pix[-xs] = clip_pixel(p0 + delta);
    pix[0] = clip_pixel(q0 - delta);
}

static inline void luma_normal(pixel *pix, intptr_t xs, intptr_t ys, int alpha, int beta, const int8_t tc0[4]) {
    for (int k = 0; k < 4; k++, pix += 4 * ys) {
        if (tc0[k] < 0) continue;
        for (int d = 0; d < 4; d++) luma_normal_line(pix + d * ys, xs, alpha, beta, tc0[k]);
    }
}

static inline void chroma_normal(pixel *pix, intptr_t xs, intptr_t ys, int alpha, int beta, const int8_t tc[4]) {
    for (int k = 0; k < 4; k++, pix += 2 * ys) {
        if (tc[k] <= 0) continue;
        for (int d = 0; d < 2; d++) {
            pixel *s = pix + d * ys;
            const int p1 = s[-2 * xs], p0 = s[-xs], q0 = s[0], q1 = s[xs];
            if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta) continue;
            const int delta = clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc[k], tc[k]);
            s[-xs] = clip_pixel(p0 + delta);
            s[0] = clip_pixel(q0 - delta);
        }
    }
}

static inline void luma_intra(pixel *pix, intptr_t xs, intptr_t ys, int alpha, int beta) {
    for (int d = 0; d < 16; d++, pix += ys) {
        const int p3 = pix[-4 * xs], p2 = pix[-3 * xs], p1 = pix[-2 * xs], p0 = pix[-xs];
        const int q0 = pix[0], q1 = pix[xs], q2 = pix[2 * xs], q3 = pix[3 * xs];
        if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta) continue;
        const int small_gap = abs(p0 - q0) < ((alpha >> 2) + 2);
        if (small_gap && abs(p2 - p0) < beta) {
            pix[-xs] = (pixel)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            pix[-2 * xs] = (pixel)((p2 + p1 + p0 + q0 + 2) >> 2);
            pix[-3 * xs] = (pixel)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            pix[-xs] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (small_gap && abs(q2 - q0) < beta) {
            pix[0] = (pixel)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            pix[xs] = (pixel)((p0 + q0 + q1 + q2 + 2) >> 2);
            pix[2 * xs] = (pixel)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            pix[0] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

static inline void chroma_intra(pixel *pix, intptr_t xs, intptr_t ys, int alpha, int beta) {
    for (int d = 0; d < 8; d++, pix += ys) {
        const int p1 = pix[-2 * xs], p0 = pix[-xs], q0 = pix[0], q1 = pix[xs];
        if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta) continue;
        pix[-xs] = (pixel)((2 * p1 + p0 + q1 + 2) >> 2);
        pix[0] = (pixel)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

void deblock_h_luma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    luma_normal(pix, stride, 1, alpha, beta, tc0);
}
void deblock_v_luma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    luma_normal(pix, 1, stride, alpha, beta, tc0);
}
void deblock_h_chroma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]) {
    chroma_normal(pix, stride, 1, alpha, beta, tc);
}
void deblock_v_chroma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]) {
    chroma_normal(pix, 1, stride, alpha, beta, tc);
}
void deblock_h_luma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta) {
    luma_intra(pix, stride, 1, alpha, beta);
}
void deblock_v_luma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta) {
    luma_intra(pix, 1, stride, alpha, beta);
}
void deblock_h_chroma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta) {
    chroma_intra(pix, stride, 1, alpha, beta);
}
void deblock_v_chroma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta) {
    chroma_intra(pix, 1, stride, alpha, beta);
}

// Both planes of a chroma edge, each through the one-plane filter.
template <deblock_inter_fn one>
static void chroma2_c(pixel *cb, pixel *cr, intptr_t stride_cb, intptr_t stride_cr, int alpha, int beta,
                      const int8_t tc[4]) {
    one(cb, stride_cb, alpha, beta, tc);
    one(cr, stride_cr, alpha, beta, tc);
}
template <deblock_intra_fn one>
static void chroma2_intra_c(pixel *cb, pixel *cr, intptr_t stride_cb, intptr_t stride_cr, int alpha, int beta) {
    one(cb, stride_cb, alpha, beta);
    one(cr, stride_cr, alpha, beta);
}

void deblock_init(unsigned int cpu, deblock_table *t) {
    t->deblock_luma[0] = deblock_h_luma_c;
    t->deblock_luma[1] = deblock_v_luma_c;
    t->deblock_chroma[0] = deblock_h_chroma_c;
    t->deblock_chroma[1] = deblock_v_chroma_c;
    t->deblock_luma_intra[0] = deblock_h_luma_intra_c;
    t->deblock_luma_intra[1] = deblock_v_luma_intra_c;
    t->deblock_chroma_intra[0] = deblock_h_chroma_intra_c;
    t->deblock_chroma_intra[1] = deblock_v_chroma_intra_c;
    t->deblock_chroma2[0] = chroma2_c<deblock_h_chroma_c>;
    t->deblock_chroma2[1] = chroma2_c<deblock_v_chroma_c>;
    t->deblock_chroma2_intra[0] = chroma2_intra_c<deblock_h_chroma_intra_c>;
    t->deblock_chroma2_intra[1] = chroma2_intra_c<deblock_v_chroma_intra_c>;
    t->strengths = deblock_strengths_c;

#if VORQ_X86
    cpu = cpu_usable(cpu);
    if (cpu & VORQ_CPU_SSE2) deblock_init_sse2(cpu, t);
    if (cpu & VORQ_CPU_AVX2) deblock_init_avx2(cpu, t);
#else
    (void)cpu;
#endif
}

// ---------------------------------------------------------------------------
// The picture filter.


// The QP the filter uses for a macroblock: an I_PCM macroblock counts as QP 0.
static inline int deblock_qp(const deblock_picture *pic, int mb_xy) {
    return pic->mb_type[mb_xy] == MB_IPCM ? 0 : pic->qp[mb_xy];
}

static inline int chroma_qp(const deblock_picture *pic, int qp) {
    return chroma_qp_table[clip3(qp + pic->chroma_qp_offset, 0, 51)];
}

// Bit i set when byte i of v is not zero.
static inline unsigned nonzero_bytes(uint64_t v) {
    uint64_t t = ((v & 0x7f7f7f7f7f7f7f7full) + 0x7f7f7f7f7f7f7f7full) | v;
    t = (t >> 7) & 0x0101010101010101ull;
    return (unsigned)((t * 0x0102040810204080ull) >> 56);
}

// The 4x4 luma blocks of a macroblock that have coefficients, one bit per
// block in block order. With the 8x8 transform the question is asked of the
// 8x8 block around each: the four stored counts of an 8x8 block are those of
// its interleaved 4x4 parts (CAVLC) and some may be 0 while the block is coded.
static inline unsigned coded_blocks(const deblock_picture *pic, int mb_xy) {
    uint64_t lo, hi;
    memcpy(&lo, pic->non_zero_count[mb_xy], 8);
    memcpy(&hi, pic->non_zero_count[mb_xy] + 8, 8);
    unsigned bits = nonzero_bytes(lo) | nonzero_bytes(hi) << 8;
    if (pic->transform_size && pic->transform_size[mb_xy]) {
        bits |= (bits >> 1) & 0x7777;
        bits |= (bits >> 2) & 0x3333;
        bits = (bits & 0x1111) * 0xf;
    }
    return bits;
}

// Block order index of the 4x4 block at raster position x4 + 4 y4.
static const uint8_t raster_to_block[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Whether the motion of two 4x4 blocks differs: another reference in some list
// or a vector component apart by a whole sample or more. The lists never hold
// one picture twice nor share one, so the indices identify the pictures. The
// vectors of a list a block does not use are not compared. Blocks are given
// by their 4x4 position relative to the macroblock (-1: in the neighbour).
static inline int motion_differs(const int8_t *const ref[2], int ref_stride, const int16_t (*const mv[2])[2],
                                 int mv_stride, int list_count, int px, int py, int qx, int qy) {
    for (int l = 0; l < list_count; l++) {
        int rp = ref[l][(px >> 1) + (py >> 1) * ref_stride], rq = ref[l][(qx >> 1) + (qy >> 1) * ref_stride];
        if (rp < 0) rp = -1;
        if (rq < 0) rq = -1;
        if (rp != rq) return 1;
        if (rp < 0) continue;
        const int16_t *mp = mv[l][px + py * mv_stride], *mq = mv[l][qx + qy * mv_stride];
        if (abs(mp[0] - mq[0]) >= 4 || abs(mp[1] - mq[1]) >= 4) return 1;
    }
    return 0;
}

void deblock_strengths_c(const int8_t *const ref[2], int ref_stride, const int16_t (*const mv[2])[2], int mv_stride,
                         int list_count, const unsigned coded[3], unsigned neighbours, uint8_t bs[2][4][4]) {
    for (int dir = 0; dir < 2; dir++)
        for (int edge = 0; edge < 4; edge++)
            for (int k = 0; k < 4; k++) {
                uint8_t &out = bs[dir][edge][k];
                if (edge == 0 && !(neighbours & (dir == 0 ? NEIGHBOUR_LEFT : NEIGHBOUR_TOP))) {
                    out = 0;
                    continue;
                }
                const int qx = dir == 0 ? edge : k, qy = dir == 0 ? k : edge;
                const int px = qx - (dir == 0), py = qy - (dir == 1);
                const unsigned coded_p = px < 0 ? coded[1] : py < 0 ? coded[2] : coded[0];
                if (((coded[0] >> raster_to_block[qx + 4 * qy]) | (coded_p >> raster_to_block[(px & 3) + 4 * (py & 3)])) & 1) {
                    out = 2;
                    continue;
                }
                out = (uint8_t)motion_differs(ref, ref_stride, mv, mv_stride, list_count, px, py, qx, qy);
            }
}

// The strengths of a macroblock that is not intra, through `fn`; `neighbours`
// as for deblock_strength_fn.
// A macroblock's references and vectors in the picture's arrays, for each
// list the picture has.
struct mb_motion {
    int b8_stride, b4_stride;
    const int8_t *ref[2] = {nullptr, nullptr};
    const int16_t (*mv[2])[2] = {nullptr, nullptr};
};

static mb_motion motion_of(const deblock_picture *pic, int mb_x, int mb_y) {
    mb_motion m;
    m.b4_stride = 4 * pic->mb_width;
    m.b8_stride = 2 * pic->mb_width;
    for (int l = 0; l < pic->list_count; l++) {
        m.ref[l] = pic->ref[l] + 2 * (mb_x + mb_y * m.b8_stride);
        m.mv[l] = pic->mv[l] + 4 * (mb_x + mb_y * m.b4_stride);
    }
    return m;
}

static void mb_strengths(deblock_strength_fn fn, const deblock_picture *pic, int mb_x, int mb_y, unsigned coded,
                         unsigned neighbours, uint8_t bs[2][4][4]) {
    const int mb_xy = mb_x + mb_y * pic->mb_width;
    const mb_motion m = motion_of(pic, mb_x, mb_y);
    const unsigned c[3] = {coded, neighbours & NEIGHBOUR_LEFT ? coded_blocks(pic, mb_xy - 1) : 0,
                           neighbours & NEIGHBOUR_TOP ? coded_blocks(pic, mb_xy - pic->mb_width) : 0};
    fn(m.ref, m.b8_stride, m.mv, m.b4_stride, pic->list_count, c, neighbours, bs);
}

// The strengths of a P_SKIP macroblock: one reference and one vector for the
// whole macroblock and no coefficients, so its internal edges are all 0 and
// only the edges to its neighbours need the rules.
static void skip_strengths(const deblock_picture *pic, int mb_x, int mb_y, unsigned neighbours, uint8_t bs[2][4][4]) {
    memset(bs, 0, 2 * 4 * 4);
    const int mb_xy = mb_x + mb_y * pic->mb_width;
    const mb_motion m = motion_of(pic, mb_x, mb_y);
    for (int dir = 0; dir < 2; dir++) {
        if (!(neighbours & (dir == 0 ? NEIGHBOUR_LEFT : NEIGHBOUR_TOP))) continue;
        const unsigned coded_p = coded_blocks(pic, dir == 0 ? mb_xy - 1 : mb_xy - pic->mb_width);
        for (int k = 0; k < 4; k++) {
            const int px = dir == 0 ? -1 : k, py = dir == 0 ? k : -1;
            bs[dir][0][k] = (coded_p >> raster_to_block[(px & 3) + 4 * (py & 3)]) & 1
                                ? 2
                                : (uint8_t)motion_differs(m.ref, m.b8_stride, m.mv, m.b4_stride, pic->list_count, px,
                                                          py, dir == 0 ? 0 : k, dir == 0 ? k : 0);
        }
    }
}

void deblock_strengths(const deblock_picture *pic, int mb_x, int mb_y, int dir, int edge, uint8_t bs[4]) {
    const int mb_xy = mb_x + mb_y * pic->mb_width;
    const int nb_xy = edge ? mb_xy : dir == 0 ? mb_xy - 1 : mb_xy - pic->mb_width;
    // I_PCM counts as intra here (strong edges), as in every decoder.
    if (mb_is_intra(pic->mb_type[mb_xy]) || mb_is_intra(pic->mb_type[nb_xy])) {
        memset(bs, edge == 0 ? 4 : 3, 4);
        return;
    }
    uint8_t all[2][4][4];
    const unsigned nb = (mb_x > 0 ? NEIGHBOUR_LEFT : 0) | (mb_y > 0 ? NEIGHBOUR_TOP : 0);
    mb_strengths(deblock_strengths_c, pic, mb_x, mb_y, coded_blocks(pic, mb_xy), nb, all);
    memcpy(bs, all[dir][edge], 4);
}

// The thresholds of one QP.
struct edge_thresholds {
    int alpha, beta;
    const uint8_t *tc0;  // by strength - 1
};

static inline edge_thresholds thresholds_of(const deblock_picture *pic, int qp) {
    const int index_a = clip3(qp + pic->alpha_offset, 0, 51);
    const int index_b = clip3(qp + pic->beta_offset, 0, 51);
    return {deblock_alpha_table[index_a], deblock_beta_table[index_b], deblock_tc0_table[index_a]};
}

// The filter values of one edge: tc per segment (tC0, or tC0 + 1 for
// chroma; a negative luma value or a chroma value of 0 or less leaves its
// segment alone), or false when nothing is filtered. Every filter condition
// is a strict |difference| < threshold, so alpha or beta 0 filters nothing.
static inline bool edge_tc(const edge_thresholds &th, const uint8_t bs[4], int chroma, int8_t tc[4]) {
    if (th.alpha == 0 || th.beta == 0) return false;
    for (int k = 0; k < 4; k++) tc[k] = (int8_t)((bs[k] ? th.tc0[bs[k] - 1] : -1) + chroma);
    return true;
}

// Filters one luma edge.
static void deblock_edge(const edge_thresholds &th, const uint8_t bs[4], pixel *pix, intptr_t stride,
                         deblock_inter_fn normal, deblock_intra_fn strong) {
    int8_t tc[4];
    if (bs[0] == 4) {
        if (th.alpha && th.beta) strong(pix, stride, th.alpha, th.beta);
    } else if (edge_tc(th, bs, 0, tc)) {
        normal(pix, stride, th.alpha, th.beta, tc);
    }
}

// Filters the same chroma edge of both planes.
static void deblock_chroma_edge(const edge_thresholds &th, const uint8_t bs[4], pixel *cb, pixel *cr,
                                intptr_t stride_cb, intptr_t stride_cr, deblock_chroma2_fn normal,
                                deblock_chroma2_intra_fn strong) {
    int8_t tc[4];
    if (bs[0] == 4) {
        if (th.alpha && th.beta) strong(cb, cr, stride_cb, stride_cr, th.alpha, th.beta);
    } else if (edge_tc(th, bs, 1, tc)) {
        normal(cb, cr, stride_cb, stride_cr, th.alpha, th.beta, tc);
    }
}

void deblock_picture_run(const deblock_table *t, const deblock_picture *pic) {
    deblock_picture_rows(t, pic, 0, pic->mb_height);
}

void deblock_picture_rows(const deblock_table *t, const deblock_picture *pic, int first_row, int end_row) {
    const int stride_y = pic->stride[0], stride_cb = pic->stride[1], stride_cr = pic->stride[2];
    int slice = 0;
    for (int mb_y = vmax(first_row, 0); mb_y < vmin(end_row, pic->mb_height); mb_y++) {
        for (int mb_x = 0; mb_x < pic->mb_width; mb_x++) {
            const int mb_xy = mb_x + mb_y * pic->mb_width;
            int first_mb = 0;
            if (pic->skip_slice_edges && pic->slice_first_mb) {
                while (slice + 1 < pic->slice_count && pic->slice_first_mb[slice + 1] <= mb_xy) slice++;
                first_mb = pic->slice_first_mb[slice];
            }
            const int transform_8x8 = pic->transform_size && pic->transform_size[mb_xy];
            const int qp = deblock_qp(pic, mb_xy);
            const int qpc = chroma_qp(pic, qp);
            const unsigned coded = coded_blocks(pic, mb_xy);
            // The macroblock's own thresholds, looked up at its first
            // internal edge that has a strength (most have none).
            edge_thresholds th_l{}, th_c{};
            bool th_ready = false;
            pixel *luma = pic->plane[0] + 16 * (mb_y * stride_y + mb_x);
            pixel *cb = pic->plane[1] + 8 * (mb_y * stride_cb + mb_x);
            pixel *cr = pic->plane[2] + 8 * (mb_y * stride_cr + mb_x);

            // Every strength of the macroblock first (they depend on the
            // coded data only, not on samples the edges change).
            const bool intra = mb_is_intra(pic->mb_type[mb_xy]);
            int has_nb[2];
            for (int dir = 0; dir < 2; dir++) {
                const int nb_xy = dir == 0 ? mb_xy - 1 : mb_xy - pic->mb_width;
                has_nb[dir] = (dir == 0 ? mb_x > 0 : mb_y > 0) && nb_xy >= first_mb;
            }
            alignas(16) uint8_t bs[2][4][4];
            const unsigned nb = (has_nb[0] ? NEIGHBOUR_LEFT : 0) | (has_nb[1] ? NEIGHBOUR_TOP : 0);
            if (intra) memset(bs, 3, sizeof bs);
            // The vector strengths of a whole macroblock cost less than the
            // two edges of the shortcut; the plain ones cost far more.
            else if (pic->mb_type[mb_xy] == MB_P_SKIP && t->strengths == deblock_strengths_c)
                skip_strengths(pic, mb_x, mb_y, nb, bs);
            else mb_strengths(t->strengths, pic, mb_x, mb_y, coded, nb, bs);
            for (int dir = 0; dir < 2; dir++) {
                const int nb_xy = dir == 0 ? mb_xy - 1 : mb_xy - pic->mb_width;
                // I_PCM counts as intra here (strong edges), as in every decoder.
                if (has_nb[dir] && (intra || mb_is_intra(pic->mb_type[nb_xy]))) memset(bs[dir][0], 4, 4);
                for (int edge = has_nb[dir] ? 0 : 1; edge < 4; edge++) {
                    // With the 8x8 transform the odd luma edges are no block
                    // edges, and chroma has edges at even luma edges only.
                    if (transform_8x8 && (edge & 1)) continue;
                    uint32_t any;
                    memcpy(&any, bs[dir][edge], 4);
                    if (!any) continue;

                    // Internal edges use the macroblock's own thresholds,
                    // edge 0 those of the QPs averaged across it.
                    edge_thresholds edge_l, edge_c;
                    if (!edge) {
                        const int qp_nb = deblock_qp(pic, nb_xy);
                        edge_l = thresholds_of(pic, (qp + qp_nb + 1) >> 1);
                        edge_c = thresholds_of(pic, (qpc + chroma_qp(pic, qp_nb) + 1) >> 1);
                    } else {
                        if (!th_ready) {
                            th_l = thresholds_of(pic, qp);
                            th_c = thresholds_of(pic, qpc);
                            th_ready = true;
                        }
                        edge_l = th_l;
                        edge_c = th_c;
                    }
                    const intptr_t off_y = dir == 0 ? 4 * edge : 4 * edge * (intptr_t)stride_y;
                    deblock_edge(edge_l, bs[dir][edge], luma + off_y, stride_y, t->deblock_luma[!dir],
                                 t->deblock_luma_intra[!dir]);
                    if (edge & 1) continue;
                    const intptr_t off_cb = dir == 0 ? 2 * edge : 2 * edge * (intptr_t)stride_cb;
                    const intptr_t off_cr = dir == 0 ? 2 * edge : 2 * edge * (intptr_t)stride_cr;
                    deblock_chroma_edge(edge_c, bs[dir][edge], cb + off_cb, cr + off_cr, stride_cb, stride_cr,
                                        t->deblock_chroma2[!dir], t->deblock_chroma2_intra[!dir]);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A frame of the frame store.

int deblock_picture_of_frame(deblock_picture *pic, const vorq_frame *f, int mb_width, int mb_height, int slice_type) {
    *pic = deblock_picture{};
    // The per-macroblock arrays exist from allocation on; without them no
    // macroblock was coded that the filter could read.
    if (!f || !f->mb_type || !f->qp || !f->non_zero_count) return 0;

    for (int i = 0; i < 3; i++) {
        pic->plane[i] = f->plane[i];
        pic->stride[i] = f->stride[i];
    }
    pic->mb_width = mb_width;
    pic->mb_height = mb_height;
    pic->mb_type = f->mb_type;
    pic->qp = f->qp;
    pic->non_zero_count = f->non_zero_count;
    pic->transform_size = f->transform_size;
    for (int l = 0; l < 2; l++) {
        pic->mv[l] = f->mv[l];
        pic->ref[l] = f->ref[l];
    }
    pic->list_count = slice_type == SLICE_TYPE_B ? 2 : slice_type == SLICE_TYPE_P ? 1 : 0;
    if (!f->mv[1] || !f->ref[1]) pic->list_count = vmin(pic->list_count, 1);
    if (!f->mv[0] || !f->ref[0]) pic->list_count = 0;
    pic->slice_count = 1;
    return 1;
}
