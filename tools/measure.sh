#!/bin/sh
# Prints the speed and compression table of the whole-encoder benchmark, one
# thread, constant QP 26, CABAC: vorq at its default, fast and slow option
# sets against openh264 at its default and highest complexity, on the demo
# clip (352x288, 60 pictures), the 720p camera clip of ../shared/clips (19
# pictures; skipped when absent) and a 1280x720 synthetic clip (30 pictures).
#
#   tools/measure.sh            builds build-bench/ (RelWithDebInfo) and runs
#   BUILD=dir REPS=n tools/measure.sh
#
# fps is the median over REPS repetitions (default 3) of pictures per second
# of process CPU time; kbit/s assumes 25 pictures per second; PSNR Y is the
# mean per-picture luma PSNR. Sizes and PSNR do not vary between runs.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build-bench}
reps=${REPS:-3}

case $reps in
    '' | *[!0-9]* | 0) echo "measure.sh: REPS must be a positive whole number" >&2; exit 1 ;;
esac

# Configured every time (quick when nothing changed), so that Google
# Benchmark or libopenh264 installed since the last run are found.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 8 --target vorq_bench >/dev/null 2>&1 || {
    echo "measure.sh: could not build vorq_bench (is Google Benchmark, libbenchmark-dev, installed?)" >&2
    exit 1
}

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT INT TERM
"$build/vorq_bench" --benchmark_filter='^(vorq|openh264)' --benchmark_format=csv \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true >"$csv" 2>/dev/null || {
    echo "measure.sh: vorq_bench failed" >&2
    exit 1
}

commit=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
if ! git -C "$here" diff --quiet HEAD 2>/dev/null; then commit="$commit+changes"; fi
echo "vorq $commit, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"

awk -F, '
function unquote(s) { gsub(/"/, "", s); return s }
NR == 1 {
    for (i = 1; i <= NF; i++) col[unquote($i)] = i
    if (!("fps" in col)) { print "measure.sh: no fps counter in the benchmark output" > "/dev/stderr"; bad = 1; exit 1 }
    next
}
{
    name = unquote($1)
    if (name !~ /_median$/) next
    if ($col["error_occurred"] != "") {
        # A clip of ../shared/clips that is not there is skipped, not failed.
        if (unquote($col["error_message"]) ~ /clip not found/) next
        errors[name] = unquote($col["error_message"]); next
    }
    split(name, part, "/")
    key = part[3] SUBSEP part[1] SUBSEP part[2]
    if (!(part[3] in seen)) { seen[part[3]] = 1; clips[++nclips] = part[3] }
    rows[part[3], ++count[part[3]]] = key
    fps[key] = $col["fps"]; kbps[key] = $col["kbps"]; psnr[key] = $col["psnr_y"]
}
END {
    if (bad) exit 1
    printf "%-16s %-10s %-8s %9s %10s %8s\n", "clip", "encoder", "set", "fps", "kbit/s", "PSNR Y"
    for (c = 1; c <= nclips; c++)
        for (r = 1; r <= count[clips[c]]; r++) {
            split(rows[clips[c], r], k, SUBSEP)
            key = rows[clips[c], r]
            printf "%-16s %-10s %-8s %9.1f %10.1f %8.2f\n", k[1], k[2], k[3], fps[key], kbps[key], psnr[key]
        }
    for (e in errors) { printf "failed: %s: %s\n", e, errors[e]; failed = 1 }
    if (failed) exit 1
}' "$csv"
