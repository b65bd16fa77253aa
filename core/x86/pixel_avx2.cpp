// Pixel metrics, AVX2 variants for the 16-wide blocks: two rows per register
// for SAD and SSD, a whole 16-sample row (two 8-lane halves) for SATD.
#include "core/x86/pixel_simd.h"
#include "core/x86/pixel_x86.h"

namespace {

inline __m256i load16x2_u8(const pixel *a, const pixel *b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16_u8(a)), load16_u8(b), 1);
}
inline int hsum_sad256(__m256i s) {
    return hsum64_sad(_mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1)));
}

template <int h>
int sad16_avx2(const pixel *s, int ss, const pixel *p, int ps) {
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < h; y += 2)
        acc = _mm256_add_epi32(acc, _mm256_sad_epu8(load16x2_u8(prow(s, ss, y), prow(s, ss, y + 1)),
                                                    load16x2_u8(prow(p, ps, y), prow(p, ps, y + 1))));
    return hsum_sad256(acc);
}

// One source against three or four predictions, two rows per register.
template <int h, int n>
void sad_xn16_avx2(const pixel *s, int ss, const pixel *const q[4], int ps, int *res) {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int y = 0; y < h; y += 2) {
        const __m256i v = load16x2_u8(prow(s, ss, y), prow(s, ss, y + 1));
        for (int k = 0; k < n; k++)
            acc[k] = _mm256_add_epi32(acc[k], _mm256_sad_epu8(v, load16x2_u8(prow(q[k], ps, y), prow(q[k], ps, y + 1))));
    }
    for (int k = 0; k < n; k++) res[k] = hsum_sad256(acc[k]);
}

template <int h>
void sad_x3_16_avx2(const pixel *s, int ss, const pixel *p0, const pixel *p1, const pixel *p2, int ps, int res[3]) {
    const pixel *const q[4] = {p0, p1, p2, p2};
    sad_xn16_avx2<h, 3>(s, ss, q, ps, res);
}

template <int h>
void sad_x4_16_avx2(const pixel *s, int ss, const pixel *p0, const pixel *p1, const pixel *p2, const pixel *p3,
                    int ps, int res[4]) {
    const pixel *const q[4] = {p0, p1, p2, p3};
    sad_xn16_avx2<h, 4>(s, ss, q, ps, res);
}

inline __m256i widen16(const pixel *p) { return _mm256_cvtepu8_epi16(load16_u8(p)); }

template <int h>
int ssd16_avx2(const pixel *s, int ss, const pixel *p, int ps) {
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < h; y++) {
        const __m256i d = _mm256_sub_epi16(widen16(prow(s, ss, y)), widen16(prow(p, ps, y)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
    }
    return v256::hsum32(acc);
}

// Each 4-row band of a 16-wide block is two pairs of 4x4 blocks, one pair
// per 128-bit half; the 16-bit partial sums stay below 2^15 for 16 rows.
template <int h>
int satd16_avx2(const pixel *s, int ss, const pixel *p, int ps) {
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < h; y += 4) {
        __m256i r[4];
        for (int k = 0; k < 4; k++) r[k] = _mm256_sub_epi16(widen16(prow(s, ss, y + k)), widen16(prow(p, ps, y + k)));
        acc = _mm256_add_epi16(acc, satd_pair<v256>(r));
    }
    return v256::hsum32(_mm256_madd_epi16(acc, _mm256_set1_epi16(1)));
}

// 8-wide blocks: the upper and the lower 4-row band of each 8 rows side by
// side in the two halves.
template <int h>
int satd8_avx2(const pixel *s, int ss, const pixel *p, int ps) {
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < h; y += 8) {
        __m256i r[4];
        for (int k = 0; k < 4; k++) {
            const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(load8_u8(prow(s, ss, y + k))),
                                                      load8_u8(prow(s, ss, y + k + 4)), 1);
            const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(load8_u8(prow(p, ps, y + k))),
                                                      load8_u8(prow(p, ps, y + k + 4)), 1);
            const __m256i z = _mm256_setzero_si256();
            r[k] = _mm256_sub_epi16(_mm256_unpacklo_epi8(a, z), _mm256_unpacklo_epi8(b, z));
        }
        acc = _mm256_add_epi16(acc, satd_pair<v256>(r));
    }
    return v256::hsum32(_mm256_madd_epi16(acc, _mm256_set1_epi16(1)));
}

