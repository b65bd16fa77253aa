#!/usr/bin/env python3
"""Reads the CSV of `vorq_bench --benchmark_filter='^dsp/' --benchmark_format=csv`
(any number of repetitions) and prints, for every slot and size, the best
time of each instruction-set level and its speed-up over the level it
replaces (the previous one listed for the slot); a variant slower than the
one it replaces is marked SLOWER. The harness-free forms
(dsp/<slot>/x64/<level>, dsp/hpel_filter/<size>/<level>) are rows of their
own, in the benchmark's time unit per iteration."""
import csv
import sys
from collections import OrderedDict

best = OrderedDict()
for row in csv.reader(sys.stdin):
    if not row or not row[0].startswith('dsp/') or row[0].endswith(('_mean', '_median', '_stddev', '_cv')):
        continue
    name = row[0]
    try:
        t = float(row[3])  # cpu_time
    except (ValueError, IndexError):
        continue
    slot, level = name.rsplit('/', 1)
    best.setdefault(slot, OrderedDict())
    best[slot][level] = min(t, best[slot].get(level, float('inf')))

ORDER = ['c', 'sse2', 'ssse3', 'avx2']
slower = 0
for slot, levels in best.items():
    cells, prev, plain = [], None, levels.get('c')
    for level, t in sorted(levels.items(), key=lambda kv: ORDER.index(kv[0])):
        cell = f'{level} {t:8.2f} ns'
        if prev is not None:
            r = prev / t
            cell += f' x{r:5.2f}'
            if r < 1.0:
                cell += ' SLOWER'
                slower += 1
        cells.append(cell)
        prev = t
    total = f'  (x{plain / prev:5.2f} over c)' if plain and len(levels) > 1 else ''
    print(f'{slot:34s} ' + ' | '.join(cells) + total)
print(f'{slower} variant(s) slower than the one they replace', file=sys.stderr)
