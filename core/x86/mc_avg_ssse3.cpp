// SSSE3 forms of the averaged-prediction SATD (core/x86/mc_avg_cmp.h): the
// differences in one pmaddubsw, the 4x4 block in one pair of registers. SAD
// has nothing to gain from SSSE3 and keeps the SSE2 forms.
#include "core/x86/mc_avg_cmp.h"
#include "core/x86/mc_x86.h"

void mc_init_avg_cmp_ssse3(unsigned int, mc_table *t) {
    static const pixel_cmp_avg2_fn satd[MC_LUMA_SIZE_COUNT] = MC_AVG_CMP_SIZES(satd_avg2_128);
    for (int i = 0; i < MC_LUMA_SIZE_COUNT; i++) t->satd_avg2[i] = satd[i];
}
