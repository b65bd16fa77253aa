// Whole-encoder speed and compression, side by side on one thread: vorq
// through its public API at three option sets (default; fast, `--me dia
// --subme 1`; slow, `--me umh --ref 3 --mixed-refs --8x8dct --analyse all
// --bframes 2`), each at constant QP 26 with CABAC (vorq's default) and, when
// libopenh264 is present, its encoder at constant QP 26 with CABAC at its
// default and at its highest complexity. The clips: the demo clip (what
// `make demo` encodes), the 720p camera clip of ../shared/clips when it is
// there (Zhling_1280x720_19f.yuv), and a synthetic 720p clip.
//
// Counters: fps (pictures per second of process CPU time), bytes (Annex B
// stream), kbps (at 25 pictures per second, vorq's default rate), psnr_y
// (mean of the per-picture luma PSNR). vorq's PSNR is taken from its
// reconstruction, which the conformance test proves equal to the decoded
// pictures bit for bit; openh264's from decoding its stream with its own
// decoder.
// Sizes and PSNR come from one extra untimed run after the timed ones;
// both encoders are deterministic, so every run codes the same stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/vorq.h"
#include "tools/psnr.h"
#include "tools/synth.h"

#ifdef VORQ_HAVE_OPENH264
#include "tools/openh264_peer.h"
#endif

namespace {

constexpr int kQp = 26;
constexpr int kFps = 25;

struct clip {
    int width, height, frames;
    std::vector<uint8_t> yuv;  // I420 pictures back to back

