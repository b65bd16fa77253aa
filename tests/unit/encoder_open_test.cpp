// Encoder set-up: validation messages, clamps, refusals and the output buffer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "encoder/encoder.h"
#include "tests/unit/encode_harness.h"

namespace {

// Opens encoders with chosen parameters, then compares the validated parameters, the captured
// messages or the internal state with expected values. Most cases are table rows: a row alters the
// harness defaults, says whether the open succeeds, and lists text that must or must not be
// logged. Its check reads the encoder's own parameter copy, not the caller's struct. The log
// capture is registered by raw pointer, so it has to outlive the encoder. The allocation test
// forks, limits the child's address space, and gets the child's messages through a pipe and its
// verdict through the exit status.
struct open_row {
    const char *name;
    int width, height;
    // Runs after harness_params, so a row can override the harness choices too, such as cabac = 0.
    std::function<void(vorq_params &)> set;
    // A row that sets this to false needs at least one message, because the test reads messages[0]
    // to classify the refusal.
    bool opens;
    // Matched as substrings, so a fragment without the line end is enough.
    std::vector<std::string> messages;  // each must appear
    // May be null. It is skipped when the open failed, since there are no validated parameters to
    // read then.
    std::function<void(const vorq_params &)> check;
    std::vector<std::string> absent = {};  // none of these may appear
};

// These two strings are copied into kRows during dynamic initialisation, which follows definition
// order within a source file, so they have to stay above the table.
const std::string kSlicesInfo = "slices per picture";
const std::string kMod16Warn = "not divisible by 16";

const open_row kRows[] = {
    {"zero size", 0, 0, [](vorq_params &) {}, false, {"invalid width x height (0x0)\n"}, nullptr},
    {"too wide", 16400, 288, [](vorq_params &) {}, false, {"invalid width x height (16400x288)\n"}, nullptr},
    {"too tall", 352, 20000, [](vorq_params &) {}, false, {"invalid width x height (352x20000)\n"}, nullptr},
    {"odd", 351, 288, [](vorq_params &) {}, false, {"width or height not divisible by 2 (351x288)\n"}, nullptr},
    {"csp", 352, 288, [](vorq_params &p) { p.csp = VORQ_CSP_I422; }, false, {"invalid CSP (only I420 supported)\n"},
     nullptr},
    {"level", 352, 288, [](vorq_params &p) { p.level_idc = 14; }, false, {"invalid level_idc: 14\n"}, nullptr},
    // Without a slice count the thread count gives it; a slice is at least
    // one macroblock row, and a thread more than slices has nothing to do.
    {"threads 8", 352, 288, [](vorq_params &p) { p.threads = 8; }, true,
     {"8 slices per picture, coded by 8 threads\n"},
     [](const vorq_params &p) {
         // 288 lines are 18 macroblock rows, so eight slices fit and neither count is reduced.
         EXPECT_EQ(p.slices, 8);
         EXPECT_EQ(p.threads, 8);
     },
     {"pthread", "speed gain"}},
    {"threads 40 on 18 rows", 352, 288, [](vorq_params &p) { p.threads = 40; }, true,
     {"18 slices per picture, coded by 18 threads\n"},
     [](const vorq_params &p) {
         // Both counts fall to the 18 macroblock rows (288 / 16).
         EXPECT_EQ(p.slices, 18);
         EXPECT_EQ(p.threads, 18);
     }},
    {"threads capped", 352, 2160, [](vorq_params &p) { p.threads = 100; }, true,
     {"100 slices per picture, coded by 64 threads\n"},
     [](const vorq_params &p) {
         // 2160 / 16 gives 135 rows, so the 100 slices fit and just the thread count meets its
         // limit of 64. The two limits are independent.
         EXPECT_EQ(p.slices, 100);
         EXPECT_EQ(p.threads, 64);
     }},
    {"one slice, one thread: no line", 352, 288, [](vorq_params &) {}, true, {}, nullptr, {kSlicesInfo}},
    {"threads 3 on 4 rows", 64, 64, [](vorq_params &p) { p.threads = 3; }, true, {kSlicesInfo},
     [](const vorq_params &p) { EXPECT_EQ(p.slices, 3); }},
    {"threads 4 on 1 row", 64, 16, [](vorq_params &p) { p.threads = 4; }, true, {},
     [](const vorq_params &p) {
         // A height of 16 is a single macroblock row, so four requested threads collapse to one
         // slice and one thread, and the slice message is expected to stay away.
         EXPECT_EQ(p.slices, 1);
         EXPECT_EQ(p.threads, 1);
     },
     {kSlicesInfo}},
    {"slices without threads", 352, 288, [](vorq_params &p) { p.slices = 3; }, true, {kSlicesInfo},
     [](const vorq_params &p) {
         // An explicit slice count does not raise the number of threads.
         EXPECT_EQ(p.slices, 3);
         EXPECT_EQ(p.threads, 1);
     }},
    {"slices over threads", 352, 288,
     [](vorq_params &p) {
         // An explicit slice count takes precedence over the thread count, and the surplus threads
         // are dropped.
         p.slices = 2;
         p.threads = 4;
     },
     true, {kSlicesInfo},
     [](const vorq_params &p) {
         EXPECT_EQ(p.slices, 2);
         EXPECT_EQ(p.threads, 2);
     }},
    {"negative slices follow threads", 352, 288,
     [](vorq_params &p) {
         // A negative count is treated as not given, so the slices come from the two threads.
         p.slices = -5;
         p.threads = 2;
     },
     true, {kSlicesInfo}, [](const vorq_params &p) { EXPECT_EQ(p.slices, 2); }},
    {"crf sets qp", 352, 288, [](vorq_params &p) { p.crf = 20; }, true, {},
     [](const vorq_params &p) { EXPECT_EQ(p.qp, 20); }},
    {"crf ignored with bitrate", 352, 288,
     [](vorq_params &p) {
         p.crf = 20;
         p.use_bitrate = 5;
     },
     true, {"crf 20 ignored: coding to the bit rate of 1000 kbit/s\n"}, [](const vorq_params &p) {
         // With a bit rate in use, crf is cleared and does not reach qp, unlike in the row above
         // where crf 20 becomes qp 20. The flag value 5 is reduced to 1.
         EXPECT_EQ(p.crf, 0);
         EXPECT_EQ(p.qp, 26);
         EXPECT_EQ(p.use_bitrate, 1);
     }},
    {"qp clamped", 352, 288, [](vorq_params &p) { p.qp = 70; }, true, {},
     [](const vorq_params &p) { EXPECT_EQ(p.qp, 51); }},
    {"lossless", 350, 280,
     [](vorq_params &p) {
         // A qp of 0 selects lossless coding, which overrides the settings below. CABAC is
         // switched on so that the loss of trellis cannot be put down to CAVLC, which drops it as
         // well. The size is not a multiple of 16, yet the warning about that must be absent.
         p.qp = 0;
         p.dct8x8 = 1;
         p.cqm = 1;
         p.trellis = 2;
         p.cabac = 1;
         p.chroma_qp_offset = 3;
         p.ip_ratio = 2.0f;
     },
     true, {}, [](const vorq_params &p) {
         EXPECT_EQ(p.dct8x8, 0);
         EXPECT_EQ(p.cqm, 0);
         EXPECT_EQ(p.trellis, 0);
         EXPECT_EQ(p.psnr, 0);
         EXPECT_EQ(p.chroma_qp_offset, 0);
         EXPECT_EQ(p.fast_pskip, 0);
         EXPECT_EQ(p.ip_ratio, 1.0f);
     },
     {kMod16Warn}},
    {"mod16 warning", 350, 280, [](vorq_params &) {}, true,
     {"width or height not divisible by 16 (350x280), compression will suffer.\n"}, nullptr},
    {"keyint", 352, 288,
     [](vorq_params &p) {
         // The minimum exceeds the maximum interval and comes down to 6, which is 10 / 2 + 1.
         p.keyint = 10;
         p.keyint_min = 25;
     },
     true, {}, [](const vorq_params &p) { EXPECT_EQ(p.keyint_min, 6); }},
    {"keyint 0", 352, 288,
     [](vorq_params &p) {
         p.keyint = 0;
         p.keyint_min = -3;
     },
     true, {}, [](const vorq_params &p) {
         EXPECT_EQ(p.keyint, 1);
         EXPECT_EQ(p.keyint_min, 1);
     }},
    {"b-frames", 352, 288,
     [](vorq_params &p) {
         // With a single B picture the pyramid is turned off; the next row keeps it with more of
         // them.
         p.bframes = 1;
         p.b_pyramid = 1;
         p.b_bias = 500;
         p.ref = 40;
         p.mixed_ref = 1;
     },
     true, {}, [](const vorq_params &p) {
         EXPECT_EQ(p.b_pyramid, 0);
         EXPECT_EQ(p.b_bias, 100);
         EXPECT_EQ(p.ref, 16);
         EXPECT_EQ(p.mixed_ref, 1);
     }},
    {"b-frames capped", 352, 288,
     [](vorq_params &p) {
         p.bframes = 20;
         // A non-zero pyramid value is reduced to 1.
         p.b_pyramid = 7;
     },
     true, {}, [](const vorq_params &p) {
         EXPECT_EQ(p.bframes, 16);
         EXPECT_EQ(p.b_pyramid, 1);
     }},
    {"no b-frames", 352, 288, [](vorq_params &p) { p.b_adapt = 1; }, true, {},
     [](const vorq_params &p) { EXPECT_EQ(p.b_adapt, 0); }},
    {"analysis", 352, 288,
     [](vorq_params &p) {
         p.inter = 0x20 | 0x8000;
         p.intra = 0xff;
         p.subme = 5;
         p.brdo = 1;
         // An unknown search method falls back to the hexagon search, and the range of 64 is then
         // cut to 16. The next row shows that the exhaustive search keeps 64.
         p.me = 9;
         p.me_range = 64;
         p.deblock_alpha = -9;
         p.deblock_beta = 9;
         p.cabac_init_idc = 5;
         p.cqm = 3;
         p.nr = 100000;
         p.chroma_qp_offset = -20;
         p.trellis = 1;  // dropped without CABAC
     },
     true, {}, [](const vorq_params &p) {
         EXPECT_EQ(p.inter, 0u);
         EXPECT_EQ(p.intra, (unsigned)VORQ_ANALYSE_I4x4);
         EXPECT_EQ(p.brdo, 0);
         EXPECT_EQ(p.me, VORQ_ME_HEX);
         EXPECT_EQ(p.me_range, 16);
         EXPECT_EQ(p.deblock_alpha, -6);
         EXPECT_EQ(p.deblock_beta, 6);
         EXPECT_EQ(p.cabac_init_idc, 2);
         EXPECT_EQ(p.cqm, 0);
         EXPECT_EQ(p.nr, 65536);
         EXPECT_EQ(p.chroma_qp_offset, -12);
         EXPECT_EQ(p.trellis, 0);
     }},
    {"esa keeps range", 352, 288,
     [](vorq_params &p) {
         p.me = VORQ_ME_ESA;
         p.me_range = 64;
         p.subme = 0;
     },
     true, {}, [](const vorq_params &p) {
         EXPECT_EQ(p.me_range, 64);
         EXPECT_EQ(p.subme, 1);
     }},
    {"mv_range from level", 352, 288, [](vorq_params &p) { p.level_idc = 30; }, true, {},
     [](const vorq_params &p) { EXPECT_EQ(p.mv_range, 256); }},
    {"mv_range clamped", 352, 288, [](vorq_params &p) { p.mv_range = 10; }, true, {},
     [](const vorq_params &p) { EXPECT_EQ(p.mv_range, 32); }},
    {"flags reduced", 352, 288,
     [](vorq_params &p) {
         p.deblock = 7;
         p.weightb = -1;
         p.stat_write = 0;
         p.qblur = -1;
         // NaN compares false with any bound, so it passes a plain clamp unnoticed; the expected
         // result is 0, as for the negative qblur.
         p.cplxblur = NAN;
     },
     true, {}, [](const vorq_params &p) {
         EXPECT_EQ(p.deblock, 1);
         EXPECT_EQ(p.weightb, 1);
         EXPECT_EQ(p.qblur, 0.0f);
         EXPECT_EQ(p.cplxblur, 0.0f);
     }},
    {"quantiser bounds", 352, 288,
     [](vorq_params &p) {
         // The conflict is settled by raising qpmax to 40, not by lowering qpmin.
         p.qpmin = 40;
         p.qpmax = 20;
         // Non-finite ratios are reported and replaced by 1.4 and 1.3, and the encoder still
         // opens.
         p.ip_ratio = NAN;
         p.pb_ratio = INFINITY;
     },
     true, {"qpmin (40) above qpmax (20)", "invalid ip_ratio", "invalid pb_ratio"},
     [](const vorq_params &p) {
         EXPECT_EQ(p.qpmin, 40);
         EXPECT_EQ(p.qpmax, 40);
         EXPECT_EQ(p.ip_ratio, 1.4f);
         EXPECT_EQ(p.pb_ratio, 1.3f);
     }},
    {"sar reduced", 352, 288,
     [](vorq_params &p) {
         // The common divisor 2 turns 80:66 into 40:33.
         p.sar_width = 80;
         p.sar_height = 66;
     },
     true, {"using SAR=40/33\n"}, [](const vorq_params &p) {
         EXPECT_EQ(p.sar_width, 40);
         EXPECT_EQ(p.sar_height, 33);
     }},
    {"sar square", 352, 288,
     [](vorq_params &p) { p.sar_width = p.sar_height = 16; }, true, {"no need for a SAR\n"},
     [](const vorq_params &p) {
         // Equal terms mean square samples, so the ratio is cleared to 0:0 instead of being kept
         // as 1:1.
         EXPECT_EQ(p.sar_width, 0);
         EXPECT_EQ(p.sar_height, 0);
     }},
    {"sar halved to 16 bits", 352, 288,
     [](vorq_params &p) {
         // The terms share no divisor, so both are halved until they fit 16 bits: 200000:100001,
         // 100000:50000, 50000:25000. The result is not reduced again to 2:1.
         p.sar_width = 200000;
         p.sar_height = 100001;
     },
     true, {"using SAR=50000/25000\n"}, nullptr},
    {"sar too skewed", 352, 288,
     [](vorq_params &p) {
         // Halving takes the height from 3 to 1 to 0 long before the width fits 16 bits, so no
         // usable ratio remains and the SAR is dropped.
         p.sar_width = 1 << 30;
         p.sar_height = 3;
     },
     true, {"cannot create valid sample aspect ratio\n"}, [](const vorq_params &p) {
         EXPECT_EQ(p.sar_width, 0);
         EXPECT_EQ(p.sar_height, 0);
     }},
};

}  // namespace

