// Every vector variant against its plain definition: for each CPU-flag set
// the machine supports, every slot of the DSP registry (core/dsp.h) is run
// through the shared harness (tools/dsp_harness.h) on random and extreme
// inputs, once with the plain table and once with the variant's; a mismatch
// names the slot, the flags, the pattern and the first differing position.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/dsp.h"
#include "encoder/encoder.h"
#include "tools/dsp_harness.h"

namespace {

// Cumulative flag sets, one per instruction-set level the machine has.
std::vector<unsigned> flag_sets() {
    const unsigned have = vorq_cpu_detect();
    std::vector<unsigned> sets;
    for (int l = 1; l < DSP_LEVEL_COUNT; l++) {
        if ((have & dsp_level_flags[l]) != dsp_level_flags[l]) break;
        sets.push_back(dsp_level_flags[l] | (have & VORQ_CPU_3DNOW));
    }
    return sets;
}

std::string hex(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// Quantisation tables from weight lists: flat (16), small custom weights
// (the vector quantisers are installed) and weights down to 1 (multipliers
// past 16 bits: the table must fall back to code that handles them).
vorq_cqm_tables make_cqm(int kind, std::mt19937 &rng) {
    static uint8_t lists[3][6][64];
    const uint8_t *scaling_list[6];
    for (int k = 0; k < 6; k++) {
        for (int i = 0; i < 64; i++)
            lists[kind][k][i] = kind == 0 ? 16 : kind == 1 ? (uint8_t)(4 + rng() % 60) : (uint8_t)(1 + rng() % 255);
        scaling_list[k] = lists[kind][k];
    }
    vorq_cqm_tables t;
    cqm_init(&t, scaling_list);
    return t;
}

bool is_quant(dsp_shape s) { return s >= DSP_QUANT8x8 && s <= DSP_DEQUANT8x8; }

}  // namespace

// The registry lists every function pointer of vorq_dsp exactly once, and
// the harness can call each of its slots: a table slot without an entry, or
// an entry the variant test and the benchmark could not run, fails here.
TEST(Checkasm, RegistryCoversEveryDspSlot) {
    typedef void (*any_fn)();
    ASSERT_EQ(sizeof(vorq_dsp) % sizeof(any_fn), 0u);
    EXPECT_EQ((size_t)dsp_slot_count, sizeof(vorq_dsp) / sizeof(any_fn))
        << "vorq_dsp has slots that core/dsp.cpp's registry does not list";
    std::set<unsigned> offsets;
    for (int i = 0; i < dsp_slot_count; i++) {
        const dsp_slot &sl = dsp_slots[i];
        EXPECT_EQ(sl.offset % sizeof(any_fn), 0u) << sl.name;
        EXPECT_LT(sl.offset, sizeof(vorq_dsp)) << sl.name;
        EXPECT_TRUE(offsets.insert(sl.offset).second) << sl.name << " is listed twice";
    }
    std::mt19937 rng(3);
    const vorq_cqm_tables cqm = make_cqm(0, rng);
    vorq_dsp plain;
    dsp_init(&plain, 0, &cqm, 5, 0);
    auto io = std::make_unique<dsp_io>();
    for (int i = 0; i < dsp_slot_count; i++) {
        const dsp_slot &sl = dsp_slots[i];
        for (int size = 0; size < dsp_slot_size_count(sl); size++) {
            dsp_io_fill(io.get(), sl, rng, DSP_PAT_RANDOM, size, &cqm);
            // The one slot that is empty in the plain table has a reference.
            const bool called = dsp_slot_fn(&plain, sl) ? dsp_io_call(&plain, sl, io.get())
                                                        : dsp_io_call_reference(sl, io.get());
            EXPECT_TRUE(called) << sl.name << " " << dsp_slot_size_name(sl, size) << ": the harness cannot call it";
        }
    }
}

TEST(Checkasm, EverySlotMatchesThePlainDefinition) {
    std::mt19937 rng(1234);
    auto a = std::make_unique<dsp_io>(), b = std::make_unique<dsp_io>();
    for (int kind = 0; kind < 3; kind++) {
        const vorq_cqm_tables cqm = make_cqm(kind, rng);
        vorq_dsp ref;
        dsp_init(&ref, 0, &cqm, 5, 0);
        for (unsigned flags : flag_sets()) {
            vorq_dsp t;
            dsp_init(&t, flags, &cqm, 5, 0);
            int variants = 0;
            for (int i = 0; i < dsp_slot_count; i++) {
                const dsp_slot &sl = dsp_slots[i];
                // The other tables do not depend on the matrices.
                if (kind > 0 && !is_quant(sl.shape)) continue;
                void (*rf)() = dsp_slot_fn(&ref, sl), (*nf)() = dsp_slot_fn(&t, sl);
                if (!nf || nf == rf) continue;  // no variant installed
                variants++;
                const int sizes = dsp_slot_size_count(sl);
                const int trials = sizes > 1 ? 40 * sizes : 60;
                for (int trial = 0; trial < trials; trial++) {
                    const int pat = trial % DSP_PAT_COUNT, size = sizes > 1 ? trial % sizes : -1;
                    dsp_io_fill(a.get(), sl, rng, pat, size, &cqm);
                    *b = *a;
                    ASSERT_TRUE(rf ? dsp_io_call(&ref, sl, a.get()) : dsp_io_call_reference(sl, a.get())) << sl.name;
                    ASSERT_TRUE(dsp_io_call(&t, sl, b.get())) << sl.name;
                    const std::string diff = dsp_io_compare(*a, *b);
                    ASSERT_EQ(diff, "") << sl.name << " " << dsp_slot_size_name(sl, size) << " flags " << hex(flags)
                                        << " matrices " << kind << " pattern " << pat << " trial " << trial << ": "
                                        << diff;
                }
            }
            // The 128-bit variants exist from SSE2 on; a flag set that
            // installs nothing means the dispatch lost them.
            if (kind < 2) {
                EXPECT_GT(variants, 0) << "no variants installed for flags " << hex(flags);
            }
        }
    }
}

// With no CPU flags (--no-asm) every table holds exactly the plain code, and
// a flag the machine lacks selects nothing.
TEST(Checkasm, NoFlagsMeansPlainDefinitions) {
    dct_table d;
    dct_init(0, &d);
    EXPECT_EQ(d.residual_dct4x4, residual_dct4x4_c);
    EXPECT_EQ(d.add_idct4x4, add_idct4x4_c);
    EXPECT_EQ(d.residual_dct4_16x16, residual_dct4_16x16_c);
    EXPECT_EQ(d.add_idct8_16x16, add_idct8_16x16_c);
    EXPECT_EQ(d.hadamard4x4_dc, hadamard4x4_dc_c);
    EXPECT_EQ(d.ihadamard2x2_dc, hadamard2x2_dc_c);
    std::unique_ptr<vorq_cqm_tables> flat(new vorq_cqm_tables());
    cqm_init(flat.get(), nullptr);
    quant_table q;
    quant_init(0, flat.get(), &q);
    EXPECT_EQ(q.quantize_4x4, quantize_4x4_c);
    EXPECT_EQ(q.quantize_8x8, quantize_8x8_c);
    EXPECT_EQ(q.quantize_dc2x2, quantize_dc2x2_c);
    EXPECT_EQ(q.dequantize_8x8, dequantize_8x8_c);
    pixel_table p;
    pixel_init(0, &p);
    for (int i = 0; i < PIXEL_SIZE_COUNT; i++) {
        EXPECT_EQ(p.sad[i], pixel_sad_c[i]);
        EXPECT_EQ(p.satd[i], pixel_satd_c[i]);
        EXPECT_EQ(p.ssd[i], pixel_ssd_c[i]);
        EXPECT_EQ(p.sad_limit[i], nullptr);
    }
    for (int i = 0; i < PIXEL_SA8D_COUNT; i++) EXPECT_EQ(p.sa8d[i], pixel_sa8d_c[i]);
    if (!(vorq_cpu_detect() & VORQ_CPU_AVX2)) {
        pixel_table no_avx2, asked;
        pixel_init(vorq_cpu_detect(), &no_avx2);
        pixel_init(vorq_cpu_detect() | VORQ_CPU_AVX2, &asked);
        EXPECT_EQ(memcmp(&no_avx2, &asked, sizeof asked), 0);
    }
}
