#!/usr/bin/env python3
"""Compression (BD-rate) and speed of vorq's settings on real clips.

Encodes every clip of the clip directory (--clips, else $VORQ_CLIPS_DIR, else
../shared/clips beside the repository; raw I420 named NAME_WxH_Nf.yuv) at
constant QP 22, 27, 32 and 37 with each setting of a row and its reference, and prints per row and clip the BD-rate of the test
setting against the reference (tools/bdrate.py: piecewise cubic over log
rate, mean luma PSNR of the decoded pictures, which are vorq's
reconstruction bit for bit) and the speed of both (pictures per second of
the encoder process's CPU time, one thread, mean over the four QPs).

    tools/bd_measure.py [--rows a,b,...] [--jobs N] [--clips DIR]
                        [--build DIR] [--points FILE] [--list]

--build names the build directory with `vorq` and, for the openh264 rows,
`vorq_openh264_point` (built when libopenh264-dev is present). --points
appends every measured point (row, setting, clip, QP, bytes, PSNR, fps) to
FILE. Encodes run --jobs at a time (default 4): CPU time, not wall time, is
measured, so parallel runs do not distort the speed much on an idle
machine; on a loaded one the fps figures carry its noise.

Only the standard library is used.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bdrate  # noqa: E402

QPS = (22, 27, 32, 37)
CLIP_RE = re.compile(r"^(.*)_(\d+)x(\d+)_(\d+)f\.yuv$")

SLOWEST = ("--me umh --subme 6 --ref 4 -b 3 --b-pyramid --b-rdo --trellis 2 --8x8dct --mixed-refs "
           "--analyse all --bime --weightb")

# name: (reference setting, test setting, clips) -- a setting is vorq option
# words, or "openh264:cabac" / "openh264:cavlc" for the peer; clips None
# means every clip, else a substring of the clip names.
ROWS = {
    "subme6": ("--subme 5", "--subme 6", None),
    "trellis1": ("", "--trellis 1", None),
    "trellis2": ("", "--trellis 2", None),
    "trellis1_subme6": ("--subme 6", "--subme 6 --trellis 1", None),
    "trellis2_subme6": ("--subme 6", "--subme 6 --trellis 2", None),
    "b1": ("-b 0", "-b 1", None),
    "b2": ("-b 0", "-b 2", None),
    "b3pyr": ("-b 0", "-b 3 --b-pyramid", None),
    "b3pyr_brdo": ("-b 0 --subme 6", "-b 3 --b-pyramid --subme 6 --b-rdo", None),
    "default_vs_openh264": ("openh264:cabac", "", "1280x720"),
    "slowest_vs_openh264": ("openh264:cabac", SLOWEST, "1280x720"),
    # Where B pictures lose: the same without adaptive placement.
    "slowest_b0_vs_openh264": ("openh264:cabac", SLOWEST.replace("-b 3 --b-pyramid", "-b 0"), "1280x720"),
    "slowest_b1_fixed_vs_openh264": ("openh264:cabac", SLOWEST.replace("-b 3 --b-pyramid", "-b 1 --no-b-adapt"),
                                     "1280x720"),
    "b1_fixed": ("-b 0", "-b 1 --no-b-adapt", None),
    "b2_fixed": ("-b 0", "-b 2 --no-b-adapt", None),
    "b2_bias_m50": ("-b 0", "-b 2 --b-bias -50", None),
    "b2_pbratio_1": ("-b 0", "-b 2 --pbratio 1.0", None),
    "b2_weightb": ("-b 0", "-b 2 --weightb", None),
    "b2_temporal": ("-b 0", "-b 2 --direct temporal", None),
}
# The option sets of the README's table, from fastest to best compression,
# each against the defaults.
OPTION_SETS = {
    "set_fastest": "--me dia --subme 1 --analyse none",
    "set_fast": "--me dia --subme 3",
    "set_better": "--subme 6 --trellis 1 --ref 3 --8x8dct --mixed-refs",
    "set_slow": "--subme 6 --trellis 2 --ref 4 --8x8dct --analyse all --mixed-refs --me umh",
    "set_slowest": SLOWEST,
}
for _name, _words in OPTION_SETS.items():
    ROWS[_name] = ("", _words, None)
DEFAULT_ROWS = ["subme6", "trellis1", "trellis2", "b1", "b2", "b3pyr", "default_vs_openh264",
                "slowest_vs_openh264"]


def clips_in(directory):
    out = []
    for name in sorted(os.listdir(directory)):
        m = CLIP_RE.match(name)
        if m:
            out.append((m.group(1) + "_" + m.group(2) + "x" + m.group(3), os.path.join(directory, name),
                        int(m.group(2)), int(m.group(3))))
    return out


def run_timed(cmd):
    """Runs cmd; returns (exit status, stdout+stderr text, CPU seconds)."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        return p.returncode, out.read().decode("utf-8", "replace"), usage.ru_utime + usage.ru_stime


