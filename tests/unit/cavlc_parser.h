// Test-side CAVLC parser: the residual_block_cavlc syntax and decoding
// process and the macroblock layer of a frame-coded 4:2:0 8-bit stream,
// written from the syntax tables rather than from the writer. Only the VLC
// code tables are shared with the encoder; they are checked on their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tables.h"
#include "tests/support/bitreader.h"

namespace cavlc_parse {

// Reads one code word of a VLC set (entries with length 0 do not exist).
// Returns the entry's index, or -1 when no code word matches.
inline int read_vlc(bit_reader &br, const vlc_code *codes, int n) {
    // Bits enter most significant first, and a match needs equal length as well as equal value: 01
    // and 001 both give acc 1 and differ only in len.
    uint32_t acc = 0;
    for (int len = 1; len <= 16; len++) {
        acc = acc << 1 | br.u(1);
        if (br.error) return -1;
        for (int i = 0; i < n; i++)
            if (codes[i].length == len && codes[i].bits == acc) return i;
    }
    return -1;
}

// On an error raised while parsing, levels stays all zero because it is filled only after the last
// syntax element. Check error before using the other fields.
struct block_result {
    std::vector<int> levels;  // maxNumCoeff levels in scan order
    int total_coeff = 0;
    // Stays -1 when the block is empty or holds trailing ones only, since those carry no
    // level_prefix.
    int max_level_prefix = -1;
    std::string error;  // empty when the block decoded
};

// residual_block_cavlc with nC (-1: 4:2:0 chroma DC) and maxNumCoeff.
// long_escape: level_prefix above 15 is allowed (High profiles); otherwise
// it is reported as an error, as a Baseline or Main decoder must.
inline block_result read_block(bit_reader &br, int nc, int max_coeff, bool long_escape) {
    block_result r;
    r.levels.assign(max_coeff, 0);
    const int cls = coeff_token_class(nc);
    // The table is searched as one flat row of 68 entries, so the index is 4 * TotalCoeff +
    // TrailingOnes. Index 23 means 5 coefficients, 3 of them trailing ones.
    const int tok = read_vlc(br, &cavlc_coeff_token[cls][0][0], 17 * 4);
    if (tok < 0) {
        r.error = "bad coeff_token";
        return r;
    }
    const int total = tok / 4, t1 = tok % 4;
    r.total_coeff = total;
    // The table goes up to 16 coefficients whatever the block size. This check keeps total - 1 a
    // valid table index and the scan positions inside levels for blocks of 4 or 15.
    if (total > max_coeff) {
        r.error = "TotalCoeff above maxNumCoeff";
        return r;
    }
    if (!total) return r;
    int level_val[16], run_val[16];
    // Blocks with many coefficients and fewer than three trailing ones are expected to hold larger
    // levels, so they start with a one-bit suffix.
    int suffix_length = total > 10 && t1 < 3 ? 1 : 0;
    for (int i = 0; i < total; i++) {
        if (i < t1) {
            level_val[i] = br.u(1) ? -1 : 1;
            continue;
        }
        // level_prefix is the number of zeros before the first 1. The limit of 32 ends the loop on
        // bad data and keeps the suffix at 29 bits or fewer, so level_code fits an int.
        int prefix = 0;
        while (!br.u(1)) {
            if (br.error || ++prefix > 32) {
                r.error = "runaway level_prefix";
                return r;
            }
        }
        if (prefix > r.max_level_prefix) r.max_level_prefix = prefix;
        if (prefix > 15 && !long_escape) {
            r.error = "level_prefix above 15";
            return r;
        }
        // The prefix gives the high part and the suffix the low part: prefix 3, suffix_length 2
        // and suffix 1 give 3 * 4 + 1 = 13, which maps to level -7 below.
        int level_code = (prefix < 15 ? prefix : 15) << suffix_length;
        if (suffix_length > 0 || prefix >= 14) {
            // Two escapes override suffix_length: prefix 14 with no suffix length reads 4 bits,
            // and prefix 15 or more reads prefix - 3 bits, so 12 bits at 15.
            const int size = prefix == 14 && suffix_length == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffix_length;
            if (size) level_code += (int)br.u(size);
        }
        // Without a suffix length, prefix 14 already covers codes 14 to 29, so the next escape has
        // to start at 30, which is 15 + 15.
        if (prefix >= 15 && suffix_length == 0) level_code += 15;
        // Each longer escape starts where the previous one ended. Prefix 15 spans 4096 codes, and
        // prefix 16 adds 8192 - 4096 = 4096.
        if (prefix >= 16) level_code += (1 << (prefix - 3)) - 4096;
        // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have
        // been counted as one. The codes therefore start at 2: a coded 0 becomes level 2.
        if (i == t1 && t1 < 3) level_code += 2;
        // Even codes are positive and odd ones negative: 0, 1, 2, 3 give 1, -1, 2, -2.
        level_val[i] = level_code % 2 == 0 ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
        // This must come before the threshold test, so that a first level above 3 moves
        // suffix_length from 0 straight to 2. The thresholds then double: 3, 6, 12, 24, 48.
        if (suffix_length == 0) suffix_length = 1;
        const int mag = level_val[i] < 0 ? -level_val[i] : level_val[i];
        if (mag > (3 << (suffix_length - 1)) && suffix_length < 6) suffix_length++;
        if (mag > 32768 || level_val[i] > 32767) {
            r.error = "level outside the 8-bit coefficient range";
            return r;
        }
    }
    int total_zeros = 0;
    // A full block has no room for zeros, so total_zeros is not coded and stays 0.
    if (total < max_coeff) {
        total_zeros = nc == -1 ? read_vlc(br, cavlc_total_zeros_dc[total - 1], 4)
                               : read_vlc(br, cavlc_total_zeros[total - 1], 16);
        // Blocks of 15 levels use the same tables as blocks of 16, so a valid code word can still
        // exceed the space left.
        if (total_zeros < 0 || total_zeros > max_coeff - total) {
            r.error = "bad total_zeros";
            return r;
        }
    }
    int zeros_left = total_zeros;
    for (int i = 0; i < total - 1; i++) {
        if (zeros_left > 0) {
            // More than 6 zeros left share the seventh table.
            const int run = read_vlc(br, cavlc_run_before[(zeros_left > 7 ? 7 : zeros_left) - 1], 15);
            if (run < 0 || run > zeros_left) {
                r.error = "bad run_before";
                return r;
            }
            run_val[i] = run;
        } else {
            run_val[i] = 0;
        }
        zeros_left -= run_val[i];
    }
    // The lowest-frequency coefficient takes the zeros that remain, without a code word of its
    // own.
    run_val[total - 1] = zeros_left;
    // Levels arrive from the highest frequency down, so they are placed in reverse. Three levels
    // with runs 1, 0, 1 land at positions 4, 2 and 1.
    int coeff_num = -1;
    for (int i = total - 1; i >= 0; i--) {
        coeff_num += run_val[i] + 1;
        r.levels[coeff_num] = level_val[i];
    }
    if (br.error) r.error = "read past the end";
    return r;
}

// What the parser must know about the slice and the neighbours.
struct mb_env {
    int slice_type = 2;  // P 0, B 1, I 2
    int num_ref_idx_active[2] = {1, 1};
    bool transform_8x8_mode = false;
    bool direct_8x8_inference = true;
    bool long_escape = false;
    // Non-zero counts of the neighbouring blocks, -1 where the neighbour is
    // absent: luma left column (rows 0..3) and upper row (columns 0..3), and
    // per chroma plane its left column and upper row (2 each).
    int left_nz[4] = {-1, -1, -1, -1}, top_nz[4] = {-1, -1, -1, -1};
    int left_nz_c[2][2] = {{-1, -1}, {-1, -1}}, top_nz_c[2][2] = {{-1, -1}, {-1, -1}};
    // Coded intra 4x4 modes of the neighbouring blocks as a decoder derives
    // them: -1 absent, 2 for a neighbour that is not Intra_4x4/Intra_8x8.
    int left_mode[4] = {-1, -1, -1, -1}, top_mode[4] = {-1, -1, -1, -1};
};

// Holds what was parsed up to the point of an error, so test error first. A -1 or an empty vector
// means the element was not coded or not reached.
struct mb_result {
    int mb_type = -1;  // as coded
    bool pcm = false;
    std::vector<uint8_t> pcm_samples;
    int transform_8x8 = 0;
    // For Intra_16x16 only entry 0 is set, to the 16x16 prediction mode.
    int intra_modes[16] = {};  // 4x4 grid by block index; I8x8 repeats per 8x8
    int chroma_mode = -1;
    int sub_mb_type[4] = {-1, -1, -1, -1};
    // Left empty when a list has a single active reference, because the index is then not coded.
    std::vector<int> ref_idx[2];          // in stream order
    std::vector<std::array<int, 2>> mvd;  // in stream order, both lists
    int cbp = -1;                         // chroma * 16 + luma
    int qp_delta = 0;
    bool has_qp_delta = false;
    std::vector<int> dc_luma;
    std::vector<int> luma4x4[16];   // per block index (16 or 15 levels)
    std::vector<int> luma8x8[4];    // 64 levels, zig-zag order
    std::vector<int> dc_chroma[2];
    std::vector<int> ac_chroma[8];
    // Luma blocks 0 to 15, then four AC blocks for each chroma plane. DC blocks are not counted
    // here.
    int total_coeff[24] = {};
    std::string error;
};

// x, y of luma 4x4 block i in 4-sample units.
inline int blk_x(int i) { return (i & 1) | (i >> 1 & 2); }
// The index interleaves the bits of x and y: block 6 is at x 2, y 1, and block 13 at x 3, y 2.
inline int blk_y(int i) { return (i >> 1 & 1) | (i >> 2 & 2); }

// Use a new object for each macroblock: parse() resets the count grids but not r, whose vectors
// are appended to.
struct mb_parser {
    bit_reader &br;
    const mb_env &env;
    mb_result r;
    int nz[4][4];       // luma total_coeff by (y, x), -1 = not yet decoded
    int nz_c[2][2][2];  // chroma by plane, y, x

