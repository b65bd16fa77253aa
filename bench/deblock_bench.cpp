// Plain definitions against the vector variants of the deblocking filter: each
// edge filter over a pool of edges whose samples invite filtering, and the
// whole-picture filter over a 1920x1088 inter picture. The samples are
// restored outside the timed part, since filtered samples filter differently.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/deblock.h"
#include "encoder/encoder.h"

namespace {

// Indexed by the level argument of the benchmarks, in step with the names below. Each row contains
// the flags of the row before it, and 0 selects the plain definitions.
const unsigned kDeblockLevels[] = {0, VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2,
                                   VORQ_CPU_MMX | VORQ_CPU_MMXEXT | VORQ_CPU_SSE | VORQ_CPU_SSE2 | VORQ_CPU_SSSE3 |
                                       VORQ_CPU_AVX2};
const char *kDeblockLevelNames[] = {"c", "sse2", "avx2"};

// 1024 areas of 32x32 samples, each around an edge at (16, 16).
struct edge_pool {
    static constexpr int count = 1024, size = 32 * 32;
    // The filters change work in place; pristine is the copy it is restored from.
    std::vector<pixel> pristine, work;
    edge_pool() : pristine(count * size), work(count * size) {
        std::mt19937 rng(9);
        for (int a = 0; a < count; a++) {
            const int base = 40 + (int)(rng() % 170), step = (int)(rng() % 13) - 6;
            for (int i = 0; i < size; i++) {
                const int x = i % 32, y = i / 32;
                // The step applies where exactly one coordinate is 16 or more, so crossing either
                // the vertical or the horizontal edge changes the level and one pool serves both
                // directions. For example (20, 10) gets the step and (20, 20) does not. Values
                // stay between 34 and 219, so nothing needs clipping.
                pristine[a * size + i] = (pixel)(base + ((x >= 16) != (y >= 16) ? step : 0) + (int)(rng() % 5));
            }
        }
        work = pristine;
    }
};

void bm_edge(benchmark::State &state) {
    const unsigned flags = kDeblockLevels[state.range(1)];
    // All flags of the level must be usable; a partial match is skipped, since the table could
    // otherwise hold instructions the machine cannot run.
    if (cpu_usable(flags) != flags) {
        state.SkipWithError("instruction set not available");
        return;
    }
    deblock_table t;
    deblock_init(flags, &t);
    const int slot = (int)state.range(0);
    static edge_pool pool;
    const int8_t tc[4] = {1, 2, 2, 3};
    int a = 0;
    for (auto _ : state) {
        // Points at the first sample past the edge, row 16 and column 16 of area a. For a = 1 the
        // offset is 1024 + 528 = 1552.
        pixel *pix = &pool.work[a * edge_pool::size + 16 * 32 + 16];
        // The order of the cases must match the names used for the label below. Even slots are the
        // h filters and odd ones the v filters; the intra forms take no tc values.
        switch (slot) {
        case 0: t.deblock_luma[0](pix, 32, 40, 10, tc); break;
        case 1: t.deblock_luma[1](pix, 32, 40, 10, tc); break;
        case 2: t.deblock_chroma[0](pix, 32, 40, 10, tc); break;
        case 3: t.deblock_chroma[1](pix, 32, 40, 10, tc); break;
        case 4: t.deblock_luma_intra[0](pix, 32, 40, 10); break;
        case 5: t.deblock_luma_intra[1](pix, 32, 40, 10); break;
        case 6: t.deblock_chroma_intra[0](pix, 32, 40, 10); break;
        default: t.deblock_chroma_intra[1](pix, 32, 40, 10);
        }
        // Restoring the whole pool once per 1024 calls keeps the clock from being stopped around
        // each short filter call.
        if (++a == edge_pool::count) {
            state.PauseTiming();
            std::copy(pool.pristine.begin(), pool.pristine.end(), pool.work.begin());
            a = 0;
            state.ResumeTiming();
        }
    }
    static const char *names[8] = {"luma_h", "luma_v", "chroma_h", "chroma_v",
                                   "luma_intra_h", "luma_intra_v", "chroma_intra_h", "chroma_intra_v"};
    state.SetLabel(std::string(names[slot]) + " " + kDeblockLevelNames[state.range(1)]);
}

// A P picture: one macroblock in ten intra, a third of the blocks coded,
// vectors that differ now and then by a whole sample.
struct picture_data {
    static constexpr int mb_width = 120, mb_height = 68;
    std::vector<pixel> pristine[3], planes[3];
    std::vector<int8_t> type, qp, transform_size, ref;
    std::vector<uint8_t> nnz;
    std::vector<int16_t> mv;
    // Value-initialised, so fields not set in the constructor stay zero or null.
    deblock_picture pic{};
    picture_data()
        : type(mb_width * mb_height), qp(mb_width * mb_height), transform_size(mb_width * mb_height),
          ref(4 * mb_width * mb_height), nnz(24 * mb_width * mb_height), mv(2 * 16 * mb_width * mb_height) {
        std::mt19937 rng(3);
        for (int c = 0; c < 3; c++) {
            const int w = (c ? 8 : 16) * mb_width, h = (c ? 8 : 16) * mb_height;
            pristine[c].resize((size_t)w * h);
            // Tiles of 4x4 samples take the levels 90, 94 and 98 in diagonal order, plus noise of
            // 0 to 3, so block edges show small steps of 4 or 8.
            for (int i = 0; i < w * h; i++) pristine[c][i] = (pixel)(90 + ((i % w) / 4 + i / w / 4) % 3 * 4 + rng() % 4);
            planes[c] = pristine[c];
            // The picture holds raw pointers into these vectors, so they must not be resized
            // afterwards, and a copy of this object would still point at the original's samples.
            pic.plane[c] = planes[c].data();
            pic.stride[c] = w;
        }
        for (int i = 0; i < mb_width * mb_height; i++) {
            type[i] = rng() % 10 ? MB_P_L0 : MB_I16x16;
            qp[i] = (int8_t)(28 + rng() % 5);
            // The 8x8 transform is set for about half of the inter macroblocks and never for intra
            // 16x16 ones, which cannot use it.
            transform_size[i] = type[i] == MB_P_L0 && rng() % 2;
        }
        for (auto &n : nnz) n = rng() % 3 == 0;
        for (auto &r : ref) r = rng() % 8 == 0;
        // Most components are 2; one in 16 is redrawn from 0 to 8. In quarter samples, a redrawn
        // 6, 7 or 8 differs from 2 by a whole sample or more, which is the difference that makes
        // an uncoded inter edge count for filtering.
        for (auto &v : mv) v = (int16_t)(rng() % 16 == 0 ? rng() % 9 : 2);
        pic.mb_width = mb_width;
        pic.mb_height = mb_height;
        pic.mb_type = type.data();
        pic.qp = qp.data();
        // The flat vector is viewed as rows of 24, so the counts of macroblock i begin at nnz[24 *
        // i].
        pic.non_zero_count = reinterpret_cast<const uint8_t(*)[24]>(nnz.data());
        pic.transform_size = transform_size.data();
        pic.mv[0] = reinterpret_cast<const int16_t(*)[2]>(mv.data());
        pic.ref[0] = ref.data();
        pic.list_count = 1;
    }
};

void bm_picture(benchmark::State &state) {
    const unsigned flags = kDeblockLevels[state.range(0)];
    if (cpu_usable(flags) != flags) {
        state.SkipWithError("instruction set not available");
        return;
    }
    deblock_table t;
    deblock_init(flags, &t);
    // Shared by the three levels. The loop restores the samples after each pass, so the next level
    // starts from the same picture.
    static picture_data d;
    for (auto _ : state) {
        deblock_picture_run(&t, &d.pic);
        state.PauseTiming();
        // Copies into the existing storage, which keeps the plane pointers valid.
        for (int c = 0; c < 3; c++) std::copy(d.pristine[c].begin(), d.pristine[c].end(), d.planes[c].begin());
        state.ResumeTiming();
    }
    state.SetLabel(kDeblockLevelNames[state.range(0)]);
}

}  // namespace

// Eight slots times three levels gives 24 runs; the first argument is the slot and the second the
// level.
BENCHMARK(bm_edge)->Name("deblock_edge")->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1, 2}});
BENCHMARK(bm_picture)->Name("deblock_picture_1920x1088")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
