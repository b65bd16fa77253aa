// CAVLC residual blocks and whole macroblocks written and counted: a pool of
// random blocks at three densities, and intra 4x4 macroblocks with all
// blocks coded, so that the cost per block and per macroblock shows.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "encoder/cavlc.h"

namespace {

// Blocks of 16 levels: density 0 sparse (about 2 levels), 1 typical, 2 dense
// with large levels.
struct block_pool {
    static constexpr int count = 4096;
    std::vector<int32_t> levels;
    explicit block_pool(int density) : levels(count * 16) {
        std::mt19937 rng(11 + density);
        const unsigned chance = density == 0 ? 8 : density == 1 ? 40 : 90;
        for (int32_t &v : levels) {
            if (rng() % 100 >= chance) {
                v = 0;
                continue;
            }
            const int mag = density == 2 ? 1 + (int)(rng() % 200) : rng() % 3 ? 1 : 1 + (int)(rng() % 8);
            v = rng() & 1 ? -mag : mag;
        }
    }
};

// An encoder with the settings the writer reads, and one slice context.
struct bench_context {
    std::unique_ptr<vorq_encoder> h{new vorq_encoder()};
    std::unique_ptr<vorq_slice> slp{new vorq_slice()};
    vorq_slice *sl = slp.get();
    vorq_encoder *get() const { return h.get(); }
    bench_context() {
        h->params.log_level = VORQ_LOG_NONE;
        h->sps.profile_idc = 100;
        sl->sh.slice_type = SLICE_TYPE_I;
    }
};

void bm_residual(benchmark::State &state) {
    static block_pool pools[3] = {block_pool(0), block_pool(1), block_pool(2)};
    const block_pool &pool = pools[state.range(0)];
    bench_context h;
    vorq_slice *sl = h.sl;
    std::vector<uint8_t> buf(1 << 20);
    vorq_bs s;
    bits_init(&s, buf.data(), (int)buf.size());
    int b = 0;
    int64_t bits = 0;
    for (auto _ : state) {
        if (s.cur - s.start > (1 << 19)) {
            bits += bits_position(&s);
            bits_init(&s, buf.data(), (int)buf.size());
        }
        cavlc_write_residual(h.get(), sl, &s, b & 7, &pool.levels[b * 16], 16, 1);
        b = (b + 1) % block_pool::count;
    }
    bits += bits_position(&s);
    state.SetItemsProcessed(state.iterations());
    state.counters["bits/block"] = benchmark::Counter((double)bits / (double)state.iterations());
}
BENCHMARK(bm_residual)->ArgName("density")->DenseRange(0, 2);

// An I4x4 macroblock with every block coded (typical levels), written or
// counted.
void bm_macroblock(benchmark::State &state) {
    static block_pool pool(1);
    bench_context h;
    vorq_slice *sl = h.sl;
    vorq_mb *mb = &sl->mb;
    memset(mb->cache.non_zero_count, 0x80, sizeof mb->cache.non_zero_count);
    memset(mb->cache.intra4x4_pred_mode, -1, sizeof mb->cache.intra4x4_pred_mode);
    mb->type = MB_I4x4;
    mb->cbp_luma = 15;
    mb->cbp_chroma = 2;
    mb->qp = mb->last_qp = 26;
    for (int i = 0; i < 16; i++) mb->cache.intra4x4_pred_mode[scan8[i]] = (int8_t)(i % 9);
    for (int i = 0; i < 24; i++) {
        int nz = 0;
        for (int k = 0; k < 16; k++) {
            mb->levels.levels4x4[i][k] = i >= 16 && k == 15 ? 0 : pool.levels[i * 16 + k];
            nz += mb->levels.levels4x4[i][k] != 0;
        }
        mb->cache.non_zero_count[scan8[i]] = (uint8_t)nz;
    }
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 4; k++) mb->levels.dc_chroma[p][k] = pool.levels[400 + 4 * p + k];
    const bool count_only = state.range(0);
    std::vector<uint8_t> buf(8192);
    int64_t bits = 0;
    for (auto _ : state) {
        if (count_only) {
            bits += cavlc_size_macroblock(h.get(), sl);
        } else {
            vorq_bs s;
            bits_init(&s, buf.data(), (int)buf.size());
            cavlc_write_macroblock(h.get(), sl, &s);
            bits += bits_position(&s);
            benchmark::DoNotOptimize(buf.data());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bits/mb"] = benchmark::Counter((double)bits / (double)state.iterations());
}
BENCHMARK(bm_macroblock)->ArgName("count_only")->DenseRange(0, 1);

}  // namespace
