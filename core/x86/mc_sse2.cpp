// SSE2 variants of the motion-compensation primitives: byte averages with
// pavgb (exactly (a + b + 1) >> 1), the weighted average and chroma in
// 16/32-bit lanes, and the half-sample filter in 16-bit lanes.
#include <emmintrin.h>

#include <cstring>

#include "core/x86/mc_simd.h"
#include "core/x86/mc_x86.h"

namespace {

// Going through memcpy lets p have any alignment and type, and exactly four bytes are read, so a
// four-wide block never touches the sample after it.
inline uint32_t ld32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void st32(void *p, uint32_t v) { memcpy(p, &v, 4); }

// dst = avg(a, b) over a W x h block; the width is a template argument so
// that no row tests it (the plain loop for width 2).
template <int W>
inline void avg2_w(pixel *dst, int ds, const pixel *a, const pixel *b, int ss, int h) {
    // Both sources step by the same stride ss, so callers whose sources have different strides
    // cannot use this for more than one row at a time.
    for (int y = 0; y < h; y++, dst += ds, a += ss, b += ss) {
        if constexpr (W == 16) {
            const __m128i va = _mm_loadu_si128((const __m128i *)a), vb = _mm_loadu_si128((const __m128i *)b);
            _mm_storeu_si128((__m128i *)dst, _mm_avg_epu8(va, vb));
        } else if constexpr (W == 8) {
            const __m128i va = _mm_loadl_epi64((const __m128i *)a), vb = _mm_loadl_epi64((const __m128i *)b);
            _mm_storel_epi64((__m128i *)dst, _mm_avg_epu8(va, vb));
        } else if constexpr (W == 4) {
            const __m128i va = _mm_cvtsi32_si128((int)ld32(a)), vb = _mm_cvtsi32_si128((int)ld32(b));
            st32(dst, (uint32_t)_mm_cvtsi128_si32(_mm_avg_epu8(va, vb)));
        } else {
            for (int x = 0; x < W; x++) dst[x] = (pixel)((a[x] + b[x] + 1) >> 1);
        }
    }
}

// Turns the run-time width into one of the fixed-width templates. Other widths take the plain
// loop, which rounds the same way, so the result does not depend on the path.
inline void avg2(pixel *dst, int ds, const pixel *a, const pixel *b, int ss, int w, int h) {
    switch (w) {
    case 16: return avg2_w<16>(dst, ds, a, b, ss, h);
    case 8: return avg2_w<8>(dst, ds, a, b, ss, h);
    case 4: return avg2_w<4>(dst, ds, a, b, ss, h);
    default:
        for (int y = 0; y < h; y++, dst += ds, a += ss, b += ss)
            for (int x = 0; x < w; x++) dst[x] = (pixel)((a[x] + b[x] + 1) >> 1);
    }
}

// A block copy with one vector move per row instead of a memcpy call.
inline void copy(pixel *dst, int ds, const pixel *s, int ss, int w, int h) {
    switch (w) {
    case 16:
        for (int y = 0; y < h; y++, dst += ds, s += ss)
            _mm_storeu_si128((__m128i *)dst, _mm_loadu_si128((const __m128i *)s));
        return;
    case 8:
        for (int y = 0; y < h; y++, dst += ds, s += ss)
            _mm_storel_epi64((__m128i *)dst, _mm_loadl_epi64((const __m128i *)s));
        return;
    case 4:
        for (int y = 0; y < h; y++, dst += ds, s += ss) st32(dst, ld32(s));
        return;
    default:
        // The row index is widened before the multiplication so that the offset is formed in 64
        // bits; a negative stride works too.
        for (int y = 0; y < h; y++) memcpy(dst + (int64_t)y * ds, s + (int64_t)y * ss, (size_t)w);
    }
}

void mc_luma_sse2(pixel *const src[4], int ss, pixel *dst, int ds, int mvx, int mvy, int w, int h) {
    const mc_qpel_pair q = mc_qpel_sources(src, ss, mvx, mvy);
    // A null s2 means that s1 alone is the prediction and a copy is enough. Otherwise the
    // prediction is the rounded average of the two sources, both read with stride ss.
    if (!q.s2) return copy(dst, ds, q.s1, ss, w, h);
    avg2(dst, ds, q.s1, q.s2, ss, w, h);
}

// The stride argument goes both ways: on entry it is the stride of dst, on return that of the
// block at the returned pointer. The caller has to use the returned pointer and stride together,
// and set the stride again before the next call, since the single-source path replaces it.
pixel *mc_get_ref_sse2(pixel *const src[4], int ss, pixel *dst, int *stride, int mvx, int mvy, int w, int h) {
    const mc_qpel_pair q = mc_qpel_sources(src, ss, mvx, mvy);
    if (!q.s2) {
        *stride = ss;
        // No samples are copied here: the result points into the reference plane itself and dst
        // stays untouched. The cast drops const only to fit the return type; writing through the
        // pointer would alter the reference.
        return (pixel *)q.s1;
    }
    avg2(dst, *stride, q.s1, q.s2, ss, w, h);
    return dst;
}

// Two-wide chroma, two output rows per register (chroma2_row, mc_simd.h).
void chroma2_sse2(const pixel *src, int ss, pixel *dst, int ds, int dx, int dy, int h) {
    // The four weights sum to 64. For dx = 2, dy = 4 they are 24, 8, 24 and 8.
    const int c00 = (8 - dx) * (8 - dy), c10 = dx * (8 - dy), c01 = (8 - dx) * dy, c11 = dx * dy;
    // pmaddwd multiplies the low half of each 32-bit lane by c00 and the high half by c10, so
    // chroma2_row has to deliver each sample in the low half and its right neighbour in the high
    // half.
    const __m128i top = _mm_set1_epi32((int)((uint32_t)c10 << 16 | (uint32_t)c00));
    const __m128i bottom = _mm_set1_epi32((int)((uint32_t)c11 << 16 | (uint32_t)c01));
    const __m128i r32 = _mm_set1_epi32(32);
    __m128i above = chroma2_row(src);
    // Each pass writes two rows, so h must be even; mc_chroma_sse2 checks this before the call.
    // The last pass reads source row h, one below the block, even when dy is 0.
    for (int y = 0; y < h; y += 2) {
        const __m128i mid = chroma2_row(src + (int64_t)(y + 1) * ss), below = chroma2_row(src + (int64_t)(y + 2) * ss);
        // The low 64 bits compute output row y from (above, mid), the high 64 bits row y + 1 from
        // (mid, below).
        __m128i s = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi64(above, mid), top),
                                  _mm_madd_epi16(_mm_unpacklo_epi64(mid, below), bottom));
        // The largest sum is 64 * 255 + 32 = 16352, which shifts down to 255, so the two packs
        // that follow never clip.
        s = _mm_srli_epi32(_mm_add_epi32(s, r32), 6);
        s = _mm_packs_epi32(s, s);
        const uint32_t out = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(s, s));
        // The low two of the four packed bytes belong to row y, the high two to row y + 1.
        const uint16_t r0 = (uint16_t)out, r1 = (uint16_t)(out >> 16);
        memcpy(dst + (int64_t)y * ds, &r0, 2);
        memcpy(dst + (int64_t)(y + 1) * ds, &r1, 2);
        above = below;
    }
}

