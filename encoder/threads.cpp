// The encoder's worker threads.
#include "encoder/threads.h"

#include <pthread.h>

#include <csignal>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// One batch at a time. Jobs are taken under the lock, together with the
// batch's function and context, so that a worker can never run a job of one
// batch with the numbers of the next; a batch is a picture's slices, so the
// lock is taken a few times per picture, never per macroblock.
struct vorq_pool {
    std::mutex lock;
    std::condition_variable work;  // a job to take, or stop
    std::condition_variable idle;  // the batch is finished
    std::vector<std::thread> workers;
    void (*fn)(void *, int) = nullptr;
    void *ctx = nullptr;
    int jobs = 0;      // of the current batch
    int next = 0;      // the next job to take
    int finished = 0;  // jobs that returned
    bool stop = false;
};

namespace {

// Runs jobs of the current batch while there are any; called with the lock
// held, returns with it held.
void take_jobs(vorq_pool *p, std::unique_lock<std::mutex> &held) {
    while (p->next < p->jobs) {
        const int job = p->next++;
        void (*fn)(void *, int) = p->fn;
        void *ctx = p->ctx;
        held.unlock();
        fn(ctx, job);
        held.lock();
        if (++p->finished == p->jobs) p->idle.notify_all();
    }
}

void worker_main(vorq_pool *p) {
    std::unique_lock<std::mutex> held(p->lock);
    for (;;) {
        p->work.wait(held, [p] { return p->stop || p->next < p->jobs; });
        if (p->stop) return;
        take_jobs(p, held);
    }
}

void stop_workers(vorq_pool *p) {
    {
        std::lock_guard<std::mutex> held(p->lock);
        p->stop = true;
    }
    p->work.notify_all();
    for (std::thread &t : p->workers) t.join();
    p->workers.clear();
}

}  // namespace

vorq_pool *pool_open(int threads) {
    if (threads <= 1) return nullptr;
    vorq_pool *p = new (std::nothrow) vorq_pool;
    if (!p) return nullptr;
    // Signals stay the caller's: a host's stop handler runs on its own
    // thread, where it breaks a blocked read of the input. The workers
    // start with every asynchronous signal blocked (faults of their own
    // code still reach them).
    sigset_t async, before;
    sigfillset(&async);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&async, s);
    pthread_sigmask(SIG_BLOCK, &async, &before);
    // Neither an exception nor a half-built pool leaves here.
    bool built = true;
    try {
        p->workers.reserve((size_t)threads - 1);
        for (int i = 1; i < threads; i++) p->workers.emplace_back(worker_main, p);
    } catch (...) {
        built = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!built) {
        stop_workers(p);
        delete p;
        return nullptr;
    }
    return p;
}

void pool_close(vorq_pool *p) {
    if (!p) return;
    stop_workers(p);
    delete p;
}

void pool_run(vorq_pool *p, int jobs, void (*fn)(void *ctx, int job), void *ctx) {
    if (!p) {
        for (int j = 0; j < jobs; j++) fn(ctx, j);
        return;
    }
    if (jobs <= 0) return;
    std::unique_lock<std::mutex> held(p->lock);
    p->fn = fn;
    p->ctx = ctx;
    p->jobs = jobs;
    p->next = 0;
    p->finished = 0;
    // Waking more workers than there are jobs beyond the caller's own is
    // wasted effort: they would find nothing to take.
    if (jobs > 2) p->work.notify_all();
    else if (jobs == 2) p->work.notify_one();
    take_jobs(p, held);
    p->idle.wait(held, [p] { return p->finished == p->jobs; });
    p->jobs = p->next = p->finished = 0;
}
