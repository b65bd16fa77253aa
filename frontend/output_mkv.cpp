// Placeholder until the Matroska writer lands.
#include <cstdio>

#include "frontend/output.h"

static int open_mkv(const char *name, void **handle) {
    fprintf(stderr, "mkv [error]: Matroska output is not available yet (%s)\n", name);
    *handle = nullptr;
    return -1;
}
static int set_param_mkv(void *, const vorq_params *) { return -1; }
static int write_nal_mkv(void *, const uint8_t *, int) { return -1; }
static int end_picture_mkv(void *, const vorq_picture *) { return -1; }
static int close_mkv(void *) { return 0; }

const cli_output_ops mkv_output = {open_mkv, set_param_mkv, write_nal_mkv, end_picture_mkv, close_mkv};
