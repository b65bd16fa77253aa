// SSE2 deblocking filters: 8 lines at a time in 16-bit lanes; the luma filters
// run twice over the 16 samples of an edge, vertical edges through an 8x8
// transpose.
#include "core/x86/deblock_x86.h"
#include "core/x86/deblock_simd.h"
#include "core/macroblock.h"

namespace {

// Horizontal luma edge, 8 columns, with the two segment values of those columns.
void luma_h8(pixel *pix, intptr_t stride, __m128i alpha, __m128i beta, __m128i tc0) {
    __m128i p2 = load8_16(pix - 3 * stride), p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride), q2 = load8_16(pix + 2 * stride);
    luma_normal_lanes(p2, p1, p0, q0, q1, q2, alpha, beta, tc0);
    store8_16(pix - 2 * stride, p1);
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
    store8_16(pix + stride, q1);
}

void luma_intra_h8(pixel *pix, intptr_t stride, __m128i alpha, __m128i beta) {
    __m128i p3 = load8_16(pix - 4 * stride), p2 = load8_16(pix - 3 * stride);
    __m128i p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride);
    __m128i q2 = load8_16(pix + 2 * stride), q3 = load8_16(pix + 3 * stride);
    luma_intra_lanes(p3, p2, p1, p0, q0, q1, q2, q3, alpha, beta);
    store8_16(pix - 3 * stride, p2);
    store8_16(pix - 2 * stride, p1);
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
    store8_16(pix + stride, q1);
    store8_16(pix + 2 * stride, q2);
}

// Vertical edges: rows p3..q3 of 8 lines become lanes of r[0..7] and back.
// p3 and q3 are written back unchanged.
void load_transposed(__m128i r[8], const pixel *pix, intptr_t stride) {
    for (int i = 0; i < 8; i++) r[i] = load8_16(pix - 4 + i * stride);
    transpose8x8<v128>(r);
}
void store_transposed(__m128i r[8], pixel *pix, intptr_t stride) {
    transpose8x8<v128>(r);
    for (int i = 0; i < 8; i++) store8_16(pix - 4 + i * stride, r[i]);
}

}  // namespace

void deblock_h_luma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    for (int half = 0; half < 2; half++)
        if (tc0[2 * half] >= 0 || tc0[2 * half + 1] >= 0) luma_h8(pix + 8 * half, stride, a, b, segments8(tc0, 2 * half));
}

void deblock_v_luma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    for (int half = 0; half < 2; half++) {
        if (tc0[2 * half] < 0 && tc0[2 * half + 1] < 0) continue;
        pixel *p = pix + 8 * half * stride;
        __m128i r[8];
        load_transposed(r, p, stride);
        luma_normal_lanes(r[1], r[2], r[3], r[4], r[5], r[6], a, b, segments8(tc0, 2 * half));
        store_transposed(r, p, stride);
    }
}

void deblock_h_luma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    luma_intra_h8(pix, stride, a, b);
    luma_intra_h8(pix + 8, stride, a, b);
}

void deblock_v_luma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    for (int half = 0; half < 2; half++) {
        pixel *p = pix + 8 * half * stride;
        __m128i r[8];
        load_transposed(r, p, stride);
        luma_intra_lanes(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], a, b);
        store_transposed(r, p, stride);
    }
}

// Chroma edges: one plane per call of these, both planes per call of the
// two-plane forms, which share the thresholds' set-up.
namespace {

void chroma_h(pixel *pix, intptr_t stride, __m128i a, __m128i b, __m128i tc) {
    __m128i p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride);
    chroma_normal_lanes(p1, p0, q0, q1, a, b, tc);
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
}

void chroma_intra_h(pixel *pix, intptr_t stride, __m128i a, __m128i b) {
    __m128i p1 = load8_16(pix - 2 * stride), p0 = load8_16(pix - stride);
    __m128i q0 = load8_16(pix), q1 = load8_16(pix + stride);
    chroma_intra_lanes(p1, p0, q0, q1, a, b);
    store8_16(pix - stride, p0);
    store8_16(pix, q0);
}

// Vertical chroma edges: the 4 samples p1 p0 q0 q1 of each of the 8 rows are
// transposed as bytes into p1|p0 and q0|q1; only p0 and q0 go back, as one
// 16-bit store per row.
struct chroma_columns {
    __m128i p1, p0, q0, q1;
};
chroma_columns chroma_load_columns(const pixel *pix, intptr_t stride) {
    __m128i r[8];
    for (int i = 0; i < 8; i++) r[i] = _mm_cvtsi32_si128((int)load32(pix - 2 + i * stride));
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpacklo_epi16(t2, t3);
    const __m128i p = _mm_unpacklo_epi32(u0, u1), q = _mm_unpackhi_epi32(u0, u1);  // p1|p0, q0|q1
    const __m128i zero = _mm_setzero_si128();
    return {_mm_unpacklo_epi8(p, zero), _mm_unpackhi_epi8(p, zero), _mm_unpacklo_epi8(q, zero),
            _mm_unpackhi_epi8(q, zero)};
}
void chroma_store_columns(pixel *pix, intptr_t stride, __m128i p0, __m128i q0) {
    const __m128i b = _mm_packus_epi16(p0, q0);                      // p0 of rows 0..7, then q0
    const __m128i pairs = _mm_unpacklo_epi8(b, _mm_srli_si128(b, 8));  // p0 q0 per row
    alignas(16) uint8_t rows[16];
    _mm_store_si128((__m128i *)rows, pairs);
    for (int i = 0; i < 8; i++) memcpy(pix - 1 + i * stride, rows + 2 * i, 2);
}

