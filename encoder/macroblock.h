// Macroblock residual coding: prediction, transform, quantisation,
// decimation and reconstruction of the decided macroblock.
#pragma once

#include "core/tables.h"
#include "encoder/encoder.h"

// Codes the current macroblock as decided, reconstructing it into h->fdec and
// leaving its levels, patterns and coefficient counts in sl->mb. May turn a
// 16x16 P macroblock into a skip.
void encode_macroblock(const vorq_encoder *h, vorq_slice *sl);

// Code one intra block whose prediction is already in the reconstruction.
void encode_intra4x4_block(const vorq_encoder *h, vorq_slice *sl, int idx, int qp);
void encode_intra8x8_block(const vorq_encoder *h, vorq_slice *sl, int idx, int qp);

// Before predicting 4x4 block idx: when the block has its upper neighbour but
// not the upper-right one, the four samples above-right become copies of the
// last sample above the block.
void intra4x4_fill_topright(const vorq_encoder *h, vorq_slice *sl, int idx);

// 1 when the macroblock may be coded as a skip: its residual against the
// skip prediction (bidirectional: the direct prediction the caller has put in
// the reconstruction) decimates to nothing at the flat quantiser.
int probe_skip(const vorq_encoder *h, vorq_slice *sl, int bidirectional);

// Decimation score of `count` (15, 16 or 64) zig-zag levels.
int decimate_score(const int32_t *levels, int count);
// After each coded frame: adapts the noise-reduction offsets.
void update_denoise_offsets(vorq_encoder *h);

// Chroma QP of luma QP qp with the picture's offset.
int mb_chroma_qp(const vorq_encoder *h, int qp);

// Offsets of luma 4x4 block idx and of 8x8 block idx in a plane of that stride.
static inline int block4_offset(int idx, int stride) { return 4 * block_idx_x[idx] + 4 * block_idx_y[idx] * stride; }
static inline int block8_offset(int idx, int stride) { return 8 * (idx & 1) + 8 * (idx >> 1) * stride; }