TEST(EncoderOpen, ValidationTable) {
    for (const open_row &r : kRows) {
        SCOPED_TRACE(r.name);
        // Refusals of size and colour space come before the level table is needed, so these rows
        // can run without it. The level row and the rows that open are passed over one by one, not
        // by skipping the whole test.
        const bool early = !r.opens && r.messages[0].find("level") == std::string::npos;
        if (!early && !vorq_level_find(51)) continue;  // needs the parameter sets
        // A fresh capture for each row keeps messages of earlier rows from satisfying this one.
        log_capture log;
        vorq_params p = harness_params(r.width, r.height, &log);
        r.set(p);
        vorq_encoder *h = vorq_encoder_open(&p);
        EXPECT_EQ(h != nullptr, r.opens) << log.all();
        for (const std::string &m : r.messages) EXPECT_TRUE(log.has(m)) << "missing: " << m << "\n" << log.all();
        for (const std::string &m : r.absent) EXPECT_FALSE(log.has(m)) << "unexpected: " << m;
        if (h && r.check) r.check(*vorq_encoder_params(h));
        // Refusals are errors; an opened encoder reports none of them.
        if (!r.opens) { EXPECT_GE(log.count(VORQ_LOG_ERROR), 1); }
        // Also reached with a null handle after a refusal, which the close call has to accept.
        vorq_encoder_close(h);
    }
}

