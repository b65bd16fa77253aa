// The encoder's worker threads: a small pool that runs the jobs of one batch
// (the slices of a picture) and returns when all of them are done.
#pragma once

struct vorq_pool;

// A pool of `threads` - 1 workers: the caller's thread is the last one.
// Returns null when a thread cannot be started (the ones started are joined
// again); `threads` <= 1 asks for no pool at all and gives null too.
vorq_pool *pool_open(int threads);
// Joins every worker. Accepts null.
void pool_close(vorq_pool *pool);

// Runs fn(ctx, job) for every job 0 ... jobs - 1, each exactly once, on the
// workers and the caller's thread, and returns when every one has returned.
// Which thread runs a job is not fixed: a job must depend only on its number
// and ctx. Without a pool (null) the jobs run on the caller's thread in
// order. fn must not throw. What the jobs wrote is visible to the caller
// afterwards, and what the caller wrote before is visible to the jobs.
void pool_run(vorq_pool *pool, int jobs, void (*fn)(void *ctx, int job), void *ctx);
