// Threads: encoders running at once, and the independence of the stream from
// the thread count. The ThreadSanitizer build (make tsan) runs this file.
#include <gtest/gtest.h>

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
