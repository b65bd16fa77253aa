// Annex B byte-stream writer (placeholder).
#include "frontend/output.h"

static int open_bs(const char *, void **handle) { *handle = nullptr; return -1; }
static int set_param_bs(void *, const vorq_params *) { return 0; }
static int write_nal_bs(void *, const uint8_t *, int) { return -1; }
static int end_picture_bs(void *, const vorq_picture *) { return 0; }
static int close_bs(void *) { return 0; }

const cli_output_ops bytestream_writer = {open_bs, set_param_bs, write_nal_bs, end_picture_bs, close_bs};
