// Placeholder until the AVI reader lands.
#include <cstdio>

#include "frontend/input.h"

static int open_avi(const char *name, void **handle, vorq_params *) {
    fprintf(stderr, "avis [error]: AVI input is not available yet (%s)\n", name);
    *handle = nullptr;
    return -1;
}
static int total_avi(void *, int, int) { return -1; }
static int read_avi(vorq_picture *, void *, int, int, int) { return INPUT_ERROR; }
static int close_avi(void *) { return 0; }

const cli_input_ops avi_reader = {open_avi, total_avi, read_avi, close_avi};
