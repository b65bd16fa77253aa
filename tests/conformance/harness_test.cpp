// Self-tests of the decoder harness on lossless I_PCM streams written by the
// test's own writer: if these pass, a conformance mismatch is the encoder's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/bitreader.h"
#include "tests/support/decoder.h"
#include "tests/support/pcm_stream.h"
#include "tools/synth.h"

namespace {

struct pcm_case {
    const char *name;
    int width, height;
    const char *pattern;
    int slices;
    bool aud;
};

// Cropping, reordering (up to three B pictures in a row), several slices per
// picture and delimiters: the stream shapes the encoder produces. Skipped
// pictures (lower case) add inter prediction from both lists.
const pcm_case kPcmCases[] = {
    {"64x48", 64, 48, "IPPP", 1, false},
    {"34x18_cropped", 34, 18, "IPPP", 1, false},
    {"48x32_b_pictures", 48, 32, "IBPBBPBBBP", 1, false},
    {"64x48_slices_aud", 64, 48, "IPPIP", 3, true},
    {"48x32_skipped", 48, 32, "IbpbbPbbbpBbP", 1, false},
    {"34x18_skipped_slices", 34, 18, "IpbbPIbp", 2, true},
    // Pictures still waiting for output when an IDR picture arrives.
    {"48x32_b_runs_across_idr", 48, 32, "IBBPIBBPIbbbP", 1, false},
};

std::vector<yuv_picture> pcm_source(const pcm_case &c) {
    synth_options opt;
    opt.pattern = SYNTH_MOVING;
    std::vector<yuv_picture> pics = split_i420(synth_clip(c.width, c.height, (int)strlen(c.pattern), opt),
                                               c.width, c.height);
    // Runs of zeros followed by small values: the samples that need
    // emulation prevention in the slice data.
    if (pics.size() > 1) {
        uint8_t *y = pics[1].plane(0);
        for (int x = 0; x < c.width; x++) y[x] = (uint8_t)(x % 3 == 2 ? x / 3 % 4 : 0);
    }
    return pics;
}

// *decoded receives what a decoder must output (the source but for skipped pictures).
std::vector<uint8_t> pcm_stream(const pcm_case &c, const std::vector<yuv_picture> &pics,
                                std::vector<yuv_picture> *decoded = nullptr) {
    pcm_stream_config cfg;
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.pattern = c.pattern;
    cfg.slices = c.slices;
    cfg.aud = c.aud;
    std::string err;
    std::vector<uint8_t> s = pcm_stream_write(cfg, pics, &err, decoded);
    EXPECT_FALSE(s.empty()) << c.name << ": " << err;
    return s;
}

// Damages that a decoder must not let pass as a correct decode: it either
// reports an error or returns pictures that differ from the source.
struct corruption {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> apply;
};

size_t nth_nal_offset(const std::vector<uint8_t> &s, int type, int n) {
    for (const test_nal &nal : split_annexb(s))
        if (nal.type == type && n-- == 0) return nal.offset;
    return s.size();
}

const corruption kCorruptions[] = {
    {"truncated_last_picture", [](std::vector<uint8_t> &s) { s.resize(s.size() - 3000); }},
    {"flipped_pcm_sample", [](std::vector<uint8_t> &s) { s[nth_nal_offset(s, 5, 0) + 200] ^= 0xFF; }},
    {"damaged_p_slice_header", [](std::vector<uint8_t> &s) { s[nth_nal_offset(s, 1, 0) + 7] ^= 0x55; }},
    {"missing_idr_picture",
     [](std::vector<uint8_t> &s) {
         const size_t a = nth_nal_offset(s, 5, 0), b = nth_nal_offset(s, 1, 0);
         s.erase(s.begin() + (ptrdiff_t)a, s.begin() + (ptrdiff_t)b);
     }},
    {"missing_sps",
     [](std::vector<uint8_t> &s) {
         const size_t a = nth_nal_offset(s, 7, 0), b = nth_nal_offset(s, 8, 0);
         s.erase(s.begin() + (ptrdiff_t)a, s.begin() + (ptrdiff_t)b);
     }},
};

const pcm_case kCorruptionBase = {"64x48", 64, 48, "IPPP", 1, false};

// Every stream the WebCodecs checks need, decoded in one browser run.
struct webcodecs_batch {
    std::vector<std::vector<yuv_picture>> expected;  // per PCM case
    std::vector<decode_result> clean;               // per PCM case
    std::vector<decode_result> corrupted;           // per corruption
};

const webcodecs_batch &harness_webcodecs() {
    static const webcodecs_batch batch = [] {
        webcodecs_batch b;
        std::vector<std::vector<uint8_t>> streams;
        for (const pcm_case &c : kPcmCases) {
            b.expected.emplace_back();
            streams.push_back(pcm_stream(c, pcm_source(c), &b.expected.back()));
        }
        const std::vector<uint8_t> base = pcm_stream(kCorruptionBase, pcm_source(kCorruptionBase));
        for (const corruption &k : kCorruptions) {
            std::vector<uint8_t> s = base;
            k.apply(s);
            streams.push_back(s);
        }
        std::vector<decode_result> all = decode_webcodecs(streams);
        b.clean.assign(all.begin(), all.begin() + (ptrdiff_t)std::size(kPcmCases));
        b.corrupted.assign(all.begin() + (ptrdiff_t)std::size(kPcmCases), all.end());
        return b;
    }();
    return batch;
}

#define SKIP_WITHOUT_OPENH264() \
    if (!openh264_available()) GTEST_SKIP() << "libopenh264 was not found at build time"
#define SKIP_WITHOUT_WEBCODECS()                                          \
    if (std::string why = webcodecs_unavailable_reason(); !why.empty()) \
    GTEST_SKIP() << "WebCodecs decoder unavailable: " << why

}  // namespace

