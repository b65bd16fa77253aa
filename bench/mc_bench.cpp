// Half-sample interpolation of a 1280x720 reference per instruction-set
// level, quarter-sample predictions, and one 16x16 search per method.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

#include "core/cpu.h"
#include "encoder/encoder.h"
#include "encoder/me.h"

namespace {

// Each level is a cumulative mask, so a row also carries the older sets its routines may fall back
// on. The index is shared with kMcLevelNames and with the 0..2 argument range registered at the
// end; the three must change together.
const unsigned kMcLevels[] = {0, VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2,
                              VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2 | VORQ_CPU_SSSE3 |
                                  VORQ_CPU_AVX2};
const char *kMcLevelNames[] = {"c", "sse2", "avx2"};

// Two luma pictures on an encoder object that is filled in by hand rather than opened: only the
// parameters and function tables set here are prepared. After construction ref has its half-sample
// planes, while cur has only its plain luma written.
struct frame_env {
    std::unique_ptr<vorq_encoder> h{new vorq_encoder()};
    std::unique_ptr<vorq_slice> slp{new vorq_slice()};
    vorq_slice *sl = slp.get();
    vorq_frame *ref, *cur;
    frame_env(unsigned cpu, int me) {
        vorq_param_default(&h->params);
        h->params.width = 1280;
        h->params.height = 720;
        h->params.me = me;
        pixel_init(cpu, &h->dsp.pix);
        mc_init(cpu, &h->dsp.mc);
        dsp_select_mbcmp(&h->dsp.pix, &h->dsp.mc, 5, 0);
        ref = encoder_frame_new(h.get());
        cur = encoder_frame_new(h.get());
        for (int y = 0; y < 720; y++)
            for (int x = 0; x < 1280; x++) {
                // The two waves keep v within 18..238, so the cast cannot wrap.
                const int v = (int)(128 + 60 * std::sin(x * 0.13 + y * 0.05) + 50 * std::cos(y * 0.11 - x * 0.03));
                ref->plane[0][y * ref->stride[0] + x] = (pixel)v;
                // The added term is -2..2, so cur is ref with slight noise and no motion.
                cur->plane[0][y * cur->stride[0] + x] = (pixel)clip3(v + (int)((x * 7 + y * 3) % 5) - 2, 0, 255);
            }
        // Borders come first because the half-sample filter reads neighbours beyond the picture
        // edge; the filtered planes then need borders of their own.
        vorq_frame_expand_border(ref);
        vorq_frame_filter_hpel(&h->dsp.mc, ref);
        vorq_frame_expand_border_filtered(ref);
    }
    // Members are destroyed after this body, so the encoder still exists while its frames are
    // deleted.
    ~frame_env() {
        vorq_frame_delete(ref);
        vorq_frame_delete(cur);
    }
};

void bm_hpel(benchmark::State &state) {
    const unsigned flags = kMcLevels[state.range(0)];
    // A level runs only if every bit of its mask is usable; a partial match is skipped.
    if (cpu_usable(flags) != flags) return state.SkipWithError("instruction set not available");
    frame_env e(flags, VORQ_ME_HEX);
    for (auto _ : state) vorq_frame_filter_hpel(&e.h->dsp.mc, e.ref);
    state.SetLabel(kMcLevelNames[state.range(0)]);
}

void bm_mc_luma(benchmark::State &state) {
    const unsigned flags = kMcLevels[state.range(0)];
    if (cpu_usable(flags) != flags) return state.SkipWithError("instruction set not available");
    frame_env e(flags, VORQ_ME_HEX);
    pixel *planes[4];
    // Starting 64 rows and columns inside the picture keeps the small vectors below away from the
    // edges.
    for (int i = 0; i < 4; i++) planes[i] = e.ref->filtered[i] + 64 * e.ref->stride[0] + 64;
    alignas(16) pixel out[256];
    int mv = 0;
    for (auto _ : state) {
        // The vector repeats every 16 calls, with x in 1..16 and y in 3..-4 quarter samples. It
        // starts at (1, 3), and call 3 gives (4, 0), a whole-sample position, so the timing is an
        // average over mixed cases.
        e.h->dsp.mc.luma(planes, e.ref->stride[0], out, 16, 1 + (mv & 15), 3 - (mv & 7), 16, 16);
        benchmark::DoNotOptimize(out[0]);
        mv++;
    }
    state.SetLabel(kMcLevelNames[state.range(0)]);
}

void bm_search(benchmark::State &state) {
    const int method = (int)state.range(0);
    frame_env e(cpu_usable(~0u), method);
    if (method == VORQ_ME_ESA) vorq_frame_filter_hpel(&e.h->dsp.mc, e.ref);
    e.h->params.me_range = 16;
    e.sl->mb.me_method = method;
    e.sl->mb.subpel_refine = 5;
    e.h->slice_type = SLICE_TYPE_P;
    const int16_t *costs = me_mv_costs(26, lambda_table[26]);
    int mb = 0;
    for (auto _ : state) {
        // Walks the 80x45 macroblock grid without its outermost ring: mx is 1..78 and my 1..43.
        // For example, mb = 78 wraps to mx 1, my 2.
        const int mx = 1 + mb % 78, my = 1 + (mb / 78) % 43;
        me_set_window(&e.sl->mb, mx, my, 80, 45, 512);
        vorq_me m{};
        m.block_size = PIXEL_16x16;
        m.mv_costs = costs;
        // One offset serves the planes of both frames, which relies on ref and cur having equal
        // strides.
        const int64_t o = (int64_t)16 * my * e.ref->stride[0] + 16 * mx;
        for (int i = 0; i < 4; i++) m.ref_planes[i] = e.ref->filtered[i] + o;
        m.src[0] = e.cur->plane[0] + o;
        m.integral = e.ref->integral ? e.ref->integral + o : nullptr;
        m.stride[0] = e.ref->stride[0];
        m.stride[1] = e.ref->stride[1];
        me_search_ref(e.h.get(), &e.sl->mb, &m, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(m.cost);
        mb++;
    }
    // Indexed by the method value itself, so the order must follow the VORQ_ME_ constants.
    static const char *names[] = {"dia", "hex", "umh", "esa"};
    state.SetLabel(names[method]);
}

}  // namespace

BENCHMARK(bm_hpel)->Name("hpel_filter_1280x720")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_mc_luma)->Name("mc_luma_16x16_qpel")->DenseRange(0, 2);
BENCHMARK(bm_search)->Name("me_search_ref_16x16_subme5")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
