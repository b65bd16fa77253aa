// SSE2 forms of the averaged-prediction comparisons (core/x86/mc_avg_cmp.h).
#include "core/x86/mc_avg_cmp.h"
#include "core/x86/mc_x86.h"

// Both function families expand the same size list, so index i means the same block size for SAD
// and SATD, starting with 16x16.
void mc_init_avg_cmp_sse2(unsigned int, mc_table *t) {
    static const pixel_cmp_avg2_fn sad[MC_LUMA_SIZE_COUNT] = MC_AVG_CMP_SIZES(sad_avg2_128);
    static const pixel_cmp_avg2_fn satd[MC_LUMA_SIZE_COUNT] = MC_AVG_CMP_SIZES(satd_avg2_128);
    for (int i = 0; i < MC_LUMA_SIZE_COUNT; i++) t->sad_avg2[i] = sad[i], t->satd_avg2[i] = satd[i];
}
