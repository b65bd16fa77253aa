// Threads: encoders running at once, and the independence of the stream from
// the thread count. The ThreadSanitizer build (make tsan) runs this file.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <functional>
#include <thread>

#include "encoder/threads.h"
#include "tests/unit/encode_harness.h"

namespace {

struct thread_case {
    const char *name;
    int width, height, frames;
    std::function<void(vorq_params &)> set;
};

// Small pictures, but every stage a slice runs: intra and inter analysis,
// B pictures, both entropy coders, noise reduction, several QPs (the vector
// cost tables are process-wide).
const thread_case kCases[] = {
    {"cabac_4_slices", 96, 80, 4,
     [](vorq_params &p) {
         p.cabac = 1;
         p.slices = 4;
     }},
    {"cavlc_b_nr", 64, 64, 5,
     [](vorq_params &p) {
         p.bframes = 2;
         p.nr = 200;
         p.qp = 33;
         p.slices = 2;
     }},
    {"cabac_8x8_qp18", 80, 48, 3,
     [](vorq_params &p) {
         p.cabac = 1;
         p.dct8x8 = 1;
         p.qp = 18;
     }},
};

encode_run run_case(const thread_case &c, log_capture *log) {
    vorq_params p = harness_params(c.width, c.height, log);
    p.log_level = VORQ_LOG_WARNING;
    c.set(p);
    return encode_pictures(p, c.frames);
}

void expect_same(const encode_run &a, const encode_run &b, const std::string &what) {
    ASSERT_TRUE(a.opened && b.opened) << what;
    EXPECT_EQ(a.stream, b.stream) << what;
    ASSERT_EQ(a.pictures.size(), b.pictures.size()) << what;
    for (size_t i = 0; i < a.pictures.size(); i++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(a.pictures[i].recon[k], b.pictures[i].recon[k]) << what << " picture " << i;
}

}  // namespace

// Encoders are independent: several of them coding at once on their own
// threads give what each gives alone.
TEST(Threads, EncodersAtOnceCodeAsAlone) {
    REQUIRE_PARAMETER_SETS();
    const size_t n = std::size(kCases);
    std::vector<encode_run> alone(n), together(n);
    std::vector<log_capture> logs(2 * n);
    for (size_t i = 0; i < n; i++) alone[i] = run_case(kCases[i], &logs[i]);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++)
        threads.emplace_back([&, i] { together[i] = run_case(kCases[i], &logs[n + i]); });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < n; i++) expect_same(alone[i], together[i], kCases[i].name);
}

// Stop signals reach the caller's thread only: the workers run with them
// blocked, and the caller's own mask is as it was.
TEST(Threads, WorkersLeaveSignalsToTheCaller) {
    vorq_pool *pool = pool_open(4);
    ASSERT_NE(pool, nullptr);
    struct seen {
        std::thread::id caller = std::this_thread::get_id();
        std::mutex lock;
        int worker_jobs = 0, worker_unblocked = 0;
    } s;
    auto job = [](void *ctx, int) {
        seen *v = static_cast<seen *>(ctx);
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (std::this_thread::get_id() == v->caller) return;
        std::lock_guard<std::mutex> held(v->lock);
        v->worker_jobs++;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) v->worker_unblocked += !sigismember(&mask, sig);
    };
    pool_run(pool, 32, job, &s);
    pool_close(pool);
    EXPECT_GT(s.worker_jobs, 0);
    EXPECT_EQ(s.worker_unblocked, 0);
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT));
}

