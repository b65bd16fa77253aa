// A zeroed encoder record whose log drops everything: the parsers of the
// rate control log through an encoder, and formatting every message (as
// quiet_log does) keeps a mismatched format visible to the sanitizers.
#pragma once

#include "encoder/encoder.h"
#include "tests/fuzz/fuzz_util.h"

namespace fuzz {

inline vorq_encoder *quiet_encoder() {
    static vorq_encoder *h = [] {
        vorq_encoder *e = new vorq_encoder();
        vorq_param_default(&e->params);
        e->params.log_callback = quiet_log;
        e->params.log_level = VORQ_LOG_DEBUG;
        return e;
    }();
    return h;
}

}  // namespace fuzz
