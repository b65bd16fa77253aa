// AVX2 variant of the half-sample filter: sixteen outputs per step, the
// 6-tap sums of samples in 16-bit lanes and the centre pass in 32-bit lanes.
#include <immintrin.h>

#include <cstring>

#include "core/x86/mc_x86.h"

namespace {

// Builds the horizontal, vertical and centre half-sample planes of a picture. Each row goes in
// chunks of up to 64 columns: the vertical 6-tap sums are buffered unrounded first, then rounded
// for the vertical output and filtered again across columns for the centre one. Sixteen-wide steps
// do the bulk, and scalar code with the same arithmetic finishes the remainder.
inline __m256i tap6_16(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
    const __m256i ad = _mm256_add_epi16(a, f), be = _mm256_add_epi16(b, e), cd = _mm256_add_epi16(c, d);
    const __m256i t = _mm256_sub_epi16(_mm256_slli_epi16(cd, 2), be);
    return _mm256_add_epi16(ad, _mm256_add_epi16(t, _mm256_slli_epi16(t, 2)));
}
// The centre pass needs 32-bit lanes: its inputs span -2550 to 10710, so a sum can reach 42 *
// 10710 + 10 * 2550 = 475320.
inline __m256i tap6_32(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
    const __m256i ad = _mm256_add_epi32(a, f), be = _mm256_add_epi32(b, e), cd = _mm256_add_epi32(c, d);
    const __m256i t = _mm256_sub_epi32(_mm256_slli_epi32(cd, 2), be);
    return _mm256_add_epi32(ad, _mm256_add_epi32(t, _mm256_slli_epi32(t, 2)));
}
inline __m256i u8x16(const pixel *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p)); }
// Sixteen int16 lanes to sixteen clipped bytes, in order.
inline void store_bytes(pixel *dst, __m256i v) {
    // The pack works within each 128-bit half and leaves quarters A A B B; 0xD8 reorders them to A
    // B A B, so the low half holds all sixteen bytes.
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8);
    _mm_storeu_si128((__m128i *)dst, _mm256_castsi256_si128(p));
}

// Needs readable samples two rows above and three below, two columns left and three right. The
// outputs share src's stride and must not overlap it, since later rows reread earlier ones.
void hpel_filter_avx2(pixel *dst_h, pixel *dst_v, pixel *dst_hv, const pixel *src, int stride, int width, int height) {
    constexpr int CHUNK = 64;
    alignas(32) int16_t vsum[CHUNK + 32];
    const __m256i r16 = _mm256_set1_epi16(16), r512 = _mm256_set1_epi32(512);
    const int64_t s = stride;
    for (int y = 0; y < height; y++) {
        const pixel *row = src + (int64_t)y * stride;
        const int64_t o = (int64_t)y * stride;
        for (int x0 = 0; x0 < width; x0 += CHUNK) {
            const int n = width - x0 < CHUNK ? width - x0 : CHUNK;
            // Vertical sums for columns x0 - 2 .. x0 + n + 2, sixteen at a time
            // while whole groups fit, the rest plainly (no read beyond x + 3).
            int i = -2;
            for (; i + 16 <= n + 3; i += 16) {
                const pixel *c = row + x0 + i;
                _mm256_storeu_si256((__m256i *)(vsum + (i + 2)),
                                    tap6_16(u8x16(c - 2 * s), u8x16(c - s), u8x16(c), u8x16(c + s), u8x16(c + 2 * s),
                                            u8x16(c + 3 * s)));
            }
            // With n = 64 the vector loop covers columns -2 to 61, leaving 62 to 66 here.
            for (; i < n + 3; i++) {
                const pixel *c = row + x0 + i;
                vsum[i + 2] = (int16_t)(c[-2 * s] - 5 * c[-s] + 20 * c[0] + 20 * c[s] - 5 * c[2 * s] + c[3 * s]);
            }
            int x = 0;
            for (; x + 16 <= n; x += 16) {
                const pixel *c = row + x0 + x;
                const __m256i hs =
                    tap6_16(u8x16(c - 2), u8x16(c - 1), u8x16(c), u8x16(c + 1), u8x16(c + 2), u8x16(c + 3));
                store_bytes(dst_h + o + x0 + x, _mm256_srai_epi16(_mm256_add_epi16(hs, r16), 5));
                const int16_t *v = vsum + x + 2;
                const __m256i vv = _mm256_loadu_si256((const __m256i *)v);
                store_bytes(dst_v + o + x0 + x, _mm256_srai_epi16(_mm256_add_epi16(vv, r16), 5));
                __m256i lo[6], hi[6];
                // lo feeds outputs x to x + 7, hi x + 8 to x + 15; the last load ends at vsum[x +
                // 20], within the n + 5 sums stored.
                for (int k = 0; k < 6; k++) {
                    lo[k] = _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i *)(v - 2 + k)));
                    hi[k] = _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i *)(v + 6 + k)));
                }
                __m256i l = tap6_32(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5]);
                __m256i h = tap6_32(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5]);
                // Each pass scales by 32, so the centre is rounded once, by 1024: a flat 100 gives
                // 3200, then 102400, and back to 100.
                l = _mm256_srai_epi32(_mm256_add_epi32(l, r512), 10);
                h = _mm256_srai_epi32(_mm256_add_epi32(h, r512), 10);
                store_bytes(dst_hv + o + x0 + x, _mm256_permute4x64_epi64(_mm256_packs_epi32(l, h), 0xD8));
            }
            // Only a row's last chunk gets here, as 64 is a multiple of 16.
            for (; x < n; x++) {
                const pixel *c = row + x0 + x;
                dst_h[o + x0 + x] = clip_pixel((c[-2] - 5 * c[-1] + 20 * c[0] + 20 * c[1] - 5 * c[2] + c[3] + 16) >> 5);
                dst_v[o + x0 + x] = clip_pixel((vsum[x + 2] + 16) >> 5);
                const int16_t *v = vsum + x + 2;
                dst_hv[o + x0 + x] =
                    clip_pixel((v[-2] - 5 * v[-1] + 20 * v[0] + 20 * v[1] - 5 * v[2] + v[3] + 512) >> 10);
            }
        }
    }
}

}  // namespace

void mc_init_avx2(unsigned int, mc_table *t) { t->hpel_filter = hpel_filter_avx2; }