void chroma_v(pixel *pix, intptr_t stride, __m128i a, __m128i b, __m128i tc) {
    chroma_columns c = chroma_load_columns(pix, stride);
    chroma_normal_lanes(c.p1, c.p0, c.q0, c.q1, a, b, tc);
    chroma_store_columns(pix, stride, c.p0, c.q0);
}

void chroma_intra_v(pixel *pix, intptr_t stride, __m128i a, __m128i b) {
    chroma_columns c = chroma_load_columns(pix, stride);
    chroma_intra_lanes(c.p1, c.p0, c.q0, c.q1, a, b);
    chroma_store_columns(pix, stride, c.p0, c.q0);
}

__m128i splat16(int v) { return _mm_set1_epi16((int16_t)v); }

}  // namespace

void deblock_h_chroma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]) {
    chroma_h(pix, stride, splat16(alpha), splat16(beta), segments8_pairs(tc));
}
void deblock_h_chroma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    chroma_intra_h(pix, stride, splat16(alpha), splat16(beta));
}
void deblock_v_chroma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]) {
    chroma_v(pix, stride, splat16(alpha), splat16(beta), segments8_pairs(tc));
}
void deblock_v_chroma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta) {
    chroma_intra_v(pix, stride, splat16(alpha), splat16(beta));
}

namespace {

// Both planes of a chroma edge, the thresholds splatted once for the two.
template <void (*one)(pixel *, intptr_t, __m128i, __m128i, __m128i)>
void chroma2_sse2(pixel *cb, pixel *cr, intptr_t scb, intptr_t scr, int alpha, int beta, const int8_t tc[4]) {
    const __m128i a = splat16(alpha), b = splat16(beta), t = segments8_pairs(tc);
    one(cb, scb, a, b, t);
    one(cr, scr, a, b, t);
}
template <void (*one)(pixel *, intptr_t, __m128i, __m128i)>
void chroma2_intra_sse2(pixel *cb, pixel *cr, intptr_t scb, intptr_t scr, int alpha, int beta) {
    const __m128i a = splat16(alpha), b = splat16(beta);
    one(cb, scb, a, b);
    one(cr, scr, a, b);
}

}  // namespace

namespace {

// Boundary strengths with the 16 blocks of the macroblock as the 16 bits of
// a mask, bit x + 4 y for the 4x4 block at (x, y); for vertical edges the
// block is the q side of edge x, segment y, for horizontal ones of edge y,
// segment x. The vectors are compared four blocks (one row) per register.

// Block order bits to raster bits: within each 8-block half, blocks 2, 3
// (second row of the left 8x8) trade places with 4, 5 (first row of the right).
inline unsigned raster_bits(unsigned b) { return (b & 0xc3c3) | ((b & 0x0c0c) << 2) | ((b & 0x3030) >> 2); }

// Bit 4 r + c to bit 4 c + r.
inline unsigned transpose_bits(unsigned x) {
    unsigned t = (x ^ (x >> 3)) & 0x0a0a;
    x ^= t ^ (t << 3);
    t = (x ^ (x >> 6)) & 0x00cc;
    return x ^ t ^ (t << 6);
}

inline int ref_id(int r) { return r < 0 ? -1 : r; }

// Lanes of vector components apart by 4 or more. The differences saturate,
// which keeps every comparison exact over the whole int16 range.
inline __m128i far_apart(__m128i q, __m128i p) {
    const __m128i d = _mm_subs_epi16(q, p);
    const __m128i a = _mm_max_epi16(d, _mm_subs_epi16(_mm_setzero_si128(), d));
    return _mm_cmpgt_epi16(a, _mm_set1_epi16(3));
}

// The blocks (rows 0..3 of four blocks, two components each) with either
// component apart, as a raster mask.
inline unsigned apart_mask(const __m128i m[4]) {
    const __m128i z = _mm_setzero_si128();
    const __m128i same01 = _mm_cmpeq_epi16(_mm_packs_epi16(m[0], m[1]), z);
    const __m128i same23 = _mm_cmpeq_epi16(_mm_packs_epi16(m[2], m[3]), z);
    return ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(same01, same23)) & 0xffff;
}