    mb_parser(bit_reader &b, const mb_env &e) : br(b), env(e) {}

    // range is the largest allowed index. With only two choices the code is a single inverted bit,
    // so a 1 bit means index 0.
    int te(int range) {
        if (range <= 0) return 0;
        if (range == 1) return !br.u(1);
        return (int)br.ue();
    }

    // nC from the available neighbours (9.2.1).
    static int combine(int a, int b) {
        // Two neighbours give the average rounded up (2 and 3 give 3), one gives its own count,
        // and none gives 0.
        if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
        return a >= 0 ? a : b >= 0 ? b : 0;
    }
    // Edges use the environment and inner blocks use nz. This relies on decoding in block index
    // order, which always visits the left and upper blocks first.
    int luma_nc(int idx) {
        const int x = blk_x(idx), y = blk_y(idx);
        const int a = x ? nz[y][x - 1] : env.left_nz[y];
        const int b = y ? nz[y - 1][x] : env.top_nz[x];
        return combine(a, b);
    }
    int chroma_nc(int plane, int k) {
        const int x = k & 1, y = k >> 1;
        const int a = x ? nz_c[plane][y][0] : env.left_nz_c[plane][y];
        const int b = y ? nz_c[plane][0][x] : env.top_nz_c[plane][x];
        return combine(a, b);
    }
    // On failure the block's message goes to r.error and out and count stay untouched. DC callers
    // pass a null count, as their totals do not feed nC.
    bool block(int nc, int max_coeff, std::vector<int> &out, int *count) {
        block_result b = read_block(br, nc, max_coeff, env.long_escape);
        if (!b.error.empty()) {
            r.error = b.error;
            return false;
        }
        out = b.levels;
        if (count) *count = b.total_coeff;
        return true;
    }

