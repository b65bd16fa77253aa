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
#include <utility>
#include <vector>

#include "core/cpu.h"
#include "core/quant.h"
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

// Shapes that change their own input in place (these, and the deblocking
// filters' samples): the input is restored before each call, so that every
// call does the same work (the small copy is part of the time of every
// level alike).
bool coefs_in_place(dsp_shape s) { return s >= DSP_DC4x4 && s <= DSP_DEQUANT8x8; }
bool two_planes(dsp_shape s) { return s == DSP_DEBLOCK2 || s == DSP_DEBLOCK2_INTRA; }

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
    const bool coefs = coefs_in_place(sl.shape), pixels = dsp_shape_filters_pixels(sl.shape);
    constexpr int S = dsp_io::stride;
    for (auto _ : state) {
        if (coefs) memcpy(io->coef, saved->coef, sizeof io->coef);
        // The samples an edge filter at (16, 16) reads: rows and columns
        // 12 .. 31 (four on the p side, the edge's length on the q side).
        if (pixels)
            for (int y = 12; y < 32; y++) memcpy(&io->plane[4][y * S + 12], &saved->plane[4][y * S + 12], 20);
        // The two-plane filters' second edge, at (16, 40) with half the stride.
        if (pixels && two_planes(sl.shape)) {
            const int from = 40 * S + 12 - 4 * (S / 2), to = 40 * S + 32 + 12 * (S / 2);
            memcpy(&io->plane[4][from], &saved->plane[4][from], (size_t)(to - from));
        }
        dsp_io_call(&d, sl, io.get());
        benchmark::ClobberMemory();
    }
}

// The block metrics without the harness around each call: one iteration
// is kBlocks calls straight through the slot's pointer, on blocks at
// different places of a source and a prediction plane (as a search visits
// them), so that the time is the primitive's own, plain and vector alike.
// Names are dsp/<slot>/x64/<level>; the time is per iteration of 64 calls.
constexpr int kBlocks = 64, kPlaneStride = 256, kPlaneRows = 96;

struct block_planes {
    alignas(64) pixel src[kPlaneStride * kPlaneRows], pred[kPlaneStride * kPlaneRows];
    int src_off[kBlocks], pred_off[kBlocks];
    block_planes() {
        std::mt19937 rng(11);
        for (int i = 0; i < kPlaneStride * kPlaneRows; i++) {
            const int x = i % kPlaneStride, y = i / kPlaneStride;
            const int v = 128 + (x * 3 + y * 5) % 64 - 32 + (int)(rng() % 9) - 4;
            src[i] = (pixel)v;
            pred[i] = (pixel)(v + (int)(rng() % 15) - 7);
        }
        // Sources on the 4x4 grid, predictions anywhere (every alignment),
        // all within the planes for blocks up to 16x16.
        for (int k = 0; k < kBlocks; k++) {
            src_off[k] = (int)(rng() % 20) * 4 * kPlaneStride + (int)(rng() % 56) * 4;
            pred_off[k] = (int)(rng() % 72) * kPlaneStride + (int)(rng() % 232);
        }
    }
};

void bm_cmp_blocks(benchmark::State &state, int slot, int level) {
    static const auto planes = std::make_unique<block_planes>();
    const pixel_cmp_fn fn = (pixel_cmp_fn)dsp_slot_fn(&dsp_at(level), dsp_slots[slot]);
    const block_planes &b = *planes;
    for (auto _ : state) {
        int sum = 0;
        for (int k = 0; k < kBlocks; k++) sum += fn(b.src + b.src_off[k], kPlaneStride, b.pred + b.pred_off[k], kPlaneStride);
        benchmark::DoNotOptimize(sum);
    }
}

