// Settings rendering, logging, allocation, file reading and picture layout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/params.h"
#include "tests/unit/bitstream_fixtures.h"

namespace {

// Checks the settings text, log filtering, the allocator, the file reader, picture plane layout
// and parameter defaults through their public results. Most tests walk a table of rows, and those
// on settings start from vorq_param_default, so a row states only what it changes. Settings text
// mostly arrives through this helper, which copies the returned C string and hands the original
// back to vorq_free, leaving callers nothing to release. A null result records a failure and
// yields an empty string, so the calling test goes on.
std::string render(const vorq_params &p, int with_geometry = 0) {
    char *s = vorq_param_to_string(&p, with_geometry);
    EXPECT_NE(s, nullptr);
    std::string out = s ? s : "";
    vorq_free(s);
    return out;
}

// Text for untouched defaults without geometry. The comparison is exact, so a changed default,
// item order or number format has to be matched here. No B-frame details or pb_ratio appear,
// because bframes is 0.
const char *const default_line =
    "cabac=1 ref=1 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=5 brdo=0 mixed_ref=0 me_range=16 chroma_me=1 "
    "trellis=0 8x8dct=0 cqm=0 chroma_qp_offset=0 slices=1 nr=0 bframes=0 keyint=250 keyint_min=25 scenecut=40 "
    "rc=cqp qp=26 ip_ratio=1.40";

}  // namespace

TEST(ParamString, DefaultLine) {
    vorq_params p;
    vorq_param_default(&p);
    EXPECT_EQ(render(p), default_line);
    p.width = 352;
    p.height = 288;
    // Geometry is a pure prefix: the rest of the line must stay identical to the form without it.
    EXPECT_EQ(render(p, 1), std::string("352x288 fps=25/1 ") + default_line);
}

// The text names the slice count, never the thread count: the stream (whose
// SEI carries the text) must not depend on the threads.
TEST(ParamString, SlicesNotThreads) {
    // A slice count of 0 falls back to the thread count, so 4 threads give slices=4. A nonzero
    // count wins whether it is below the threads (4, 2) or above them (1, 3). The spaces around
    // each wanted text stop slices=3 from matching a longer number such as slices=30.
    const struct { int threads, slices; const char *want; } rows[] = {
        {4, 0, " slices=4 "}, {4, 2, " slices=2 "}, {1, 3, " slices=3 "}, {8, 3, " slices=3 "}};
    for (const auto &r : rows) {
        vorq_params p;
        vorq_param_default(&p);
        p.threads = r.threads;
        p.slices = r.slices;
        const std::string s = render(p);
        EXPECT_NE(s.find(r.want), std::string::npos) << s;
        EXPECT_EQ(s.find("thread"), std::string::npos) << s;
    }
}

// Each row compares everything from " bframes=" to the end of the text, so an unexpected extra
// item fails just as a missing one does. In the cbr row vbv_maxrate equals the default bitrate of
// 1000; the abr row sets no VBV and gets rc=abr at that same bitrate.
TEST(ParamString, RateControlAndBFrameVariants) {
    struct row {
        const char *name;
        void (*set)(vorq_params &);
        const char *tail;  // everything from " bframes=" on
    } rows[] = {
        {"two_pass",
         [](vorq_params &p) { p.use_bitrate = 1; p.stat_read = 1; p.bitrate = 800; },
         " bframes=0 keyint=250 keyint_min=25 scenecut=40 rc=2pass bitrate=800 ratetol=1.0 "
         "rceq='blurCplx^(1-qComp)' qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 cplxblur=20.0 qblur=0.5 ip_ratio=1.40"},
        {"cbr_with_vbv",
         [](vorq_params &p) { p.use_bitrate = 1; p.vbv_maxrate = 1000; p.vbv_bufsize = 2000; },
         " bframes=0 keyint=250 keyint_min=25 scenecut=40 rc=cbr bitrate=1000 ratetol=1.0 "
         "rceq='blurCplx^(1-qComp)' qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 vbv_maxrate=1000 vbv_bufsize=2000 "
         "ip_ratio=1.40"},
        {"abr_zones",
         [](vorq_params &p) { p.use_bitrate = 1; p.zone_count = 2; },
         " bframes=0 keyint=250 keyint_min=25 scenecut=40 rc=abr bitrate=1000 ratetol=1.0 "
         "rceq='blurCplx^(1-qComp)' qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 zones"},
        {"crf",
         [](vorq_params &p) { p.crf = 22; p.qp = 22; },
         " bframes=0 keyint=250 keyint_min=25 scenecut=40 rc=crf crf=22 "
         "rceq='blurCplx^(1-qComp)' qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40"},
        {"bframes",
         [](vorq_params &p) { p.bframes = 3; p.b_pyramid = 1; p.weightb = 1; p.direct = 1; p.b_bias = -5; },
         " bframes=3 b_pyramid=1 b_adapt=1 b_bias=-5 direct=1 wpredb=1 bime=0 keyint=250 keyint_min=25 "
         "scenecut=40 rc=cqp qp=26 ip_ratio=1.40 pb_ratio=1.30"},
        {"lossless_has_no_ratios",
         [](vorq_params &p) { p.qp = 0; },
         " bframes=0 keyint=250 keyint_min=25 scenecut=40 rc=cqp qp=0"},
    };
    for (const auto &r : rows) {
        vorq_params p;
        vorq_param_default(&p);
        r.set(p);
        const std::string s = render(p);
        const size_t at = s.find(" bframes=");
        // Must stop the test here, since substr throws when given npos.
        ASSERT_NE(at, std::string::npos) << r.name;
        EXPECT_EQ(s.substr(at), r.tail) << r.name;
    }
}

