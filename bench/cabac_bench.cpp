// CABAC coding speed: decision and bypass bins on the writing engine, the
// same decisions priced by the counting form, and whole 4x4 residual blocks
// written and priced by the macroblock writer.
#include <memory>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "encoder/cabac_mb.h"

namespace {

// Bins with a per-context chance of a 1, as real syntax elements have.
struct bin_data {
    std::vector<uint16_t> ctx;
    std::vector<uint8_t> bin;
    bin_data() {
        // The seed is fixed, so the same bins are drawn on each run and timings of different
        // builds can be compared.
        std::mt19937 rng(3);
        std::vector<double> p1(64);
        // Chances stay between 0.02 and 0.5, so a 1 is the less likely value in each of the 64
        // contexts, strongly in some and barely in others.
        for (double &p : p1) p = std::uniform_real_distribution<double>(0.02, 0.5)(rng);
        for (int i = 0; i < 1 << 16; i++) {
            const int c = (int)(rng() % 64);
            // Context indices run from 105 to 168. The bin drawn next uses the chance of this same
            // context, so the two vectors must stay in step, entry i of one belonging to entry i
            // of the other.
            ctx.push_back((uint16_t)(105 + c));
            bin.push_back(std::uniform_real_distribution<double>(0, 1)(rng) < p1[c]);
        }
    }
};

const bin_data &bins() {
    // Built on the first call and then shared. The benchmarks call this before their timed loops,
    // so generating the data is not measured.
    static bin_data d;
    return d;
}

void bm_decision(benchmark::State &state) {
    const bin_data &d = bins();
    // 1 MiB for 65536 bins leaves 128 bits of room per bin.
    std::vector<uint8_t> buf(1 << 20);
    vorq_cabac cb;
    cabac_init_contexts(&cb, SLICE_TYPE_P, 26, 0);
    for (auto _ : state) {
        vorq_bs bs;
        // Rewinding to the start of the buffer on each pass makes the passes overwrite each other
        // instead of filling it up.
        bits_init(&bs, buf.data(), (int)buf.size());
        cabac_start(&cb, &bs);
        for (size_t i = 0; i < d.ctx.size(); i++) cabac_put_decision(&cb, d.ctx[i], d.bin[i]);
        // The terminating bin has to be coded before the finish call that ends the stream. Both
        // are timed but not counted as items.
        cabac_put_terminate(&cb, 1);
        cabac_finish(&cb);
        benchmark::DoNotOptimize(bs.cur);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)d.ctx.size());
}
BENCHMARK(bm_decision);

void bm_bypass(benchmark::State &state) {
    const bin_data &d = bins();
    std::vector<uint8_t> buf(1 << 20);
    vorq_cabac cb;
    cabac_init_contexts(&cb, SLICE_TYPE_P, 26, 0);
    for (auto _ : state) {
        vorq_bs bs;
        bits_init(&bs, buf.data(), (int)buf.size());
        cabac_start(&cb, &bs);
        // Bypass bins take no context, so only the values of the shared data are used.
        for (size_t i = 0; i < d.bin.size(); i++) cabac_put_bypass(&cb, d.bin[i]);
        cabac_put_terminate(&cb, 1);
        cabac_finish(&cb);
        benchmark::DoNotOptimize(bs.cur);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)d.bin.size());
}
BENCHMARK(bm_bypass);

void bm_count_decision(benchmark::State &state) {
    const bin_data &d = bins();
    vorq_cabac cb;
    cabac_init_contexts(&cb, SLICE_TYPE_P, 26, 0);
    for (auto _ : state) {
        // Cleared per pass, so the total covers one run over the bins. No bitstream is attached,
        // as counting writes nothing.
        cb.f8_bits = 0;
        for (size_t i = 0; i < d.ctx.size(); i++) cabac_count_decision(&cb, d.ctx[i], d.bin[i]);
        benchmark::DoNotOptimize(cb.f8_bits);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)d.ctx.size());
}
BENCHMARK(bm_count_decision);

// 4x4 luma blocks of an inter macroblock with typical sparse levels.
template <bool count>
void bm_block(benchmark::State &state) {
    // A zeroed structure stands in for an opened encoder. It comes from calloc, so it must be
    // released with free, not delete.
    vorq_encoder *h = (vorq_encoder *)calloc(1, sizeof(vorq_encoder));
    std::unique_ptr<vorq_slice> slp{new vorq_slice()};
    vorq_slice *sl = slp.get();
    sl->mb.type = MB_P_L0;
    sl->mb.cbp_luma = 15;
    std::mt19937 rng(9);
    std::vector<int32_t> levels(256 * 16, 0);
    // Position i is drawn with chance 1 in 2 + i, and a drawn level from -2 to 2 is itself 0 one
    // time in five. That gives about two nonzero levels per block, mostly at low positions, and
    // some blocks with none.
    for (int b = 0; b < 256; b++)
        for (int i = 0; i < 16; i++)
            if (rng() % (2 + i) == 0) levels[(size_t)b * 16 + i] = (int)(rng() % 5) - 2;
    std::vector<uint8_t> buf(1 << 20);
    vorq_cabac cb;
    cabac_init_contexts(&cb, SLICE_TYPE_P, 26, 0);
    for (auto _ : state) {
        vorq_bs bs;
        bits_init(&bs, buf.data(), (int)buf.size());
        if (!count) cabac_start(&cb, &bs);
        cb.f8_bits = 0;
        for (int b = 0; b < 256; b++) {
            // The template parameter is a compile-time constant, so this choice costs nothing per
            // block. The index b & 15 walks the 16 luma blocks of a macroblock, 16 times over.
            if (count)
                cabac_count_block(h, sl, &cb, 2, b & 15, &levels[(size_t)b * 16], 16);
            else
                cabac_write_block(h, sl, &cb, 2, b & 15, &levels[(size_t)b * 16], 16);
        }
        if (!count) {
            cabac_put_terminate(&cb, 1);
            cabac_finish(&cb);
        }
        benchmark::DoNotOptimize(cb.f8_bits);
        benchmark::DoNotOptimize(bs.cur);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 256);
    free(h);
}
BENCHMARK(bm_block<false>)->Name("bm_write_block4x4");
BENCHMARK(bm_block<true>)->Name("bm_count_block4x4");

}  // namespace
