// Logging, aligned allocation, files, clock, parameter defaults and pictures.
#include "core/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>


// Supplies services that other code leans on, with memory as the common thread: the text from
// vorq_slurp_file and the planes from vorq_picture_alloc are both vorq_malloc blocks aligned to 32
// bytes, and both go back through vorq_free. Messages funnel into vorq_log_v, which picks the
// callback of a parameter record or, without a record, the stderr sink that vorq_param_default
// also installs. A picture is allocated first and cleaned last, since its first plane pointer is
// what owns the memory.
void *vorq_malloc(size_t size) {
    // The platform's aligned allocator keeps the whole pointer itself, so
    // nothing is stored in front of the block.
    void *p = nullptr;
    // A size of 0 is raised to 1, so a null result means failure and nothing else.
    if (posix_memalign(&p, 32, size ? size : 1)) return nullptr;
    return p;
}

void vorq_free(void *p) { free(p); }

static const char *level_name(int level) {
    switch (level) {
    case VORQ_LOG_ERROR: return "error";
    case VORQ_LOG_WARNING: return "warning";
    case VORQ_LOG_INFO: return "info";
    case VORQ_LOG_DEBUG: return "debug";
    default: return "unknown";
    }
}

void vorq_log_default(void *, int level, const char *fmt, va_list args) {
    if (!fmt) return;
    fprintf(stderr, "vorq [%s]: ", level_name(level));
    vfprintf(stderr, fmt, args);
}

// A message passes when its level is at most the threshold, and a record with a null callback is
// silent. Only one branch consumes args, because a va_list cannot be walked twice.
void vorq_log_v(const vorq_params *p, int level, const char *fmt, va_list args) {
    if (!fmt) return;
    if (!p) {
        if (level <= VORQ_LOG_INFO) vorq_log_default(nullptr, level, fmt, args);
    } else if (level <= p->log_level && p->log_callback) {
        // A slice coded on a worker thread may report an internal error: the
        // caller's callback never runs on two threads at once.
        static std::mutex one_at_a_time;
        // One lock serves all records, and it is not recursive: a callback must not log through a
        // record again from inside itself.
        std::lock_guard<std::mutex> held(one_at_a_time);
        p->log_callback(p->log_private, level, fmt, args);
    }
}

void vorq_log_params(const vorq_params *p, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vorq_log_v(p, level, fmt, args);
    va_end(args);
}

char *vorq_slurp_file(const char *filename) {
    if (!filename) return nullptr;
    // Opened without blocking: a pipe nobody writes would hold the open for
    // ever, and a pipe is refused below anyway.
    const int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        // Without a FILE the descriptor is still ours to close; once fdopen succeeds, fclose
        // closes both.
        close(fd);
        return nullptr;
    }
    struct stat st;
    // Set to null before the first jump to fail, which frees it whether or not it was allocated.
    char *buf = nullptr;
    long size;
    // A directory or a pipe has no meaningful size: refuse anything that is
    // not a regular file.
    if (fstat(fileno(f), &st) || !S_ISREG(st.st_mode)) goto fail;
    // The lower test catches both an ftell failure (-1) and an empty file (0); the upper one
    // leaves room for the two bytes added below.
    if (fseek(f, 0, SEEK_END) || (size = ftell(f)) < 1 || size > INT_MAX - 2) goto fail;
    if (fseek(f, 0, SEEK_SET)) goto fail;
    buf = (char *)vorq_malloc((size_t)size + 2);
    if (!buf) goto fail;
    if (fread(buf, 1, (size_t)size, f) != (size_t)size) goto fail;
    // The text ends in a newline and a NUL: a file holding "ab" has size 2, gets the newline at
    // index 2 and the NUL at index 3, filling all 4 bytes.
    if (buf[size - 1] != '\n') buf[size++] = '\n';
    buf[size] = 0;
    fclose(f);
    return buf;
fail:
    vorq_free(buf);
    fclose(f);
    return nullptr;
}