    void intra_modes(bool is8x8) {
        int grid[4][4];
        for (int i = 0; i < 16; i += is8x8 ? 4 : 1) {
            const int x = blk_x(i), y = blk_y(i);
            const int a = x ? grid[y][x - 1] : env.left_mode[y];
            const int b = y ? grid[y - 1][x] : env.top_mode[x];
            // One absent neighbour is enough to force prediction mode 2; otherwise the smaller
            // mode wins.
            const int pred = a < 0 || b < 0 ? 2 : (a < b ? a : b);
            int mode = pred;
            if (!br.u(1)) {
                const int rem = (int)br.u(3);
                // The predicted mode has its own flag, so rem skips it: with pred 2, rem 1 means
                // mode 1 and rem 2 means mode 3.
                mode = rem < pred ? rem : rem + 1;
            }
            const int n = is8x8 ? 2 : 1;
            for (int dy = 0; dy < n; dy++)
                for (int dx = 0; dx < n; dx++) grid[y + dy][x + dx] = mode;
        }
        for (int i = 0; i < 16; i++) r.intra_modes[i] = grid[blk_y(i)][blk_x(i)];
    }

    void mvds(int count) {
        for (int i = 0; i < count; i++) {
            const int x = br.se(), y = br.se();
            r.mvd.push_back({x, y});
        }
    }

