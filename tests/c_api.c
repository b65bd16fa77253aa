/* The public header compiles as C and the library links from a C program. */
#include <stdio.h>
#include <string.h>

#include "core/vorq.h"

int main(void) {
    vorq_params p;
    vorq_picture pic;
    vorq_param_default(&p);
    if (p.width != 0 || p.qp != 26 || p.keyint != 250) {
        fprintf(stderr, "unexpected defaults\n");
        return 1;
    }
    if (vorq_picture_alloc(&pic, VORQ_CSP_I420, 32, 16) != 0) return 1;
    memset(pic.img.plane[0], 128, 32 * 16 * 3 / 2);
    vorq_picture_clean(&pic);
    char *s = vorq_param_to_string(&p, 1);
    if (!s) return 1;
    vorq_free(s);
    return 0;
}
