// Output writers of the front end.
#pragma once

#include <cstdint>

#include "core/vorq.h"

struct cli_output_ops {
    int (*open_output)(const char *name, void **handle);  // 0 on success
    int (*set_output_param)(void *handle, const vorq_params *param);
    // Bytes taken, or -1 on a failed write.
    int (*write_nal)(void *handle, const uint8_t *data, int size);
    int (*end_output_picture)(void *handle, const vorq_picture *pic);
    // 0 on success; -1 when finishing the file failed.
    int (*close_output)(void *handle);
};

extern const cli_output_ops bytestream_writer;
extern const cli_output_ops mkv_output;
