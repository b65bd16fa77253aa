/* The public header compiles as C and the library links from a C program:
 * defaults, pictures, the settings text, the log sink, a whole encode
 * with escaping, and NULL pointers at every entry point. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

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
    }
    vorq_encoder_close(h);
    vorq_picture_clean(&pic);
    return 0;
}
