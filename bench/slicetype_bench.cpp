// Lowres cost estimates: the intra, P and B estimates of one 1080p picture of
// the moving synthetic clip, and the half-resolution planes they read.
#include <benchmark/benchmark.h>

#include <vector>

#include "encoder/lookahead.h"
#include "encoder/slicetype.h"
#include "tools/synth.h"

namespace {

// Fixture shared by the benchmarks below: an opened encoder, three consecutive pictures and their
// lookahead state. If opening fails, h stays null and the constructor stops early, so callers must
// test h before touching the frames.
struct estimate_data {
    static constexpr int W = 1920, H = 1080;
    vorq_encoder *h = nullptr;
    vorq_frame *f[3] = {};
    vorq_lookahead a{};
    estimate_data() {
        vorq_params p;
        vorq_param_default(&p);
        p.width = W;
        p.height = H;
        p.bframes = 3;  // B estimates need the second vector array
        p.log_level = VORQ_LOG_NONE;
        h = vorq_encoder_open(&p);
        if (!h) return;
        const std::vector<uint8_t> clip = synth_clip(W, H, 3);
        const size_t luma = (size_t)W * H;
        for (int k = 0; k < 3; k++) {
            f[k] = encoder_frame_new(h);
            vorq_picture pic{};
            pic.img.csp = VORQ_CSP_I420;
            pic.img.plane_count = 3;
            // Pictures lie back to back at 3/2 of the luma size. With 2073600 luma bytes, picture
            // 1 starts at 3110400, and within a picture the chroma planes start at 2073600 and
            // 2592000.
            uint8_t *base = const_cast<uint8_t *>(clip.data()) + luma * 3 / 2 * (size_t)k;
            pic.img.plane[0] = base;
            pic.img.plane[1] = base + luma;
            pic.img.plane[2] = base + luma * 5 / 4;
            pic.img.stride[0] = W;
            pic.img.stride[1] = pic.img.stride[2] = W / 2;
            vorq_frame_copy_picture(&h->csp, f[k], &pic, &h->params);
            // 1080 is not a multiple of 16, so the picture is extended before the half-resolution
            // planes are derived from it.
            vorq_frame_expand_border_mod16(f[k]);
            vorq_frame_init_lowres(&h->dsp.mc, f[k]);
        }
        lookahead_init(h, &a);
        lowres_frame_cost(h, &a, f, 0, 2, 2);  // the P vectors the B estimate reads
    }
};

// Built on the first call, which the benchmarks make before their timed loops, so setup is not
// measured.
estimate_data &data() {
    static estimate_data d;
    return d;
}

// Estimates picture b against references p0 and p1. The cache slot is indexed by the distances to
// them: the P case (0, 1, 1) clears [1][0], the B case (0, 2, 1) clears [1][1].
void bm_estimate(benchmark::State &state, int p0, int p1, int b) {
    estimate_data &d = data();
    if (!d.h) {
        state.SkipWithError("encoder did not open");
        return;
    }
    for (auto _ : state) {
        d.f[b]->cost_est[b - p0][p1 - b] = -1;  // estimate again, not from the cache
        benchmark::DoNotOptimize(lowres_frame_cost(d.h, &d.a, d.f, p0, p1, b));
    }
}
// Equal indices leave no reference to predict from, which selects the intra estimate.
void bm_lowres_intra(benchmark::State &state) { bm_estimate(state, 0, 0, 0); }
void bm_lowres_p(benchmark::State &state) { bm_estimate(state, 0, 1, 1); }
void bm_lowres_b(benchmark::State &state) { bm_estimate(state, 0, 2, 1); }

// Rebuilds the planes of picture 1 in place from its unchanged luma.
void bm_lowres_planes(benchmark::State &state) {
    estimate_data &d = data();
    if (!d.h) {
        state.SkipWithError("encoder did not open");
        return;
    }
    for (auto _ : state) vorq_frame_init_lowres(&d.h->dsp.mc, d.f[1]);
}

}  // namespace

BENCHMARK(bm_lowres_intra)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_lowres_p)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_lowres_b)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_lowres_planes)->Unit(benchmark::kMillisecond);
