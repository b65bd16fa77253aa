// CAVLC macroblock writer: the macroblock layer with Exp-Golomb codes and
// context-adaptive variable-length residual codes.
#pragma once

#include "encoder/encoder.h"

// Largest level magnitude that the residual code can carry in every state of
// the level coder. Where level_prefix stops at 15 (profile_idc < 100) the
// 12-bit escape reaches levelCode 4125 at suffixLength 0 and 1, that is
// |level| 2063; High profiles allow longer escapes, bounded only by the
// coefficient range of 8-bit video (2^15 - 1).
// The macroblock coder clips levels to this before it dequantises, so that
// its reconstruction is what a decoder sees.
int cavlc_level_limit(int profile_idc);

// Clips count levels to +-limit in place; returns how many were changed.
int cavlc_clip_levels(int32_t *levels, int count, int limit);

// Writes one residual block (coeff_token, trailing-one signs, levels,
// total_zeros, run_before) coded with the coeff_token table of nc (-1: 4:2:0
// chroma DC, count 4). levels[0..count-1] are in scan order; count is 4, 15
// or 16. long_escape allows level_prefix above 15 (High profiles).
// Returns TotalCoeff, or -1 when a level exceeded what the stream can carry:
// it is then logged and written clipped to the largest codable value, so the
// block stays decodable (its reconstruction no longer matches).
int cavlc_write_residual(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, int nc, const int32_t *levels, int count,
                         int long_escape);

// Writes block idx (0..23, BLOCK_INDEX_LUMA_DC or BLOCK_INDEX_CHROMA_DC) of
// the current macroblock, nC predicted from the neighbours' non-zero counts.
void cavlc_write_block(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, int idx, const int32_t *levels, int count);

// Motion-vector differences of all sub-macroblocks that use list l.
void cavlc_write_sub_mvds(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s, int list);

// Writes the current macroblock (sl->mb), which must not be a skip, and adds
// its bits to the frame statistics.
void cavlc_write_macroblock(const vorq_encoder *h, vorq_slice *sl, vorq_bs *s);

// Bits that cavlc_write_macroblock / cavlc_write_block would write now, for
// rate-distortion costs; nothing is written and the statistics stay as they
// are (the 8x8 path leaves the same per-4x4 counts as writing does).
int cavlc_size_macroblock(const vorq_encoder *h, vorq_slice *sl);
int cavlc_size_block(const vorq_encoder *h, vorq_slice *sl, int idx, const int32_t *levels, int count);

// Coded values of the internal intra mode numbers (the DC variants fold to DC).
static inline int cavlc_fold_intra4x4_mode(int m) { return m > 8 ? 2 : m; }
static inline int cavlc_fold_intra16x16_mode(int m) { return m > 3 ? 2 : m; }
static inline int cavlc_fold_chroma_mode(int m) { return m > 3 ? 0 : m; }