TEST(EncoderOpen, NullParamsAndClosingNothing) {
    EXPECT_EQ(vorq_encoder_open(nullptr), nullptr);
    // There is no result to compare: returning from the call is the check.
    vorq_encoder_close(nullptr);
}

TEST(EncoderOpen, CallerStringsAreCopied) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(64, 64, &log);
    std::string rceq = "blurCplx^(1-qComp)", zones = "0,10,q=20";
    p.rceq = rceq.c_str();
    p.zones = zones.c_str();
    vorq_encoder *h = vorq_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    // Overwriting in place with the same length keeps the buffer where it is, so an encoder that
    // had kept the pointer would show x characters in the comparisons below.
    rceq.assign(rceq.size(), 'x');
    zones.assign(zones.size(), 'x');
    const vorq_params *v = vorq_encoder_params(h);
    EXPECT_STREQ(v->rceq, "blurCplx^(1-qComp)");
    EXPECT_STREQ(v->zones, "0,10,q=20");
    // This one was not set here, so it shows that the default name is also present in the
    // encoder's parameters.
    EXPECT_STREQ(v->stat_out, "vorq_2pass.log");
    vorq_encoder_close(h);
}

TEST(EncoderOpen, OutputBufferSize) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        int w, h, qp;
        float ip_ratio;
        int use_bitrate, qpmin;
        // Expected bytes. The uncapped 1920x1080 sizes build on 1.7 bytes per luma sample: 2073600
        // x 1.7 = 3525120. For 720x576 that gives 705024 at most before the I-picture ratio, and
        // the buffer is 1000000 bytes instead.
        int64_t size;
    } rows[] = {
        {720, 576, 26, 1.4f, 0, 10, 1000000},
        {1920, 1080, 0, 1.4f, 0, 10, 3525120},      // lossless: ratios forced to 1
        {1920, 1080, 1, 3.0f, 0, 10, 5287680},      // 0.5 x 3 x 1.7 x 2073600
        {16384, 16384, 0, 1.4f, 0, 10, 268435456},  // capped; grows on demand
        {1920, 1080, 26, 1.4f, 1, 0, 3525120},      // bit rate: from qpmin
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " qp " << r.qp);
        log_capture log;
        vorq_params p = harness_params(r.w, r.h, &log);
        p.qp = r.qp;
        p.ip_ratio = r.ip_ratio;
        p.use_bitrate = r.use_bitrate;
        p.qpmin = r.qpmin;
        // No B pictures and one reference keep frame memory low, which matters most for the
        // 16384x16384 row.
        p.bframes = 0;
        p.ref = 1;
        vorq_encoder *h = vorq_encoder_open(&p);
        if (!h && r.w == 16384) continue;  // frames of that size may not fit this machine
        ASSERT_NE(h, nullptr) << log.all();
        EXPECT_EQ(h->out.buffer_size, r.size);
        vorq_encoder_close(h);
    }
}

