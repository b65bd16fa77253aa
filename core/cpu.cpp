// CPU feature detection through the compiler's CPUID support.
#include "core/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

unsigned int vorq_cpu_detect(void) {
    unsigned int cpu = 0;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("mmx")) return 0;
    cpu |= VORQ_CPU_MMX;
    // SSE brings the integer extensions that AMD sold as MMX extensions.
    if (__builtin_cpu_supports("sse")) cpu |= VORQ_CPU_MMXEXT | VORQ_CPU_SSE;
    if (__builtin_cpu_supports("sse2")) cpu |= VORQ_CPU_SSE2;
    // The 3DNow! and AMD MMX-extension bits live in the extended leaf, which
    // __builtin_cpu_supports does not name.
    unsigned int eax, ebx, ecx, edx;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) && eax >= 0x80000001u &&
        __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) {
        if (edx & (1u << 31)) cpu |= VORQ_CPU_3DNOW;
        if (__builtin_cpu_is("amd") && (edx & (1u << 22))) cpu |= VORQ_CPU_MMXEXT;
    }
    // SSSE3 and AVX2 only with SSE2 under them, as every variant assumes;
    // the AVX2 test includes the operating system's support of the registers.
    if ((cpu & VORQ_CPU_SSE2) && __builtin_cpu_supports("ssse3")) cpu |= VORQ_CPU_SSSE3;
    if ((cpu & VORQ_CPU_SSSE3) && __builtin_cpu_supports("avx2")) cpu |= VORQ_CPU_AVX2;
#endif
    return cpu;
}

unsigned int cpu_usable(unsigned int cpu) {
    static const unsigned int have = vorq_cpu_detect();
    return cpu & have;
}

void vorq_cpu_restore(unsigned int cpu) { (void)cpu; }
