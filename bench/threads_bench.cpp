// Speed on several threads: wall-clock pictures per second of the whole
// encoder (open and close included) at 1, 2, 4 and 8 threads, with as many
// slices as threads (what `--threads N` codes) and with 8 slices on every
// thread count (one stream, so the speed-up alone); and the stream size of
// each slice count at equal QP (26, default settings otherwise).
//
// Clips: the 1280x720 clip of ../shared/clips (Zhling, 19 pictures) and a
// 1920x1080 clip scaled from it (bilinear, 1.5x); without the shared clips
// both are synthetic (tools/synth.h, the same pattern as the demo). The
// environment variable VORQ_CLIPS_DIR names another directory of clips.
//
// Counters: fps (pictures per second of wall-clock time; the process uses
// several cores, so CPU time would hide the gain), bytes (slice and header
// payloads, before escaping), kbps at 25 pictures per second.
//
//   build-bench/vorq_bench --benchmark_filter=^threads/ --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/vorq.h"
#include "tools/synth.h"

#ifndef VORQ_CLIPS_DIR
#define VORQ_CLIPS_DIR "../shared/clips"
#endif

namespace {

struct clip {
    int width = 0, height = 0, frames = 0;
    std::vector<uint8_t> yuv;  // I420 pictures back to back
    bool shared = false;       // read from the shared clips

    size_t luma() const { return (size_t)width * height; }
    size_t picture_size() const { return luma() * 3 / 2; }
    const uint8_t *plane(int i, int c) const {
        const uint8_t *p = yuv.data() + (size_t)i * picture_size();
        return c == 0 ? p : p + luma() + (size_t)(c - 1) * (luma() / 4);
    }
};

clip read_720p() {
    clip c;
    c.width = 1280;
    c.height = 720;
    c.frames = 19;
    const char *dir = getenv("VORQ_CLIPS_DIR");  // where the source tree has no ../shared beside it
    const std::string path = std::string(dir && *dir ? dir : VORQ_CLIPS_DIR) + "/Zhling_1280x720_19f.yuv";
    if (FILE *f = fopen(path.c_str(), "rb")) {
        c.yuv.resize(c.picture_size() * (size_t)c.frames);
        c.shared = fread(c.yuv.data(), 1, c.yuv.size(), f) == c.yuv.size();
        fclose(f);
    }
    if (!c.shared) c.yuv = synth_clip(c.width, c.height, c.frames);
    return c;
}

// Bilinear scaling of one plane by 3/2 (sample centres aligned).
void scale_plane(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh) {
    for (int y = 0; y < dh; y++) {
        const double fy = (y + 0.5) * sh / dh - 0.5;
        const int y0 = fy < 0 ? 0 : (int)fy, y1 = y0 + 1 < sh ? y0 + 1 : sh - 1;
        const double wy = fy < 0 ? 0 : fy - y0;
        for (int x = 0; x < dw; x++) {
            const double fx = (x + 0.5) * sw / dw - 0.5;
            const int x0 = fx < 0 ? 0 : (int)fx, x1 = x0 + 1 < sw ? x0 + 1 : sw - 1;
            const double wx = fx < 0 ? 0 : fx - x0;
            const double top = src[(size_t)y0 * sw + x0] * (1 - wx) + src[(size_t)y0 * sw + x1] * wx;
            const double bottom = src[(size_t)y1 * sw + x0] * (1 - wx) + src[(size_t)y1 * sw + x1] * wx;
            dst[(size_t)y * dw + x] = (uint8_t)(top * (1 - wy) + bottom * wy + 0.5);
        }
    }
}

const clip &clip_720p() {
    static const clip c = read_720p();
    return c;
}

const clip &clip_1080p() {
    static const clip c = [] {
        const clip &s = clip_720p();
        clip d;
        d.width = 1920;
        d.height = 1080;
        d.frames = s.frames;
        d.shared = s.shared;
        d.yuv.resize(d.picture_size() * (size_t)d.frames);
        for (int i = 0; i < d.frames; i++)
            for (int p = 0; p < 3; p++) {
                const int sw = p ? s.width / 2 : s.width, sh = p ? s.height / 2 : s.height;
                const int dw = p ? d.width / 2 : d.width, dh = p ? d.height / 2 : d.height;
                scale_plane(s.plane(i, p), sw, sh, const_cast<uint8_t *>(d.plane(i, p)), dw, dh);
            }
        return d;
    }();
    return c;
}

void quiet(void *, int, const char *, va_list) {}

// One whole encode; returns the payload bytes, or -1.
int64_t encode(const clip &c, int threads, int slices) {
    vorq_params p;
    vorq_param_default(&p);
    p.width = c.width;
    p.height = c.height;
    p.threads = threads;
    p.slices = slices;
    p.log_callback = quiet;
    p.log_level = VORQ_LOG_ERROR;
    vorq_encoder *h = vorq_encoder_open(&p);
    if (!h) return -1;
    int64_t bytes = 0;
    vorq_nal *nal;
    int n;
    for (int i = 0; i < c.frames; i++) {
        vorq_picture pic;
        memset(&pic, 0, sizeof(pic));
        pic.pts = i;
        pic.img.csp = VORQ_CSP_I420;
        pic.img.plane_count = 3;
        for (int k = 0; k < 3; k++) {
            pic.img.plane[k] = const_cast<uint8_t *>(c.plane(i, k));
            pic.img.stride[k] = k ? c.width / 2 : c.width;
        }
        if (vorq_encoder_encode(h, &nal, &n, &pic, nullptr) < 0) bytes = -1;
        for (int k = 0; bytes >= 0 && k < n; k++) bytes += nal[k].payload_size;
    }
    do {
        if (vorq_encoder_encode(h, &nal, &n, nullptr, nullptr) < 0) bytes = -1;
        for (int k = 0; bytes >= 0 && k < n; k++) bytes += nal[k].payload_size;
    } while (n > 0 && bytes >= 0);
    vorq_encoder_close(h);
    return bytes;
}

void bm_encode(benchmark::State &state, const clip &(*get)(), int threads, int slices) {
    const clip &c = get();
    int64_t bytes = 0;
    for (auto _ : state) bytes = encode(c, threads, slices);
    if (bytes < 0) {
        state.SkipWithError("encoding failed");
        return;
    }
    state.counters["fps"] = benchmark::Counter(c.frames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = (double)bytes;
    state.counters["kbps"] = (double)bytes * 8 / 1000.0 * 25 / c.frames;
    state.SetLabel(c.shared ? "shared clip" : "synthetic clip");
}

int register_all() {
    const struct {
        const char *name;
        const clip &(*get)();
    } clips[] = {{"720p", clip_720p}, {"1080p", clip_1080p}};
    for (const auto &c : clips)
        for (int slices_fixed : {0, 8})
            for (int threads : {1, 2, 4, 8}) {
                if (slices_fixed == threads) continue;  // the first set has it
                const int slices = slices_fixed ? slices_fixed : threads;
                const std::string name = std::string("threads/") + c.name + "/slices:" + std::to_string(slices) +
                                         "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), bm_encode, c.get, threads, slices)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Iterations(1);
            }
    return 0;
}

[[maybe_unused]] const int kRegistered = register_all();

}  // namespace
