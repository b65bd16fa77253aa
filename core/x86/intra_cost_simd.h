// The nine 4x4 intra modes costed in one call: the block's edges are loaded
// once, every prediction is formed in a register (the directional ones picked
// by one byte shuffle each out of the two- and three-tap averages of the
// edge, as the SSSE3 predictors do), and all nine SADs or SATDs are summed
// across lanes together. Compiled for SSSE3 and, with VEX encoding, for AVX2.
//
// Internal linkage throughout, as in every header built for several
// instruction sets (core/x86/simd.h).
#pragma once

#include <immintrin.h>

#include "core/pixel.h"
#include "core/x86/simd.h"

namespace {

// The edge of a block in one register, x = t0..t7 | l0 l1 l2 l3 q 0 0 0, the
// DC prediction's sum (its value in byte 0 of `dc`), and the averages the
// directional modes pick from. Over the edge
//   E = l3 l3 l2 l1 l0 q t0 t1 t2 t3 t4 t5 t6 t7 t7 t7
// a2[i] is the two-tap average of E[i], E[i+1] and a3[i] the three-tap one of
// E[i] .. E[i+2]; c1 = [a3[0..7] | a2[0..7]], c2 = [a3[2..9] | a2[2..9]],
// c3 = [a3[6..13] | a2[6..13]]. (The leading l3 twice gives HU its
// avg3(l2, l3, l3) as a3[0] and its repeated l3 as a2[0]; the trailing t7s
// give DDL its avg3(t6, t7, t7).)
struct intra4_edge {
    __m128i x, dc, c1, c2, c3;
};

static inline intra4_edge intra4_load_edge(const pixel *d, int ds) {
    intra4_edge e;
    const pixel *top = d - ds;
    const uint64_t left = (uint64_t)d[-1] | (uint64_t)d[(intptr_t)ds - 1] << 8 |
                          (uint64_t)d[2 * (intptr_t)ds - 1] << 16 | (uint64_t)d[3 * (intptr_t)ds - 1] << 24 |
                          (uint64_t)top[-1] << 32;
    e.x = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)top), _mm_set_epi64x(0, (long long)left));
    // (t0 + .. + t3 + l0 + .. + l3 + 4) >> 3 in the low 16 bits.
    const __m128i tl = _mm_shuffle_epi8(e.x, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1));
    e.dc = _mm_srli_epi16(_mm_add_epi16(_mm_sad_epu8(tl, _mm_setzero_si128()), _mm_set1_epi16(4)), 3);
    const __m128i v = _mm_shuffle_epi8(e.x, _mm_setr_epi8(11, 11, 10, 9, 8, 12, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7));
    const __m128i v1 = _mm_srli_si128(v, 1), v2 = _mm_srli_si128(v, 2);
    // The three-tap average is exact in bytes: with m = (a + c) >> 1 =
    // pavgb(a, c) - ((a ^ c) & 1), (m + b + 1) >> 1 = (a + 2b + c + 2) >> 2.
    const __m128i a2 = _mm_avg_epu8(v, v1);
    const __m128i m = _mm_sub_epi8(_mm_avg_epu8(v, v2), _mm_and_si128(_mm_xor_si128(v, v2), _mm_set1_epi8(1)));
    const __m128i a3 = _mm_avg_epu8(m, v1);
    e.c1 = _mm_unpacklo_epi64(a3, a2);
    e.c2 = _mm_unpacklo_epi64(_mm_srli_si128(a3, 2), _mm_srli_si128(a2, 2));
    e.c3 = _mm_unpacklo_epi64(_mm_srli_si128(a3, 6), _mm_srli_si128(a2, 6));
    return e;
}

// The shuffles that pick each mode's 16 samples (rows of 4) out of its
// register: x for V and H, c1 for DDR, HD and HU, c2 for VR, c3 for DDL and VL
// (indices 0..7 pick three-tap averages, 8..15 two-tap ones), and dc for DC
// (its byte 0 everywhere).
struct alignas(16) intra4_pick {
    int8_t b[16];
};
enum { PICK_V, PICK_H, PICK_DDL, PICK_DDR, PICK_VR, PICK_HD, PICK_VL, PICK_HU, PICK_DC, PICK_COUNT };
constexpr intra4_pick intra4_picks[PICK_COUNT] = {
    {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},          // V
    {{8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11}},  // H
    {{0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6}},          // DDL
    {{4, 5, 6, 7, 3, 4, 5, 6, 2, 3, 4, 5, 1, 2, 3, 4}},          // DDR
    {{11, 12, 13, 14, 2, 3, 4, 5, 1, 11, 12, 13, 0, 2, 3, 4}},   // VR
    {{12, 4, 5, 6, 11, 3, 12, 4, 10, 2, 11, 3, 9, 1, 10, 2}},    // HD
    {{8, 9, 10, 11, 0, 1, 2, 3, 9, 10, 11, 12, 1, 2, 3, 4}},     // VL
    {{11, 2, 10, 1, 10, 1, 9, 0, 9, 0, 8, 8, 8, 8, 8, 8}},       // HU
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},          // DC
};