void mc_chroma_sse2(const pixel *src, int ss, pixel *dst, int ds, int mvx, int mvy, int w, int h) {
    // The two-row kernel cannot handle an odd height, so such two-wide blocks fall through to the
    // plain code below.
    if (w == 2 && !(h & 1))
        return chroma2_sse2(src + (int64_t)(mvy >> 3) * ss + (mvx >> 3), ss, dst, ds, mvx & 7, mvy & 7, h);
    // This has to come before src is moved, because mc_chroma_c receives the full vector and
    // applies the whole-sample part itself.
    if (w != 8 && w != 4) return mc_chroma_c(src, ss, dst, ds, mvx, mvy, w, h);
    // The shift rounds down and the mask keeps a non-negative remainder, so negative vectors split
    // correctly: mvx = -3 gives column -1 and fraction 5, and -8 + 5 = -3.
    src += (int64_t)(mvy >> 3) * ss + (mvx >> 3);
    const int dx = mvx & 7, dy = mvy & 7;
    const __m128i c00 = _mm_set1_epi16((int16_t)((8 - dx) * (8 - dy))), c10 = _mm_set1_epi16((int16_t)(dx * (8 - dy)));
    const __m128i c01 = _mm_set1_epi16((int16_t)((8 - dx) * dy)), c11 = _mm_set1_epi16((int16_t)(dx * dy));
    const __m128i r32 = _mm_set1_epi16(32), z = _mm_setzero_si128();
    // Loads of exactly the samples the plain form reads: w + 1 per row.
    auto load = [w](const pixel *p) {
        return w == 8 ? _mm_loadl_epi64((const __m128i *)p) : _mm_cvtsi32_si128((int)ld32(p));
    };
    for (int y = 0; y < h; y++, dst += ds) {
        const pixel *a = src + (int64_t)y * ss, *b = a + ss;
        // The low 16 bits of each product are enough: the weights sum to 64, so no partial sum
        // passes 64 * 255 and the lanes cannot wrap.
        __m128i s = _mm_mullo_epi16(_mm_unpacklo_epi8(load(a), z), c00);
        s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_unpacklo_epi8(load(a + 1), z), c10));
        s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_unpacklo_epi8(load(b), z), c01));
        s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_unpacklo_epi8(load(b + 1), z), c11));
        s = _mm_srli_epi16(_mm_add_epi16(s, r32), 6);
        const __m128i out = _mm_packus_epi16(s, s);
        if (w == 8) _mm_storel_epi64((__m128i *)dst, out);
        else st32(dst, (uint32_t)_mm_cvtsi128_si32(out));
    }
}

