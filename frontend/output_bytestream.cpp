// Annex B byte-stream writer: the escaped NAL units as they come, into a
// file or standard output ("-").
#include <cstdio>
#include <cstring>
#include <new>

#include "frontend/output.h"

namespace {

struct bytestream {
    FILE *f;
    bool is_stdout;
};

int open_bs(const char *name, void **handle) {
    *handle = nullptr;
    const bool is_stdout = !strcmp(name, "-");
    // Write-only: a file we may write but not read is still a valid output.
    FILE *f = is_stdout ? stdout : fopen(name, "wb");
    if (!f) return -1;
    bytestream *out = new (std::nothrow) bytestream{f, is_stdout};
    if (!out) {
        if (!is_stdout) fclose(f);
        return -1;
    }
    *handle = out;
    return 0;
}

int set_param_bs(void *, const vorq_params *) { return 0; }

int write_nal_bs(void *handle, const uint8_t *data, int size) {
    bytestream *out = (bytestream *)handle;
    if (size < 0) return -1;
    if (size == 0) return 0;
    return fwrite(data, 1, (size_t)size, out->f) == (size_t)size ? size : -1;
}

int end_picture_bs(void *, const vorq_picture *) { return 0; }

// Buffered bytes reach the file only here: a failure to flush them (a full
// disk, a closed pipe) is a failed write.
int close_bs(void *handle) {
    bytestream *out = (bytestream *)handle;
    if (!out) return 0;
    int ret = fflush(out->f) || ferror(out->f) ? -1 : 0;
    if (!out->is_stdout && fclose(out->f)) ret = -1;
    delete out;
    return ret;
}

}  // namespace

const cli_output_ops bytestream_writer = {open_bs, set_param_bs, write_nal_bs, end_picture_bs, close_bs};