TEST(EncoderOpen, FrameBookkeeping) {
    REQUIRE_PARAMETER_SETS();
    log_capture log;
    vorq_params p = harness_params(64, 48, &log);
    p.bframes = 3;
    p.b_pyramid = 1;
    p.ref = 2;
    p.keyint = 40;
    vorq_encoder *h = vorq_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    // Three B pictures plus one more input frame.
    EXPECT_EQ(vorq_frame_list_count(h->frames.free_frames), 4);
    EXPECT_EQ(h->frames.max_ref0, 2);
    EXPECT_EQ(h->frames.max_ref1, h->sps.vui.num_reorder_frames);
    // One frame more than the stream declares, and the reference list holds them all. The picture
    // being reconstructed, fdec, starts as the first of its entries.
    EXPECT_EQ(h->frames.max_dpb, h->sps.vui.max_dec_frame_buffering + 1);
    EXPECT_EQ(vorq_frame_list_count(h->frames.reference), h->frames.max_dpb);
    EXPECT_EQ(h->fdec, h->frames.reference[0]);
    // Minus keyint, so picture 0 is already a full interval of 40 away from the last IDR picture.
    EXPECT_EQ(h->frames.last_idr, -40);
    EXPECT_EQ(h->frames.delay, 3);
    EXPECT_EQ(h->frames.have_lowres, 1);  // adaptive B placement needs lowres planes
    EXPECT_EQ(h->mb_count, 4 * 3);
    vorq_encoder_close(h);
}