TEST(ParamString, LongRateEquationIsCutAndTheItemsAfterItStay) {
    vorq_params p;
    vorq_param_default(&p);
    p.use_bitrate = 1;
    p.stat_read = 1;
    p.vbv_bufsize = 5000;
    p.vbv_maxrate = 4000;
    // Has to be longer than the whole text buffer, otherwise the exact size check below could not
    // hold.
    const std::string eq(5000, 'x');
    // Only the pointer is stored, so eq must outlive the rendering.
    p.rceq = eq.c_str();
    char *s = vorq_param_to_string(&p, 1);
    ASSERT_NE(s, nullptr);
    const std::string text = s;
    vorq_free(s);
    // The cut text fills the buffer completely, with one byte left for the terminator.
    EXPECT_EQ(text.size(), (size_t)PARAM_STRING_SIZE - 1);
    // The closing quote and every later item must survive whole, so only characters of the
    // equation may be dropped.
    const std::string end = "' qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 cplxblur=20.0 qblur=0.5 "
                            "vbv_maxrate=4000 vbv_bufsize=5000 ip_ratio=1.40";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_NE(text.find(" rceq='xxx"), std::string::npos);

    // Even absurd numbers (never left by validation) stay inside the buffer.
    p.rceq = nullptr;
    // Close to the largest float: each value takes 39 digits before the decimal point in fixed
    // notation.
    p.ratetol = p.qcomp = p.cplxblur = p.qblur = p.ip_ratio = p.pb_ratio = 3.0e38f;
    // Brings in the B-frame items and pb_ratio, which are left out when bframes is 0, to make the
    // text longer still.
    p.bframes = 16;
    // The eight extra bytes are guards behind the space the renderer may use.
    char buf[PARAM_STRING_SIZE + 8];
    memset(buf, 0x5a, sizeof(buf));
    const int len = param_render(&p, 1, buf);
    EXPECT_LE(len, PARAM_STRING_SIZE - 1);
    EXPECT_EQ((int)strlen(buf), len);
    // Even a lone terminator written one place too far would turn the first guard byte from 0x5a
    // into 0.
    for (size_t i = PARAM_STRING_SIZE; i < sizeof(buf); i++) EXPECT_EQ(buf[i], 0x5a);
}

// A message passes when its level is not above log_level: with 2, levels 0 and 2 pass and 3 is
// dropped. With -1 even level 0 is silenced.
TEST(Log, LevelFilterAndCallback) {
    test_encoder t;
    struct { int log_level, level; bool passes; } rows[] = {
        {2, 3, false}, {2, 2, true}, {2, 0, true}, {-1, 0, false}, {3, 3, true}, {0, 1, false},
    };
    for (auto r : rows) {
        // The rows share one encoder, so earlier messages must go before counting this row's.
        t.log.messages.clear();
        t.p().log_level = r.log_level;
        vorq_log(t.h.get(), r.level, "message %d\n", 7);
        ASSERT_EQ(t.log.messages.size(), r.passes ? 1u : 0u) << r.log_level << " " << r.level;
        if (r.passes) {
            EXPECT_EQ(t.log.messages[0].first, r.level);
            EXPECT_EQ(t.log.messages[0].second, "message 7\n");
        }
    }
}

namespace {
// The default sink takes a va_list, so this variadic wrapper builds one. The null first argument
// shows that the sink needs no private data.
void log_default(int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vorq_log_default(nullptr, level, fmt, args);
    va_end(args);
}
}  // namespace

