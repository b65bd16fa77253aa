// Test-side CABAC decoding engine written from the standard's decoding
// process (InitDecodingEngine, DecodeDecision, DecodeBypass, DecodeTerminate,
// RenormD) with its own copy of the state tables in the standard's
// (pStateIdx, valMPS) form. Shared by the engine and macroblock writer tests.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/bitreader.h"

// Internal linkage: every test file gets its own copy.
namespace cabac_ref {
namespace {

// Table 9-44, rangeTabLPS[pStateIdx][qCodIRangeIdx].
const uint8_t range_tab_lps[64][4] = {
    {128, 176, 208, 240},
    {128, 167, 197, 227},
    {128, 158, 187, 216},
    {123, 150, 178, 205},
    {116, 142, 169, 195},
    {111, 135, 160, 185},
    {105, 128, 152, 175},
    {100, 122, 144, 166},
    {95, 116, 137, 158},
    {90, 110, 130, 150},
    {85, 104, 123, 142},
    {81, 99, 117, 135},
    {77, 94, 111, 128},
    {73, 89, 105, 122},
    {69, 85, 100, 116},
    {66, 80, 95, 110},
    {62, 76, 90, 104},
    {59, 72, 86, 99},
    {56, 69, 81, 94},
    {53, 65, 77, 89},
    {51, 62, 73, 85},
    {48, 59, 69, 80},
    {46, 56, 66, 76},
    {43, 53, 63, 72},
    {41, 50, 59, 69},
    {39, 48, 56, 65},
    {37, 45, 54, 62},
    {35, 43, 51, 59},
    {33, 41, 48, 56},
    {32, 39, 46, 53},
    {30, 37, 43, 50},
    {29, 35, 41, 48},
    {27, 33, 39, 45},
    {26, 31, 37, 43},
    {24, 30, 35, 41},
    {23, 28, 33, 39},
    {22, 27, 32, 37},
    {21, 26, 30, 35},
    {20, 24, 29, 33},
    {19, 23, 27, 31},
    {18, 22, 26, 30},
    {17, 21, 25, 28},
    {16, 20, 23, 27},
    {15, 19, 22, 25},
    {14, 18, 21, 24},
    {14, 17, 20, 23},
    {13, 16, 19, 22},
    {12, 15, 18, 21},
    {12, 14, 17, 20},
    {11, 14, 16, 19},
    {11, 13, 15, 18},
    {10, 12, 15, 17},
    {10, 12, 14, 16},
    {9, 11, 13, 15},
    {9, 11, 12, 14},
    {8, 10, 12, 14},
    {8, 9, 11, 13},
    {7, 9, 11, 12},
    {7, 9, 10, 12},
    {7, 8, 10, 11},
    {6, 8, 9, 11},
    {6, 7, 9, 10},
    {6, 7, 8, 9},
    {2, 2, 2, 2}
};
// Table 9-45.
const uint8_t trans_idx_lps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};
// An MPS moves one state up and stops at 62. State 63 maps to itself in both tables and no other
// state leads to it, so a context set to 63 never adapts.
const uint8_t trans_idx_mps[64] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
    45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63};

// One adaptive context: p_state (0 to 63) indexes the tables without a bounds check, and val_mps
// must be 0 or 1. The caller owns it, and decision() updates it in place.
struct ctx_model {
    int p_state = 0, val_mps = 0;
};

// Clause 9.3.1.1: preCtxState split into pStateIdx and valMPS.
ctx_model from_pre_state(int pre) {
    ctx_model m;
    // Expects pre in 0 to 127. The two halves mirror each other around the middle: 63 and 64 both
    // give p_state 0 with opposite val_mps, while 0 and 127 both give p_state 63.
    if (pre <= 63) {
        m.p_state = 63 - pre;
        m.val_mps = 0;
    } else {
        m.p_state = pre - 64;
        m.val_mps = 1;
    }
    return m;
}

// Exact inverse of from_pre_state: 53 splits into p_state 10 with val_mps 0, and 63 - 10 gives 53
// again.
[[maybe_unused]] int to_pre_state(ctx_model m) { return m.val_mps ? 64 + m.p_state : 63 - m.p_state; }

// Clause 9.3.3.2, bit by bit.
struct ref_decoder {
    bit_reader r;
    // Meaningless until init() has run. Each renorm() leaves range between 256 and 510.
    int range = 0, offset = 0;

    explicit ref_decoder(const std::vector<uint8_t> &buf) : r(buf) {}
    // The reader must already stand on the first byte of arithmetic-coded data. Contexts live
    // outside the decoder, so calling this again after raw bytes keeps their states.
    void init() {
        range = 510;
        offset = (int)r.u(9);
    }
    void renorm() {
        // One bit is read per doubling: a range of 6 takes six steps to reach 384.
        while (range < 256) {
            range <<= 1;
            offset = (offset << 1) | (int)r.u(1);
        }
    }
    int decision(ctx_model &m) {
        // With range in 256 to 510, bits 7 and 6 pick the quarter: 256 gives column 0, 510 gives
        // column 3.
        int lps = range_tab_lps[m.p_state][(range >> 6) & 3];
        range -= lps;
        int bin;
        // The LPS owns the top of the interval. With range 510 and p_state 0, lps is 240 and range
        // becomes 270; offset 300 then decodes the LPS and leaves offset 30, range 240.
        if (offset >= range) {
            bin = !m.val_mps;
            offset -= range;
            range = lps;
            // Must precede the state update: state 1 also moves to 0, and would wrongly flip if
            // tested afterwards.
            if (m.p_state == 0) m.val_mps = 1 - m.val_mps;
            m.p_state = trans_idx_lps[m.p_state];
        } else {
            bin = m.val_mps;
            m.p_state = trans_idx_mps[m.p_state];
        }
        renorm();
        return bin;
    }
    int bypass() {
        // Doubling offset stands in for halving range, so range stays unchanged and needs no
        // renormalisation.
        offset = (offset << 1) | (int)r.u(1);
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate() {
        range -= 2;
        if (offset >= range) return 1;  // no renormalisation: the coder ends here
        renorm();
        return 0;
    }
};


}  // namespace
}  // namespace cabac_ref
