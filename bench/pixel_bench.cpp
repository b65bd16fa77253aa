// Plain definitions against the vector variants for the metrics that
// dominate motion search and mode decision (SAD and SATD of 16x16 blocks)
// and for the 16x16 transforms.
// Each variant is run with the flags of one instruction-set level; levels
// the machine lacks are skipped.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/cpu.h"
#include "core/dct.h"
#include "core/pixel.h"

namespace {

struct pixel_data {
    static constexpr int stride = 64;
    std::vector<pixel> src, pred;
    pixel_data() : src(stride * 32), pred(stride * 32) {
        std::mt19937 rng(5);
        for (auto &v : src) v = (pixel)rng();
        for (auto &v : pred) v = (pixel)rng();
    }
};

const unsigned kLevels[] = {0, VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2,
                            VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2 | VORQ_CPU_SSSE3,
                            VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2 | VORQ_CPU_SSSE3 | VORQ_CPU_AVX2};
const char *kLevelNames[] = {"c", "sse2", "ssse3", "avx2"};

template <bool satd>
void bm_metric(benchmark::State &state) {
    const unsigned flags = kLevels[state.range(0)];
    if (cpu_usable(flags) != flags) {
        state.SkipWithError("instruction set not available");
        return;
    }
    pixel_table t;
    pixel_init(flags, &t);
    const pixel_cmp_fn f = satd ? t.satd[PIXEL_16x16] : t.sad[PIXEL_16x16];
    static pixel_data d;
    int off = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(&d.src[off], d.stride, &d.pred[off + 1], d.stride));
        off = (off + 17) & 15;
    }
    state.SetLabel(kLevelNames[state.range(0)]);
}

// The 16x16 forward 4x4 transform and 8x8 inverse, the transforms every
// macroblock passes through.
template <bool inverse>
void bm_transform(benchmark::State &state) {
    const unsigned flags = kLevels[state.range(0)];
    if (cpu_usable(flags) != flags) {
        state.SkipWithError("instruction set not available");
        return;
    }
    dct_table t;
    dct_init(flags, &t);
    static pixel_data d;
    alignas(32) dctcoef c4[16][16], c8[4][64];
    t.residual_dct4_16x16(c4, d.src.data(), d.stride, d.pred.data(), d.stride);
    for (int i = 0; i < 256; i++) c8[i / 64][i % 64] = (dctcoef)((i * 37) % 61 - 30);
    std::vector<pixel> dst = d.pred;
    for (auto _ : state) {
        if (inverse) t.add_idct8_16x16(dst.data(), d.stride, c8);
        else t.residual_dct4_16x16(c4, d.src.data(), d.stride, d.pred.data(), d.stride);
        benchmark::ClobberMemory();
    }
    state.SetLabel(kLevelNames[state.range(0)]);
}

}  // namespace

BENCHMARK_TEMPLATE(bm_transform, false)->Name("residual_dct4_16x16")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(bm_transform, true)->Name("add_idct8_16x16")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(bm_metric, false)->Name("sad_16x16")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(bm_metric, true)->Name("satd_16x16")->DenseRange(0, 3);

BENCHMARK_MAIN();
