// Mode decision of one macroblock.
#pragma once

#include "encoder/encoder.h"

// λ2, the multiplier of bits in rate-distortion costs, by QP.
extern const int lambda2_table[52];

// Decides the current macroblock (after mb_cache_load): class, partitions,
// intra modes, QP and coding flags, left in sl->mb.
void macroblock_analyse(const vorq_encoder *h, vorq_slice *sl);

// Intra candidate modes for the given neighbour flags, in evaluation order.
// Returns their count.
int intra_16x16_candidates(unsigned neighbour, int modes[4]);
int intra_chroma_candidates(unsigned neighbour, int modes[4]);
int intra_4x4_candidates(unsigned neighbour, int modes[9]);