    // Parses one macroblock_layer (7.3.5); fills r.
    void parse() {
        for (auto &row : nz) for (int &v : row) v = -1;
        for (auto &p : nz_c) for (auto &row : p) for (int &v : row) v = -1;
        const int st = env.slice_type;
        int t = (int)br.ue();
        r.mb_type = t;
        // Normalise to the I table when an intra type is coded in P or B.
        int itype = -1;
        if (st == 2) itype = t;
        else if (st == 0 && t >= 5) itype = t - 5;
        else if (st == 1 && t >= 23) itype = t - 23;
        if ((st == 2 && t > 25) || (st == 0 && t > 30) || (st == 1 && t > 48)) {
            r.error = "mb_type out of range";
            return;
        }
        int cbp_luma = 0, cbp_chroma = 0;
        bool intra16 = false, inter = itype < 0;
        bool no_sub_below_8x8 = true;
        bool is_direct16 = false;
        if (itype == 25) {
            r.pcm = true;
            while (!br.byte_aligned())
                if (br.u(1)) {
                    r.error = "pcm_alignment_zero_bit is 1";
                    return;
                }
            // 256 luma samples followed by 64 for each chroma plane.
            for (int i = 0; i < 384; i++) r.pcm_samples.push_back((uint8_t)br.u(8));
            return;
        }
        if (itype == 0) {
            // The flag comes before the modes because it decides whether 4 or 16 of them follow.
            if (env.transform_8x8_mode) r.transform_8x8 = br.u(1);
            intra_modes(r.transform_8x8);
            r.chroma_mode = (int)br.ue();
        } else if (itype > 0) {
            intra16 = true;
            cbp_chroma = ((itype - 1) / 4) % 3;
            cbp_luma = itype >= 13 ? 15 : 0;
            r.intra_modes[0] = (itype - 1) % 4;
            r.chroma_mode = (int)br.ue();
        } else if (st == 0) {
            const int refs = env.num_ref_idx_active[0];
            if (t <= 2) {
                const int parts = t == 0 ? 1 : 2;
                for (int p = 0; p < parts; p++) if (refs > 1) r.ref_idx[0].push_back(te(refs - 1));
                mvds(parts);
            } else {
                for (int j = 0; j < 4; j++) {
                    r.sub_mb_type[j] = (int)br.ue();
                    if (r.sub_mb_type[j] > 3) { r.error = "bad P sub_mb_type"; return; }
                    if (r.sub_mb_type[j]) no_sub_below_8x8 = false;
                }
                // Type 4 has the same layout as type 3 but sends no reference indices.
                if (t == 3 && refs > 1)
                    for (int j = 0; j < 4; j++) r.ref_idx[0].push_back(te(refs - 1));
                static const int parts[4] = {1, 2, 2, 4};
                for (int j = 0; j < 4; j++) mvds(parts[r.sub_mb_type[j]]);
            }
        } else {
            // B: Table 7-14 as (parts, pred of partition 0, pred of partition 1), 1 L0 2 L1 3 Bi.
            static const int bt[22][3] = {
                {0, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {2, 1, 1}, {2, 1, 1}, {2, 2, 2}, {2, 2, 2},
                {2, 1, 2}, {2, 1, 2}, {2, 2, 1}, {2, 2, 1}, {2, 1, 3}, {2, 1, 3}, {2, 2, 3}, {2, 2, 3},
                {2, 3, 1}, {2, 3, 1}, {2, 3, 2}, {2, 3, 2}, {2, 3, 3}, {2, 3, 3},
            };
            if (t == 0) {
                is_direct16 = true;
            } else if (t < 22) {
                const int parts = bt[t][0];
                // Pred is a bit mask over the lists. All reference indices come before any vector
                // difference, and list 0 before list 1: type 12 gives two L0 indices, one L1
                // index, then vectors in the same order.
                for (int l = 0; l < 2; l++)
                    for (int p = 0; p < parts; p++)
                        if (bt[t][1 + p] >> l & 1 && env.num_ref_idx_active[l] > 1)
                            r.ref_idx[l].push_back(te(env.num_ref_idx_active[l] - 1));
                for (int l = 0; l < 2; l++)
                    for (int p = 0; p < parts; p++)
                        if (bt[t][1 + p] >> l & 1) mvds(1);
            } else {
                // Table 7-18: (parts, pred) by sub_mb_type; pred 0 direct.
                static const int sbt[13][2] = {{4, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 1}, {2, 2},
                                               {2, 2}, {2, 3}, {2, 3}, {4, 1}, {4, 2}, {4, 3}};
                for (int j = 0; j < 4; j++) {
                    r.sub_mb_type[j] = (int)br.ue();
                    if (r.sub_mb_type[j] > 12) { r.error = "bad B sub_mb_type"; return; }
                    // A direct sub-macroblock counts as finer than 8x8 unless direct_8x8_inference
                    // is set, which rules out the 8x8 transform flag.
                    if (r.sub_mb_type[j] == 0 ? !env.direct_8x8_inference : sbt[r.sub_mb_type[j]][0] > 1)
                        no_sub_below_8x8 = false;
                }
                for (int l = 0; l < 2; l++)
                    for (int j = 0; j < 4; j++)
                        if (r.sub_mb_type[j] && sbt[r.sub_mb_type[j]][1] >> l & 1 && env.num_ref_idx_active[l] > 1)
                            r.ref_idx[l].push_back(te(env.num_ref_idx_active[l] - 1));
                for (int l = 0; l < 2; l++)
                    for (int j = 0; j < 4; j++)
                        if (r.sub_mb_type[j] && sbt[r.sub_mb_type[j]][1] >> l & 1) mvds(sbt[r.sub_mb_type[j]][0]);
            }
        }
        if (!intra16) {
            const int code = (int)br.ue();
            if (code > 47) { r.error = "bad coded_block_pattern"; return; }
            // Intra and inter map the same code number to different patterns. A pattern of 47
            // splits into luma 15 and chroma 2.
            const int cbp = codenum_to_cbp[inter ? 1 : 0][code];
            cbp_luma = cbp & 15;
            cbp_chroma = cbp >> 4;
            if (cbp_luma && env.transform_8x8_mode && inter && no_sub_below_8x8 &&
                (!is_direct16 || env.direct_8x8_inference))
                r.transform_8x8 = br.u(1);
        }
        r.cbp = cbp_chroma * 16 + cbp_luma;
        // Intra_16x16 always carries its DC block, so it has a QP delta even with an empty
        // pattern.
        if (cbp_luma || cbp_chroma || intra16) {
            r.has_qp_delta = true;
            r.qp_delta = br.se();
            if (r.qp_delta < -26 || r.qp_delta > 25) { r.error = "mb_qp_delta out of range"; return; }
            residual(intra16, cbp_luma, cbp_chroma);
        }
        if (br.error && r.error.empty()) r.error = "read past the end";
    }

    void residual(bool intra16, int cbp_luma, int cbp_chroma) {
        if (intra16 && !block(luma_nc(0), 16, r.dc_luma, nullptr)) return;
        for (int j = 0; j < 4; j++) {
            if (r.transform_8x8 && cbp_luma >> j & 1) r.luma8x8[j].assign(64, 0);
            for (int k = 0; k < 4; k++) {
                const int i = 4 * j + k;
                int count = 0;
                if (cbp_luma >> j & 1) {
                    if (!block(luma_nc(i), intra16 ? 15 : 16, r.luma4x4[i], &count)) return;
                    // An 8x8 block is sent as four interleaved 4x4 blocks: level 3 of part 2 goes
                    // to position 4 * 3 + 2 = 14.
                    if (r.transform_8x8)
                        for (int n = 0; n < 16; n++) r.luma8x8[j][4 * n + k] = r.luma4x4[i][n];
                }
                // Uncoded blocks store 0, not -1, so later blocks see an available neighbour
                // without coefficients.
                nz[blk_y(i)][blk_x(i)] = count;
                r.total_coeff[i] = count;
            }
        }
        // Both DC blocks come before any AC block. Pattern 1 sends DC only, and 2 adds AC.
        if (cbp_chroma)
            for (int p = 0; p < 2; p++)
                if (!block(-1, 4, r.dc_chroma[p], nullptr)) return;
        for (int p = 0; p < 2; p++)
            for (int k = 0; k < 4; k++) {
                int count = 0;
                if (cbp_chroma == 2 && !block(chroma_nc(p, k), 15, r.ac_chroma[4 * p + k], &count)) return;
                nz_c[p][k >> 1][k & 1] = count;
                r.total_coeff[16 + 4 * p + k] = count;
            }
    }
};

// On success br stands just after the macroblock. The neighbour state in env is read only, so the
// caller must update it between macroblocks.
inline mb_result parse_mb(bit_reader &br, const mb_env &env) {
    mb_parser p(br, env);
    p.parse();
    return p.r;
}

}  // namespace cavlc_parse
