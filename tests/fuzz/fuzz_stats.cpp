// A multipass statistics file of arbitrary bytes read by a second pass
// (with and without writing a further pass), then two tiny pictures.
#include "tests/fuzz/fuzz_util.h"

namespace {

const fuzz::work_dir &scratch() {
    static const fuzz::work_dir dir(false);
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    scratch();
    fuzz::mem_file stats(data, size, "stats.log");
    for (int write_too = 0; write_too < 2; write_too++) {
        vorq_params p;
        vorq_param_default(&p);
        p.log_callback = fuzz::quiet_log;
        p.log_level = VORQ_LOG_DEBUG;
        p.width = 32;
        p.height = 16;
        p.bframes = 1;
        p.use_bitrate = 1;
        p.bitrate = 100;
        p.stat_read = 1;
        p.stat_in = stats.path.c_str();
        p.stat_write = write_too;
        const std::string stat_out = scratch().path + "/next_pass.log";
        p.stat_out = stat_out.c_str();
        fuzz::encode_pictures(&p, 2);
    }
    scratch().clear();
    return 0;
}