def point(build, setting, clip, qp):
    """(bytes, mean luma PSNR, fps) of one encode."""
    name, path, w, h = clip
    if setting.startswith("openh264:"):
        tool = os.path.join(build, "vorq_openh264_point")
        if not os.path.exists(tool):
            raise RuntimeError("%s is missing (libopenh264-dev not found at configure time?)" % tool)
        rc, text, _ = run_timed([tool, path, str(w), str(h), str(qp), "1" if setting.endswith("cabac") else "0"])
        if rc != 0:
            raise RuntimeError("openh264 %s QP %d failed: %s" % (name, qp, text.strip()))
        f = dict(kv.split("=") for kv in text.split())
        return int(f["bytes"]), float(f["psnr_y"]), int(f["frames"]) / max(float(f["cpu_seconds"]), 1e-9)
    fd, out = tempfile.mkstemp(suffix=".264")
    os.close(fd)
    try:
        cmd = [os.path.join(build, "vorq"), "--qp", str(qp), "--threads", "1"] + setting.split() + \
              ["-o", out, path, "%dx%d" % (w, h)]
        rc, text, cpu = run_timed(cmd)
        if rc != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), text.strip()[-500:]))
        size = os.path.getsize(out)
    finally:
        os.unlink(out)
    # The last "PSNR Mean Y" is the whole clip's (the per-slice-type lines come first).
    psnr = re.findall(r"PSNR Mean Y:([0-9.]+)", text)
    frames = re.search(r"encoded (\d+) frames", text)
    if not psnr or not frames:
        raise RuntimeError("no PSNR or frame count in the output of %s" % " ".join(cmd))
    return size, float(psnr[-1]), int(frames.group(1)) / max(cpu, 1e-9)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", default=",".join(DEFAULT_ROWS))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--clips", default=os.environ.get("VORQ_CLIPS_DIR") or os.path.join(here, "..", "..", "shared", "clips"))
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--points")
    ap.add_argument("--list", action="store_true", help="list the rows and exit")
    a = ap.parse_args()
    if a.list:
        for k, (ref, test, clips) in ROWS.items():
            print("%-22s ref [%s]  test [%s]%s" % (k, ref, test, "  clips *%s*" % clips if clips else ""))
        return 0
    rows = [r for r in a.rows.split(",") if r]
    for r in rows:
        if r not in ROWS:
            sys.stderr.write("bd_measure: unknown row %s (--list shows them)\n" % r)
            return 2
    if not os.path.isdir(a.clips):
        sys.stderr.write("bd_measure: no clip directory %s\n" % a.clips)
        return 1
    clips = clips_in(a.clips)

    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for r in rows:
            ref, test, only = ROWS[r]
            for clip in clips:
                if only and only not in clip[0]:
                    continue
                for setting in (ref, test):
                    for qp in QPS:
                        key = (setting, clip[0], qp)
                        if key not in jobs:
                            jobs[key] = pool.submit(point, a.build, setting, clip, qp)
        results = {}
        for key, fut in jobs.items():
            try:
                results[key] = fut.result()
            except RuntimeError as e:
                sys.stderr.write("bd_measure: %s\n" % e)
                return 1

    if a.points:
        with open(a.points, "a") as f:
            for (setting, clip, qp), (size, psnr, fps) in sorted(results.items()):
                f.write("%s\t%s\t%d\t%d\t%.4f\t%.2f\n" % (setting or "(default)", clip, qp, size, psnr, fps))

    print("%-20s %-26s %9s %9s %9s" % ("row", "clip", "BD-rate", "fps ref", "fps test"))
    for r in rows:
        ref, test, only = ROWS[r]
        for clip in clips:
            if only and only not in clip[0]:
                continue
            pr = [results[(ref, clip[0], q)] for q in QPS]
            pt = [results[(test, clip[0], q)] for q in QPS]
            try:
                bd = "%+8.2f%%" % bdrate.bd_rate([(s, p) for s, p, _ in pr], [(s, p) for s, p, _ in pt])
            except ValueError:
                bd = "     n/a"
            print("%-20s %-26s %9s %9.1f %9.1f" % (r, clip[0], bd, sum(x[2] for x in pr) / 4,
                                                  sum(x[2] for x in pt) / 4))
    # Per row: the mean BD-rate over its clips and the speed of the test
    # setting relative to the reference (geometric mean of the fps ratios,
    # steadier than fps on a loaded machine).
    print()
    print("%-20s %9s %9s %7s" % ("row", "BD mean", "speed", "clips"))
    for r in rows:
        ref, test, only = ROWS[r]
        bds, ratio, n = [], 1.0, 0
        for clip in clips:
            if only and only not in clip[0]:
                continue
            pr = [results[(ref, clip[0], q)] for q in QPS]
            pt = [results[(test, clip[0], q)] for q in QPS]
            try:
                bds.append(bdrate.bd_rate([(s, p) for s, p, _ in pr], [(s, p) for s, p, _ in pt]))
            except ValueError:
                pass
            ratio *= (sum(x[2] for x in pt) / 4) / max(sum(x[2] for x in pr) / 4, 1e-9)
            n += 1
        if n:
            bd = "%+8.2f%%" % (sum(bds) / len(bds)) if bds else "     n/a"
            print("%-20s %9s %8.2fx %7d" % (r, bd, ratio ** (1.0 / n), n))
    print()
    for r in rows:
        ref, test, only = ROWS[r]
        print("%-20s ref: %s | test: %s" % (r, ref or "(defaults)", test or "(defaults)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
