// Helpers shared by the fuzz targets: inputs as files, a silent log sink,
// a private working directory and a small encode run.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common.h"
#include "core/vorq.h"

namespace fuzz {

// Fuzz input handed to a reader that wants a file name: an anonymous
// in-memory file, named through /proc so that fopen and open both work.
struct mem_file {
    int fd = -1;
    std::string path;
    mem_file(const uint8_t *data, size_t size, const char *name = "fuzz") {
        fd = memfd_create(name, MFD_CLOEXEC);
        if (fd < 0) abort();
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) abort();
            done += (size_t)n;
        }
        lseek(fd, 0, SEEK_SET);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    mem_file(const std::string &text, const char *name = "fuzz")
        : mem_file((const uint8_t *)text.data(), text.size(), name) {}
    ~mem_file() {
        if (fd >= 0) close(fd);
    }
    mem_file(const mem_file &) = delete;
    mem_file &operator=(const mem_file &) = delete;
};

// Formats every message, so that a format that does not match its
// arguments shows up under the sanitizers, but prints nothing.
inline void quiet_log(void *, int, const char *fmt, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
}

// A fresh directory for the files a target creates, removed entry by entry
// by clear(). When it becomes the working directory, whatever is created
// under a relative name lands there too; libFuzzer's own paths (corpus,
// artifacts, the binary in fork mode) must then be absolute.
struct work_dir {
    std::string path;
    explicit work_dir(bool enter) {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/vorq_fuzz_XXXXXX";
        if (!mkdtemp(templ.data())) abort();
        path = templ;
        if (enter && chdir(path.c_str())) abort();
    }
    // Removes every entry (the targets create plain files only; a directory
    // left by anything else is removed one level deep).
    void clear() const {
        DIR *d = opendir(path.c_str());
        if (!d) return;
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            const std::string p = path + "/" + e->d_name;
            if (unlink(p.c_str())) rmdir(p.c_str());
        }
        closedir(d);
    }
};

// Standard input and output of a fuzz target point at /dev/null: a reader
// told to read "-" sees an empty stream, a writer told to write "-" writes
// nowhere, and neither can block on a terminal.
inline void detach_stdio() {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) abort();
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (null_fd > 1) close(null_fd);
}

// Fills an allocated picture with a deterministic pattern derived from seed.
// Only 4:2:0 layouts have chroma planes of half the height.
inline void fill_picture(vorq_picture *pic, int height, uint32_t seed) {
    const int csp = pic->img.csp & VORQ_CSP_MASK;
    const bool half = csp == VORQ_CSP_I420 || csp == VORQ_CSP_YV12;
    for (int i = 0; i < pic->img.plane_count; i++) {
        const int rows = i && half ? height / 2 : height;
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < pic->img.stride[i]; x++) {
                seed = seed * 1664525u + 1013904223u;
                pic->img.plane[i][(size_t)y * pic->img.stride[i] + x] = (uint8_t)(seed >> 24);
            }
    }
}

// Drains an encoder: every delayed picture must come out within a bound, or
// the pipeline is stuck.
inline void drain(vorq_encoder *h, int bound) {
    for (int i = 0;; i++) {
        vorq_nal *nal = nullptr;
        int count = 0;
        if (vorq_encoder_encode(h, &nal, &count, nullptr, nullptr) < 0 || count == 0) return;
        if (i >= bound) {
            fprintf(stderr, "the encoder still returns pictures after %d drain calls\n", bound);
            abort();
        }
    }
}

// Opens an encoder on p and codes n small pictures of p's size; nothing
// happens when open refuses p.
inline void encode_pictures(const vorq_params *p, int n) {
    vorq_encoder *h = vorq_encoder_open(p);
    if (!h) return;
    vorq_picture pic;
    if (!vorq_picture_alloc(&pic, VORQ_CSP_I420, p->width, p->height)) {
        for (int i = 0; i < n; i++) {
            fill_picture(&pic, p->height, (uint32_t)i);
            pic.pts = i;
            vorq_nal *nal = nullptr;
            int count = 0;
            vorq_encoder_encode(h, &nal, &count, &pic, nullptr);
        }
        vorq_picture_clean(&pic);
    }
    drain(h, vorq_encoder_params(h)->bframes + 8);
    vorq_encoder_close(h);
}

}  // namespace fuzz
