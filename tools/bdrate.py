#!/usr/bin/env python3
"""Bjontegaard delta rate and delta PSNR between two rate-quality curves.

Each curve is a set of (rate, PSNR) points, typically four quantisers. The
logarithm of the rate is interpolated as a function of PSNR by a monotone
piecewise-cubic (Fritsch-Carlson PCHIP) curve, which does not overshoot
between points as the single cubic fit of the original method can; the two
curves are integrated over the PSNR interval they share, and the mean
difference of log rate becomes the BD-rate: the percentage of rate the test
curve needs more (positive) or less (negative) than the reference for the
same quality. BD-PSNR is the same with the roles of the axes swapped.

Any unit of rate works (bytes, bit/s) as long as both curves use the same.

Command line:
    bdrate.py REF TEST          files of "rate psnr" lines ('#' comments)
    bdrate.py --ref 'r,p r,p ...' --test 'r,p ...'
prints "BD-rate: -4.21 %  BD-PSNR: +0.180 dB". Exit status 1 when the curves
share no PSNR interval or have fewer than two distinct points.

As a module: bd_rate(ref, test) and bd_psnr(ref, test), with ref and test
lists of (rate, psnr) pairs; both raise ValueError on unusable curves.
Only the standard library is used.
"""

import math
import sys


def _pchip_slopes(xs, ys):
    n = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    delta = [(ys[i + 1] - ys[i]) / h[i] for i in range(n - 1)]
    if n == 2:
        return [delta[0], delta[0]]
    d = [0.0] * n
    for i in range(1, n - 1):
        if delta[i - 1] * delta[i] <= 0:
            d[i] = 0.0
        else:
            w1 = 2 * h[i] + h[i - 1]
            w2 = h[i] + 2 * h[i - 1]
            d[i] = (w1 + w2) / (w1 / delta[i - 1] + w2 / delta[i])

    def end(h0, h1, del0, del1):
        s = ((2 * h0 + h1) * del0 - h0 * del1) / (h0 + h1)
        if s * del0 <= 0:
            return 0.0
        if del0 * del1 <= 0 and abs(s) > abs(3 * del0):
            return 3 * del0
        return s

    d[0] = end(h[0], h[1], delta[0], delta[1])
    d[-1] = end(h[-1], h[-2], delta[-1], delta[-2])
    return d


def _hermite(x0, x1, y0, y1, d0, d1, x):
    h = x1 - x0
    t = (x - x0) / h
    t2, t3 = t * t, t * t * t
    return ((2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * d0 + (-2 * t3 + 3 * t2) * y1 +
            (t3 - t2) * h * d1)


def _curve(points):
    """Sorted, de-duplicated (x, y) lists; x strictly increasing."""
    pts = sorted(points)
    xs, ys = [], []
    for x, y in pts:
        if xs and x == xs[-1]:
            ys[-1] = (ys[-1] + y) / 2  # equal abscissae: their mean
            continue
        xs.append(x)
        ys.append(y)
    if len(xs) < 2:
        raise ValueError("a curve needs at least two distinct points")
    return xs, ys


def _integral(xs, ys, lo, hi):
    """Integral of the PCHIP interpolant over [lo, hi] (inside the data)."""
    d = _pchip_slopes(xs, ys)
    total = 0.0
    for i in range(len(xs) - 1):
        a, b = max(lo, xs[i]), min(hi, xs[i + 1])
        if b <= a:
            continue
        # Simpson's rule is exact for a cubic.
        f = lambda x: _hermite(xs[i], xs[i + 1], ys[i], ys[i + 1], d[i], d[i + 1], x)
        total += (b - a) / 6 * (f(a) + 4 * f((a + b) / 2) + f(b))
    return total


def _delta(ref, test):
    xr, yr = _curve(ref)
    xt, yt = _curve(test)
    lo, hi = max(xr[0], xt[0]), min(xr[-1], xt[-1])
    if not hi > lo:
        raise ValueError("the curves share no interval")
    return (_integral(xt, yt, lo, hi) - _integral(xr, yr, lo, hi)) / (hi - lo)


def _check(points):
    for r, p in points:
        if not (r > 0 and math.isfinite(r) and math.isfinite(p)):
            raise ValueError("rates must be positive and PSNRs finite: %r" % ((r, p),))


def bd_rate(ref, test):
    """Percent rate change of test against ref at equal PSNR."""
    _check(ref)
    _check(test)
    d = _delta([(p, math.log(r)) for r, p in ref], [(p, math.log(r)) for r, p in test])
    return (math.exp(d) - 1) * 100


def bd_psnr(ref, test):
    """PSNR change (dB) of test against ref at equal rate."""
    _check(ref)
    _check(test)
    return _delta([(math.log(r), p) for r, p in ref], [(math.log(r), p) for r, p in test])


def _read_file(name):
    pts = []
    with open(name) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 2:
                raise ValueError("%s: expected 'rate psnr': %s" % (name, " ".join(line)))
            pts.append((float(line[0]), float(line[1])))
    return pts


def _read_pairs(text):
    pts = []
    for word in text.replace(";", " ").split():
        r, p = word.split(",")
        pts.append((float(r), float(p)))
    return pts


def main(argv):
    args = argv[1:]
    try:
        if len(args) == 4 and args[0] == "--ref" and args[2] == "--test":
            ref, test = _read_pairs(args[1]), _read_pairs(args[3])
        elif len(args) == 2 and not args[0].startswith("-"):
            ref, test = _read_file(args[0]), _read_file(args[1])
        else:
            sys.stderr.write(__doc__.split("Command line:")[1].split("As a module")[0])
            return 2
        print("BD-rate: %+.2f %%  BD-PSNR: %+.3f dB" % (bd_rate(ref, test), bd_psnr(ref, test)))
        return 0
    except (OSError, ValueError) as e:
        sys.stderr.write("bdrate: %s\n" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