TEST(HarnessPcm, OpenH264ReturnsTheSourceExactly) {
    SKIP_WITHOUT_OPENH264();
    for (const pcm_case &c : kPcmCases) {
        std::vector<yuv_picture> expected;
        const decode_result r = decode_openh264(pcm_stream(c, pcm_source(c), &expected));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(compare_pictures(c.name, "openh264", expected, r.pictures), "");
    }
}

// Parameter sets need not be repeated before every IDR picture; the wrapper's
// fresh decoder per IDR picture must still see them.
TEST(HarnessPcm, OpenH264TakesLaterIdrPicturesWithoutParameterSets) {
    SKIP_WITHOUT_OPENH264();
    const pcm_case c = {"64x48_idr_without_headers", 64, 48, "IPBBPIBP", 1, false};
    const std::vector<yuv_picture> src = pcm_source(c);
    std::vector<uint8_t> s = pcm_stream(c, src);
    const size_t sps = nth_nal_offset(s, 7, 1), idr = nth_nal_offset(s, 5, 1);
    ASSERT_LT(sps, idr);
    s.erase(s.begin() + (ptrdiff_t)sps, s.begin() + (ptrdiff_t)idr);
    const decode_result r = decode_openh264(s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(compare_pictures(c.name, "openh264", src, r.pictures), "");
}

TEST(HarnessPcm, WebCodecsReturnsTheSourceExactly) {
    SKIP_WITHOUT_WEBCODECS();
    const webcodecs_batch &b = harness_webcodecs();
    for (size_t i = 0; i < std::size(kPcmCases); i++) {
        ASSERT_TRUE(b.clean[i].ok) << kPcmCases[i].name << ": " << b.clean[i].error;
        EXPECT_EQ(compare_pictures(kPcmCases[i].name, "webcodecs", b.expected[i], b.clean[i].pictures), "");
    }
}

TEST(HarnessPcm, AccessUnitsAreWholePictures) {
    for (const pcm_case &c : kPcmCases) {
        const std::vector<uint8_t> s = pcm_stream(c, pcm_source(c));
        const std::vector<std::vector<uint8_t>> units = split_access_units(s);
        ASSERT_EQ(units.size(), strlen(c.pattern)) << c.name;
        size_t total = 0;
        for (size_t i = 0; i < units.size(); i++) {
            const std::vector<test_nal> nals = split_annexb(units[i]);
            int slices = 0;
            for (const test_nal &n : nals) slices += n.type == 1 || n.type == 5;
            EXPECT_EQ(slices, c.slices) << c.name << " unit " << i;
            // Parameter sets and delimiters lead their picture.
            if (c.aud) {
                EXPECT_EQ(nals.front().type, 9) << c.name << " unit " << i;
            }
            total += units[i].size();
        }
        EXPECT_EQ(total, s.size()) << c.name << ": the units must cover the stream";
    }
}

TEST(HarnessPcm, WriterRefusesWhatItCannotWrite) {
    const yuv_picture pic(16, 16);
    const struct {
        int w, h;
        const char *pattern;
        size_t pictures;
        int slices;
    } bad[] = {
        {15, 16, "I", 1, 1},   // odd size
        {16, 16, "P", 1, 1},   // no IDR first
        {16, 16, "IB", 2, 1},  // B without a later reference
        {16, 16, "IBIP", 4, 1},
        {16, 16, "IP", 1, 1},  // picture count
        {16, 16, "I", 1, 2},   // more slices than macroblocks
    };
    for (const auto &b : bad) {
        pcm_stream_config cfg;
        cfg.width = b.w;
        cfg.height = b.h;
        cfg.pattern = b.pattern;
        cfg.slices = b.slices;
        std::string err;
        EXPECT_TRUE(pcm_stream_write(cfg, std::vector<yuv_picture>(b.pictures, yuv_picture(b.w, b.h)), &err).empty())
            << b.pattern;
        EXPECT_FALSE(err.empty()) << b.pattern;
    }
}

TEST(HarnessCompare, ReportsTheFirstDifference) {
    std::vector<yuv_picture> expected = split_i420(synth_clip(34, 18, 3), 34, 18);
    const struct {
        int picture, plane, x, y;
        const char *message;
    } rows[] = {
        {0, 0, 0, 0, "row r1, decoder dec: picture 0: plane Y differs at (0, 0): expected %d, decoded %d"},
        {2, 0, 33, 17, "row r1, decoder dec: picture 2: plane Y differs at (33, 17): expected %d, decoded %d"},
        {1, 1, 16, 8, "row r1, decoder dec: picture 1: plane U differs at (16, 8): expected %d, decoded %d"},
        {2, 2, 3, 5, "row r1, decoder dec: picture 2: plane V differs at (3, 5): expected %d, decoded %d"},
    };
    EXPECT_EQ(compare_pictures("r1", "dec", expected, expected), "");
    for (const auto &row : rows) {
        std::vector<yuv_picture> decoded = expected;
        yuv_picture &p = decoded[(size_t)row.picture];
        uint8_t &v = p.plane(row.plane)[(size_t)row.y * p.plane_width(row.plane) + row.x];
        const int before = v;
        v = (uint8_t)(v + 1);
        char want[200];
        snprintf(want, sizeof(want), row.message, before, v);
        EXPECT_EQ(compare_pictures("r1", "dec", expected, decoded), want);
    }
}

TEST(HarnessCompare, ReportsCountAndSizeDifferences) {
    const std::vector<yuv_picture> expected = split_i420(synth_clip(34, 18, 3), 34, 18);
    std::vector<yuv_picture> fewer(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(compare_pictures("r", "d", expected, fewer), "row r, decoder d: 2 pictures decoded, 3 expected");
    fewer[1].plane(0)[0] ^= 1;
    EXPECT_EQ(compare_pictures("r", "d", expected, fewer).rfind(
                  "row r, decoder d: 2 pictures decoded, 3 expected; first difference: picture 1: plane Y", 0),
              0u);
    std::vector<yuv_picture> bigger = expected;
    bigger[0] = yuv_picture(48, 32);
    EXPECT_EQ(compare_pictures("r", "d", expected, bigger),
              "row r, decoder d: picture 0: size 48x32 decoded, 34x18 expected");
    EXPECT_NE(compare_pictures("r", "d", expected, {}), "");
}

TEST(HarnessCorrupt, OpenH264NeverPassesSilently) {
    SKIP_WITHOUT_OPENH264();
    const std::vector<yuv_picture> src = pcm_source(kCorruptionBase);
    const std::vector<uint8_t> base = pcm_stream(kCorruptionBase, src);
    for (const corruption &k : kCorruptions) {
        std::vector<uint8_t> s = base;
        k.apply(s);
        const decode_result r = decode_openh264(s);
        EXPECT_TRUE(!r.ok || !compare_pictures(k.name, "openh264", src, r.pictures).empty())
            << k.name << " decoded as if intact";
        if (!r.ok) {
            EXPECT_FALSE(r.error.empty()) << k.name;
        }
    }
}

// Random damage anywhere (parameter sets, slice headers, samples, start
// codes): the wrapper reports an error with a message or returns pictures,
// and never crashes. (Some damage leaves the output intact, a flipped
// delimiter field for one, so equality with the source is not asked.)
TEST(HarnessCorrupt, OpenH264SurvivesRandomDamage) {
    SKIP_WITHOUT_OPENH264();
    const pcm_case c = {"48x32_b_pictures", 48, 32, "IBPBBP", 2, true};
    const std::vector<yuv_picture> src = pcm_source(c);
    const std::vector<uint8_t> base = pcm_stream(c, src);
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
    int errors = 0;
    for (int trial = 0; trial < 300; trial++) {
        std::vector<uint8_t> s = base;
        const int flips = 1 + (int)(next() >> 30);
        for (int k = 0; k < flips; k++) {
            // Half of the damage lands in the first 64 bytes of some NAL unit,
            // where the headers are.
            size_t pos = next() % s.size();
            if (next() & 1) {
                const std::vector<test_nal> nals = split_annexb(s);
                if (!nals.empty()) pos = std::min(s.size() - 1, nals[next() % nals.size()].offset + next() % 64);
            }
            s[pos] ^= (uint8_t)(1u << (next() >> 29));
        }
        if (trial % 7 == 0) s.resize(next() % s.size());
        const decode_result r = decode_openh264(s);
        if (!r.ok) {
            errors++;
            EXPECT_FALSE(r.error.empty()) << "trial " << trial;
        } else {
            for (const yuv_picture &p : r.pictures)
                EXPECT_EQ(p.data.size(), yuv_picture::frame_size(p.width, p.height)) << "trial " << trial;
        }
    }
    EXPECT_GT(errors, 0);
}

TEST(HarnessCorrupt, WebCodecsNeverPassesSilently) {
    SKIP_WITHOUT_WEBCODECS();
    const webcodecs_batch &b = harness_webcodecs();
    const std::vector<yuv_picture> src = pcm_source(kCorruptionBase);
    for (size_t i = 0; i < std::size(kCorruptions); i++) {
        const decode_result &r = b.corrupted[i];
        EXPECT_TRUE(!r.ok || !compare_pictures(kCorruptions[i].name, "webcodecs", src, r.pictures).empty())
            << kCorruptions[i].name << " decoded as if intact";
        if (!r.ok) {
            EXPECT_FALSE(r.error.empty()) << kCorruptions[i].name;
        }
    }
}

TEST(HarnessWebCodecs, EmptyBatchAndUndecodableInput) {
    SKIP_WITHOUT_WEBCODECS();
    EXPECT_TRUE(decode_webcodecs({}).empty());
    // No start code at all, and a stream without a parameter set: refused
    // before the browser is asked, each with its own message.
    const std::vector<decode_result> r = decode_webcodecs({{1, 2, 3, 4}, {0, 0, 0, 1, 0x65, 0x88, 0x80}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].ok);
    EXPECT_NE(r[0].error.find("no NAL unit"), std::string::npos) << r[0].error;
    EXPECT_FALSE(r[1].ok);
    EXPECT_NE(r[1].error.find("no sequence parameter set"), std::string::npos) << r[1].error;
}

TEST(HarnessWebCodecs, StreamsOnSeparatePagesDecodeAlike) {
    SKIP_WITHOUT_WEBCODECS();
    std::vector<std::vector<yuv_picture>> expected;
    std::vector<std::vector<uint8_t>> streams;
    for (const pcm_case &c : kPcmCases) {
        expected.emplace_back();
        streams.push_back(pcm_stream(c, pcm_source(c), &expected.back()));
    }
    webcodecs_options opt;
    opt.page_bytes = 1;  // every stream on a page of its own
    const std::vector<decode_result> r = decode_webcodecs(streams, opt);
    ASSERT_EQ(r.size(), streams.size());
    for (size_t i = 0; i < r.size(); i++) {
        ASSERT_TRUE(r[i].ok) << kPcmCases[i].name << ": " << r[i].error;
        EXPECT_EQ(compare_pictures(kPcmCases[i].name, "webcodecs", expected[i], r[i].pictures), "");
    }
}

// A browser that dies or never answers must give every stream an error, and
// soon: the harness may not hang on it.
TEST(HarnessWebCodecs, BrokenBrowserFailsEveryStreamWithAMessage) {
    // Restores VORQ_CHROMIUM whatever happens.
    struct chromium_env {
        std::string saved;
        bool had = false;
        chromium_env() {
            if (const char *v = getenv("VORQ_CHROMIUM")) had = true, saved = v;
        }
        ~chromium_env() {
            if (had) setenv("VORQ_CHROMIUM", saved.c_str(), 1);
            else unsetenv("VORQ_CHROMIUM");
        }
    } env;
    char dir_template[] = "/tmp/vorq-fake-chromium-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // The browser that exits gets a long timeout: its death must be seen as
    // such, not lost to a start-up timeout on a loaded machine.
    const struct {
        const char *name, *script, *message;
        int timeout_seconds;
    } browsers[] = {
        {"exits", "#!/bin/sh\nexit 3\n", "chromium closed its pipe (exit status 3)", 10},
        {"hangs", "#!/bin/sh\nexec sleep 120\n", "timeout after 1 s starting chromium", 1},
    };
    const std::vector<uint8_t> stream = pcm_stream(kCorruptionBase, pcm_source(kCorruptionBase));
    for (const auto &b : browsers) {
        const std::string path = dir + "/" + b.name;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(b.script, f);
        fclose(f);
        chmod(path.c_str(), 0755);
        setenv("VORQ_CHROMIUM", path.c_str(), 1);
        if (std::string why = webcodecs_unavailable_reason(); !why.empty()) {
            unlink(path.c_str());
            rmdir(dir.c_str());
            GTEST_SKIP() << why;
        }
        webcodecs_options opt;
        opt.timeout_seconds = b.timeout_seconds;
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<decode_result> r = decode_webcodecs({stream, stream}, opt);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        unlink(path.c_str());
        ASSERT_EQ(r.size(), 2u);
        for (const decode_result &d : r) {
            EXPECT_FALSE(d.ok) << b.name;
            EXPECT_NE(d.error.find(b.message), std::string::npos) << b.name << ": " << d.error;
        }
        EXPECT_LT(seconds, 15.0) << b.name;
    }
    rmdir(dir.c_str());
}
