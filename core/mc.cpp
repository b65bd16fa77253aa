// Motion compensation and interpolation: plain definitions, the table init
// and the whole-picture passes over a frame's planes.
#include "core/mc.h"

#include "core/cpu.h"
#include "core/frame.h"
#include "core/pixel.h"
#include "core/x86/mc_x86.h"

// The slot order is shared with pixel_avg_c and pixel_avg_weight_c below, so the three lists must
// change together. Luma index 1 (16x8), for example, has its chroma size 8x4 at index 4.
const uint8_t mc_size_w[MC_SIZE_COUNT] = {16, 16, 8, 8, 8, 4, 4, 4, 2, 2};
const uint8_t mc_size_h[MC_SIZE_COUNT] = {16, 8, 16, 8, 4, 8, 4, 2, 4, 2};

namespace {

void copy_block(pixel *dst, int dst_stride, const pixel *src, int src_stride, int w, int h) {
    for (int y = 0; y < h; y++) memcpy(dst + (int64_t)y * dst_stride, src + (int64_t)y * src_stride, (size_t)w);
}

// Both sources step by the one src_stride, so a and b must lie in planes of equal stride. The
// added 1 rounds halves up: 10 and 11 give 11.
void avg2_block(pixel *dst, int dst_stride, const pixel *a, const pixel *b, int src_stride, int w, int h) {
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) dst[x] = (pixel)((a[x] + b[x] + 1) >> 1);
        dst += dst_stride;
        a += src_stride;
        b += src_stride;
    }
}

// The comparison of the averaged prediction, by definition: average, then
// compare (size: the pixel table's index of the W x H block).
template <int W, int H, int size, bool satd>
int cmp_avg2_c(const pixel *src, int src_stride, const pixel *a, const pixel *b, int ref_stride) {
    // The average is packed with stride W, which is why the comparison below gets W as its second
    // stride.
    pixel buf[W * H];
    avg2_block(buf, W, a, b, ref_stride, W, H);
    return (satd ? pixel_satd_c : pixel_sad_c)[size](src, src_stride, buf, W);
}

// The destination is also an input: it must already hold the first prediction when the second is
// averaged in.
template <int W, int H>
void avg_c(pixel *dst, int dst_stride, const pixel *src, int src_stride) {
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            pixel &d = dst[(int64_t)y * dst_stride + x];
            d = (pixel)((d + src[(int64_t)y * src_stride + x] + 1) >> 1);
        }
}

template <int W, int H>
void avg_weight_c(pixel *dst, int dst_stride, const pixel *src, int src_stride, int weight) {
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            pixel &d = dst[(int64_t)y * dst_stride + x];
            // The two weights sum to 64, so 32 is the rounding half. A weight outside 0..64
            // extrapolates and makes the clip necessary: weight 96 with samples 200 and 40 gives
            // (19200 - 1280 + 32) >> 6 = 280.
            d = clip_pixel((d * weight + src[(int64_t)y * src_stride + x] * (64 - weight) + 32) >> 6);
        }
}

// The taps sum to 32 and the result is left unscaled, so callers shift by 5 after one pass and by
// 10 after two.
inline int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

}  // namespace

void mc_luma_c(pixel *const src[4], int src_stride, pixel *dst, int dst_stride, int mvx, int mvy, int width,
               int height) {
    // A vector of mvx = -1, mvy = 0 has fraction 3 and whole part -1, so it averages the H sample
    // at column -1 with the full sample at column 0.
    const mc_qpel_pair q = mc_qpel_sources(src, src_stride, mvx, mvy);
    if (!q.s2) copy_block(dst, dst_stride, q.s1, src_stride, width, height);
    else avg2_block(dst, dst_stride, q.s1, q.s2, src_stride, width, height);
}

// The stride is both input and output. After a call that returned a plane pointer it holds the
// plane's stride, so a caller reusing the variable must set it to the stride of dst again.
pixel *mc_get_ref_c(pixel *const src[4], int src_stride, pixel *dst, int *stride, int mvx, int mvy, int width,
                    int height) {
    const mc_qpel_pair q = mc_qpel_sources(src, src_stride, mvx, mvy);
    if (!q.s2) {
        *stride = src_stride;
        // The cast only drops const: the pointer aims into the reference plane itself, so the
        // caller must not write through it.
        return (pixel *)q.s1;
    }
    avg2_block(dst, *stride, q.s1, q.s2, src_stride, width, height);
    return dst;
}

