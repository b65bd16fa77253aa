/* The public header compiles as C and the library links from a C program:
 * defaults, pictures, the settings text, the log sink, a whole encode
 * with escaping, and NULL pointers at every entry point. */
#define _GNU_SOURCE /* MAP_ANONYMOUS, MAP_NORESERVE */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "core/vorq.h"

static char logged[64];

static void log_to_buffer(void *priv, int level, const char *fmt, va_list args) {
    (void)priv;
    if (level == VORQ_LOG_ERROR) vsnprintf(logged, sizeof(logged), fmt, args);
}

static int fail(const char *what) {
    fprintf(stderr, "c_api: %s\n", what);
    return 1;
}

/* The bytes of one picture's NAL units, escaped, from a new encoder. */
static size_t encode_one(const vorq_params *p, vorq_picture *pic, unsigned char *dst, size_t room) {
    vorq_encoder *h = vorq_encoder_open(p);
    size_t used = 0;
    vorq_nal *nal;
    int n;
    if (!h) return 0;
    if (vorq_encoder_encode(h, &nal, &n, pic, NULL) == 0)
        for (int k = 0; k < n; k++) {
            int size = (int)(room - used);
            const int r = vorq_nal_encode(dst + used, &size, 1, &nal[k]);
            if (r <= 0) {
                used = 0;
                break;
            }
            used += (size_t)r;
        }
    vorq_encoder_close(h);
    return used;
}

/* Rows about 2 GiB apart, upright and flipped: every row address needs
 * 64-bit arithmetic. The planes lie in address space reserved without
 * memory; only the rows used are touched. The stream must equal that of
 * the same picture in compact planes. */
static int huge_strides(const vorq_params *base) {
    const int stride = INT_MAX - 63;
    const size_t rows = 16 + 8 + 8;
    const size_t span = rows * (size_t)stride;
    static unsigned char want[65536], got[65536];
    vorq_params p = *base;
    vorq_picture compact_pic;
    const vorq_picture *compact = &compact_pic;
    p.bframes = 0;
    p.log_callback = NULL;
    if (vorq_picture_alloc(&compact_pic, VORQ_CSP_I420, 32, 16) != 0) return fail("picture");
    for (int i = 0; i < 3; i++)
        for (int y = 0; y < (i ? 8 : 16); y++)
            for (int x = 0; x < (i ? 16 : 32); x++)
                compact_pic.img.plane[i][y * compact_pic.img.stride[i] + x] = (unsigned char)(x * 7 + y * 29 + i * 50);
    const size_t want_size = encode_one(&p, &compact_pic, want, sizeof(want));
    if (!want_size) return fail("compact picture");
    unsigned char *map = mmap(NULL, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        printf("c_api: no room for %zu bytes of address space: huge strides not tried\n", span);
        vorq_picture_clean(&compact_pic);
        return 0;
    }
    int bad = 0;
    for (int flip = 0; flip < 2 && !bad; flip++) {
        vorq_picture pic = *compact;
        const int heights[3] = {16, 8, 8};
        unsigned char *start = map;
        for (int i = 0; i < 3; i++) {
            pic.img.plane[i] = start;
            pic.img.stride[i] = stride;
            for (int y = 0; y < heights[i]; y++) {
                /* Flipped, the picture's first row is the plane's last. */
                const int from = flip ? heights[i] - 1 - y : y;
                memcpy(start + (size_t)y * (size_t)stride, compact->img.plane[i] + from * compact->img.stride[i],
                       (size_t)(i ? 16 : 32));
            }
            start += (size_t)heights[i] * (size_t)stride;
        }
        pic.img.csp = VORQ_CSP_I420 | (flip ? VORQ_CSP_VFLIP : 0);
        const size_t got_size = encode_one(&p, &pic, got, sizeof(got));
        if (got_size != want_size || memcmp(got, want, want_size)) bad = fail(flip ? "huge flipped strides" : "huge strides");
    }
    munmap(map, span);
    vorq_picture_clean(&compact_pic);
    return bad;
}