// Levels on either side of 0 to 3 are still printed, labelled unknown.
TEST(Log, DefaultSinkNamesTheLevel) {
    struct { int level; const char *line; } rows[] = {
        {0, "vorq [error]: x=1\n"}, {1, "vorq [warning]: x=1\n"}, {2, "vorq [info]: x=1\n"},
        {3, "vorq [debug]: x=1\n"}, {7, "vorq [unknown]: x=1\n"}, {-3, "vorq [unknown]: x=1\n"},
    };
    for (auto r : rows) {
        // Only one stderr capture can be active at a time; reading it below ends it before the
        // next row starts another.
        testing::internal::CaptureStderr();
        log_default(r.level, "x=%d\n", 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
    }
}

// Size 0 must still give a non-null, aligned pointer. Sizes 15 and 1000003 are not multiples of
// 16, so alignment cannot come from the size.
TEST(Malloc, AlignedAndUsable) {
    for (size_t size : {(size_t)0, (size_t)1, (size_t)15, (size_t)4096, (size_t)1000003}) {
        auto *p = (uint8_t *)vorq_malloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
        if (size) memset(p, 0xab, size);
        vorq_free(p);
    }
    // Freeing null must be harmless: render and the file reading test both pass on null results.
    vorq_free(nullptr);
}

namespace {
// Owns a fresh directory and removes it with its contents on destruction, also when a fatal
// assertion leaves the test early.
struct temp_dir {
    std::string path;
    temp_dir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vorq_params_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { (void)system(("rm -rf '" + path + "'").c_str()); }
    // Writes exactly the given bytes, adding no line feed, and closes the file before returning so
    // that a reader sees all of them.
    std::string file(const char *name, const std::string &content) const {
        std::string f = path + "/" + name;
        FILE *fp = fopen(f.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), fp);
        fclose(fp);
        return f;
    }
};
}  // namespace

TEST(SlurpFile, ContentsLineFeedAndFailures) {
    temp_dir d;
    // A line feed is added only when the last byte is not one already. An empty file gives null,
    // not a lone line feed.
    struct { const char *name; std::string content; const char *expect; } rows[] = {
        {"no_lf", "abc", "abc\n"},
        {"with_lf", "abc\n", "abc\n"},
        {"one_byte", "x", "x\n"},
        {"empty", "", nullptr},
    };
    for (const auto &r : rows) {
        char *s = vorq_slurp_file(d.file(r.name, r.content).c_str());
        if (!r.expect) {
            EXPECT_EQ(s, nullptr) << r.name;
        } else {
            ASSERT_NE(s, nullptr) << r.name;
            EXPECT_STREQ(s, r.expect) << r.name;
        }
        vorq_free(s);
    }
    EXPECT_EQ(vorq_slurp_file(d.path.c_str()), nullptr);
    EXPECT_EQ(vorq_slurp_file("/dev/null"), nullptr);  // a device: no size to trust
    EXPECT_EQ(vorq_slurp_file((d.path + "/missing").c_str()), nullptr);
}