void mc_chroma_c(const pixel *src, int src_stride, pixel *dst, int dst_stride, int mvx, int mvy, int width,
                 int height) {
    // The shift rounds down and the mask keeps the remainder positive, so negative vectors work
    // too: mvx = -3 gives column -1 and dx = 5, five eighths of the way to column 0.
    src += (int64_t)(mvy >> 3) * src_stride + (mvx >> 3);
    const int dx = mvx & 7, dy = mvy & 7;
    // The four weights always sum to 64: dx = 2, dy = 4 gives 24, 8, 24, 8. The loop reads column
    // width and row height even where their weight is 0, so the source needs one extra column and
    // row.
    const int c00 = (8 - dx) * (8 - dy), c10 = dx * (8 - dy), c01 = (8 - dx) * dy, c11 = dx * dy;
    for (int y = 0; y < height; y++) {
        const pixel *a = src + (int64_t)y * src_stride, *b = a + src_stride;
        for (int x = 0; x < width; x++)
            dst[x] = (pixel)((c00 * a[x] + c10 * a[x + 1] + c01 * b[x] + c11 * b[x + 1] + 32) >> 6);
        dst += dst_stride;
    }
}

namespace {
template <int W, int H>
void chroma_pair_c(const pixel *const src[2], int src_stride, pixel *dst, int dst_stride, int mvx, int mvy) {
    mc_chroma_c(src[0], src_stride, dst, dst_stride, mvx, mvy, W, H);
    mc_chroma_c(src[1], src_stride, dst + W, dst_stride, mvx, mvy, W, H);
}
}  // namespace

const mc_chroma_pair_fn mc_chroma_pair_c[MC_LUMA_SIZE_COUNT] = {
    chroma_pair_c<8, 8>, chroma_pair_c<8, 4>, chroma_pair_c<4, 8>, chroma_pair_c<4, 4>,
    chroma_pair_c<4, 2>, chroma_pair_c<2, 4>, chroma_pair_c<2, 2>,
};

// The outputs must not overlap src, because later rows still read source rows up to two above
// them.
void hpel_filter_c(pixel *dst_h, pixel *dst_v, pixel *dst_hv, const pixel *src, int stride, int width, int height) {
    // Vertical sums before rounding, for columns x-2 .. x+3 of a chunk; the
    // centre sample filters them horizontally (the 2-D filter is separable
    // and exact in integers, so the order of the passes does not matter).
    constexpr int CHUNK = 64;
    // Five extra entries hold the two columns left and three right of a chunk that the horizontal
    // pass needs.
    int vsum[CHUNK + 5];
    for (int y = 0; y < height; y++) {
        const pixel *s = src + (int64_t)y * stride;
        const int64_t row = (int64_t)y * stride;
        // Chunks bound the buffer whatever the width: 130 columns run as 64, 64 and 2, and each
        // chunk recomputes the sums at its edges.
        for (int x0 = 0; x0 < width; x0 += CHUNK) {
            const int n = vmin(CHUNK, width - x0);
            for (int i = -2; i < n + 3; i++) {
                const pixel *c = s + x0 + i;
                vsum[i + 2] = tap6(c[-2 * stride], c[-stride], c[0], c[stride], c[2 * stride], c[3 * stride]);
            }
            for (int i = 0; i < n; i++) {
                const int x = x0 + i;
                const pixel *c = s + x;
                dst_h[row + x] = clip_pixel((tap6(c[-2], c[-1], c[0], c[1], c[2], c[3]) + 16) >> 5);
                dst_v[row + x] = clip_pixel((vsum[i + 2] + 16) >> 5);
                const int *v = vsum + i + 2;
                // The sums go in unrounded, since rounding between the passes would change the
                // result. A flat area of 100 gives sums of 3200, then 102400, and (102400 + 512)
                // >> 10 is 100 again.
                dst_hv[row + x] = clip_pixel((tap6(v[-2], v[-1], v[0], v[1], v[2], v[3]) + 512) >> 10);
            }
        }
    }
}

void mc_ads_c(const uint16_t *top, const uint16_t *bottom, int w, int src_sum, uint16_t *out, int count) {
    for (int i = 0; i < count; i++) {
        // Modulo 65536 the difference of the corner entries is the block sum
        // itself, which never reaches 65536.
        const int r = (uint16_t)(bottom[i + w] - bottom[i] - top[i + w] + top[i]);
        // The difference of the sums never exceeds the SAD of the two blocks, so it serves as a
        // lower bound for it.
        out[i] = (uint16_t)(r > src_sum ? r - src_sum : src_sum - r);
    }
}