int main(void) {
    vorq_params p;
    vorq_picture pic, out;
    vorq_param_default(&p);
    if (p.width != 0 || p.qp != 26 || p.keyint != 250) return fail("unexpected defaults");
    if (vorq_picture_alloc(&pic, VORQ_CSP_I420, 32, 16) != 0) return fail("picture");
    memset(pic.img.plane[0], 128, 32 * 16 * 3 / 2);

    char *s = vorq_param_to_string(&p, 1);
    if (!s || strncmp(s, "0x0 fps=25/1 cabac=1 ref=1", 26)) return fail("settings text");
    vorq_free(s);

    p.width = 32;
    p.height = 16;
    p.bframes = 1;
    p.log_level = VORQ_LOG_ERROR;
    p.log_callback = log_to_buffer;
    vorq_encoder *h = vorq_encoder_open(&p);
    if (!h) return fail("open");
    /* Messages reach the caller's sink, formatted, and only up to its level. */
    vorq_log(h, VORQ_LOG_DEBUG, "hidden %d\n", 1);
    if (logged[0]) return fail("log level");
    vorq_log(h, VORQ_LOG_ERROR, "shown %d\n", 2);
    if (strcmp(logged, "shown 2\n")) return fail("log callback");
    unsigned char buf[4096];
    int units = 0;
    for (int i = 0; i < 4; i++) {
        vorq_nal *nal;
        int n;
        pic.pts = i;
        if (vorq_encoder_encode(h, &nal, &n, i < 3 ? &pic : NULL, &out) < 0) return fail("encode");
        for (int k = 0; k < n; k++) {
            int size = (int)sizeof(buf);
            if (vorq_nal_encode(buf, &size, 1, &nal[k]) <= 0 || buf[3] != 1) return fail("escape");
            units++;
        }
    }
    /* SEI, SPS, PPS and three slices. */
    if (units != 6) return fail("unit count");

    /* Every entry point checks its pointers: the error value and a message,
     * never a crash. */
    {
        vorq_nal *nal = NULL;
        int n = 7;
        logged[0] = 0;
        if (vorq_encoder_encode(h, NULL, &n, &pic, &out) != -1) return fail("encode without a NAL list pointer");
        if (strcmp(logged, "vorq_encoder_encode: the NAL list pointer is NULL\n")) return fail("NAL list message");
        if (vorq_encoder_encode(h, &nal, NULL, &pic, &out) != -1) return fail("encode without a count pointer");
        if (strcmp(logged, "vorq_encoder_encode: the NAL count pointer is NULL\n")) return fail("count message");
        if (vorq_encoder_encode(NULL, &nal, &n, &pic, &out) != -1 || nal || n) return fail("encode without encoder");
        if (vorq_encoder_params(NULL) != NULL) return fail("params of no encoder");
        if (vorq_encoder_temp_file(NULL) != NULL) return fail("temporary file of no encoder");
        if (vorq_encoder_temp_file(h) != NULL) return fail("temporary file without a first pass");
        if (vorq_param_to_string(NULL, 1) != NULL) return fail("settings text of no record");
        if (vorq_encoder_open(NULL) != NULL) return fail("open without a record");
        if (vorq_picture_alloc(NULL, VORQ_CSP_I420, 16, 16) != -1) return fail("picture alloc without a picture");
        vorq_picture_clean(NULL);
        vorq_param_default(NULL);
        vorq_encoder_close(NULL);
        vorq_encoder_input_complete(NULL, 0);
        vorq_free(NULL);
        if (vorq_slurp_file(NULL) != NULL) return fail("slurp without a name");
        vorq_nal unit = {3, 7, 0, NULL};
        int room = 0;
        if (vorq_nal_encode(buf, NULL, 1, &unit) != 0) return fail("escape without a size");
        room = 64;
        if (vorq_nal_encode(buf, &room, 1, NULL) != 0 || room != 0) return fail("escape without a unit");
        /* A NULL destination asks for the size. */
        room = 64;
        if (vorq_nal_encode(NULL, &room, 1, &unit) != -5 || room != 0) return fail("size query");
        /* A NULL plane is reported as such, not as a stride problem. */
        vorq_picture bad = pic;
        bad.img.plane[1] = NULL;
        logged[0] = 0;
        if (vorq_encoder_encode(h, &nal, &n, &bad, &out) != -1) return fail("NULL plane accepted");
        if (strcmp(logged, "invalid picture: plane 1 is NULL\n")) return fail("NULL plane message");
        /* Refused pictures take no frame of the encoder's small pool: more
         * of them than it holds, then a good picture is still coded. */
        for (int i = 0; i < 8; i++)
            if (vorq_encoder_encode(h, &nal, &n, &bad, &out) != -1) return fail("NULL plane accepted again");
        int slices = 0;
        for (int i = 0; i < 3; i++) {
            if (vorq_encoder_encode(h, &nal, &n, i ? NULL : &pic, &out) < 0) return fail("encode after refusals");
            for (int k = 0; k < n; k++) slices += nal[k].type == 1 || nal[k].type == 5;
        }
        if (slices != 1) return fail("picture after refusals");
    }
    vorq_encoder_close(h);

    /* Forced QPs and types anywhere in the int range are clamped or
     * ignored, never overflowed (the sanitizer build aborts on that). */
    {
        const int forced[] = {INT_MIN, -2, 53, INT_MAX};
        p.bframes = 0;
        h = vorq_encoder_open(&p);
        if (!h) return fail("open for forced QPs");
        for (int i = 0; i < 4; i++) {
            vorq_nal *nal;
            int n;
            pic.qp_plus1 = forced[i];
            pic.type = forced[i];
            if (vorq_encoder_encode(h, &nal, &n, &pic, &out) < 0 || n < 1) return fail("forced QP picture");
            if (out.qp_plus1 != (forced[i] < 0 ? 1 : 52)) return fail("forced QP not clamped");
        }
        vorq_encoder_close(h);
        pic.qp_plus1 = 0;
        pic.type = VORQ_TYPE_AUTO;
    }
    if (huge_strides(&p)) return 1;
    vorq_picture_clean(&pic);
    return 0;
}