TEST(PictureAlloc, PlaneLayoutPerColourSpace) {
    const int w = 352, h = 288, n = w * h;
    // Offsets count from plane 0. For 352x288, n is 101376, so the I420 chroma planes start at
    // 101376 and 126720. Packed formats use one plane whose stride is the width times the bytes
    // per pixel, 1056 for RGB. The flip flag stays in csp without changing the layout.
    struct { int csp, planes; int off[3]; int stride[3]; } rows[] = {
        {VORQ_CSP_I420, 3, {0, n, n + n / 4}, {w, w / 2, w / 2}},
        {VORQ_CSP_YV12, 3, {0, n, n + n / 4}, {w, w / 2, w / 2}},
        {VORQ_CSP_I422, 3, {0, n, n + n / 2}, {w, w / 2, w / 2}},
        {VORQ_CSP_I444, 3, {0, n, 2 * n}, {w, w, w}},
        {VORQ_CSP_YUYV, 1, {0}, {2 * w}},
        {VORQ_CSP_RGB, 1, {0}, {3 * w}},
        {VORQ_CSP_BGR, 1, {0}, {3 * w}},
        {VORQ_CSP_BGRA, 1, {0}, {4 * w}},
        {VORQ_CSP_I420 | VORQ_CSP_VFLIP, 3, {0, n, n + n / 4}, {w, w / 2, w / 2}},
    };
    for (const auto &r : rows) {
        vorq_picture pic;
        // Values that differ from the expected results show that allocation resets type and
        // qp_plus1 but leaves pts alone.
        pic.pts = 1234;
        pic.type = VORQ_TYPE_P;
        pic.qp_plus1 = 9;
        ASSERT_EQ(vorq_picture_alloc(&pic, r.csp, w, h), 0) << r.csp;
        EXPECT_EQ(pic.img.csp, r.csp);
        EXPECT_EQ(pic.img.plane_count, r.planes) << r.csp;
        EXPECT_EQ(pic.type, VORQ_TYPE_AUTO);
        EXPECT_EQ(pic.qp_plus1, 0);
        EXPECT_EQ(pic.pts, 1234);
        EXPECT_EQ((uintptr_t)pic.img.plane[0] % 16, 0u);
        for (int i = 0; i < r.planes; i++) {
            EXPECT_EQ(pic.img.plane[i] - pic.img.plane[0], r.off[i]) << r.csp << " plane " << i;
            EXPECT_EQ(pic.img.stride[i], r.stride[i]) << r.csp << " plane " << i;
        }
        vorq_picture_clean(&pic);
        EXPECT_EQ(pic.img.plane[0], nullptr);
    }
    vorq_picture pic;
    testing::internal::CaptureStderr();
    EXPECT_NE(vorq_picture_alloc(&pic, 9, w, h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid CSP\n");
    // The picture was never initialised, so the failing call itself must have written this zero.
    EXPECT_EQ(pic.img.plane_count, 0);
}

// Every default that neither the settings line nor the help text shows.
TEST(ParamDefaults, FieldsOutsideTheSettingsLine) {
    vorq_params p;
    // A field the defaults function forgot would keep this pattern instead of passing as a lucky
    // zero.
    memset(&p, 0x5a, sizeof(p));  // whatever was there before
    vorq_param_default(&p);
    // Values are copied when the table is built, so it must come after vorq_param_default. The cpu
    // row is compared with detection on the running machine, not with a constant.
    const struct {
        const char *name;
        long long value, expect;
    } rows[] = {
        {"cpu", p.cpu, vorq_cpu_detect()}, {"width", p.width, 0}, {"height", p.height, 0},
        {"csp", p.csp, VORQ_CSP_I420}, {"level_idc", p.level_idc, 51}, {"frame_total", p.frame_total, 0},
        {"sar_width", p.sar_width, 0}, {"sar_height", p.sar_height, 0}, {"overscan", p.overscan, 0},
        {"videoformat", p.videoformat, 5}, {"fullrange", p.fullrange, 0}, {"colorprim", p.colorprim, 2},
        {"transfer", p.transfer, 2}, {"colormatrix", p.colormatrix, 2}, {"chromaloc", p.chromaloc, 0},
        {"fps_num", p.fps_num, 25}, {"fps_den", p.fps_den, 1}, {"b_adapt", p.b_adapt, 1},
        {"b_bias", p.b_bias, 0}, {"b_pyramid", p.b_pyramid, 0}, {"cabac_init_idc", p.cabac_init_idc, 0},
        {"log_level", p.log_level, VORQ_LOG_INFO}, {"visualize", p.visualize, 0}, {"weightb", p.weightb, 0},
        {"direct", p.direct, 2}, {"mv_range", p.mv_range, -1}, {"bime", p.bime, 0},
        {"fast_pskip", p.fast_pskip, 1}, {"psnr", p.psnr, 1}, {"qpmin", p.qpmin, 10}, {"qpmax", p.qpmax, 51},
        {"qpstep", p.qpstep, 4}, {"use_bitrate", p.use_bitrate, 0}, {"bitrate", p.bitrate, 1000},
        {"crf", p.crf, 0}, {"vbv_maxrate", p.vbv_maxrate, 0}, {"vbv_bufsize", p.vbv_bufsize, 0},
        {"stat_write", p.stat_write, 0}, {"stat_read", p.stat_read, 0}, {"zone_count", p.zone_count, 0},
        {"abr_start_qp", p.abr_start_qp, 0}, {"aud", p.aud, 0}, {"repeat_headers", p.repeat_headers, 1},
    };
    for (const auto &r : rows) EXPECT_EQ(r.value, r.expect) << r.name;
    EXPECT_EQ(p.log_callback, &vorq_log_default);
    EXPECT_EQ(p.log_private, nullptr);
    EXPECT_EQ(p.cqmfile, nullptr);
    EXPECT_EQ(p.zones, nullptr);
    EXPECT_EQ(p.zone_list, nullptr);
    EXPECT_STREQ(p.stat_in, "vorq_2pass.log");
    EXPECT_FLOAT_EQ(p.qblur, 0.5f);
    // All six lists are flat, with 16 in each of the 16 or 64 entries.
    for (const uint8_t *list : {p.cqm_4iy, p.cqm_4ic, p.cqm_4py, p.cqm_4pc})
        for (int i = 0; i < 16; i++) EXPECT_EQ(list[i], 16);
    for (const uint8_t *list : {p.cqm_8iy, p.cqm_8py})
        for (int i = 0; i < 64; i++) EXPECT_EQ(list[i], 16);
}
