// One rate-quality point of openh264's encoder on a raw I420 clip, for the
// BD-rate measurement (tools/bd_measure.py):
//
//   vorq_openh264_point CLIP.yuv WIDTH HEIGHT QP CABAC(0|1) [high]
//
// encodes every picture at constant QP (rate control off, the QP range pinned)
// on one thread, one slice, one reference, without pre-processing, at the
// default (lowest) complexity or, with "high", the highest; decodes the stream
// with openh264's decoder and prints
//
//   bytes=N frames=N psnr_y=X cpu_seconds=S
//
// psnr_y is the mean per-picture luma PSNR of the decoded pictures against
// the source; cpu_seconds covers the encoding alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "tools/openh264_peer.h"

namespace {

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s CLIP.yuv WIDTH HEIGHT QP CABAC(0|1) [high]\n", argv[0]);
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]), qp = atoi(argv[4]), cabac = atoi(argv[5]) != 0;
    const bool high = argc > 6 && !strcmp(argv[6], "high");
    if (w <= 0 || h <= 0 || (w | h) & 1 || qp < 0 || qp > 51) {
        fprintf(stderr, "openh264_point: bad size or QP\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    const size_t pic = (size_t)w * h * 3 / 2;
    std::vector<uint8_t> yuv;
    {
        std::vector<uint8_t> buf(pic);
        while (fread(buf.data(), 1, pic, f) == pic) yuv.insert(yuv.end(), buf.begin(), buf.end());
    }
    fclose(f);
    const int frames = (int)(yuv.size() / pic);
    if (!frames) {
        fprintf(stderr, "openh264_point: no whole picture in %s\n", argv[1]);
        return 1;
    }

    openh264_settings s;
    s.width = w;
    s.height = h;
    s.qp = qp;
    s.cabac = cabac;
    s.complexity = high ? HIGH_COMPLEXITY : LOW_COMPLEXITY;
    s.fps = 30;
    // Every picture of a rate-quality point coded the same way: no extra
    // keyframes where openh264 sees a scene change.
    s.scene_change_detect = false;
    std::vector<uint8_t> stream;
    int64_t bytes = 0;
    const double t0 = cpu_now();
    const bool ok = openh264_encode(s, yuv.data(), frames, &stream, &bytes);
    const double cpu = cpu_now() - t0;
    if (!ok) {
        fprintf(stderr, "openh264_point: encoding failed\n");
        return 1;
    }
    double psnr_sum = 0;
    const int decoded = openh264_luma_psnr(stream, yuv.data(), w, h, frames, &psnr_sum);
    if (decoded < 0) return 1;
    if (decoded != frames) {
        fprintf(stderr, "openh264_point: decoded %d of %d pictures\n", decoded, frames);
        return 1;
    }
    printf("bytes=%zu frames=%d psnr_y=%.4f cpu_seconds=%.4f\n", stream.size(), frames, psnr_sum / frames, cpu);
    return 0;
}
