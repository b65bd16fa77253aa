// CABAC macroblock writer: binarisation and context selection of every
// macroblock-layer syntax element, on the writing engine or on the counting
// one. Both forms are one template instantiated twice; the counting form
// prices terminate bins as decisions on their context and writes no I_PCM
// samples, and it leaves the frame statistics alone.
//
// The writer reads the current macroblock (sl->mb) and the per-picture arrays
// of its neighbours. It stores the motion-vector differences it codes in the
// neighbour cache, where later partitions and mb_cache_save find them.
#pragma once

#include "encoder/encoder.h"

// Writing form. cabac_write_skip_flag codes on the slice's coder sl->cabac.
void cabac_write_skip_flag(const vorq_encoder *h, vorq_slice *sl, int skipped);
void cabac_write_macroblock(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb);
// Residual block of category 0..5 (luma DC of I16x16, its AC, luma 4x4,
// chroma DC, chroma AC, luma 8x8). idx is the 4x4 block (0..23), the 8x8
// block (0..3) for category 5 and the chroma plane (0, 1) for category 3.
void cabac_write_block(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int cat, int idx, const int32_t *levels,
                       int count);
void cabac_write_ref(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int list, int idx);
void cabac_write_mvd(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int list, int idx, int width, int height);
void cabac_write_bypass_expgolomb(vorq_cabac *cb, int k, uint32_t value);

// Counting form: adds the cost in 1/256 bit to cb->f8_bits.
void cabac_count_skip_flag(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int skipped);
void cabac_count_macroblock(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb);
void cabac_count_block(const vorq_encoder *h, vorq_slice *sl, vorq_cabac *cb, int cat, int idx, const int32_t *levels,
                       int count);

// Standard mb_type value of a B macroblock of class 8..16 with a 16x16, 16x8
// or 8x16 partition, and the sub_mb_type value of a B sub-macroblock.
int cabac_b_mb_type_value(int type, int partition);
int cabac_b_sub_mb_type_value(int sub);
