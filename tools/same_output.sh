#!/bin/sh
# Checks that the working tree codes exactly what a reference revision codes:
# the demo clip (352x288, 60 pictures) and a 1280x720 clip (20 pictures) are
# encoded by both with every option row below, and the streams are compared
# byte for byte with cmp, the summaries (slice sizes, PSNR to three decimals,
# macroblock statistics) line by line. A speed change must pass it unchanged.
# The working tree then codes every row again as four slices on 1, 2 and 4
# threads: the stream depends on the slice count only, so the three streams
# and summaries must be identical.
#
#   tools/same_output.sh            reference = HEAD
#   tools/same_output.sh REV        reference = REV (any git revision)
#   BUILD=dir tools/same_output.sh  build the working tree in dir (default build)
#
# The reference is exported with git archive and built once per commit under
# ${TMPDIR:-/tmp}/vorq_same_output/<commit>; uncommitted changes of the
# working tree are what is tested. Exit status 0 when every row matches.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-HEAD}
build=${BUILD:-$here/build}
commit=$(git -C "$here" rev-parse --verify "$rev^{commit}") || {
    echo "same_output.sh: no such revision: $rev" >&2
    exit 2
}
cache=${TMPDIR:-/tmp}/vorq_same_output
ref=$cache/$commit

build_tree() { # source dir, build dir
    if [ ! -f "$2/build.ninja" ]; then
        cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$2" -j 8 --target vorq_cli vorq_gen_clip >/dev/null
}

if [ ! -x "$ref/build/vorq" ]; then
    rm -rf "$ref"
    mkdir -p "$ref/src"
    git -C "$here" archive "$commit" | tar -x -C "$ref/src"
    build_tree "$ref/src" "$ref/build" || {
        echo "same_output.sh: the reference $rev does not build" >&2
        exit 2
    }
fi
build_tree "$here" "$build" || {
    echo "same_output.sh: the working tree does not build" >&2
    exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
clips=$cache/clips
mkdir -p "$clips"
[ -f "$clips/demo_352x288.yuv" ] || "$ref/build/vorq_gen_clip" "$clips/demo_352x288.yuv" 352 288 60
[ -f "$clips/hd_1280x720.yuv" ] || "$ref/build/vorq_gen_clip" "$clips/hd_1280x720.yuv" 1280 720 20

# One row per line: a name and the options.
rows='cabac
cavlc --no-cabac
dct8 --8x8dct
dct8-cavlc --8x8dct --analyse all --no-cabac
all --8x8dct --analyse all
subme1 --subme 1
subme5-all --subme 5 --analyse all --8x8dct
bframes --bframes 2
bframes-cavlc --bframes 2 --no-cabac --8x8dct --analyse all
trellis --trellis 2 --8x8dct
qp40 --qp 40 --8x8dct
lossless --qp 0
plain --no-asm --8x8dct --analyse all
plain-cavlc --no-asm --no-cabac --bframes 2'

# The summary without its timing line.
summary() { grep -v ' fps' "$1" || true; }
# ... and without the line that says how many threads ran.
summary_threads() { grep -v -e ' fps' -e 'slices per picture' "$1" || true; }

for clip in "$clips/demo_352x288.yuv" "$clips/hd_1280x720.yuv"; do
    cname=$(basename "$clip" .yuv)
    echo "$rows" | while read -r name opts; do
        # shellcheck disable=SC2086
        "$ref/build/vorq" $opts -o "$work/ref.264" "$clip" >"$work/ref.log" 2>&1 || echo "failed" >>"$work/ref.log"
        # shellcheck disable=SC2086
        "$build/vorq" $opts -o "$work/new.264" "$clip" >"$work/new.log" 2>&1 || echo "failed" >>"$work/new.log"
        summary "$work/ref.log" >"$work/ref.sum"
        summary "$work/new.log" >"$work/new.sum"
        if cmp -s "$work/ref.264" "$work/new.264" && cmp -s "$work/ref.sum" "$work/new.sum"; then
            echo "same      $cname $name"
        else
            echo "DIFFERENT $cname $name ($opts)"
            cmp "$work/ref.264" "$work/new.264" || true
            diff "$work/ref.sum" "$work/new.sum" || true
            echo x >>"$work/failures"
        fi
        for t in 1 2 4; do
            # shellcheck disable=SC2086
            "$build/vorq" $opts --slices 4 --threads $t -o "$work/t$t.264" "$clip" >"$work/t$t.log" 2>&1 ||
                echo "failed" >>"$work/t$t.log"
            summary_threads "$work/t$t.log" >"$work/t$t.sum"
        done
        for t in 2 4; do
            if cmp -s "$work/t1.264" "$work/t$t.264" && cmp -s "$work/t1.sum" "$work/t$t.sum"; then
                echo "same      $cname $name, 4 slices on 1 and $t threads"
            else
                echo "DIFFERENT $cname $name, 4 slices on 1 and $t threads ($opts)"
                cmp "$work/t1.264" "$work/t$t.264" || true
                diff "$work/t1.sum" "$work/t$t.sum" || true
                echo x >>"$work/failures"
            fi
        done
    done
done
if [ -f "$work/failures" ]; then
    echo "same_output.sh: $(wc -l <"$work/failures") row(s) differ from $rev ($commit) or between thread counts"
    exit 1
fi
echo "same_output.sh: every row matches $rev ($commit)"
