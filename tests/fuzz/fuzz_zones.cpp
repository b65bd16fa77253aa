// Zones text through encoder set-up, in constant-QP and in bit-rate mode,
// then two tiny pictures: a zones text that open accepts must encode.
#include <string>

#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string zones((const char *)data, size);  // cut at the first NUL, as a C string is
    for (int mode = 0; mode < 2; mode++) {
        vorq_params p;
        vorq_param_default(&p);
        p.log_callback = fuzz::quiet_log;
        p.log_level = VORQ_LOG_DEBUG;
        p.width = 32;
        p.height = 16;
        p.bframes = 1;
        p.zones = zones.c_str();
        if (mode) {
            p.use_bitrate = 1;
            p.bitrate = 100;
        }
        fuzz::encode_pictures(&p, 2);
    }
    return 0;
}
