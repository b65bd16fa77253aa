// AVX2 form of the averaged-prediction SATD at 16x16 (core/x86/mc_avg_cmp.h),
// installed where the pixel table installs its AVX2 SATD at that size: a
// whole 16-sample row per register, as that SATD reads it.
#include "core/x86/mc_avg_cmp.h"
#include "core/x86/mc_x86.h"

namespace {

int satd_avg2_16x16_avx2(const pixel *s, int ss, const pixel *a, const pixel *b, int rs) {
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < 16; y += 4) {
        __m256i r[4];
        for (int k = 0; k < 4; k++)
            r[k] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16_u8(prow(s, ss, y + k))),
                                    _mm256_cvtepu8_epi16(avg16_u8(prow(a, rs, y + k), prow(b, rs, y + k))));
        acc = _mm256_add_epi16(acc, satd_pair<v256>(r));
    }
    return v256::hsum32(_mm256_madd_epi16(acc, _mm256_set1_epi16(1)));
}

}  // namespace

void mc_init_avx2(unsigned int cpu, mc_table *t) {
    if (!(cpu & VORQ_CPU_3DNOW)) t->satd_avg2[0] = satd_avg2_16x16_avx2;
}