// The three- and four-candidate SADs the same way: 64 calls, each against
// neighbouring predictions (as a search step tries them).
void bm_cmp_x_blocks(benchmark::State &state, int slot, int level) {
    static const auto planes = std::make_unique<block_planes>();
    const dsp_slot &sl = dsp_slots[slot];
    void (*fn)() = dsp_slot_fn(&dsp_at(level), sl);
    const block_planes &b = *planes;
    for (auto _ : state) {
        int res[4], sum = 0;
        for (int k = 0; k < kBlocks; k++) {
            const pixel *p = b.pred + b.pred_off[k];
            if (sl.shape == DSP_CMP_X3)
                ((pixel_cmp_x3_fn)fn)(b.src + b.src_off[k], kPlaneStride, p, p + 1, p + kPlaneStride, kPlaneStride, res);
            else
                ((pixel_cmp_x4_fn)fn)(b.src + b.src_off[k], kPlaneStride, p, p + 1, p + kPlaneStride,
                                      p + kPlaneStride + 1, kPlaneStride, res);
            sum += res[0] + res[2];
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The block quantisers the same way: 64 calls on different coefficient
// blocks (residual-sized values at QP 26, inter rounding), quantised in place
// again and again, which costs what the first pass costs (no branches on
// the values). Names are dsp/<slot>/x64/<level>.
void bm_quant_blocks(benchmark::State &state, int slot, int level) {
    const dsp_slot &sl = dsp_slots[slot];
    void (*fn)() = dsp_slot_fn(&dsp_at(level), sl);
    static std::vector<dctcoef> coefs = [] {
        std::vector<dctcoef> c(kBlocks * 256);
        std::mt19937 rng(13);
        for (dctcoef &v : c) v = (dctcoef)(rng() % 4 ? (int)(rng() % 41) - 20 : (int)(rng() % 601) - 300);
        return c;
    }();
    const vorq_cqm_tables &cqm = flat_cqm();
    const int qp = 26, s4 = quant_shift_4x4(qp), s8 = quant_shift_8x8(qp), f4 = quant_bias(s4, 0),
              f8 = quant_bias(s8, 0);
    for (auto _ : state) {
        unsigned any = 0;
        for (int k = 0; k < kBlocks; k++) {
            dctcoef *c = coefs.data() + 256 * k;
            switch (sl.shape) {
            case DSP_QUANT4x4:
                any |= (unsigned)((quant_4x4_fn)fn)(c, cqm.quant4_mf[1][qp % 6], cqm.quant4_mf16[1][qp % 6], s4, f4);
                break;
            case DSP_QUANT8x8:
                any |= (unsigned)((quant_8x8_fn)fn)(c, cqm.quant8_mf[1][qp % 6], cqm.quant8_mf16[1][qp % 6], s8, f8);
                break;
            default:
                any |= ((quant_4x4_mask_fn)fn)((dctcoef(*)[16])c, cqm.quant4_mf[1][qp % 6], cqm.quant4_mf16[1][qp % 6],
                                               s4, f4);
                break;
            }
        }
        benchmark::DoNotOptimize(any);
    }
}

// The half-sample filter over a whole padded luma plane of a picture size,
// as the encoder runs it on every reference: the region is the picture
// rounded up to macroblocks plus a margin of 8 on each side, and the planes
// have the frame's 32-sample borders. Names are dsp/hpel_filter/<size>/<level>.
void bm_hpel_frame(benchmark::State &state, int width, int height, int level) {
    const hpel_filter_fn fn = dsp_at(level).mc.hpel_filter;
    const int w16 = (width + 15) & ~15, h16 = (height + 15) & ~15, stride = w16 + 64, rows = h16 + 64;
    const size_t size = (size_t)stride * rows;
    std::vector<pixel> src(size), dh(size), dv(size), dc(size);
    std::mt19937 rng(7);
    for (size_t i = 0; i < size; i++) src[i] = (pixel)((i % stride) * 7 / 5 + (i / stride) * 3 + rng() % 16);
    const size_t origin = (size_t)(32 - 8) * stride + 32 - 8;
    for (auto _ : state) {
        fn(dh.data() + origin, dv.data() + origin, dc.data() + origin, src.data() + origin, stride, w16 + 16, h16 + 16);
        benchmark::ClobberMemory();
    }
}

// Registers `make(name/level, level)` for every level the machine has that
// installs a function of its own for the slot (the plain one first): a level
// that installs nothing new for the slot has nothing to show, and an empty
// slot cannot be timed.
template <typename F>
void register_levels(const std::string &name, const dsp_slot &sl, F make) {
    const unsigned have = vorq_cpu_detect();
    void (*below)() = nullptr;
    for (int level = 0; level < DSP_LEVEL_COUNT; level++) {
        if ((have & dsp_level_flags[level]) != dsp_level_flags[level]) break;
        void (*fn)() = dsp_slot_fn(&dsp_at(level), sl);
        if (!fn || fn == below) continue;
        below = fn;
        make(name + "/" + dsp_level_names[level], level);
    }
}

// The benchmark of kBlocks calls straight through the slot's pointer, for
// the shapes that have one.
using blocks_fn = void (*)(benchmark::State &, int, int);
blocks_fn blocks_bench(dsp_shape s) {
    switch (s) {
    case DSP_CMP: return bm_cmp_blocks;
    case DSP_CMP_X3:
    case DSP_CMP_X4: return bm_cmp_x_blocks;
    case DSP_QUANT4x4:
    case DSP_QUANT8x8:
    case DSP_QUANT4x4_MASK: return bm_quant_blocks;
    default: return nullptr;
    }
}

int register_all() {
    for (int i = 0; i < dsp_slot_count; i++) {
        const dsp_slot &sl = dsp_slots[i];
        for (int size = 0; size < dsp_slot_size_count(sl); size++) {
            std::string name = std::string("dsp/") + sl.name;
            const std::string sz = dsp_slot_size_name(sl, size);
            if (!sz.empty()) name += "/" + sz;
            register_levels(name, sl, [i, size](const std::string &n, int level) {
                benchmark::RegisterBenchmark(n.c_str(), bm_slot, i, size, level);
            });
        }
        if (blocks_fn bm = blocks_bench(sl.shape))
            register_levels(std::string("dsp/") + sl.name + "/x64", sl, [i, bm](const std::string &n, int level) {
                benchmark::RegisterBenchmark(n.c_str(), bm, i, level);
            });
        if (sl.shape == DSP_HPEL)
            for (const auto &[w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
                register_levels("dsp/hpel_filter/" + std::to_string(w) + "x" + std::to_string(h), sl,
                                [w, h](const std::string &n, int level) {
                                    benchmark::RegisterBenchmark(n.c_str(), bm_hpel_frame, w, h, level);
                                });
    }
    return 0;
}

}  // namespace

[[maybe_unused]] const int kDspRegistered = register_all();
BENCHMARK_MAIN();