const pixel_avg_fn pixel_avg_c[MC_SIZE_COUNT] = {
    avg_c<16, 16>, avg_c<16, 8>, avg_c<8, 16>, avg_c<8, 8>, avg_c<8, 4>,
    avg_c<4, 8>,   avg_c<4, 4>,  avg_c<4, 2>,  avg_c<2, 4>, avg_c<2, 2>,
};
#define CMP_AVG2_C(satd)                                                                                      \
    {                                                                                                         \
        cmp_avg2_c<16, 16, PIXEL_16x16, satd>, cmp_avg2_c<16, 8, PIXEL_16x8, satd>,                           \
            cmp_avg2_c<8, 16, PIXEL_8x16, satd>, cmp_avg2_c<8, 8, PIXEL_8x8, satd>,                           \
            cmp_avg2_c<8, 4, PIXEL_8x4, satd>, cmp_avg2_c<4, 8, PIXEL_4x8, satd>,                             \
            cmp_avg2_c<4, 4, PIXEL_4x4, satd>,                                                                \
    }
const pixel_cmp_avg2_fn pixel_sad_avg2_c[MC_LUMA_SIZE_COUNT] = CMP_AVG2_C(false);
const pixel_cmp_avg2_fn pixel_satd_avg2_c[MC_LUMA_SIZE_COUNT] = CMP_AVG2_C(true);
#undef CMP_AVG2_C
const pixel_avg_weight_fn pixel_avg_weight_c[MC_SIZE_COUNT] = {
    avg_weight_c<16, 16>, avg_weight_c<16, 8>, avg_weight_c<8, 16>, avg_weight_c<8, 8>, avg_weight_c<8, 4>,
    avg_weight_c<4, 8>,   avg_weight_c<4, 4>,  avg_weight_c<4, 2>,  avg_weight_c<2, 4>, avg_weight_c<2, 2>,
};

// Every slot gets its plain version first, so a slot that no later call replaces is still
// callable.
void mc_init(unsigned int cpu, mc_table *t) {
    t->luma = mc_luma_c;
    t->get_ref = mc_get_ref_c;
    t->chroma = mc_chroma_c;
    for (int i = 0; i < MC_SIZE_COUNT; i++) {
        t->avg[i] = pixel_avg_c[i];
        t->avg_weight[i] = pixel_avg_weight_c[i];
    }
    for (int i = 0; i < MC_LUMA_SIZE_COUNT; i++) {
        t->sad_avg2[i] = pixel_sad_avg2_c[i];
        t->satd_avg2[i] = pixel_satd_avg2_c[i];
        t->chroma_pair[i] = mc_chroma_pair_c[i];
    }
    t->hpel_filter = hpel_filter_c;
    t->ads = mc_ads_c;
    t->lowres = mc_lowres_planes;
    cpu = cpu_usable(cpu);
#if VORQ_X86
    // The sets run from oldest to newest, so where two of them fill the same slot the later one
    // wins.
    if (cpu & VORQ_CPU_SSE2) mc_init_sse2(cpu, t), mc_init_avg_cmp_sse2(cpu, t);
    if (cpu & VORQ_CPU_SSSE3) mc_init_ssse3(cpu, t), mc_init_avg_cmp_ssse3(cpu, t);
    if (cpu & VORQ_CPU_AVX2) mc_init_avx2(cpu, t);
#endif
    // This copies pointers out of the SAD slots, so it has to follow the calls that may replace
    // them.
    mc_select_mbcmp(t, false);
}

void mc_select_mbcmp(mc_table *t, bool satd) {
    for (int i = 0; i < MC_LUMA_SIZE_COUNT; i++) t->mbcmp_avg2[i] = satd ? t->satd_avg2[i] : t->sad_avg2[i];
}

