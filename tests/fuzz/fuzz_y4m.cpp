// YUV4MPEG2 reader on arbitrary bytes, from a regular file (indexed reads,
// jumps back and forth) and from a pipe (reads in order, skipping forward).
// Every picture it reports read must hold the stream's bytes for it.
#include <unistd.h>

#include <vector>

#include "frontend/input.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Pictures larger than this are read only from a file that can hold them:
// otherwise the reader can only report the stream short, after the harness
// allocated the picture.
const int64_t PIPE_PICTURE_MAX = 1 << 20;

// Where each picture's bytes are, found by walking the stream from the
// start the plain way: header line, then per picture a frame line and the
// samples. Stops at the first thing that is not a whole picture. regular
// tells whether every frame line had the first one's length and the walk
// met no damage before the end (a short last picture aside).
struct walk {
    std::vector<size_t> at;
    bool regular = true;
};

walk picture_offsets(const uint8_t *data, size_t size, size_t picture) {
    walk w;
    const uint8_t *nl = (const uint8_t *)memchr(data, '\n', size);
    if (!nl) return w;
    size_t pos = (size_t)(nl - data) + 1, first_line = 0;
    while (pos < size) {
        if (size - pos < 6 || memcmp(data + pos, "FRAME", 5) || (data[pos + 5] != '\n' && data[pos + 5] != ' ')) {
            w.regular = false;
            break;
        }
        const uint8_t *end = (const uint8_t *)memchr(data + pos, '\n', size - pos);
        if (!end) break;
        const size_t line = (size_t)(end - data) + 1 - pos;
        if (!first_line) first_line = line;
        w.regular &= line == first_line;
        pos += line;
        if (size - pos < picture) break;
        w.at.push_back(pos);
        pos += picture;
    }
    return w;
}

struct stream_bytes {
    const uint8_t *data;
    size_t size;
};

// Reads pictures in the given order; a read that reports success must
// deliver exactly the bytes the walk found for that picture. Reads by index
// from a file trust frame lines to be as long as the first one (checking
// only that a marker sits where a picture should start), so there only
// regular streams are judged (and those without a single whole picture);
// reads in order always are.
void read_some(void *handle, const vorq_params &p, const int *order, int n, const stream_bytes &in,
               bool by_index) {
    vorq_picture pic;
    if (vorq_picture_alloc(&pic, VORQ_CSP_I420, p.width, p.height)) return;
    const size_t picture = (size_t)p.width * p.height * 3 / 2;
    const walk w = picture_offsets(in.data, in.size, picture);
    const std::vector<size_t> &at = w.at;
    const bool judge = !by_index || w.regular || at.empty();
    for (int i = 0; i < n; i++) {
        if (y4m_reader.read_input_frame(&pic, handle, order[i], p.width, p.height) != INPUT_OK || !judge) continue;
        // The planes of an allocated I420 picture are one block in file order.
        if (order[i] >= (int)at.size() || memcmp(pic.img.plane[0], in.data + at[(size_t)order[i]], picture)) {
            fprintf(stderr, "picture %d was read, but the stream %s\n", order[i],
                    order[i] >= (int)at.size() ? "does not hold it whole" : "holds other bytes for it");
            abort();
        }
    }
    vorq_picture_clean(&pic);
}

void run(const std::string &name, bool seekable, int64_t size, const stream_bytes &in) {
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
        if (seekable) read_some(handle, p, forward, 7, in, true);
        else read_some(handle, p, pipe_order, 4, in, false);
        if (total > 0) {
            const int ends[] = {total - 1, total, total + 1, total - 1};
            read_some(handle, p, ends, 4, in, seekable);
        }
    }
    y4m_reader.close_input(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        fuzz::mem_file f(data, size, "in.y4m");
        run(f.path, true, (int64_t)size, {data, size});
    }
    // A pipe holds 64 KiB without a reader: larger inputs only go the file way.
    if (size < 65536) {
        int fds[2];
        if (pipe(fds)) abort();
        if (size && write(fds[1], data, size) != (ssize_t)size) abort();
        close(fds[1]);
        run("/proc/self/fd/" + std::to_string(fds[0]), false, (int64_t)size, {data, size});
        close(fds[0]);
    }
    return 0;
}
