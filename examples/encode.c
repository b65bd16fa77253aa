/* A minimal program on the vorq library: opens an encoder with the default
 * settings and a few changes, feeds it generated pictures, drains the
 * pictures it still holds and writes an Annex B byte stream.
 *
 *   encode OUT.264 [RECON.yuv [BFRAMES]]
 *
 * RECON.yuv, when given, receives the encoder's reconstruction of every
 * picture (planar I420, in coding order): what a decoder must produce.
 * BFRAMES (default 2) is the most B pictures between two references.
 *
 * Build it against an installed library with
 *   cc encode.c $(pkg-config --cflags --libs vorq) -o encode
 * or, for the static library,
 *   cc encode.c -static $(pkg-config --static --cflags --libs vorq) -o encode
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorq.h>

#define WIDTH 176
#define HEIGHT 144
#define FRAMES 30

/* A picture that moves: a diagonal gradient sliding right and a bright
 * square sliding down, with chroma gradients. */
static void draw(vorq_picture *pic, int frame) {
    int x, y;
    for (y = 0; y < HEIGHT; y++)
        for (x = 0; x < WIDTH; x++) {
            int v = (x + y + 2 * frame) & 0xFF;
            if (x >= 40 && x < 72 && y >= frame * 2 && y < frame * 2 + 32) v = 235;
            pic->img.plane[0][y * pic->img.stride[0] + x] = (uint8_t)v;
        }
    for (y = 0; y < HEIGHT / 2; y++)
        for (x = 0; x < WIDTH / 2; x++) {
            pic->img.plane[1][y * pic->img.stride[1] + x] = (uint8_t)(128 + (x - frame) / 4);
            pic->img.plane[2][y * pic->img.stride[2] + x] = (uint8_t)(128 - y / 4);
        }
}

/* Escapes each unit into an Annex B unit (start code and emulation
 * prevention) and writes it. The units point into the encoder's buffer and
 * are only valid until the next vorq_encoder_encode call: use them now. */
static int write_units(FILE *out, const vorq_nal *nal, int count, unsigned char **buf, int *buf_size) {
    int i;
    for (i = 0; i < count; i++) {
        int size = *buf_size;
        int n = vorq_nal_encode(*buf, &size, 1, &nal[i]);
        if (n < 0) { /* too small: -n bytes are needed */
            unsigned char *bigger = realloc(*buf, (size_t)-n);
            if (!bigger) return -1;
            *buf = bigger;
            *buf_size = -n;
            size = *buf_size;
            n = vorq_nal_encode(*buf, &size, 1, &nal[i]);
            if (n < 0) return -1;
        }
        if (fwrite(*buf, 1, (size_t)n, out) != (size_t)n) return -1;
    }
    return 0;
}

/* The reconstruction is valid until the next call too. */
static int write_recon(FILE *f, const vorq_picture *rec) {
    int p, y;
    for (p = 0; p < 3; p++) {
        const int w = p ? WIDTH / 2 : WIDTH, h = p ? HEIGHT / 2 : HEIGHT;
        for (y = 0; y < h; y++)
            if (fwrite(rec->img.plane[p] + y * rec->img.stride[p], 1, (size_t)w, f) != (size_t)w) return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    vorq_params param;
    vorq_picture pic, rec;
    vorq_encoder *enc;
    vorq_nal *nal;
    int nal_count, frame, coded = 0, failed = 0;
    int buf_size = 1 << 16;
    unsigned char *buf;
    FILE *out, *recon = NULL;

    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s OUT.264 [RECON.yuv [BFRAMES]]\n", argv[0]);
        return 1;
    }

    /* Start from the defaults, then set what this program needs. */
    vorq_param_default(&param);
    param.width = WIDTH;
    param.height = HEIGHT;
    param.fps_num = 25;
    param.fps_den = 1;
    param.keyint = 12;                 /* an IDR picture at least every 12 */
    param.bframes = argc > 3 ? atoi(argv[3]) : 2;
    param.qp = 28;                     /* constant quantiser */
    param.ref = 2;
    param.log_level = VORQ_LOG_WARNING; /* no summary on standard error */

    /* The encoder copies the settings: param may go out of scope now. */
    enc = vorq_encoder_open(&param);
    if (!enc) {
        fprintf(stderr, "encode: invalid settings\n");
        return 1;
    }
    out = fopen(argv[1], "wb");
    if (argc > 2) recon = fopen(argv[2], "wb");
    buf = malloc((size_t)buf_size);
    if (!out || (argc > 2 && !recon) || !buf || vorq_picture_alloc(&pic, VORQ_CSP_I420, WIDTH, HEIGHT)) {
        fprintf(stderr, "encode: cannot open the output or allocate the picture\n");
        return 1;
    }

    /* The caller owns its picture: the encoder copies it during the call,
     * so the same one is filled again for every frame. */
    for (frame = 0; frame < FRAMES && !failed; frame++) {
        draw(&pic, frame);
        pic.type = VORQ_TYPE_AUTO; /* let the encoder choose the type */
        pic.qp_plus1 = 0;
        pic.pts = frame;
        if (vorq_encoder_encode(enc, &nal, &nal_count, &pic, &rec) < 0) failed = 1;
        else if (nal_count > 0) {
            coded++;
            if (write_units(out, nal, nal_count, &buf, &buf_size) || (recon && write_recon(recon, &rec))) failed = 1;
        }
    }

    /* Drain: with B pictures the encoder holds pictures back until a later
     * one is seen. Call without a picture until a call returns nothing. */
    while (!failed) {
        if (vorq_encoder_encode(enc, &nal, &nal_count, NULL, &rec) < 0) failed = 1;
        else if (nal_count == 0) break;
        else {
            coded++;
            if (write_units(out, nal, nal_count, &buf, &buf_size) || (recon && write_recon(recon, &rec))) failed = 1;
        }
    }

    vorq_encoder_close(enc);
    vorq_picture_clean(&pic);
    free(buf);
    if (fclose(out)) failed = 1;
    if (recon && fclose(recon)) failed = 1;
    if (failed || coded != FRAMES) {
        fprintf(stderr, "encode: failed after %d pictures\n", coded);
        return 1;
    }
    printf("encode: %d pictures written to %s\n", coded, argv[1]);
    return 0;
}