    size_t luma() const { return (size_t)width * height; }
    size_t picture_size() const { return luma() * 3 / 2; }
    const uint8_t *plane(int i, int c) const {
        const uint8_t *p = yuv.data() + (size_t)i * picture_size();
        return c == 0 ? p : p + luma() + (c - 1) * (luma() / 4);
    }
};

// The demo clip (what `make demo` encodes) and a 720p clip of the same pattern.
const clip &clip_demo() {
    static const clip c{352, 288, 60, synth_clip(352, 288, 60)};
    return c;
}
const clip &clip_720p() {
    static const clip c{1280, 720, 30, synth_clip(1280, 720, 30)};
    return c;
}
// The real 720p clip; empty (frames 0) when ../shared/clips is absent.
const clip &clip_camera_720p() {
    static const clip c = [] {
        clip k{1280, 720, 0, {}};
        // VORQ_CLIPS_DIR in the environment names another clips directory.
        std::string dir;
#ifdef VORQ_CLIPS_DIR
        dir = VORQ_CLIPS_DIR;
#endif
        if (const char *env = getenv("VORQ_CLIPS_DIR")) dir = env;
        if (!dir.empty()) {
        const std::string name = dir + "/Zhling_1280x720_19f.yuv";
        if (FILE *f = fopen(name.c_str(), "rb")) {
            std::vector<uint8_t> pic(k.picture_size());
            while (fread(pic.data(), 1, pic.size(), f) == pic.size()) {
                k.yuv.insert(k.yuv.end(), pic.begin(), pic.end());
                k.frames++;
            }
            fclose(f);
        }
        }
        return k;
    }();
    return c;
}

// vorq's option sets.
enum { SET_DEFAULT, SET_FAST, SET_SLOW };
void apply_set(vorq_params *p, int set) {
    if (set == SET_FAST) {
        p->me = VORQ_ME_DIA;
        p->subme = 1;
    } else if (set == SET_SLOW) {
        p->me = VORQ_ME_UMH;
        p->ref = 3;
        p->mixed_ref = 1;
        p->dct8x8 = 1;
        p->inter = ~0u;  // --analyse all
        p->bframes = 2;
    }
}

struct result {
    int64_t bytes = 0;
    int pictures = 0;      // pictures whose PSNR was measured
    double psnr_y_sum = 0;
};

void report(benchmark::State &state, const clip &c, const result &r) {
    state.counters["fps"] =
        benchmark::Counter(c.frames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = (double)r.bytes;
    state.counters["kbps"] = (double)r.bytes * 8 / 1000.0 * kFps / c.frames;
    if (r.pictures != c.frames) {
        state.SkipWithError("not every picture came back for PSNR");
        return;
    }
    state.counters["psnr_y"] = r.psnr_y_sum / r.pictures;
}

// --- vorq -------------------------------------------------------------------

// One encode as the command-line driver does it: every NAL unit escaped into
// a start-coded unit. With measure, each reconstruction is compared with its
// source picture.
bool vorq_run(const clip &c, int set, bool measure, result *r) {
    vorq_params p;
    vorq_param_default(&p);
    p.width = c.width;
    p.height = c.height;
    apply_set(&p, set);
    p.log_level = VORQ_LOG_NONE;
    p.fps_num = kFps;
    p.fps_den = 1;
    vorq_encoder *h = vorq_encoder_open(&p);
    if (!h) return false;
    // Room for the largest escaped unit: a whole picture of uncompressed
    // macroblocks with every third byte an emulation-prevention byte.
    std::vector<uint8_t> out(c.picture_size() * 2 + 4096);
    bool ok = true;
    for (int i = 0;; i++) {
        vorq_picture in, rec;
        vorq_picture *pin = nullptr;
        if (i < c.frames) {
            memset(&in, 0, sizeof(in));
            in.type = VORQ_TYPE_AUTO;
            in.pts = i;
            in.img.csp = VORQ_CSP_I420;
            in.img.plane_count = 3;
            for (int k = 0; k < 3; k++) {
                in.img.plane[k] = const_cast<uint8_t *>(c.plane(i, k));
                in.img.stride[k] = k ? c.width / 2 : c.width;
            }
            pin = &in;
        }
        vorq_nal *nal = nullptr;
        int nal_count = 0;
        if (vorq_encoder_encode(h, &nal, &nal_count, pin, &rec) < 0) {
            ok = false;
            break;
        }
        if (!pin && nal_count == 0) break;
        for (int k = 0; k < nal_count; k++) {
            int size = (int)out.size();
            const int n = vorq_nal_encode(out.data(), &size, 1, &nal[k]);
            if (n < 0) {
                ok = false;
                break;
            }
            r->bytes += n;
        }
        benchmark::DoNotOptimize(out.data());
        if (measure && nal_count > 0 && rec.pts >= 0 && rec.pts < c.frames) {
            r->psnr_y_sum += plane_psnr(rec.img.plane[0], rec.img.stride[0], c.plane((int)rec.pts, 0),
                                        c.width, c.width, c.height);
            r->pictures++;
        }
        if (!ok) break;
    }
    vorq_encoder_close(h);
    return ok;
}

void bm_vorq(benchmark::State &state, const clip &(*get)(), int set) {
    const clip &c = get();
    if (c.frames == 0) {
        state.SkipWithError("clip not found (../shared/clips)");
        return;
    }
    for (auto _ : state) {
        result r;
        if (!vorq_run(c, set, false, &r)) {
            state.SkipWithError("vorq encode failed");
            return;
        }
    }
    result r;
    vorq_run(c, set, true, &r);
    report(state, c, r);
}

// --- openh264 ---------------------------------------------------------------

#ifdef VORQ_HAVE_OPENH264

void bm_openh264(benchmark::State &state, const clip &(*get)(), int cabac, ECOMPLEXITY_MODE complexity) {
    const clip &c = get();
    if (c.frames == 0) {
        state.SkipWithError("clip not found (../shared/clips)");
        return;
    }
    openh264_settings s;
    s.width = c.width;
    s.height = c.height;
    s.qp = kQp;
    s.cabac = cabac;
    s.complexity = complexity;
    s.fps = kFps;
    // openh264's own default: keyframes where it detects a scene change.
    s.scene_change_detect = true;
    for (auto _ : state) {
        int64_t bytes = 0;
        if (!openh264_encode(s, c.yuv.data(), c.frames, nullptr, &bytes)) {
            state.SkipWithError("openh264 encode failed");
            return;
        }
    }
    result r;
    std::vector<uint8_t> stream;
    openh264_encode(s, c.yuv.data(), c.frames, &stream, &r.bytes);
    r.pictures = std::max(0, openh264_luma_psnr(stream, c.yuv.data(), c.width, c.height, c.frames, &r.psnr_y_sum));
    report(state, c, r);
}

#endif

// Names are encoder/option set/clip, which tools/measure.sh reads back.
struct clip_row {
    const char *name;
    const clip &(*get)();
};
const clip_row kClips[] = {
    {"demo_352x288", clip_demo}, {"camera_1280x720", clip_camera_720p}, {"synth_1280x720", clip_720p}};

// Sizes and PSNR are counters of a deterministic run; the time is process CPU
// time so that other load on the machine disturbs it less than wall time.
benchmark::internal::Benchmark *setup(benchmark::internal::Benchmark *b) {
    return b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}

int register_all() {
    for (const clip_row &row : kClips) {
        const std::string clip_name = row.name;
        const char *sets[] = {"default", "fast", "slow"};
        for (int set = 0; set < 3; set++)
            setup(benchmark::RegisterBenchmark(("vorq/" + std::string(sets[set]) + "/" + clip_name).c_str(), bm_vorq,
                                               row.get, set));
#ifdef VORQ_HAVE_OPENH264
        // The peer with CABAC at its default (lowest) complexity and at its
        // highest, the slower, better-searching reference point.
        setup(benchmark::RegisterBenchmark(("openh264/default/" + clip_name).c_str(), bm_openh264, row.get, 1,
                                           LOW_COMPLEXITY));
        setup(benchmark::RegisterBenchmark(("openh264/high/" + clip_name).c_str(), bm_openh264, row.get, 1,
                                           HIGH_COMPLEXITY));
#endif
    }
    return 0;
}

}  // namespace

// Registered before BENCHMARK_MAIN's main runs.
[[maybe_unused]] const int kRegistered = register_all();
