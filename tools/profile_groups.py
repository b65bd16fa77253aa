#!/usr/bin/env python3
"""Shares of an encode's instructions by stage, from a callgrind profile.

    valgrind --tool=callgrind --callgrind-out-file=cg.out build/vorq -o out.264 clip.yuv
    tools/profile_groups.py cg.out

Reads the call graph of `callgrind_annotate --tree=caller` (the cost of every
call edge, callee included) and groups it: motion search (integer search and
its metrics), sub-sample refinement and motion compensation (refinement,
final motion compensation, half-sample planes), intra analysis (the intra
mode decision with the block coding it does on the way, and the chroma mode
decision), transform/quant (the macroblock coder and the skip probe less
their motion compensation), entropy coding, deblocking, lowres, other."""
import re
import subprocess
import sys
from collections import defaultdict

if len(sys.argv) != 2:
    sys.exit(__doc__)
text = subprocess.run(['callgrind_annotate', '--tree=caller', '--inclusive=yes', '--threshold=100', sys.argv[1]],
                      capture_output=True, text=True, check=True).stdout

total = 0
edges = defaultdict(int)      # (caller, callee) -> cost
incl = defaultdict(int)       # callee -> inclusive cost
callers = []
name_re = re.compile(r'^\s*([\d,]+) \([\s\d.]+%\)\s+([<*])\s+\S*?:(.*?) (?:\(\d[\d,]*x\) )?\[')


def short(n):
    n = re.sub(r'\(anonymous namespace\)::', '', n)
    n = re.sub(r'\[clone [^\]]*\]', '', n)
    n = re.sub(r'<.*?>', '', n)
    return n.split('(')[0].strip()


for line in text.splitlines():
    m = re.match(r'^\s*([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS', line)
    if m:
        total = int(m.group(1).replace(',', ''))
        continue
    m = name_re.match(line)
    if not m:
        if not line.strip():
            callers = []
        continue
    cost, kind, name = int(m.group(1).replace(',', '')), m.group(2), short(m.group(3))
    if kind == '<':
        callers.append((name, cost))
    else:
        incl[name] = max(incl[name], cost)
        for c, k in callers:
            edges[(c, name)] += k
        callers = []


def edge(caller, callee_re):
    return sum(v for (c, f), v in edges.items() if c == caller and re.search(callee_re, f))


# Lowres planes and half-sample planes are made whole or (behind the slices)
# in parts; whichever form ran is counted.
lowres = incl['vorq_frame_init_lowres'] or incl['vorq_frame_finish_lowres']
hpel = incl['vorq_frame_filter_hpel'] or incl['vorq_frame_filter_hpel_rows']
# The picture filter runs row by row behind the slice coder, or whole.
deblock = incl['deblock_picture_rows'] or incl['vorq_frame_deblock']
entropy = incl['cabac_write_macroblock'] + incl['cavlc_write_macroblock'] + incl['vorq_nal_encode']
subpel = incl['refine_subpel'] + incl['mb_mc'] + hpel + edge('analyse_b_inter', r'^mc_')
motion = incl['me_search_ref'] + incl['me_refine_qpel'] + incl['me_search_bidir'] - incl['refine_subpel']
# The intra decision (out of line) with the 4x4 coding it does, and the
# chroma decision wherever it runs outside it.
intra = (incl['analyse_intra'] + edge('macroblock_analyse', r'^analyse_intra_chroma$')
         + edge('analyse_update_cache', r'^analyse_intra_chroma$'))
coder = (incl['encode_macroblock'] - edge('encode_macroblock', r'^mb_mc$')
         + incl['probe_skip'] - edge('probe_skip', r'mc'))
groups = [('motion search', motion), ('sub-sample refinement and MC', subpel), ('intra analysis', intra),
          ('transform/quant', coder), ('entropy coding', entropy), ('deblocking', deblock), ('lowres', lowres)]
other = total - sum(v for _, v in groups)
print(f'{"group":32s} {"instructions":>14s} {"share":>7s}')
for g, v in groups + [('other', other)]:
    print(f'{g:32s} {v:14,d} {100.0 * v / total:6.1f}%')
print(f'{"total":32s} {total:14,d}')
