// Decodes an Annex B file with libopenh264 and checks it: every picture
// decodes, their count is the expected one and, when a reconstruction file
// is given (planar I420 pictures in display order), each decoded picture
// equals it bit for bit. Used by the installed-library test.
//
//   vorq_decode_check STREAM WIDTH HEIGHT COUNT [RECON.yuv]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/decoder.h"

static std::vector<uint8_t> read_all(const char *path, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    *ok = (bool)f;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: %s STREAM WIDTH HEIGHT COUNT [RECON.yuv]\n", argv[0]);
        return 2;
    }
    if (!openh264_available()) {
        fprintf(stderr, "decode_check: built without libopenh264 (install libopenh264-dev)\n");
        return 1;
    }
    const int width = atoi(argv[2]), height = atoi(argv[3]);
    const size_t count = (size_t)atol(argv[4]);
    bool ok;
    const std::vector<uint8_t> stream = read_all(argv[1], &ok);
    if (!ok || stream.empty()) {
        fprintf(stderr, "decode_check: cannot read %s\n", argv[1]);
        return 1;
    }
    const decode_result r = decode_openh264(stream);
    if (!r.ok) {
        fprintf(stderr, "decode_check: %s: %s\n", argv[1], r.error.c_str());
        return 1;
    }
    if (r.pictures.size() != count) {
        fprintf(stderr, "decode_check: %s: %zu pictures decoded, %zu expected\n", argv[1], r.pictures.size(), count);
        return 1;
    }
    for (const yuv_picture &p : r.pictures)
        if (p.width != width || p.height != height) {
            fprintf(stderr, "decode_check: %s: a %dx%d picture, %dx%d expected\n", argv[1], p.width, p.height, width,
                    height);
            return 1;
        }
    if (argc == 6) {
        const std::vector<uint8_t> recon = read_all(argv[5], &ok);
        if (!ok) {
            fprintf(stderr, "decode_check: cannot read %s\n", argv[5]);
            return 1;
        }
        const std::string diff =
            compare_pictures(argv[1], "openh264", split_i420(recon, width, height), r.pictures);
        if (!diff.empty()) {
            fprintf(stderr, "decode_check: %s\n", diff.c_str());
            return 1;
        }
    }
    printf("decode_check: %s: %zu pictures decoded%s\n", argv[1], count,
           argc == 6 ? ", equal to the reconstruction" : "");
    return 0;
}
