// Raw YUV reader (placeholder).
#include "frontend/input.h"

static int open_yuv(const char *, void **handle, vorq_params *) { *handle = nullptr; return -1; }
static int total_yuv(void *, int, int) { return 0; }
static int read_yuv(vorq_picture *, void *, int, int, int) { return INPUT_ERROR; }
static int close_yuv(void *) { return 0; }

const cli_input_ops yuv_reader = {open_yuv, total_yuv, read_yuv, close_yuv};
