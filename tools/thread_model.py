#!/usr/bin/env python3
"""Load-independent speed-up model of slices on several threads.

Reads the per-batch job CPU times that a build configured with
-DVORQ_JOB_TIMES=ON prints on standard error (one `vorq-jobs` line per
picture), from an encode on ONE thread, e.g.

    cmake -S . -B build-jobs -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORQ_JOB_TIMES=ON
    cmake --build build-jobs --target vorq_cli
    build-jobs/vorq --slices 4 --threads 1 -o /dev/null clip.yuv 1280x720 2> jobs.log
    tools/thread_model.py jobs.log --threads 1 2 4

and places the jobs of every picture on T idle threads in the order the
pool takes them: the slices, then the finishing job (filter, PSNR, border,
half samples), which follows the slices' rows and so ends no sooner than its
own CPU time after it starts, nor than two rows' worth after the last slice
ends, then the lowres jobs. The caller's serial CPU time between batches is
added as it is. Prints, for the stream of the log, the largest slice's share
of the slice CPU time (summed over the pictures; its inverse bounds the
speed-up of the slices) and the modelled speed-up on each thread count
against the same jobs on one thread. The thread CPU clock moves much less
with the machine's load than wall-clock time does.

The same build prints a `vorq-wall` line beside each batch's: the
wall-clock time between batches, the batch's, and each job's start and end.
From a run on several threads they show what the model leaves out (waits,
wake-ups, serial work); the script prints their sums.
"""
import argparse
import sys


def tagged(lines, tag):
    """The lines that start with `tag`: (their name=value fields, the words after " ns")."""
    for line in lines:
        if line.startswith(tag + " "):
            head, _, times = line.partition(" ns")
            yield line, dict(f.split("=", 1) for f in head.split()[1:]), times.split()


def read_batches(lines):
    batches = []
    for line, fields, times in tagged(lines, "vorq-jobs"):
        ns = [int(v) for v in times]
        n, finish, lowres = int(fields["slices"]), int(fields["finish"]), int(fields["lowres"])
        if len(ns) != n + finish + lowres:
            sys.exit(f"thread_model.py: a line lists {len(ns)} jobs, not {n + finish + lowres}: {line.strip()}")
        batches.append({
            "type": fields["type"], "rows": int(fields["rows"]), "serial": int(fields["serial"]),
            "slices": ns[:n], "finish": ns[n] if finish else 0, "lowres": ns[n + finish:],
        })
    return batches


def batch_time(b, threads):
    free = [0] * threads
    slices_end = 0
    for job in b["slices"]:
        k = free.index(min(free))
        free[k] += job
        slices_end = max(slices_end, free[k])
    if b["finish"]:
        k = free.index(min(free))
        free[k] = max(free[k] + b["finish"], slices_end + b["finish"] * 2 / b["rows"])
    for job in b["lowres"]:
        k = free.index(min(free))
        free[k] += job
    return b["serial"] + max(free)


def read_walls(lines):
    """The vorq-wall lines: (gap, batch, [(start, end) per job]) in ns."""
    walls = []
    for _, fields, times in tagged(lines, "vorq-wall"):
        jobs = [tuple(int(v) for v in j.split("-")) for j in times]
        walls.append((int(fields["gap"]), int(fields["batch"]), jobs))
    return walls


def print_walls(walls, batches):
    """What the run itself took on the wall clock, beside its CPU times."""
    gaps = sum(w[0] for w in walls)
    spent = sum(w[1] for w in walls)
    late = sorted(max(j[0] for j in w[2][:len(b["slices"])]) for w, b in zip(walls, batches))
    print(f"measured: batches {spent / 1e6:.1f} ms, between batches {gaps / 1e6:.1f} ms; "
          f"the last slice started {late[len(late) // 2] / 1e3:.0f} us after the batch was posted (median)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("log", help="standard error of a -DVORQ_JOB_TIMES=ON encode on one thread")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    args = ap.parse_args()
    with open(args.log) as f:
        batches = read_batches(f)
    if not batches:
        sys.exit(f"thread_model.py: no vorq-jobs lines in {args.log} (a build without -DVORQ_JOB_TIMES=ON?)")
    one = sum(batch_time(b, 1) for b in batches)
    slices = sum(sum(b["slices"]) for b in batches)
    largest = sum(max(b["slices"]) for b in batches)
    print(f"{len(batches)} pictures, {len(batches[0]['slices'])} slices: largest slice {100 * largest / slices:.1f} % "
          f"of the slice CPU time (bound {slices / largest:.2f}x); serial "
          f"{sum(b['serial'] for b in batches) / 1e6:.1f} ms, finishing "
          f"{sum(b['finish'] for b in batches) / 1e6:.1f} ms, slices {slices / 1e6:.1f} ms")
    for t in args.threads:
        print(f"  {t} threads: {one / sum(batch_time(b, t) for b in batches):.2f}x")
    with open(args.log) as f:
        walls = read_walls(f)
    if len(walls) == len(batches):
        print_walls(walls, batches)


if __name__ == "__main__":
    main()
