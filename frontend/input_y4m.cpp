// Placeholder until the YUV4MPEG2 reader lands.
#include <cstdio>

#include "frontend/input.h"

static int open_y4m(const char *name, void **handle, vorq_params *) {
    fprintf(stderr, "y4m [error]: YUV4MPEG2 input is not available yet (%s)\n", name);
    *handle = nullptr;
    return -1;
}
static int total_y4m(void *, int, int) { return -1; }
static int read_y4m(vorq_picture *, void *, int, int, int) { return INPUT_ERROR; }
static int close_y4m(void *) { return 0; }

const cli_input_ops y4m_reader = {open_y4m, total_y4m, read_y4m, close_y4m};