// Every job of every batch runs exactly once, sees what the caller wrote
// before the batch, and what it writes is there when pool_run returns; a
// batch never runs a job of the one before. Without a pool the jobs run in
// order on the caller's thread.
TEST(Threads, PoolRunsEveryJobOnce) {
    EXPECT_EQ(pool_open(1), nullptr);
    EXPECT_EQ(pool_open(0), nullptr);
    struct batch {
        int round = 0;
        int input[16] = {};
        int output[16] = {};
        int runs[16] = {};
    } b;
    auto job = [](void *ctx, int j) {
        batch *bb = static_cast<batch *>(ctx);
        bb->output[j] = bb->input[j] * 3 + bb->round;
        bb->runs[j]++;
    };
    for (int threads : {1, 2, 3, 8}) {
        vorq_pool *pool = pool_open(threads);
        EXPECT_EQ(pool != nullptr, threads > 1);
        for (int round = 0; round < 300; round++) {
            const int jobs = round % 17;  // 0 ... 16
            b.round = round;
            for (int j = 0; j < 16; j++) {
                b.input[j] = round * 16 + j;
                b.output[j] = -1;
                b.runs[j] = 0;
            }
            pool_run(pool, jobs, job, &b);
            for (int j = 0; j < 16; j++) {
                EXPECT_EQ(b.runs[j], j < jobs ? 1 : 0) << threads << " threads, round " << round << ", job " << j;
                if (j < jobs) {
                    EXPECT_EQ(b.output[j], b.input[j] * 3 + round);
                }
            }
        }
        pool_close(pool);
    }
    pool_close(nullptr);

    std::vector<int> order;
    pool_run(nullptr, 5, [](void *ctx, int j) { static_cast<std::vector<int> *>(ctx)->push_back(j); }, &order);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

namespace {

// Noise in the top quarter of a 1280x720 picture, flat grey below, at QP 1:
// the first of four slices needs more than its share of the output buffer
// although the picture fits it, so the picture is coded again in a larger
// one. Returns the stream and the reconstructions.
struct noisy_top_run {
    std::vector<uint8_t> stream, recon;
    bool grown = false;
};

noisy_top_run encode_noisy_top(int threads) {
    noisy_top_run r;
    log_capture log;
    vorq_params p = harness_params(1280, 720, &log);
    p.qp = 1;
    p.slices = 4;
    p.threads = threads;
    vorq_encoder *h = vorq_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    if (!h) return r;
    vorq_picture in;
    EXPECT_EQ(vorq_picture_alloc(&in, VORQ_CSP_I420, 1280, 720), 0);
    uint32_t seed = 12345;
    for (int f = 0; f < 2; f++) {
        for (int pl = 0; pl < 3; pl++) {
            const int w = pl ? 640 : 1280, hh = pl ? 360 : 720;
            for (int y = 0; y < hh; y++)
                for (int x = 0; x < w; x++) {
                    seed = seed * 1664525u + 1013904223u;
                    in.img.plane[pl][(size_t)y * in.img.stride[pl] + x] = y < hh / 4 ? (uint8_t)(seed >> 24) : 128;
                }
        }
        in.pts = f;
        vorq_nal *nal;
        int n;
        vorq_picture out{};
        EXPECT_EQ(vorq_encoder_encode(h, &nal, &n, &in, &out), 0);
        for (int i = 0; i < n; i++) r.stream.insert(r.stream.end(), nal[i].payload, nal[i].payload + nal[i].payload_size);
        for (int y = 0; n > 0 && y < 720; y++)
            r.recon.insert(r.recon.end(), out.img.plane[0] + (size_t)y * out.img.stride[0],
                           out.img.plane[0] + (size_t)y * out.img.stride[0] + 1280);
    }
    vorq_picture_clean(&in);
    vorq_encoder_close(h);
    r.grown = log.has("output buffer grown");
    return r;
}

}  // namespace

// A slice that outgrows its own output area has the picture coded again in a
// larger buffer, whatever the thread count: the same stream every time.
TEST(Threads, SliceOutgrowingItsAreaCodesThePictureAgain) {
    REQUIRE_PARAMETER_SETS();
    const noisy_top_run one = encode_noisy_top(1), four = encode_noisy_top(4);
    EXPECT_TRUE(one.grown);
    EXPECT_TRUE(four.grown);
    EXPECT_FALSE(one.stream.empty());
    EXPECT_EQ(one.stream, four.stream);
    EXPECT_EQ(one.recon, four.recon);
}

namespace {

// Encodes `frames` pictures of the moving pattern from a buffer that is
// overwritten with noise as soon as each call returns: the encoder must have
// taken every sample it needs by then, on whatever thread it converts them.
// `vflip_yv12` hands the pictures in as YV12 stored bottom-up.
std::vector<uint8_t> encode_from_reused_buffer(vorq_params p, int frames, bool vflip_yv12) {
    const int w = p.width, h = p.height;
    synth_options opt;
    const std::vector<uint8_t> source = synth_clip(w, h, frames, opt);
    const size_t luma = (size_t)w * h, chroma = luma / 4;
    std::vector<uint8_t> stream, buffer(luma + 2 * chroma);
    vorq_encoder *enc = vorq_encoder_open(&p);
    EXPECT_NE(enc, nullptr);
    if (!enc) return stream;
    uint32_t seed = 99;
    auto take = [&](vorq_nal *nal, int n, const vorq_picture &out) {
        for (int i = 0; i < n; i++) stream.insert(stream.end(), nal[i].payload, nal[i].payload + nal[i].payload_size);
        for (int i = 0; n > 0 && i < 3; i++)
            for (int y = 0; y < (i ? h / 2 : h); y++) {
                const uint8_t *row = out.img.plane[i] + (ptrdiff_t)y * out.img.stride[i];
                stream.insert(stream.end(), row, row + (i ? w / 2 : w));
            }
    };
    for (int f = 0; f <= frames + 64; f++) {
        vorq_picture pic{};
        const bool in = f < frames;
        if (in) {
            const uint8_t *src = source.data() + (luma + 2 * chroma) * (size_t)f;
            // Planes in the buffer: Y, then U and V (I420) or V and U (YV12).
            for (int i = 0; i < 3; i++) {
                const int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
                const uint8_t *from = src + (i == 0 ? 0 : i == 1 ? luma : luma + chroma);
                uint8_t *to = buffer.data() + (i == 0 ? 0 : (i == 1) != vflip_yv12 ? luma : luma + chroma);
                for (int y = 0; y < ph; y++)
                    memcpy(to + (size_t)(vflip_yv12 ? ph - 1 - y : y) * pw, from + (size_t)y * pw, (size_t)pw);
            }
            pic.pts = f;
            pic.img.csp = vflip_yv12 ? VORQ_CSP_YV12 | VORQ_CSP_VFLIP : VORQ_CSP_I420;
            pic.img.plane_count = 3;
            pic.img.plane[0] = buffer.data();
            pic.img.plane[1] = buffer.data() + luma;
            pic.img.plane[2] = buffer.data() + luma + chroma;
            pic.img.stride[0] = w;
            pic.img.stride[1] = pic.img.stride[2] = w / 2;
        }
        vorq_nal *nal;
        int n = 0;
        vorq_picture out{};
        EXPECT_EQ(vorq_encoder_encode(enc, &nal, &n, in ? &pic : nullptr, &out), 0);
        take(nal, n, out);
        for (uint8_t &b : buffer) b = (uint8_t)((seed = seed * 1664525u + 1013904223u) >> 24);
        if (!in && n == 0) break;
    }
    vorq_encoder_close(enc);
    return stream;
}

}  // namespace

// With workers the slices convert the input picture's rows themselves, or
// whatever needs its samples earlier converts it whole (the estimates of
// rate control and of the B picture decision, the half-resolution planes of
// a picture coded later). Either way the result equals the one-thread
// conversion at the call, and nothing reads the caller's buffer afterwards.
TEST(Threads, InputPictureTakenWithinTheCall) {
    REQUIRE_PARAMETER_SETS();
    struct row {
        const char *name;
        int width, height;
        bool vflip_yv12;
        std::function<void(vorq_params &)> set;
    };
    const row rows[] = {
        {"constant qp", 96, 64, false, [](vorq_params &) {}},
        {"yv12 bottom-up", 96, 64, true, [](vorq_params &) {}},
        {"b pictures", 96, 64, false, [](vorq_params &p) { p.bframes = 2; }},
        {"bit rate", 96, 64, false,
         [](vorq_params &p) {
             p.use_bitrate = 1;
             p.bitrate = 300;
         }},
        {"edge filled", 72, 40, false, [](vorq_params &) {}},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> streams[2];
        for (int threads : {1, 3}) {
            log_capture log;
            vorq_params p = harness_params(r.width, r.height, &log);
            p.log_level = VORQ_LOG_WARNING;
            p.slices = 3;
            p.threads = threads;
            r.set(p);
            streams[threads > 1] = encode_from_reused_buffer(p, 5, r.vflip_yv12);
        }
        EXPECT_FALSE(streams[0].empty()) << r.name;
        EXPECT_TRUE(streams[0] == streams[1]) << r.name;
    }
}