// Both planes of a block, each row's samples and their right neighbours
// widened once and used for two output rows. Width 8: a register per plane;
// width 4: Cb and Cr side by side in one; width 2: chroma_pair2 (mc_simd.h).
struct chroma_row {
    __m128i a, b;  // samples x and x + 1, 16-bit lanes
};

// For W = 4 only the low four lanes of each register hold samples and the rest are zero, which
// lets load4x2 join two results. The two loads together cover W + 1 samples.
template <int W>
inline chroma_row pair_lanes(const pixel *p) {
    const __m128i z = _mm_setzero_si128();
    if constexpr (W == 8) return {_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), z),
                                  _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(p + 1)), z)};
    else return {_mm_unpacklo_epi8(_mm_cvtsi32_si128((int)ld32(p)), z),
                 _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)ld32(p + 1)), z)};
}

// The kernel of chroma_pair_rows: four 16-bit products per output.
struct chroma_pair_sse2_kernel {
    __m128i c00, c10, c01, c11, r32;
    chroma_pair_sse2_kernel(int dx, int dy)
        : c00(_mm_set1_epi16((int16_t)((8 - dx) * (8 - dy)))), c10(_mm_set1_epi16((int16_t)(dx * (8 - dy)))),
          c01(_mm_set1_epi16((int16_t)((8 - dx) * dy))), c11(_mm_set1_epi16((int16_t)(dx * dy))),
          r32(_mm_set1_epi16(32)) {}
    chroma_row load8(const pixel *p) const { return pair_lanes<8>(p); }
    // Puts u in the low four lanes and v in the high four, so that one call of filter serves both
    // planes with the same weights.
    chroma_row load4x2(const pixel *u, const pixel *v) const {
        const chroma_row a = pair_lanes<4>(u), b = pair_lanes<4>(v);
        return {_mm_unpacklo_epi64(a.a, b.a), _mm_unpacklo_epi64(a.b, b.b)};
    }
    // t is the upper source row and b the lower one. The result stays in 16-bit lanes with values
    // 0 .. 255; packing to bytes is left to the caller.
    __m128i filter(const chroma_row &t, const chroma_row &b) const {
        __m128i s = _mm_add_epi16(_mm_mullo_epi16(t.a, c00), _mm_mullo_epi16(t.b, c10));
        s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(b.a, c01), _mm_mullo_epi16(b.b, c11)));
        return _mm_srli_epi16(_mm_add_epi16(s, r32), 6);
    }
};

template <int W, int H>
void mc_chroma_pair_sse2(const pixel *const src[2], int ss, pixel *dst, int ds, int mvx, int mvy) {
    // One offset serves both planes, so they must share the stride ss and the same layout.
    const int64_t o = (int64_t)(mvy >> 3) * ss + (mvx >> 3);
    if constexpr (W == 2) chroma_pair2(src[0] + o, src[1] + o, ss, dst, ds, mvx & 7, mvy & 7, H);
    else chroma_pair_rows<W, H>(chroma_pair_sse2_kernel(mvx & 7, mvy & 7), src[0] + o, src[1] + o, ss, dst, ds);
}

template <int W, int H>
void avg_sse2(pixel *dst, int ds, const pixel *src, int ss) {
    // dst is both a source and the destination. avg2_w has a single stride for its two sources,
    // while here they advance by ds and ss, so it is called for one row at a time with the row
    // pointers worked out here.
    for (int y = 0; y < H; y++) avg2_w<W>(dst + (int64_t)y * ds, 0, dst + (int64_t)y * ds, src + (int64_t)y * ss, 0, 1);
}

