// Every slot of the DSP registry (core/dsp.h) at every block size, through
// the harness the variant test uses (tools/dsp_harness.h): the plain
// definition ("c") and each instruction-set level that installs a variant of
// its own for the slot, so that every installed variant can be compared with
// the one it replaces. Names are dsp/<slot>[/<size>]/<level>.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "core/cpu.h"
#include "encoder/encoder.h"
#include "tools/dsp_harness.h"

namespace {

const vorq_cqm_tables &flat_cqm() {
    static const vorq_cqm_tables t = [] {
        vorq_cqm_tables flat;
        cqm_init(&flat, nullptr);
        return flat;
    }();
    return t;
}

const vorq_dsp &dsp_at(int level) {
    static vorq_dsp d[DSP_LEVEL_COUNT];
    static bool ready[DSP_LEVEL_COUNT];
    if (!ready[level]) {
        dsp_init(&d[level], dsp_level_flags[level], &flat_cqm(), 5, 0);
        ready[level] = true;
    }
    return d[level];
}

// Shapes that change their own input in place: the input is restored before
// each call, so that every call does the same work (the small copy is part
// of the time of every level alike).
bool coefs_in_place(dsp_shape s) { return s >= DSP_DC4x4 && s <= DSP_DEQUANT8x8; }
bool pixels_in_place(dsp_shape s) { return s == DSP_DEBLOCK || s == DSP_DEBLOCK_INTRA; }

void bm_slot(benchmark::State &state, int slot, int size, int level) {
    const dsp_slot &sl = dsp_slots[slot];
    const vorq_dsp &d = dsp_at(level);
    auto io = std::make_unique<dsp_io>(), saved = std::make_unique<dsp_io>();
    std::mt19937 rng(5);
    dsp_io_fill(io.get(), sl, rng, DSP_PAT_RANDOM, size, &flat_cqm());
    // Fixed, typical parameters: a quarter-sample vector, an eighth-sample
    // chroma vector, a middle QP.
    io->mvx = 5;
    io->mvy = -3;
    io->qp = 26;
    io->off = 3;
    io->limit = 1 << 20;
    *saved = *io;
    const bool coefs = coefs_in_place(sl.shape), pixels = pixels_in_place(sl.shape);
    constexpr int S = dsp_io::stride;
    for (auto _ : state) {
        if (coefs) memcpy(io->coef, saved->coef, sizeof io->coef);
        // The samples an edge filter at (16, 16) reads: rows and columns
        // 12 .. 31 (four on the p side, the edge's length on the q side).
        if (pixels)
            for (int y = 12; y < 32; y++) memcpy(&io->plane[4][y * S + 12], &saved->plane[4][y * S + 12], 20);
        dsp_io_call(&d, sl, io.get());
        benchmark::ClobberMemory();
    }
}

int register_all() {
    const unsigned have = vorq_cpu_detect();
    for (int i = 0; i < dsp_slot_count; i++) {
        const dsp_slot &sl = dsp_slots[i];
        for (int size = 0; size < dsp_slot_size_count(sl); size++) {
            std::string name = std::string("dsp/") + sl.name;
            const std::string sz = dsp_slot_size_name(sl, size);
            if (!sz.empty()) name += "/" + sz;
            void (*below)() = nullptr;
            for (int level = 0; level < DSP_LEVEL_COUNT; level++) {
                if ((have & dsp_level_flags[level]) != dsp_level_flags[level]) break;
                void (*fn)() = dsp_slot_fn(&dsp_at(level), sl);
                // A level that installs nothing new for the slot has nothing
                // to show; an empty slot cannot be timed.
                if (!fn || fn == below) continue;
                below = fn;
                benchmark::RegisterBenchmark((name + "/" + dsp_level_names[level]).c_str(), bm_slot, i, size, level);
            }
        }
    }
    return 0;
}

}  // namespace

[[maybe_unused]] const int kDspRegistered = register_all();
BENCHMARK_MAIN();
