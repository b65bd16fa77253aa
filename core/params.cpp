// One-line rendering of the settings (placeholder).
#include "core/common.h"

char *vorq_param_to_string(const vorq_params *, int) {
    char *s = (char *)vorq_malloc(1000);
    if (s) s[0] = 0;
    return s;
}
