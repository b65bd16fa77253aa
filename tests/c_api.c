/* The public header compiles as C and the library links from a C program:
 * defaults, pictures, the settings text, the log sink, and a whole encode
 * with escaping. */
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
    vorq_encoder_close(h);
    vorq_picture_clean(&pic);
    return 0;
}
