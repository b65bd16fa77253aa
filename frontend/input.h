// Input readers of the front end.
#pragma once

#include "core/vorq.h"

// read_input_frame results: a clean end of input is not an error.
enum { INPUT_OK = 0, INPUT_END = 1, INPUT_ERROR = -1 };

struct cli_input_ops {
    // 0 on success, negative on failure (after a message). May fill width,
    // height, fps_num, fps_den and the sample aspect ratio.
    int (*open_input)(const char *name, void **handle, vorq_params *param);
    // Pictures the input holds, 0 when it cannot tell, negative on error.
    int (*input_frame_total)(void *handle, int width, int height);
    // INPUT_OK, INPUT_END, or INPUT_ERROR after a message on standard error.
    int (*read_input_frame)(vorq_picture *pic, void *handle, int index, int width, int height);
    int (*close_input)(void *handle);
};

extern const cli_input_ops yuv_reader;
extern const cli_input_ops avi_reader;
extern const cli_input_ops y4m_reader;
