#!/usr/bin/env python3
"""Rate-control accuracy over real and synthetic clips (a measurement, not a test).

Every clip is looped forward and backward to at least 300 pictures and coded
at three target rates (0.05, 0.1 and 0.2 bit per pixel at 25 pictures per
second) with:
  - one-pass ABR (goal: within 5 % of the target; "!" marks a target the
    encoder reported as out of reach of its QP range);
  - two passes (goal: within 1 %);
  - ABR with VBV, maxrate = target and buffers of 1 s and 0.5 s: an
    independent leaky bucket over the access units' sizes in the stream
    (start codes and parameter sets included) counts underflows, and the
    encoder's own "VBV underflow" warnings are counted beside it;
  - CRF 20, 26, 32 (goal: the file shrinks as the value grows), each compared
    with one-pass ABR at the rate the CRF encode reached: the per-picture PSNR
    spread (standard deviation of luma PSNR) should be the smaller;
  - two passes against one-pass ABR at the same size: mean luma PSNR of the
    two-pass encode at the rate the ABR encode reached, interpolated (linear
    in PSNR over log rate) between the clip's three two-pass encodes, so an
    ABR encode that misses its target is not compared with a larger or
    smaller file; the plain difference at the same target is printed too.

Usage: tools/rc_accuracy.py [--vorq build/vorq] [--gen build/vorq_gen_clip]
                            [--clips ../shared/clips] [--frames 300] [--jobs 6]
                            [--only abr,crf] [--match REGEX] [--reuse DIR] [--direct]
                            [--args "--ratetol 2"]
--only codes just the listed modes (abr, 2pass, vbv, crf; the two-pass
comparison needs abr and 2pass) and --match just the clips whose name matches:
quick looks while tuning one mode; the table's goals are judged on a full run.
--args adds options to every encode (the targets and buffers stay the same).

--reuse DIR takes a previous run's directory (the one it names at the end):
only the second passes are coded again, over that run's looped clips and
first-pass statistics, and every other figure is that run's. A change to the
multipass plan is measured this way in an eighth of the time. The modes are
the reused run's (--only and --match are set aside); the same-size second
passes are coded again with --direct and dropped without it. A reuse run's
own directory holds its results, clips and statistics, so it can be reused
in turn.
"""
import argparse
import concurrent.futures
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

FPS = 25


def loop_clip(src, dst, w, h, frames):
    size = w * h * 3 // 2
    data = open(src, "rb").read()
    n = len(data) // size
    pics = [data[i * size:(i + 1) * size] for i in range(n)]
    order = list(range(n)) + list(range(n - 2, 0, -1)) if n > 1 else [0]
    with open(dst, "wb") as f:
        for i in range(frames):
            f.write(pics[order[i % len(order)]])