// Sixteen strengths from the masks of bs >= 2 and of bs >= 1, in mask order.
inline void store_strengths(uint8_t *out, unsigned two, unsigned one) {
    const __m128i bits = _mm_set1_epi64x((int64_t)0x8040201008040201ull);
    auto expand = [&](unsigned m) {
        const __m128i v = _mm_set_epi64x((int64_t)((m >> 8) * 0x0101010101010101ull),
                                         (int64_t)((m & 0xff) * 0x0101010101010101ull));
        return _mm_cmpeq_epi8(_mm_and_si128(v, bits), bits);
    };
    const __m128i bs = _mm_max_epu8(_mm_and_si128(expand(two), _mm_set1_epi8(2)),
                                    _mm_and_si128(expand(one), _mm_set1_epi8(1)));
    _mm_storeu_si128((__m128i *)out, bs);
}

void deblock_strengths_sse2(const int8_t *const ref[2], int rs, const int16_t (*const mv[2])[2], int ms,
                            int list_count, const unsigned coded[3], unsigned neighbours, uint8_t bs[2][4][4]) {
    const bool left = neighbours & NEIGHBOUR_LEFT, top = neighbours & NEIGHBOUR_TOP;
    const unsigned q = raster_bits(coded[0]);
    unsigned nz_v = q | ((q << 1) & 0xeeee), nz_h = q | ((q << 4) & 0xfff0);
    if (left) nz_v |= (raster_bits(coded[1]) >> 3) & 0x1111;
    if (top) nz_h |= raster_bits(coded[2]) >> 12;
    unsigned mv_v = 0, mv_h = 0;
    for (int l = 0; l < list_count; l++) {
        // References by 8x8 block: differing ones set their edge bits, used
        // ones let the vectors count.
        const int8_t *r = ref[l];
        const int r00 = ref_id(r[0]), r01 = ref_id(r[1]), r10 = ref_id(r[rs]), r11 = ref_id(r[rs + 1]);
        const unsigned used = (r00 >= 0 ? 0x0033u : 0) | (r01 >= 0 ? 0x00ccu : 0) | (r10 >= 0 ? 0x3300u : 0) |
                              (r11 >= 0 ? 0xcc00u : 0);
        unsigned ref_v = (r00 != r01 ? 0x0044u : 0) | (r10 != r11 ? 0x4400u : 0);
        unsigned ref_h = (r00 != r10 ? 0x0300u : 0) | (r01 != r11 ? 0x0c00u : 0);
        if (left) ref_v |= (ref_id(r[-1]) != r00 ? 0x0011u : 0) | (ref_id(r[rs - 1]) != r10 ? 0x1100u : 0);
        if (top) ref_h |= (ref_id(r[-rs]) != r00 ? 0x0003u : 0) | (ref_id(r[1 - rs]) != r01 ? 0x000cu : 0);
        mv_v |= ref_v;
        mv_h |= ref_h;
        if (!used) continue;
        const int16_t (*m)[2] = mv[l];
        __m128i row[4], v[4], h[4];
        for (int y = 0; y < 4; y++) row[y] = _mm_loadu_si128((const __m128i *)m[y * ms]);
        const __m128i up = top ? _mm_loadu_si128((const __m128i *)m[-ms]) : row[0];
        for (int y = 0; y < 4; y++) {
            const __m128i lv = left ? _mm_cvtsi32_si128((int)load32(m[y * ms - 1])) : _mm_setzero_si128();
            v[y] = far_apart(row[y], _mm_or_si128(_mm_slli_si128(row[y], 4), lv));
            h[y] = far_apart(row[y], y ? row[y - 1] : up);
        }
        mv_v |= used & apart_mask(v);
        mv_h |= used & apart_mask(h);
    }
    // Edge 0 towards a missing neighbour has strength 0.
    if (!left) nz_v &= ~0x1111u, mv_v &= ~0x1111u;
    if (!top) nz_h &= ~0x000fu;
    store_strengths(&bs[0][0][0], transpose_bits(nz_v), transpose_bits(mv_v));
    store_strengths(&bs[1][0][0], nz_h, mv_h);
}

}  // namespace

void deblock_init_sse2(unsigned int, deblock_table *t) {
    t->deblock_luma[0] = deblock_h_luma_sse2;
    t->deblock_luma[1] = deblock_v_luma_sse2;
    t->deblock_chroma[0] = deblock_h_chroma_sse2;
    t->deblock_chroma[1] = deblock_v_chroma_sse2;
    t->deblock_luma_intra[0] = deblock_h_luma_intra_sse2;
    t->deblock_luma_intra[1] = deblock_v_luma_intra_sse2;
    t->deblock_chroma_intra[0] = deblock_h_chroma_intra_sse2;
    t->deblock_chroma_intra[1] = deblock_v_chroma_intra_sse2;
    t->deblock_chroma2[0] = chroma2_sse2<chroma_h>;
    t->deblock_chroma2[1] = chroma2_sse2<chroma_v>;
    t->deblock_chroma2_intra[0] = chroma2_intra_sse2<chroma_intra_h>;
    t->deblock_chroma2_intra[1] = chroma2_intra_sse2<chroma_intra_v>;
    t->strengths = deblock_strengths_sse2;
}
