// Stand-in macroblock coder until mode decision and residual coding exist:
// every macroblock is I_PCM, its reconstruction a copy of the source.
#pragma once

#include "encoder/encoder.h"

// Per-picture state of the stand-in that the CABAC writer reads (the
// neighbours' coded_block_pattern); allocated at open, freed at close.
int mb_placeholder_init(vorq_encoder *h);
void mb_placeholder_end(vorq_encoder *h);

// Decides and reconstructs macroblock (mb_x, mb_y) of h->fenc into h->fdec,
// stores its per-macroblock data in h->fdec, sets up h->mb for the entropy
// writers (position, neighbours within the slice, class) and returns the
// class.
int mb_code_placeholder(vorq_encoder *h, int mb_x, int mb_y);
// Writes the macroblock with CAVLC (mb_type, alignment, samples), adding its
// bits to the frame statistics.
void mb_write_placeholder_cavlc(vorq_encoder *h, vorq_bs *s, int mb_x, int mb_y);

// Writes the macroblock with the CABAC macroblock writer on h->cabac.
void mb_write_placeholder_cabac(vorq_encoder *h);

// Whether the stand-in can write CABAC. While it cannot, the encoder codes
// CAVLC even when CABAC is asked for (see entropy_coder_fallback in
// encoder.cpp): a CABAC slice without macroblock data would not decode.
bool mb_placeholder_writes_cabac();
