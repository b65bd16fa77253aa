// Raw planar YUV 4:2:0 reader: a file, a pipe or standard input ("-").
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "frontend/input.h"

namespace {

struct yuv_input {
    FILE *f;
    bool is_stdin;
    bool seekable;  // a regular file: pictures can be reached by seeking
    int last_index; // picture read last, -1 before the first
    // The partial picture after the last whole one: said with the first
    // picture read, once the encoder has accepted the size that cuts it.
    int64_t partial_bytes, picture_bytes;
};

// Bytes of one picture: the luma plane and two chroma planes of a quarter
// of it each (the same as 3/2 of the luma for every even size), in 64 bits
// so that no size can wrap.
int64_t picture_bytes(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const int64_t luma = (int64_t)width * height;
    return luma + 2 * (luma / 4);
}

void warn_partial(int64_t bytes, int64_t frame) {
    fprintf(stderr, "yuv [warning]: incomplete last picture (%lld of %lld bytes) ignored\n", (long long)bytes,
            (long long)frame);
}

int open_yuv(const char *name, void **handle, vorq_params *) {
    *handle = nullptr;
    const bool is_stdin = !strcmp(name, "-");
    FILE *f = is_stdin ? stdin : fopen(name, "rb");
    if (!f) {
        fprintf(stderr, "yuv [error]: cannot open '%s': %s\n", name, strerror(errno));
        return -1;
    }
    struct stat st;
    const char *refusal = nullptr;
    if (fstat(fileno(f), &st)) refusal = strerror(errno);
    else if (S_ISDIR(st.st_mode)) refusal = "it is a directory";
    // Pictures come from files and streams only; a terminal, a device or
    // anything else would give garbage or block for ever.
    else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
        refusal = "not a regular file or a pipe";
    yuv_input *in = refusal ? nullptr : new (std::nothrow) yuv_input;
    if (!in) {
        fprintf(stderr, "yuv [error]: cannot read '%s': %s\n", name, refusal ? refusal : "out of memory");
        if (!is_stdin) fclose(f);
        return -1;
    }
    in->f = f;
    in->is_stdin = is_stdin;
    in->seekable = S_ISREG(st.st_mode);
    in->last_index = -1;
    in->partial_bytes = in->picture_bytes = 0;
    *handle = in;
    return 0;
}

int total_yuv(void *handle, int width, int height) {
    yuv_input *in = (yuv_input *)handle;
    const int64_t frame = picture_bytes(width, height);
    struct stat st;
    // A pipe cannot tell how much will come.
    if (!in->seekable || frame == 0 || fstat(fileno(in->f), &st)) return 0;
    const int64_t total = (int64_t)st.st_size / frame;
    // Reading stops at the last whole picture, so the reader never reaches
    // the partial one to say that it is dropped: the first read says it.
    // (Without a whole picture the count is unknown and the read itself
    // says it.)
    const int64_t rest = (int64_t)st.st_size % frame;
    in->partial_bytes = total > 0 ? rest : 0;
    in->picture_bytes = frame;
    return total > INT_MAX ? INT_MAX : (int)total;
}

// Reads size bytes; returns the count read, or -1 after a read error.
int64_t read_bytes(FILE *f, uint8_t *dst, int64_t size) {
    const size_t got = fread(dst, 1, (size_t)size, f);
    if (got < (size_t)size && ferror(f)) return -1;
    return (int64_t)got;
}

int read_error(FILE *f) {
    // An interrupt (the keyboard's stop request) breaks a blocked read of a
    // pipe: that ends the input, it is no read error.
    if (errno == EINTR) {
        clearerr(f);
        return INPUT_END;
    }
    fprintf(stderr, "yuv [error]: error reading input: %s\n", strerror(errno));
    clearerr(f);
    return INPUT_ERROR;
}

int read_yuv(vorq_picture *pic, void *handle, int index, int width, int height) {
    yuv_input *in = (yuv_input *)handle;
    const int64_t luma = width > 0 && height > 0 ? (int64_t)width * height : 0;
    const int64_t frame = picture_bytes(width, height);
    if (frame == 0 || index < 0) {
        fprintf(stderr, "yuv [error]: invalid picture %d of size %dx%d\n", index, width, height);
        return INPUT_ERROR;
    }
    // Sequential reading never seeks, so that pipes work.
    if (index != in->last_index + 1) {
        if (in->seekable) {
            if (fseeko(in->f, (off_t)(index * frame), SEEK_SET)) {
                fprintf(stderr, "yuv [error]: cannot seek to picture %d: %s\n", index, strerror(errno));
                return INPUT_ERROR;
            }
        } else if (index < in->last_index + 1) {
            fprintf(stderr, "yuv [error]: cannot go back to picture %d in a pipe\n", index);
            return INPUT_ERROR;
        } else {
            // A pipe reaches later pictures by reading past the earlier
            // ones, through the picture's own planes.
            for (int k = in->last_index + 1; k < index; k++) {
                int64_t got = 0;
                for (int plane = 0; plane < 3 && got >= 0; plane++) {
                    const int64_t want = plane ? luma / 4 : luma;
                    const int64_t n = read_bytes(in->f, pic->img.plane[plane], want);
                    got = n < want ? (n < 0 ? -1 : -2) : got + n;
                }
                if (got == -1) return read_error(in->f);
                if (got == -2) {
                    fprintf(stderr, "yuv [error]: the input ends before picture %d (seek past the end)\n",
                            index);
                    return INPUT_ERROR;
                }
                in->last_index = k;
            }
        }
    }
    int64_t got = 0;
    for (int plane = 0; plane < 3; plane++) {
        const int64_t want = plane ? luma / 4 : luma;
        const int64_t n = read_bytes(in->f, pic->img.plane[plane], want);
        if (n < 0) return read_error(in->f);
        got += n;
        if (n < want) break;
    }
    if (got == 0) return INPUT_END;
    if (got < frame) {
        warn_partial(got, frame);
        return INPUT_END;
    }
    in->last_index = index;
    if (in->partial_bytes && frame == in->picture_bytes)
        warn_partial(in->partial_bytes, frame);
    in->partial_bytes = 0;
    return INPUT_OK;
}

int close_yuv(void *handle) {
    yuv_input *in = (yuv_input *)handle;
    if (!in) return 0;
    if (!in->is_stdin) fclose(in->f);
    delete in;
    return 0;
}

}  // namespace

const cli_input_ops yuv_reader = {open_yuv, total_yuv, read_yuv, close_yuv};