// Two 8x8 blocks side by side, one per 128-bit half (16x16 only: at 16x8
// the SSSE3 form is as fast).
int sa8d16_avx2(const pixel *s, int ss, const pixel *p, int ps) {
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < 16; y += 8) {
        __m256i r[8];
        for (int k = 0; k < 8; k++) r[k] = _mm256_sub_epi16(widen16(prow(s, ss, y + k)), widen16(prow(p, ps, y + k)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(sa8d_8x8_half<v256>(r), _mm256_set1_epi16(1)));
    }
    return (v256::hsum32(acc) + 1) >> 1;
}

// V, H and DC of a 16x16 block: each 4-row band is two pairs of 4x4 blocks
// per prediction, one pair per 128-bit half (at most 4 bands, so the 16-bit
// sums stay below 2^15).
void intra_satd_x3_16x16_avx2(const pixel *s, int ss, const pixel *d, int ds, int res[3]) {
    intra_edges e;
    intra_load_edges<16>(d, ds, &e);
    const __m256i t = _mm256_loadu_si256((const __m256i *)e.top);
    const __m256i dc = _mm256_set1_epi16(e.dc[0][0]);
    __m256i av = _mm256_setzero_si256(), ah = av, adc = av;
    for (int y = 0; y < 16; y += 4) {
        __m256i rv[4], rh[4], rd[4];
        for (int k = 0; k < 4; k++) {
            const __m256i row = widen16(prow(s, ss, y + k));
            rv[k] = _mm256_sub_epi16(row, t);
            rh[k] = _mm256_sub_epi16(row, _mm256_set1_epi16(e.left[y + k]));
            rd[k] = _mm256_sub_epi16(row, dc);
        }
        av = _mm256_add_epi16(av, satd_pair<v256>(rv));
        ah = _mm256_add_epi16(ah, satd_pair<v256>(rh));
        adc = _mm256_add_epi16(adc, satd_pair<v256>(rd));
    }
    const __m256i one = _mm256_set1_epi16(1);
    res[0] = v256::hsum32(_mm256_madd_epi16(av, one));
    res[1] = v256::hsum32(_mm256_madd_epi16(ah, one));
    res[2] = v256::hsum32(_mm256_madd_epi16(adc, one));
}

}  // namespace

// Only the variants that beat the SSE2/SSSE3 ones they would replace are
// installed (bench/dsp_bench.cpp): on processors that split 256-bit
// operations in two, the SAD, SSD, 8-wide and 16x8 SATD and 16x8 SA8D forms
// here lose to them.
void pixel_init_avx2(unsigned int cpu, pixel_table *t) {
    if (!(cpu & VORQ_CPU_3DNOW)) {
        t->satd[PIXEL_16x16] = satd16_avx2<16>;
        t->sa8d[0] = sa8d16_avx2;
        // The 128-bit forms of the SSE2 and SSSE3 files, compiled here with
        // VEX encoding: the three-operand instructions need none of the
        // register copies of the two-operand forms. Installed where that
        // measured faster; at the other sizes it tied.
        t->sad[PIXEL_4x8] = sad4_sse2<8>;
        t->sad[PIXEL_4x4] = sad4_sse2<4>;
        t->satd[PIXEL_4x8] = satd_128<4, 8>;
        t->satd[PIXEL_4x4] = satd_128<4, 4>;
        t->sa8d[2] = sa8d_128<8, 16>;
        t->sa8d[3] = sa8d_128<8, 8>;
        t->intra_satd_x3_8x8c = intra_satd_x3_sse2<8>;
    }
    t->var_16x16 = var_sse2<16>;
    t->var_8x8 = var_sse2<8>;
    t->intra_satd_x3_16x16 = intra_satd_x3_16x16_avx2;
}