// The same picks widened to 16-bit lanes (a zeroing index in every high
// byte): rows 0-1 (half 0) and rows 2-3 (half 1), ready for the SATD.
constexpr intra4_pick intra4_widen(const intra4_pick &p, int half) {
    intra4_pick w{};
    for (int i = 0; i < 8; i++) {
        w.b[2 * i] = p.b[8 * half + i];
        w.b[2 * i + 1] = -1;
    }
    return w;
}
template <int mode>
constexpr intra4_pick intra4_wide[2] = {intra4_widen(intra4_picks[mode], 0), intra4_widen(intra4_picks[mode], 1)};

static inline __m128i intra4_load_pick(const intra4_pick &p) { return _mm_load_si128((const __m128i *)p.b); }

static inline __m128i intra4_load_block(const pixel *s, int ss) {
    return _mm_setr_epi32((int)load32(s), (int)load32(s + ss), (int)load32(s + 2 * (intptr_t)ss),
                          (int)load32(s + 3 * (intptr_t)ss));
}

// The source block: bytes for the SAD, rows 0-1 and 2-3 widened for the SATD.
struct intra4_source {
    __m128i bytes, w01, w23;
};

// The cost of mode `mode` picked out of register c, as 32-bit partial sums
// that _mm_hadd_epi32 folds (the SAD's psadbw leaves [rows 0-1, 0, rows 2-3,
// 0]; the SATD is that of core/x86/simd.h).
template <bool satd, int mode>
static inline __m128i intra4_cost(const intra4_source &s, __m128i c) {
    if (!satd) return _mm_sad_epu8(s.bytes, _mm_shuffle_epi8(c, intra4_load_pick(intra4_picks[mode])));
    return satd4x4_rows2_sums(_mm_sub_epi16(s.w01, _mm_shuffle_epi8(c, intra4_load_pick(intra4_wide<mode>[0]))),
                              _mm_sub_epi16(s.w23, _mm_shuffle_epi8(c, intra4_load_pick(intra4_wide<mode>[1]))));
}

// res[mode] for the nine modes, one block per register.
template <bool satd>
static void intra_x9_4x4_128(const pixel *s, int ss, const pixel *d, int ds, int res[9]) {
    const intra4_edge e = intra4_load_edge(d, ds);
    intra4_source src;
    src.bytes = intra4_load_block(s, ss);
    src.w01 = _mm_unpacklo_epi8(src.bytes, _mm_setzero_si128());
    src.w23 = _mm_unpackhi_epi8(src.bytes, _mm_setzero_si128());
    const __m128i dc = intra4_cost<satd, PICK_DC>(src, e.dc);
    const __m128i v = intra4_cost<satd, PICK_V>(src, e.x), h = intra4_cost<satd, PICK_H>(src, e.x);
    const __m128i ddl = intra4_cost<satd, PICK_DDL>(src, e.c3), ddr = intra4_cost<satd, PICK_DDR>(src, e.c1);
    const __m128i vr = intra4_cost<satd, PICK_VR>(src, e.c2), hd = intra4_cost<satd, PICK_HD>(src, e.c1);
    const __m128i vl = intra4_cost<satd, PICK_VL>(src, e.c3), hu = intra4_cost<satd, PICK_HU>(src, e.c1);
    _mm_storeu_si128((__m128i *)res, _mm_hadd_epi32(_mm_hadd_epi32(v, h), _mm_hadd_epi32(dc, ddl)));
    _mm_storeu_si128((__m128i *)(res + 4), _mm_hadd_epi32(_mm_hadd_epi32(ddr, vr), _mm_hadd_epi32(hd, vl)));
    const __m128i t = _mm_hadd_epi32(hu, hu);
    res[8] = _mm_cvtsi128_si32(_mm_hadd_epi32(t, t));
}

// Installs the nine-mode costs of whichever instruction set this header is
// compiled for. Processors that report 3DNow! keep the plain code, as they
// keep it for the 128-bit metrics (pixel_sse2.cpp).
static inline void intra_cost_install(unsigned int cpu, pixel_table *t) {
    if (cpu & VORQ_CPU_3DNOW) return;
    t->intra_sad_x9_4x4 = intra_x9_4x4_128<false>;
    t->intra_satd_x9_4x4 = intra_x9_4x4_128<true>;
}

}  // namespace
