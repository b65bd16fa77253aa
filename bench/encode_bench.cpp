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

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/vorq.h"
#include "tools/synth.h"

#ifdef VORQ_HAVE_OPENH264
#include <wels/codec_api.h>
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

double plane_psnr(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w, int h) {
    int64_t sse = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[(size_t)y * a_stride + x] - b[(size_t)y * b_stride + x];
            sse += d * d;
        }
    if (sse == 0) return 100.0;
    const double mse = (double)sse / ((double)w * h);
    return std::fmin(100.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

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

// Constant QP 26 (rate control off and the QP range pinned to 26), one
// thread, one slice, one reference, no pre-processing that would change the
// pictures coded, the same keyframe interval as vorq's default.
bool openh264_run(const clip &c, int cabac, ECOMPLEXITY_MODE complexity, std::vector<uint8_t> *stream,
                  result *r) {
    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return false;
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iComplexityMode = complexity;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iPicWidth = c.width;
    p.iPicHeight = c.height;
    p.fMaxFrameRate = (float)kFps;
    p.iRCMode = RC_OFF_MODE;
    p.iTargetBitrate = 50000000;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iMinQp = kQp;
    p.iMaxQp = kQp;
    p.bEnableFrameSkip = false;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = 250;
    p.iNumRefFrame = 1;
    p.iEntropyCodingModeFlag = cabac;
    p.iMultipleThreadIdc = 1;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.sSpatialLayers[0].iVideoWidth = c.width;
    p.sSpatialLayers[0].iVideoHeight = c.height;
    p.sSpatialLayers[0].fFrameRate = (float)kFps;
    p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    p.sSpatialLayers[0].iDLayerQp = kQp;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (cabac) p.sSpatialLayers[0].uiProfileIdc = PRO_MAIN;
    int trace = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    bool ok = enc->InitializeExt(&p) == 0;
    if (ok) {
        int format = videoFormatI420;
        enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    }
    for (int i = 0; ok && i < c.frames; i++) {
        SSourcePicture pic;
        memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = c.width;
        pic.iPicHeight = c.height;
        pic.uiTimeStamp = (long long)i * 1000 / kFps;
        for (int k = 0; k < 3; k++) {
            pic.pData[k] = const_cast<uint8_t *>(c.plane(i, k));
            pic.iStride[k] = k ? c.width / 2 : c.width;
        }
        SFrameBSInfo info;
        memset(&info, 0, sizeof(info));
        if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) {
            ok = false;
            break;
        }
        if (info.eFrameType == videoFrameTypeSkip) continue;
        r->bytes += info.iFrameSizeInBytes;
        if (stream) {
            for (int l = 0; l < info.iLayerNum; l++) {
                const SLayerBSInfo &layer = info.sLayerInfo[l];
                int size = 0;
                for (int n = 0; n < layer.iNalCount; n++) size += layer.pNalLengthInByte[n];
                stream->insert(stream->end(), layer.pBsBuf, layer.pBsBuf + size);
            }
        }
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    return ok;
}

// Decodes the stream with openh264's decoder, picture by picture in order
// (no reordering: the encoder codes I and P pictures only).
void openh264_measure(const clip &c, const std::vector<uint8_t> &stream, result *r) {
    ISVCDecoder *dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) return;
    SDecodingParam dp;
    memset(&dp, 0, sizeof(dp));
    dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    int trace = WELS_LOG_QUIET;
    dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
    if (dec->Initialize(&dp) != 0) {
        WelsDestroyDecoder(dec);
        return;
    }
    auto take = [&](const SBufferInfo &b, uint8_t *const *planes) {
        if (b.iBufferStatus != 1 || r->pictures >= c.frames) return;
        if (b.UsrData.sSystemBuffer.iWidth != c.width || b.UsrData.sSystemBuffer.iHeight != c.height) return;
        r->psnr_y_sum += plane_psnr(planes[0], b.UsrData.sSystemBuffer.iStride[0], c.plane(r->pictures, 0),
                                    c.width, c.width, c.height);
        r->pictures++;
    };
    // Feed one NAL unit at a time, cut at the 4-byte start codes.
    size_t start = 0;
    while (start < stream.size()) {
        size_t next = start + 4;
        while (next + 4 <= stream.size() &&
               !(stream[next] == 0 && stream[next + 1] == 0 && stream[next + 2] == 0 && stream[next + 3] == 1))
            next++;
        if (next + 4 > stream.size()) next = stream.size();
        uint8_t *planes[3] = {};
        SBufferInfo b;
        memset(&b, 0, sizeof(b));
        dec->DecodeFrameNoDelay(stream.data() + start, (int)(next - start), planes, &b);
        take(b, planes);
        start = next;
    }
    uint8_t *planes[3] = {};
    SBufferInfo b;
    memset(&b, 0, sizeof(b));
    int left = 0;
    dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &left);
    for (; left > 0; left--) {
        memset(&b, 0, sizeof(b));
        dec->FlushFrame(planes, &b);
        take(b, planes);
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
}

void bm_openh264(benchmark::State &state, const clip &(*get)(), int cabac, ECOMPLEXITY_MODE complexity) {
    const clip &c = get();
    if (c.frames == 0) {
        state.SkipWithError("clip not found (../shared/clips)");
        return;
    }
    for (auto _ : state) {
        result r;
        if (!openh264_run(c, cabac, complexity, nullptr, &r)) {
            state.SkipWithError("openh264 encode failed");
            return;
        }
    }
    result r;
    std::vector<uint8_t> stream;
    openh264_run(c, cabac, complexity, &stream, &r);
    openh264_measure(c, stream, &r);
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
