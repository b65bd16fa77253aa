// Quantisation-matrix file parser on arbitrary text. An accepted file must
// leave every list with weights of 1 to 255, which the scaling-list syntax
// and the quantiser's divisions rely on.
#include "core/cqm.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::mem_file f(data, size, "matrix.cfg");
    vorq_params p;
    vorq_param_default(&p);
    p.log_callback = fuzz::quiet_log;
    // Poison the lists: an accepted file must have written every entry.
    uint8_t *lists[] = {p.cqm_4iy, p.cqm_4ic, p.cqm_4py, p.cqm_4pc, p.cqm_8iy, p.cqm_8py};
    const int sizes[] = {16, 16, 16, 16, 64, 64};
    for (int k = 0; k < 6; k++) memset(lists[k], 0, (size_t)sizes[k]);
    if (cqm_parse_file(&p, f.path.c_str()) == 0) {
        for (int k = 0; k < 6; k++)
            for (int i = 0; i < sizes[k]; i++)
                if (lists[k][i] == 0) {
                    fprintf(stderr, "accepted matrix file left list %d entry %d at 0\n", k, i);
                    abort();
                }
    }
    return 0;
}
