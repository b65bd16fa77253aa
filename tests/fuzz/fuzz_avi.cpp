// AVI reader on arbitrary bytes: open (RIFF walk, stream headers, idx1 or
// scan), the frame count and reads of every indexed frame plus some past
// the end. A frame read must be the start of some video chunk's data.
#include "frontend/input.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Whether the picture's bytes follow a chunk header "NNdb" or "NNdc" somewhere
// in the file: the reader must never hand out bytes from anywhere else.
bool behind_video_chunk(const uint8_t *data, size_t size, const uint8_t *pic, size_t n) {
    for (size_t o = 8; o + n <= size; o++) {
        const uint8_t *id = data + o - 8;
        if (id[2] != 'd' || (id[3] != 'b' && id[3] != 'c')) continue;
        if (!memcmp(data + o, pic, n)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::mem_file f(data, size, "in.avi");
    vorq_params p;
    vorq_param_default(&p);
    void *handle = nullptr;
    if (avi_reader.open_input(f.path.c_str(), &handle, &p)) {
        if (handle) abort();
        return 0;
    }
    if (p.width <= 0 || p.height <= 0 || p.width > VORQ_MAX_DIMENSION || p.height > VORQ_MAX_DIMENSION ||
        (p.width | p.height) & 1 || p.fps_num <= 0 || p.fps_den <= 0)
        abort();  // an accepted file must give a usable size and rate
    const int total = avi_reader.input_frame_total(handle, p.width, p.height);
    // The open checked that every indexed frame holds a whole picture, so
    // an accepted file is at least one picture long.
    if (total <= 0 || (int64_t)p.width * p.height * 3 / 2 > (int64_t)size) abort();
    vorq_picture pic;
    if (!vorq_picture_alloc(&pic, VORQ_CSP_I420, p.width, p.height)) {
        const int n = total < 64 ? total : 64;
        const size_t picture = (size_t)p.width * p.height * 3 / 2;
        for (int i = 0; i < n; i++) {
            // The planes of an allocated I420 picture are one block in file order.
            if (avi_reader.read_input_frame(&pic, handle, i, p.width, p.height) == INPUT_OK &&
                !behind_video_chunk(data, size, pic.img.plane[0], picture)) {
                fprintf(stderr, "frame %d was read from outside every video chunk\n", i);
                abort();
            }
        }
        for (int i : {total, total + 1, -1}) avi_reader.read_input_frame(&pic, handle, i, p.width, p.height);
        vorq_picture_clean(&pic);
    }
    avi_reader.close_input(handle);
    return 0;
}