// (d * w + s * (64 - w) + 32) >> 6 per sample, as 32-bit multiply-adds of
// (d, s) pairs: the implicit weights may lie outside 0 .. 64.
inline __m128i weigh8(__m128i d, __m128i s, __m128i ws, __m128i r32) {
    const __m128i z = _mm_setzero_si128();
    const __m128i ds16 = _mm_unpacklo_epi8(d, z), ss16 = _mm_unpacklo_epi8(s, z);
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(ds16, ss16), ws);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(ds16, ss16), ws);
    // The shift is arithmetic because a weight outside 0 .. 64 can make the sum negative. The
    // packs below then clamp to 0 .. 255: d = 250, s = 0 with weight 80 gives 20032 >> 6 = 313,
    // stored as 255.
    lo = _mm_srai_epi32(_mm_add_epi32(lo, r32), 6);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, r32), 6);
    const __m128i p = _mm_packs_epi32(lo, hi);
    return _mm_packus_epi16(p, p);
}

template <int W, int H>
void avg_weight_sse2(pixel *dst, int ds, const pixel *src, int ss, int weight) {
    // The low half weighs dst, the high half src. The casts to uint16_t stop the sign bits of a
    // negative weight from spilling into the other half: weight -8 gives 0xfff8 below and 72
    // above.
    const __m128i ws = _mm_set1_epi32((int)(((uint32_t)(uint16_t)(64 - weight) << 16) | (uint16_t)weight));
    const __m128i r32 = _mm_set1_epi32(32);
    for (int y = 0; y < H; y++, dst += ds, src += ss) {
        // For W = 4 the body runs once, with x = 0, which is why that branch uses dst and src
        // without an offset.
        for (int x = 0; x < W; x += 8) {
            if (W >= 8) {
                const __m128i d = _mm_loadl_epi64((const __m128i *)(dst + x));
                const __m128i s = _mm_loadl_epi64((const __m128i *)(src + x));
                _mm_storel_epi64((__m128i *)(dst + x), weigh8(d, s, ws, r32));
            } else {
                const __m128i d = _mm_cvtsi32_si128((int)ld32(dst)), s = _mm_cvtsi32_si128((int)ld32(src));
                st32(dst, (uint32_t)_mm_cvtsi128_si32(weigh8(d, s, ws, r32)));
            }
        }
    }
}

// a - 5b + 20c + 20d - 5e + f in 16-bit lanes (the sums of samples fit).
inline __m128i tap6_16(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
    // Factoring the taps as ad + 5 * (4cd - be) needs only shifts and adds. Results lie between
    // -2550 and 10710, inside a signed lane. A flat area of value 10 gives 20 + 5 * (80 - 20) =
    // 320, a gain of 32.
    const __m128i ad = _mm_add_epi16(a, f), be = _mm_add_epi16(b, e), cd = _mm_add_epi16(c, d);
    const __m128i t = _mm_sub_epi16(_mm_slli_epi16(cd, 2), be);  // 4cd - be
    return _mm_add_epi16(ad, _mm_add_epi16(t, _mm_slli_epi16(t, 2)));  // ad + 5 (4cd - be)
}
inline __m128i u8x8(const pixel *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
}

// The set of operations that hpel_filter_loop is instantiated with. The vertical ones store raw
// 16-bit sums, neither rounded nor scaled, while the horizontal ones return finished bytes.
struct hpel_sse2 {
    static __m128i vsum8v(const pixel *c, int64_t s) {
        return tap6_16(u8x8(c - 2 * s), u8x8(c - s), u8x8(c), u8x8(c + s), u8x8(c + 2 * s), u8x8(c + 3 * s));
    }
    static void vsum8(const pixel *c, int64_t s, int16_t *out) { _mm_storeu_si128((__m128i *)out, vsum8v(c, s)); }
    static void vsum16(const pixel *c, int64_t s, int16_t *out) {
        vsum8(c, s, out);
        vsum8(c + 8, s, out + 8);
    }
    static __m128i h8v(const pixel *c) {
        // The six loads together read columns c - 2 .. c + 10 for eight outputs, so the source
        // needs valid samples on both sides of the block.
        const __m128i hs = tap6_16(u8x8(c - 2), u8x8(c - 1), u8x8(c), u8x8(c + 1), u8x8(c + 2), u8x8(c + 3));
        // Adding 16 and shifting by 5 removes the gain of 32. The shift must be arithmetic since
        // the sum may be negative; the callers' unsigned pack then clips it to 0 .. 255.
        return _mm_srai_epi16(_mm_add_epi16(hs, _mm_set1_epi16(16)), 5);
    }
    static __m128i h8(const pixel *c) {
        const __m128i h = h8v(c);
        // Only the low eight bytes are meaningful; the upper half repeats them.
        return _mm_packus_epi16(h, h);
    }
    static __m128i h16(const pixel *c) { return _mm_packus_epi16(h8v(c), h8v(c + 8)); }
};