def access_units(stream):
    """Sizes in bytes of the access units of an Annex B stream."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", stream)]
    nals = []
    for k, s in enumerate(starts):
        begin = s - 1 if s > 0 and stream[s - 1] == 0 else s
        end = starts[k + 1] if k + 1 < len(starts) else len(stream)
        if k + 1 < len(starts) and stream[end - 1] == 0:
            end -= 1
        nals.append((begin, end, stream[s + 3] & 31, stream[s + 4] if s + 4 < len(stream) else 0))
    units, cur, has_slice = [], 0, False
    for begin, end, t, first in nals:
        new_au = False
        if t in (6, 7, 8, 9) and has_slice:
            new_au = True
        if t in (1, 5) and has_slice and (first & 0x80):  # first_mb_in_slice == 0
            new_au = True
        if new_au:
            units.append(cur)
            cur, has_slice = 0, False
        cur += end - begin
        has_slice |= t in (1, 5)
    if cur:
        units.append(cur)
    return units


def bucket_underflows(units, rate_kbps, buf_kbit, init=0.9):
    rate, size = rate_kbps * 1000.0 / FPS, buf_kbit * 1000.0
    fill, under = size * init, 0
    for u in units:
        fill += rate - u * 8
        if fill < 0:
            under += 1
        fill = min(max(fill, 0.0), size)
    return under


def base_args(args):
    """The input file and its size: the last two words."""
    return args[-2:]


EXTRA = []  # --args


def run(vorq, args, out, log):
    opts = [x for x in args if x not in base_args(args)]
    cmd = [vorq, "--verbose"] + EXTRA + opts + ["-o", out] + base_args(args)
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = r.stderr
    if log:
        open(log, "w").write(" ".join(cmd) + "\n" + err)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), err[-400:]))
    psnr = [float(m) for m in re.findall(r"PSNR Y:(\d+\.\d+)", err)]
    data = open(out, "rb").read()
    frames = len(psnr)
    kbps = len(data) * 8.0 * FPS / frames / 1000.0 if frames else 0.0
    return {"kbps": kbps, "psnr": psnr, "units": access_units(data), "underflow_msgs": err.count("VBV underflow"),
            "out_of_reach": "out of reach" in err}


DIRECT = False  # --direct: a second pass at the rate one pass reached


def same_size_pass(vorq, yuv, size, stats, t, out):
    kbps = max(1, int(round(t["abr"]["kbps"])))
    t["2pass_same"] = run(vorq, ["-B", str(kbps), "--pass", "2", "--stats", stats, yuv, size], out, None)


def measure_clip(job):
    vorq, name, yuv, w, h, tmp, modes = job
    base = [yuv, "%dx%d" % (w, h)]
    res = {"name": name, "w": w, "h": h, "targets": []}
    for bpp in (0.05, 0.1, 0.2):
        target = max(10, int(round(bpp * w * h * FPS / 1000.0)))
        t = {"target": target}
        tag = os.path.join(tmp, "%s_%d" % (name, target))
        if "abr" in modes:
            t["abr"] = run(vorq, ["-B", str(target)] + base, tag + "_abr.264", None)
        stats = tag + ".stats"
        if "2pass" in modes:
            run(vorq, ["-B", str(target), "--pass", "1", "--stats", stats] + base, tag + "_p1.264", None)
            t["2pass"] = run(vorq, ["-B", str(target), "--pass", "2", "--stats", stats] + base, tag + "_p2.264",
                             None)
            if DIRECT and "abr" in modes:
                same_size_pass(vorq, yuv, base[1], stats, t, tag + "_p2same.264")
        for secs in ((1.0, 0.5) if "vbv" in modes else ()):
            buf = max(1, int(target * secs))
            r = run(vorq, ["-B", str(target), "--vbv-maxrate", str(target), "--vbv-bufsize", str(buf)] + base,
                    tag + "_vbv.264", None)
            r["bucket_underflows"] = bucket_underflows(r["units"], target, buf)
            t["vbv%.1f" % secs] = r
        res["targets"].append(t)
    res["crf"] = []
    for crf in ((20, 26, 32) if "crf" in modes else ()):
        tag = os.path.join(tmp, "%s_crf%d" % (name, crf))
        c = run(vorq, ["--crf", str(crf)] + base, tag + ".264", None)
        same = max(1, int(round(c["kbps"])))
        a = run(vorq, ["-B", str(same)] + base, tag + "_abr.264", None)
        res["crf"].append({"crf": crf, "crf_run": c, "abr_run": a})
    return res


def second_pass_again(job):
    vorq, tmp, name, w, h, t = job
    tag = "%s_%d" % (name, t["target"])
    base = [os.path.join(tmp, name + ".yuv"), "%dx%d" % (w, h)]
    stats = os.path.join(tmp, tag + ".stats")
    t["2pass"] = run(vorq, ["-B", str(t["target"]), "--pass", "2", "--stats", stats] + base,
                     os.path.join(tmp, tag + "_p2.264"), None)
    # A same-size pass of the reused run was coded with the old second pass:
    # it is coded again or dropped, never mixed with the new curve.
    t.pop("2pass_same", None)
    if DIRECT and "abr" in t:
        same_size_pass(vorq, base[0], base[1], stats, t, os.path.join(tmp, tag + "_p2same.264"))


def carry(src_dir, dst_dir, name):
    """A reused run's input file in the new run's directory (a hard link where
    the file system allows it), so that the new directory can be reused too."""
    src, dst = os.path.join(src_dir, name), os.path.join(dst_dir, name)
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)


def reuse_run(a, tmp):
    def fail(msg):
        shutil.rmtree(tmp, ignore_errors=True)
        sys.exit("rc_accuracy.py: " + msg)

    path = os.path.join(a.reuse, "results.json")
    try:
        with open(path) as f:
            results = json.load(f)
    except (OSError, ValueError) as e:
        fail("cannot read %s: %s" % (path, e))
    targets = [(r, t) for r in results for t in r["targets"] if "2pass" in t]
    if not targets:
        fail("the run in %s coded no two passes (--only without 2pass): nothing to code again" % a.reuse)
    if DIRECT and not any("abr" in t for _, t in targets):
        print("the run in %s coded no one-pass ABR: --direct has no rate to code at" % a.reuse)
    try:
        for r in {r["name"]: r for r, _ in targets}.values():
            carry(a.reuse, tmp, r["name"] + ".yuv")
        for r, t in targets:
            carry(a.reuse, tmp, "%s_%d.stats" % (r["name"], t["target"]))
    except OSError as e:
        fail("cannot take the reused run's files: %s" % e)
    jobs = [(a.vorq, tmp, r["name"], r["w"], r["h"], t) for r, t in targets]
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as ex:
        list(ex.map(second_pass_again, jobs))
    with open(os.path.join(tmp, "results.json"), "w") as f:
        json.dump(results, f)
    return report(results, tmp)


def psnr_at(points, kbps):
    """Mean PSNR at a rate, linear in log rate between (kbit/s, PSNR) points,
    extended from the nearest segment outside them."""
    pts = sorted((math.log(k), p) for k, p in points)
    x = math.log(kbps)
    k = 0
    while k < len(pts) - 2 and x > pts[k + 1][0]:
        k += 1
    (x0, y0), (x1, y1) = pts[k], pts[k + 1]
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0) if x1 != x0 else y0


def err_pct(r, target):
    return 100.0 * (r["kbps"] - target) / target


def main():
    ap = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--vorq", default=os.path.join(root, "build", "vorq"))
    ap.add_argument("--gen", default=os.path.join(root, "build", "vorq_gen_clip"))
    ap.add_argument("--clips", default=os.path.join(root, "..", "shared", "clips"))
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--only", default="abr,2pass,vbv,crf")
    ap.add_argument("--match", default="")
    ap.add_argument("--args", default="", help="options added to every encode")
    ap.add_argument("--reuse", help="a previous run's directory: code only the second passes again")
    ap.add_argument("--direct", action="store_true", help="also code two passes at the rate one pass reached")
    a = ap.parse_args()
    EXTRA.extend(a.args.split())
    modes = set(a.only.split(","))
    unknown = modes - {"abr", "2pass", "vbv", "crf"}
    if unknown:
        ap.error("--only takes abr, 2pass, vbv and crf, not %s" % ",".join(sorted(unknown)))
    global DIRECT
    DIRECT = a.direct

    tmp = tempfile.mkdtemp(prefix="vorq_rc_accuracy_")
    if a.reuse:
        return reuse_run(a, tmp)
    jobs = []
    if os.path.isdir(a.clips):
        for f in sorted(os.listdir(a.clips)):
            m = re.match(r"(.+)_(\d+)x(\d+)_\d+f\.yuv$", f)
            if not m:
                continue
            w, h = int(m.group(2)), int(m.group(3))
            name = "%s_%dx%d" % (m.group(1), w, h)
            if not re.search(a.match, name):
                continue
            dst = os.path.join(tmp, name + ".yuv")
            loop_clip(os.path.join(a.clips, f), dst, w, h, a.frames)
            jobs.append((a.vorq, name, dst, w, h, tmp, modes))
    else:
        print("no clips at %s: synthetic clips only" % a.clips)
    for w, h in ((352, 288), (176, 144)):
        if not re.search(a.match, "synthetic_%dx%d" % (w, h)):
            continue
        dst = os.path.join(tmp, "synthetic_%dx%d.yuv" % (w, h))
        subprocess.run([a.gen, dst, str(w), str(h), str(a.frames)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        jobs.append((a.vorq, "synthetic_%dx%d" % (w, h), dst, w, h, tmp, modes))

    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as ex:
        results = list(ex.map(measure_clip, jobs))
    with open(os.path.join(tmp, "results.json"), "w") as f:
        json.dump(results, f)
    return report(results, tmp)


def report(results, tmp):
    """The table of whatever the run coded: a run limited by --only (or one
    reused from such a run) leaves out the columns and lines of the modes it
    did not code."""
    has = {m for r in results for t in r["targets"] for m in ("abr", "2pass", "vbv1.0") if m in t}
    crf_runs = any(r["crf"] for r in results)
    abr_errs, two_errs = [], []
    reach_errs = []  # one-pass ABR errors of the targets it did not call out of reach
    vbv_total = [0, 0, 0, 0]
    better2, better2_target, compared = 0, 0, 0
    better2_direct, direct_rows = 0, 0
    if has:
        print("%-28s %7s | %7s %7s | %9s %9s | %s" % (
            "clip", "target", "ABR %", "2pass %", "VBV1s u/w", "VBV.5s u/w",
            "PSNR 2pass-ABR: same size (same target)" if {"abr", "2pass"} <= has else "PSNR"))
    for r in results:
        curve = [(t["2pass"]["kbps"], statistics.mean(t["2pass"]["psnr"])) for t in r["targets"] if "2pass" in t]
        for t in r["targets"]:
            if not has:
                break
            e1 = "%+7.2f%s" % (err_pct(t["abr"], t["target"]), "!" if t["abr"].get("out_of_reach") else " ") \
                if "abr" in t else "%7s " % "-"
            e2 = "%+7.2f" % err_pct(t["2pass"], t["target"]) if "2pass" in t else "%7s" % "-"
            if "abr" in t:
                e = abs(err_pct(t["abr"], t["target"]))
                abr_errs.append(e)
                if not t["abr"].get("out_of_reach"):
                    reach_errs.append(e)
            if "2pass" in t:
                two_errs.append(abs(err_pct(t["2pass"], t["target"])))
            vbv = "%9s %9s" % ("-", "-")
            if "vbv1.0" in t:
                v1, v5 = t["vbv1.0"], t["vbv0.5"]
                vbv_total[0] += v1["bucket_underflows"]
                vbv_total[1] += v1["underflow_msgs"]
                vbv_total[2] += v5["bucket_underflows"]
                vbv_total[3] += v5["underflow_msgs"]
                vbv = "%4d/%-4d %4d/%-4d" % (v1["bucket_underflows"], v1["underflow_msgs"],
                                             v5["bucket_underflows"], v5["underflow_msgs"])
            if "abr" in t and "2pass" in t:
                abr_psnr = statistics.mean(t["abr"]["psnr"])
                dpsnr = psnr_at(curve, t["abr"]["kbps"]) - abr_psnr
                dtarget = statistics.mean(t["2pass"]["psnr"]) - abr_psnr
                better2 += dpsnr > 0
                better2_target += dtarget > 0
                compared += 1
                psnr = "%+.3f dB (%+.3f dB)" % (dpsnr, dtarget)
                if "2pass_same" in t:
                    same = t["2pass_same"]
                    ddirect = (statistics.mean(same["psnr"]) + psnr_at(curve, t["abr"]["kbps"]) -
                               psnr_at(curve, same["kbps"]) - abr_psnr)
                    better2_direct += ddirect > 0
                    direct_rows += 1
                    psnr += " direct %+.3f dB (%+.2f %%)" % (ddirect, 100.0 * (same["kbps"] / t["abr"]["kbps"] - 1))
            else:
                psnr = " / ".join("%s %.2f dB" % (m, statistics.mean(t[k]["psnr"]))
                                  for m, k in (("ABR", "abr"), ("2pass", "2pass")) if k in t) or "-"
            print("%-28s %7d | %s %s | %s | %s" % (r["name"], t["target"], e1, e2, vbv, psnr))
    monotonic, tighter, crf_rows = 0, 0, 0
    if crf_runs:
        if has:
            print()
        print("%-28s %s" % ("clip", "CRF 20/26/32: kbit/s, PSNR spread CRF vs ABR at that rate (dB)"))
        for r in results:
            row, sizes = [], []
            for c in r["crf"]:
                s_crf = statistics.pstdev(c["crf_run"]["psnr"])
                s_abr = statistics.pstdev(c["abr_run"]["psnr"])
                sizes.append(c["crf_run"]["kbps"])
                tighter += s_crf < s_abr
                crf_rows += 1
                row.append("%.1f kbit/s %.2f vs %.2f" % (c["crf_run"]["kbps"], s_crf, s_abr))
            monotonic += sizes[0] > sizes[1] > sizes[2]
            print("%-28s %s" % (r["name"], " | ".join(row)))
    print()
    if abr_errs:
        n = len(abr_errs)
        print("one-pass ABR: mean |error| %.2f %%, max %.2f %%, within 5 %%: %d of %d" % (
            statistics.mean(abr_errs), max(abr_errs), sum(e <= 5 for e in abr_errs), n))
        print("one-pass ABR said \"out of reach\" (! above) on %d of %d; within 5 %% on %d of the other %d" % (
            n - len(reach_errs), n, sum(e <= 5 for e in reach_errs), len(reach_errs)))
    if two_errs:
        print("two-pass:     mean |error| %.2f %%, max %.2f %%, within 1 %%: %d of %d" % (
            statistics.mean(two_errs), max(two_errs), sum(e <= 1 for e in two_errs), len(two_errs)))
    if "vbv1.0" in has:
        print("VBV 1 s:   leaky-bucket underflows %d, encoder warnings %d" % (vbv_total[0], vbv_total[1]))
        print("VBV 0.5 s: leaky-bucket underflows %d, encoder warnings %d" % (vbv_total[2], vbv_total[3]))
    if crf_runs:
        print("CRF: smaller file at a higher value on %d of %d clips; PSNR spread below ABR's in %d of %d" % (
            monotonic, len(results), tighter, crf_rows))
    if compared:
        print("two-pass mean PSNR above one-pass ABR at the same size: %d of %d (at the same target: %d of %d)" % (
            better2, compared, better2_target, compared))
    if direct_rows:
        print("two-pass mean PSNR above one-pass ABR, coded at the rate ABR reached: %d of %d" % (
            better2_direct, direct_rows))
    print("(encodes kept in %s)" % tmp)


if __name__ == "__main__":
    sys.exit(main())
