// YUV4MPEG2 reader on arbitrary bytes, from a regular file (indexed reads,
// jumps back and forth) and from a pipe (reads in order, skipping forward).
#include <unistd.h>

#include "frontend/input.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Pictures larger than this are read only from a file that can hold them:
// otherwise the reader can only report the stream short, after the harness
// allocated the picture.
const int64_t PIPE_PICTURE_MAX = 1 << 20;

void read_some(void *handle, const vorq_params &p, const int *order, int n) {
    vorq_picture pic;
    if (vorq_picture_alloc(&pic, VORQ_CSP_I420, p.width, p.height)) return;
    for (int i = 0; i < n; i++) y4m_reader.read_input_frame(&pic, handle, order[i], p.width, p.height);
    vorq_picture_clean(&pic);
}

void run(const std::string &name, bool seekable, int64_t size) {
    vorq_params p;
    vorq_param_default(&p);
    p.log_level = VORQ_LOG_ERROR;
    void *handle = nullptr;
    if (y4m_reader.open_input(name.c_str(), &handle, &p)) {
        if (handle) abort();  // a failed open must not hand out a handle
        return;
    }
    if (p.width <= 0 || p.height <= 0 || p.width > VORQ_MAX_DIMENSION || p.height > VORQ_MAX_DIMENSION ||
        (p.width | p.height) & 1)
        abort();  // an accepted header must give a usable size
    const int total = y4m_reader.input_frame_total(handle, p.width, p.height);
    const int64_t picture = (int64_t)p.width * p.height * 3 / 2;
    // A counted picture is in the file: the open refuses headers whose
    // first picture is larger than what follows them.
    if (seekable && total > 0 && picture > size) abort();
    if ((int64_t)p.width * p.height <= PIPE_PICTURE_MAX || (seekable && picture <= size)) {
        static const int forward[] = {0, 1, 2, 1, 0, 3, 2};
        static const int pipe_order[] = {0, 2, 3, 1};
        if (seekable) read_some(handle, p, forward, 7);
        else read_some(handle, p, pipe_order, 4);
        if (total > 0) {
            const int ends[] = {total - 1, total, total + 1, total - 1};
            read_some(handle, p, ends, 4);
        }
    }
    y4m_reader.close_input(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        fuzz::mem_file f(data, size, "in.y4m");
        run(f.path, true, (int64_t)size);
    }
    // A pipe holds 64 KiB without a reader: larger inputs only go the file way.
    if (size < 65536) {
        int fds[2];
        if (pipe(fds)) abort();
        if (size && write(fds[1], data, size) != (ssize_t)size) abort();
        close(fds[1]);
        run("/proc/self/fd/" + std::to_string(fds[0]), false, (int64_t)size);
        close(fds[0]);
    }
    return 0;
}