void hpel_filter_sse2(pixel *dst_h, pixel *dst_v, pixel *dst_hv, const pixel *src, int stride, int width, int height) {
    hpel_filter_loop<hpel_sse2>(dst_h, dst_v, dst_hv, src, stride, width, height);
}

// For each i, stores the absolute difference between src_sum and bottom[i + w] - bottom[i] +
// top[i] - top[i + w], the sum over a box of width w when the inputs are running sums. Both arrays
// are read up to index count - 1 + w.
void ads_sse2(const uint16_t *top, const uint16_t *bottom, int w, int src_sum, uint16_t *out, int count) {
    const __m128i sv = _mm_set1_epi16((int16_t)src_sum);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        auto ld = [](const uint16_t *p) { return _mm_loadu_si128((const __m128i *)p); };
        // 16-bit lanes wrap exactly as the plain sums do.
        const __m128i r = _mm_add_epi16(_mm_sub_epi16(ld(bottom + i + w), ld(bottom + i)),
                                        _mm_sub_epi16(ld(top + i), ld(top + i + w)));
        // Absolute difference of unsigned lanes: saturation makes one of the two subtractions
        // zero, so the OR yields the other. With r = 100 and sv = 130 it is 0 | 30 = 30.
        const __m128i d = _mm_or_si128(_mm_subs_epu16(r, sv), _mm_subs_epu16(sv, r));
        _mm_storeu_si128((__m128i *)(out + i), d);
    }
    // The remaining one to seven positions go to the plain code, with the three pointers advanced
    // by i so that indices still match.
    if (i < count) mc_ads_c(top + i, bottom + i, w, src_sum, out + i, count - i);
}

// The lowres builder: 16 lowres samples of each of the four planes per step,
// the 2x2 sums formed exactly in 16-bit lanes.

// Sums of horizontal pairs: lane i = p[2i] + p[2i + 1], 8 lanes from 16 bytes.
inline __m128i pair_sums(const pixel *p) {
    const __m128i v = _mm_loadu_si128((const __m128i *)p), m = _mm_set1_epi16(0xff);
    // The mask keeps the even byte of each lane and the shift brings down the odd one, so bytes 3
    // and 7 give 10. A sum is at most 510.
    return _mm_add_epi16(_mm_and_si128(v, m), _mm_srli_epi16(v, 8));
}

// (a + b + 2) >> 2 of 16 pair sums, packed to bytes.
inline __m128i mean4(__m128i a0, __m128i a1, __m128i b0, __m128i b1) {
    const __m128i r2 = _mm_set1_epi16(2);
    // Rounding happens once, on the full sum of four samples. Chained pavgb would round twice: 0,
    // 1, 0, 0 would give 1 where (1 + 2) >> 2 is 0.
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a0, b0), r2), 2);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a1, b1), r2), 2);
    return _mm_packus_epi16(lo, hi);
}