// Set-up and the input picture under a tight address-space limit: every
// allocation is checked, so the call fails with a message instead of
// crashing or throwing through the C API. Each row runs in a child process
// that has the limit; address sanitizers reserve far more than any limit.
#if defined(__SANITIZE_ADDRESS__)
#define VORQ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The query is nested because a preprocessor without __has_feature could not parse it within the
// same condition as the defined() test.
#define VORQ_TEST_ASAN 1
#endif
#endif

TEST(EncoderOpen, AllocationFailuresAreReported) {
#ifdef VORQ_TEST_ASAN
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#else
    REQUIRE_PARAMETER_SETS();
    struct row {
        const char *name;
        int w, h, ref, bframes;
        // Relative to the child's measured size, as the test program's own footprint varies. The
        // largest I420 picture takes 384 MB, well over 128 MB; a 1920x1088 picture takes about 3
        // MB, so 64 MB holds roughly 21 of them.
        long headroom_mb;  // address space allowed above the current size
        bool open;         // open the encoder, else allocate an input picture
        const char *message;
        int zone_items = 0;  // a --zones text of this many zones
    } rows[] = {
        {"encoder of the largest size", 16384, 16384, 1, 0, 128, true, "cannot allocate"},
        // The list is parsed into a standard container, which throws when
        // it cannot grow: the open fails with a message, the exception does
        // not leave the library (it would end the process).
        {"zones text that needs more memory than there is", 32, 32, 1, 0, 24, true, "vorq_encoder_open failed:",
         1000000},
        {"frames for 16 references and 16 B pictures", 1920, 1088, 16, 16, 64, true, "cannot allocate frames"},
        {"input picture of the largest size", 16384, 16384, 1, 0, 128, false,
         "cannot allocate a 16384x16384 picture"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string zones;
        // Built before the fork, so the text already counts in the measured size and the limit
        // strikes the library's own allocations. The text runs 0,0,q=20/1,1,q=20/ and so on; the
        // slash after the last zone is removed below.
        for (int i = 0; i < r.zone_items; i++) zones += std::to_string(i) + "," + std::to_string(i) + ",q=20/";
        if (!zones.empty()) zones.pop_back();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Empties the stdio buffers so that the child does not inherit a copy of pending output.
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            if (!r.open) dup2(fds[1], 2);  // the picture allocator reports on standard error
            long vm_kb = 0;
            if (FILE *f = fopen("/proc/self/status", "r")) {
                char line[256];
                while (fgets(line, sizeof(line), f))
                    if (sscanf(line, "VmSize: %ld", &vm_kb) == 1) break;
                fclose(f);
            }
            // Status 3 means that the test could not be set up, apart from 0 and 1 for its
            // outcome. _exit leaves without running the exit handlers and static destructors
            // copied from the parent.
            if (vm_kb <= 0) _exit(3);
            // Kilobytes to bytes: a size of 200000 kB with 128 MB of headroom gives (200000 +
            // 131072) x 1024 = 339017728.
            const rlim_t limit = (rlim_t)(vm_kb + r.headroom_mb * 1024) * 1024;
            const struct rlimit rl = {limit, limit};
            if (setrlimit(RLIMIT_AS, &rl)) _exit(3);
            int failed;
            if (r.open) {
                log_capture log;
                vorq_params p = harness_params(r.w, r.h, &log);
                p.ref = r.ref;
                p.bframes = r.bframes;
                if (r.zone_items) p.zones = zones.c_str();
                vorq_encoder *h = vorq_encoder_open(&p);
                failed = h == nullptr;
                if (h) vorq_encoder_close(h);
                const std::string text = log.all();
                if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
            } else {
                vorq_picture pic;
                failed = vorq_picture_alloc(&pic, VORQ_CSP_I420, r.w, r.h) < 0;
                if (!failed) vorq_picture_clean(&pic);
            }
            // Inverted on purpose: a failed allocation is the outcome wanted, so it exits with 0.
            _exit(failed ? 0 : 1);
        }
        // The parent has to give up its copy of the write end, or the read loop would never see
        // the end of the data.
        close(fds[1]);
        std::string text;
        char buf[4096];
        // Reads to the end before waiting: a child with more text than the pipe holds would block
        // in write while the parent blocked in waitpid.
        for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, (size_t)n);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A crash, or an exception that leaves the library and ends in abort, shows up here as a
        // signal.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
        ASSERT_NE(WEXITSTATUS(status), 3) << "cannot set the limit";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "allocation succeeded under the limit\n" << text;
        // Failing is not enough: the text from the log or from standard error has to name the
        // cause.
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
#endif
}