void mc_lowres_planes(const pixel *src, int src_stride, pixel *const lowres[4], int lowres_stride, int width,
                      int height) {
    // The last row is left out because it would read source row 2 * height: with height 4, row 2
    // reads source rows 4 to 6, while row 3 would need row 8. It becomes a copy of the row above
    // instead.
    for (int y = 0; y + 1 < height; y++) {
        const pixel *s0 = src + (int64_t)2 * y * src_stride, *s1 = s0 + src_stride, *s2 = s1 + src_stride;
        pixel *d0 = lowres[0] + (int64_t)y * lowres_stride, *d1 = lowres[1] + (int64_t)y * lowres_stride;
        pixel *d2 = lowres[2] + (int64_t)y * lowres_stride, *d3 = lowres[3] + (int64_t)y * lowres_stride;
        for (int x = 0; x < width; x++) mc_lowres_column(s0, s1, s2, d0, d1, d2, d3, x, width);
    }
    if (height < 1) return;
    for (int k = 0; k < 4; k++) {
        pixel *last = lowres[k] + (int64_t)(height - 1) * lowres_stride;
        if (height > 1) memcpy(last, last - lowres_stride, (size_t)width);
    }
}

void mc_integral(uint16_t *dst, const pixel *src, int stride, int rows) {
    if (rows < 1) return;
    memset(dst, 0, sizeof(uint16_t) * (size_t)stride);
    for (int r = 1; r < rows; r++) {
        const pixel *ref = src + (int64_t)r * stride;
        uint16_t *line = dst + (int64_t)r * stride;
        const uint16_t *above = line - stride;
        line[0] = 0;
        // Sums may wrap, as block sums are taken as differences modulo 65536. With all samples 10,
        // row 1 starts 0, 10, 20 and row 2 starts 0, 20, 40, the last being 20 + 10 + 20 - 10.
        for (int i = 1; i < stride; i++) line[i] = (uint16_t)(line[i - 1] + ref[i] + above[i] - above[i - 1]);
    }
}

// Whole-frame passes ---------------------------------------------------------

void vorq_frame_filter_hpel_rows(const mc_table *mc, vorq_frame *f, int first, int end) {
    // Real half samples for the padded picture plus a margin; the border pass
    // replicates the rest. Every output line depends on the source lines
    // alone, so ranges may be filtered in any order or at once.
    const int margin = HPEL_MARGIN;
    const int stride = f->stride[0];
    // Clamping lets callers pass ranges that overshoot the picture; one wholly outside becomes
    // empty and returns below.
    first = vmax(first, -margin);
    end = vmin(end, f->lines[0] + margin);
    if (end <= first) return;
    // One offset serves all four planes because they share a stride. The filter reads up to three
    // samples beyond its region, so with a border of 32 the margin can be at most 29.
    const int64_t origin = (int64_t)first * stride - margin;
    mc->hpel_filter(f->filtered[1] + origin, f->filtered[2] + origin, f->filtered[3] + origin, f->plane[0] + origin,
                    stride, stride - 2 * 32 + 2 * margin, end - first);
}

// The sums include the border, so its samples must be final before this runs. Each row builds on
// the one above, so unlike the half-sample filter it is done in one pass.
void vorq_frame_filter_integral(vorq_frame *f) {
    if (!f->integral) return;
    const int stride = f->stride[0];
    const int border = 32;
    const int64_t top = -(int64_t)border * stride - border;
    mc_integral(f->integral + top, f->plane[0] + top, stride, f->lines[0] + 2 * border);
}

void vorq_frame_filter_hpel(const mc_table *mc, vorq_frame *f) {
    vorq_frame_filter_hpel_rows(mc, f, -HPEL_MARGIN, f->lines[0] + HPEL_MARGIN);
    vorq_frame_filter_integral(f);
}

void vorq_frame_init_lowres(const mc_table *mc, vorq_frame *f) {
    vorq_frame_defer_lowres(f);
    vorq_frame_finish_lowres(mc, f);
}

// Resets the cost estimates at once but only marks the planes as due; a frame without lowres
// planes is never marked.
void vorq_frame_defer_lowres(vorq_frame *f) {
    for (auto &row : f->cost_est)
        for (int &c : row) c = -1;
    f->lowres_pending = f->lowres[0] != nullptr;
}

// Clearing the flag at the end makes repeated calls return at once until the frame is deferred
// again.
void vorq_frame_finish_lowres(const mc_table *mc, vorq_frame *f) {
    if (!f->lowres_pending) return;
    mc->lowres(f->plane[0], f->stride[0], f->lowres, f->stride_lowres, f->stride_lowres - 64, f->lines_lowres);
    // The border is extended from the plane samples, so it must come after they are written.
    vorq_frame_expand_border_lowres(f);
    f->lowres_pending = 0;
}