void lowres_sse2(const pixel *src, int src_stride, pixel *const lowres[4], int lowres_stride, int width,
                 int height) {
    // Output row y needs source rows 2y to 2y + 2, so the last output row is not computed here; it
    // is filled after the loop.
    for (int y = 0; y + 1 < height; y++) {
        const pixel *s0 = src + (int64_t)2 * y * src_stride, *s1 = s0 + src_stride, *s2 = s1 + src_stride;
        pixel *d0 = lowres[0] + (int64_t)y * lowres_stride, *d1 = lowres[1] + (int64_t)y * lowres_stride;
        pixel *d2 = lowres[2] + (int64_t)y * lowres_stride, *d3 = lowres[3] + (int64_t)y * lowres_stride;
        int x = 0;
        // Sixteen columns while the last of them is not the last column,
        // whose shifted means have their own rule; the reads end at source
        // column 2x + 32, the last one the plain code reads for them.
        for (; x + 16 < width; x += 16) {
            const int c = 2 * x;
            const __m128i a0 = pair_sums(s0 + c), a1 = pair_sums(s0 + c + 16);
            const __m128i b0 = pair_sums(s1 + c), b1 = pair_sums(s1 + c + 16);
            const __m128i e0 = pair_sums(s2 + c), e1 = pair_sums(s2 + c + 16);
            const __m128i as0 = pair_sums(s0 + c + 1), as1 = pair_sums(s0 + c + 17);
            const __m128i bs0 = pair_sums(s1 + c + 1), bs1 = pair_sums(s1 + c + 17);
            const __m128i es0 = pair_sums(s2 + c + 1), es1 = pair_sums(s2 + c + 17);
            // The four planes share the pair sums: d0 is unshifted, d1 starts one source column to
            // the right, d2 one source row down, and d3 both.
            _mm_storeu_si128((__m128i *)(d0 + x), mean4(a0, a1, b0, b1));
            _mm_storeu_si128((__m128i *)(d1 + x), mean4(as0, as1, bs0, bs1));
            _mm_storeu_si128((__m128i *)(d2 + x), mean4(b0, b1, e0, e1));
            _mm_storeu_si128((__m128i *)(d3 + x), mean4(bs0, bs1, es0, es1));
        }
        // Takes the columns that are left, including the last one. At least one column always
        // remains: a width of 32 leaves 16 here, a width of 40 leaves 8.
        for (; x < width; x++) mc_lowres_column(s0, s1, s2, d0, d1, d2, d3, x, width);
    }
    // With fewer than two rows there is no computed row to repeat, and the copy below would read
    // from in front of the plane.
    if (height < 2) return;
    for (int k = 0; k < 4; k++) {
        pixel *last = lowres[k] + (int64_t)(height - 1) * lowres_stride;
        // The last row repeats the one above it in each plane, so this must run after the loop has
        // written that row.
        memcpy(last, last - lowres_stride, (size_t)width);
    }
}

}  // namespace

// Fills only the slots listed and ignores the cpu argument. mc_init_ssse3 overwrites some of the
// same slots, so this one has to run first for those variants to stay in place.
void mc_init_sse2(unsigned int, mc_table *t) {
    t->luma = mc_luma_sse2;
    t->get_ref = mc_get_ref_sse2;
    t->chroma = mc_chroma_sse2;
    t->chroma_pair[0] = mc_chroma_pair_sse2<8, 8>;
    t->chroma_pair[1] = mc_chroma_pair_sse2<8, 4>;
    t->chroma_pair[2] = mc_chroma_pair_sse2<4, 8>;
    t->chroma_pair[3] = mc_chroma_pair_sse2<4, 4>;
    t->chroma_pair[4] = mc_chroma_pair_sse2<4, 2>;
    t->chroma_pair[5] = mc_chroma_pair_sse2<2, 4>;
    t->chroma_pair[6] = mc_chroma_pair_sse2<2, 2>;
    // The slot index encodes the block size, so the order must match what callers index by. Each
    // chroma_pair slot above has half the width and height of the avg slot with the same index:
    // 16x8 here goes with 8x4 there.
    t->avg[0] = avg_sse2<16, 16>;
    t->avg[1] = avg_sse2<16, 8>;
    t->avg[2] = avg_sse2<8, 16>;
    t->avg[3] = avg_sse2<8, 8>;
    t->avg[4] = avg_sse2<8, 4>;
    t->avg[5] = avg_sse2<4, 8>;
    t->avg[6] = avg_sse2<4, 4>;
    t->avg[7] = avg_sse2<4, 2>;
    t->avg_weight[0] = avg_weight_sse2<16, 16>;
    t->avg_weight[1] = avg_weight_sse2<16, 8>;
    t->avg_weight[2] = avg_weight_sse2<8, 16>;
    t->avg_weight[3] = avg_weight_sse2<8, 8>;
    t->avg_weight[4] = avg_weight_sse2<8, 4>;
    t->avg_weight[5] = avg_weight_sse2<4, 8>;
    t->avg_weight[6] = avg_weight_sse2<4, 4>;
    t->avg_weight[7] = avg_weight_sse2<4, 2>;
    t->hpel_filter = hpel_filter_sse2;
    t->ads = ads_sse2;
    t->lowres = lowres_sse2;
}