int64_t vorq_mdate(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The unit is microseconds but the step is a millisecond: 1 s and 234567 us give (1000 + 234)
    // * 1000 = 1234000.
    return ((int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000) * 1000;
}

void vorq_param_default(vorq_params *p) {
    if (!p) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "vorq_param_default: the parameter record is NULL\n");
        return;
    }
    // Fields not assigned below stay zero or null, so this has to come first.
    memset(p, 0, sizeof(*p));
    p->cpu = vorq_cpu_detect();
    p->threads = 1;
    p->csp = VORQ_CSP_I420;
    p->level_idc = 51;

    p->videoformat = 5;
    p->colorprim = 2;
    p->transfer = 2;
    p->colormatrix = 2;

    p->fps_num = 25;
    p->fps_den = 1;
    p->ref = 1;
    p->keyint = 250;
    p->keyint_min = 25;
    p->scenecut = 40;
    p->b_adapt = 1;
    p->deblock = 1;
    p->cabac = 1;

    // A weight of 16 is neutral: cqm_init computes base * 16 / weight, which then returns the base
    // itself.
    memset(p->cqm_4iy, 16, sizeof(p->cqm_4iy));
    memset(p->cqm_4ic, 16, sizeof(p->cqm_4ic));
    memset(p->cqm_4py, 16, sizeof(p->cqm_4py));
    memset(p->cqm_4pc, 16, sizeof(p->cqm_4pc));
    memset(p->cqm_8iy, 16, sizeof(p->cqm_8iy));
    memset(p->cqm_8py, 16, sizeof(p->cqm_8py));

    p->log_callback = vorq_log_default;
    p->log_level = VORQ_LOG_INFO;

    p->intra = VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_I8x8;
    p->inter = VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_I8x8 | VORQ_ANALYSE_PSUB16x16 | VORQ_ANALYSE_BSUB16x16;
    p->direct = VORQ_DIRECT_PRED_TEMPORAL;
    p->me = VORQ_ME_HEX;
    p->me_range = 16;
    p->mv_range = -1;
    p->subme = 5;
    p->chroma_me = 1;
    p->fast_pskip = 1;
    p->psnr = 1;

    p->qp = 26;
    p->qpmin = 10;
    p->qpmax = 51;
    p->qpstep = 4;
    p->bitrate = 1000;
    p->ratetol = 1.0f;
    p->vbv_init = 0.9f;
    p->ip_ratio = 1.4f;
    p->pb_ratio = 1.3f;
    p->stat_out = "vorq_2pass.log";
    p->stat_in = "vorq_2pass.log";
    p->rceq = "blurCplx^(1-qComp)";
    p->qcomp = 0.6f;
    p->qblur = 0.5f;
    p->cplxblur = 20.0f;

    p->repeat_headers = 1;
}

int vorq_picture_alloc(vorq_picture *pic, int csp, int width, int height) {
    if (!pic) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "vorq_picture_alloc: the picture is NULL\n");
        return -1;
    }
    pic->type = VORQ_TYPE_AUTO;
    pic->qp_plus1 = 0;
    pic->img.csp = csp;
    pic->img.plane_count = 0;
    // Cleared before any check can fail, so a failed picture can still be passed to
    // vorq_picture_clean. A block the picture already held is not freed here; clean it first.
    for (int i = 0; i < 4; i++) {
        pic->img.stride[i] = 0;
        pic->img.plane[i] = nullptr;
    }
    if (width <= 0 || height <= 0 || width > VORQ_MAX_DIMENSION || height > VORQ_MAX_DIMENSION) {
        fprintf(stderr, "invalid picture size (%dx%d)\n", width, height);
        return -1;
    }
    // With both sides at most 16384, n is at most 2^28 and the largest layout, 4 * n, is 2^30
    // bytes.
    const int64_t n = (int64_t)width * height;
    int64_t size;
    int planes;
    int64_t off[3] = {0, 0, 0};
    int stride[3] = {0, 0, 0};
    switch (csp & VORQ_CSP_MASK) {
    case VORQ_CSP_I420:
    case VORQ_CSP_YV12:
        // For 640x480, n is 307200: the chroma planes start at 307200 and 384000, and the block is
        // 460800 bytes.
        planes = 3; size = n * 3 / 2; off[1] = n; off[2] = n + n / 4;
        stride[0] = width; stride[1] = stride[2] = width / 2;
        break;
    case VORQ_CSP_I422:
        planes = 3; size = 2 * n; off[1] = n; off[2] = n + n / 2;
        stride[0] = width; stride[1] = stride[2] = width / 2;
        break;
    case VORQ_CSP_I444:
        planes = 3; size = 3 * n; off[1] = n; off[2] = 2 * n;
        stride[0] = stride[1] = stride[2] = width;
        break;
    case VORQ_CSP_YUYV: planes = 1; size = 2 * n; stride[0] = 2 * width; break;
    case VORQ_CSP_RGB:
    case VORQ_CSP_BGR: planes = 1; size = 3 * n; stride[0] = 3 * width; break;
    case VORQ_CSP_BGRA: planes = 1; size = 4 * n; stride[0] = 4 * width; break;
    default:
        fprintf(stderr, "invalid CSP\n");
        return -1;
    }
    uint8_t *block = (uint8_t *)vorq_malloc((size_t)size);
    if (!block) {
        fprintf(stderr, "cannot allocate a %dx%d picture\n", width, height);
        return -1;
    }
    pic->img.plane_count = planes;
    for (int i = 0; i < planes; i++) {
        pic->img.plane[i] = block + off[i];
        pic->img.stride[i] = stride[i];
    }
    return 0;
}

void vorq_picture_clean(vorq_picture *pic) {
    if (!pic) return;
    // The other planes point into the same block, so only plane 0 is freed. Zeroing the record
    // makes a second call harmless.
    vorq_free(pic->img.plane[0]);
    memset(pic, 0, sizeof(*pic));
}
