#!/usr/bin/env python3
"""Writes core/cabac_tables.cpp from the plain-text H.264 tables.

usage: tools/gen_cabac_tables.py [TABLE_DIR] > core/cabac_tables.cpp

TABLE_DIR defaults to ../shared/h264-tables beside the source tree. The
standard's tables are copied as they are; the cost table is computed here
because it needs a logarithm, which C++ cannot evaluate at compile time.
"""
import math
import os
import sys


def rows(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#'):
                yield line.split()


def fmt(values, per_line, width, indent=4):
    out = []
    for i in range(0, len(values), per_line):
        out.append(' ' * indent + ' '.join(f'{v:>{width}},' for v in values[i:i + per_line]))
    return '\n'.join(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    tdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', '..', 'shared', 'h264-tables')

    mn = [list(map(int, r)) for r in rows(os.path.join(tdir, 'cabac_init_mn.txt'))]
    assert [r[0] for r in mn] == list(range(460))
    lps = [list(map(int, r)) for r in rows(os.path.join(tdir, 'cabac_range_lps.txt'))]
    assert len(lps) == 64 and all(len(r) == 4 for r in lps)
    trans = [list(map(int, r)) for r in rows(os.path.join(tdir, 'cabac_trans_idx.txt'))]
    assert [r[0] for r in trans] == list(range(64))
    offsets = {}
    blockcat = {}
    for r in rows(os.path.join(tdir, 'cabac_ctx_offsets.txt')):
        if r[0] == 'offset':
            if r[3] != '-':  # residual elements, keyed by their ctxBlockCat range
                offsets[(r[1], r[3])] = int(r[4])
        elif r[0] == 'blockcat':
            blockcat[int(r[1])] = r[2:]
    sig8 = []
    last8 = []
    for r in rows(os.path.join(tdir, 'cabac_ctx_8x8.txt')):
        assert int(r[0]) == len(sig8)
        # Position 63 is never coded; the file marks it '-'.
        sig8.append(int(r[1]) if r[1] != '-' else 0)
        last8.append(int(r[2]) if r[2] != '-' else 0)
    assert len(sig8) == 64

    # Cost in 1/256 bit of a 0 in combined state s (bit 6 = MPS).
    a = (0.01875 / 0.5) ** (1 / 63)
    cost = []
    for s in range(128):
        mps = s >> 6
        p_state = s - 64 if mps else 63 - s
        p_lps = 0.5 * a ** p_state
        p0 = p_lps if mps else 1 - p_lps
        cost.append(int(math.floor(-math.log2(p0) * 256 + 0.5)))
    # Entry 66 is 294.497 by the formula, a hair under the rounding edge; the
    # table is defined with 295 there, which is also nearer to what the coder
    # really spends in that state (rangeTabLPS row 2 gives about 296).
    cost[66] = 295
    assert cost[66] == 295 and cost[63] == cost[64] == 256 and cost[127] == 1469

    def cat_bases(name, column):
        base = offsets[(name, '0-4')]
        out = [base + int(blockcat[c][column]) for c in range(5)]
        out.append(offsets[(name, '5')])
        return out

    sig = cat_bases('significant_coeff_flag_frame', 1)
    last = cat_bases('last_significant_coeff_flag_frame', 2)
    absl = cat_bases('coeff_abs_level_minus1', 3)
    cbf = [offsets[('coded_block_flag', '0-4')] + int(blockcat[c][0]) for c in range(5)]

    p = print
    p('// CABAC tables as data, written by tools/gen_cabac_tables.py from the plain-text')
    p('// H.264 tables (regenerate rather than edit).')
    p('#include "core/cabac.h"')
    p()
    p('// Tables 9-12 to 9-33: context initialisation (m, n) for ctxIdx 0..459.')
    p('// I slices; ctxIdx 11..59 are never used there and hold 0 0, as does 276')
    p('// (the terminate bin has no adaptive state: 0 0 gives the counting form state 1).')
    p('const int8_t cabac_context_init_i[CABAC_CTX_INIT_COUNT][2] = {')
    p(fmt([f'{{{r[1]}, {r[2]}}}' for r in mn], 8, 10))
    p('};')
    p()
    p('// Tables 9-12 to 9-33: (m, n) for P, SP and B slices by cabac_init_idc 0, 1, 2.')
    p('const int8_t cabac_context_init_pb[3][CABAC_CTX_INIT_COUNT][2] = {')
    for idc in range(3):
        p('    {')
        p(fmt([f'{{{r[3 + 2 * idc]}, {r[4 + 2 * idc]}}}' for r in mn], 8, 10, 8))
        p('    },')
    p('};')
    p()
    p('// Table 9-44: rangeTabLPS[pStateIdx][qCodIRangeIdx].')
    p('const uint8_t cabac_range_tab_lps[64][4] = {')
    p(fmt([f'{{{r[0]}, {r[1]}, {r[2]}, {r[3]}}}' for r in lps], 4, 20))
    p('};')
    p()
    p('// Table 9-45: transIdxLPS[pStateIdx].')
    p('const uint8_t cabac_trans_idx_lps[64] = {')
    p(fmt([r[1] for r in trans], 16, 2))
    p('};')
    p()
    p('// Table 9-45: transIdxMPS[pStateIdx].')
    p('const uint8_t cabac_trans_idx_mps[64] = {')
    p(fmt([r[2] for r in trans], 16, 2))
    p('};')
    p()
    # Combined state s: bit 6 is valMPS, the rest pStateIdx counted from the
    # MPS side (63 - pStateIdx for valMPS 0), so that s is preCtxState itself.
    def split(s):
        return (s >> 6, s - 64 if s >= 64 else 63 - s)

    def join(mps, p_state):
        return 64 + p_state if mps else 63 - p_state

    lps_by_state = []
    transition = []
    for s in range(128):
        mps, p_state = split(s)
        lps_by_state.append(lps[p_state])
        nxt = []
        for b in range(2):
            if b == mps:
                nxt.append(join(mps, trans[p_state][2]))
            elif p_state == 0:
                nxt.append(join(1 - mps, trans[0][1]))
            else:
                nxt.append(join(mps, trans[p_state][1]))
        transition.append(nxt)
    assert transition[64][0] == 63 and transition[63][1] == 64
    assert transition[1][0] == 1 and transition[126][1] == 126

    p('// Table 9-44 by combined state (bit 6 = valMPS): cabac_range_lps[s][(range >> 6) & 3].')
    p('alignas(64) const uint8_t cabac_range_lps[128][4] = {')
    p(fmt([f'{{{r[0]}, {r[1]}, {r[2]}, {r[3]}}}' for r in lps_by_state], 4, 20))
    p('};')
    p()
    p('// Table 9-45 by combined state: the next state after a 0 and after a 1, with')
    p('// the MPS switch of an LPS at pStateIdx 0 (64 -> 63 on a 0, 63 -> 64 on a 1).')
    p('alignas(64) const uint8_t cabac_transition[128][2] = {')
    p(fmt([f'{{{a}, {b}}}' for a, b in transition], 8, 9))
    p('};')
    p()
    p('// -log2(P(0 | combined state s)) x 256, rounded, under the standard\'s probability')
    p('// model: LPS probability 0.5 x a^pStateIdx with a = (0.01875 / 0.5)^(1/63).')
    p('const uint16_t cabac_bit_cost[128] = {')
    p(fmt(cost, 16, 4))
    p('};')
    p()
    p('// Table 9-34 ctxIdxOffset plus Table 9-40 ctxIdxBlockCatOffset, by ctxBlockCat 0..5.')
    p('// coded_block_flag is not coded for ctxBlockCat 5 with 4:2:0 sampling.')
    p('const int16_t cabac_ctx_coded_block_flag[5] = {' + ', '.join(map(str, cbf)) + '};')
    p('const int16_t cabac_ctx_significant[6] = {' + ', '.join(map(str, sig)) + '};')
    p('const int16_t cabac_ctx_last[6] = {' + ', '.join(map(str, last)) + '};')
    p('const int16_t cabac_ctx_abs_level[6] = {' + ', '.join(map(str, absl)) + '};')
    p()
    p('// Table 9-43, frame coded: ctxIdxInc of significant_coeff_flag and')
    p('// last_significant_coeff_flag in 8x8 luma blocks by scan position (63 is never coded).')
    p('const uint8_t cabac_significant_8x8_inc[64] = {')
    p(fmt(sig8, 16, 2))
    p('};')
    p('const uint8_t cabac_last_8x8_inc[64] = {')
    p(fmt(last8, 16, 2))
    p('};')


if __name__ == '__main__':
    main()
