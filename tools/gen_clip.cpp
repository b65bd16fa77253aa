// Writes a synthetic raw I420 clip: gen_clip OUT WIDTH HEIGHT FRAMES [PATTERN]
#include <cstdio>
#include <cstdlib>

#include "tools/synth.h"

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s out.yuv width height frames [pattern]\n", argv[0]);
        return 1;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]), n = atoi(argv[4]);
    // Chroma planes are w/2 by h/2, so both sizes must be even. The 16384 cap keeps w * h at 2^28
    // at most, which still fits the int sample counts in synth_picture. Text that atoi cannot
    // parse becomes 0 and is refused here too.
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1) || w > 16384 || h > 16384 || n <= 0) {
        fprintf(stderr, "gen_clip: bad size or count\n");
        return 1;
    }
    synth_options opt;
    if (argc > 5) opt.pattern = atoi(argv[5]);
    FILE *f = fopen(argv[1], "wb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    const size_t luma = (size_t)w * h, chroma = (size_t)(w / 2) * (h / 2);
    std::vector<uint8_t> pic(luma + 2 * chroma);
    for (int i = 0; i < n; i++) {
        // The three planes are adjacent in one reused buffer, so a single fwrite stores a whole
        // picture.
        synth_picture(pic.data(), pic.data() + luma, pic.data() + luma + chroma, w, h, i, opt);
        if (fwrite(pic.data(), 1, pic.size(), f) != pic.size()) {
            perror(argv[1]);
            fclose(f);
            return 1;
        }
    }
    // Buffered data may reach the disk only at fclose, so a late write error shows up here.
    if (fclose(f)) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
