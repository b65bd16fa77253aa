// Stand-in macroblock coder until mode decision and residual coding exist:
// every macroblock is I_PCM, its reconstruction a copy of the source.
#pragma once

#include "encoder/encoder.h"

// Decides and reconstructs macroblock (mb_x, mb_y) of h->fenc into h->fdec,
// stores its per-macroblock data in h->fdec and returns its class.
int mb_code_placeholder(vorq_encoder *h, int mb_x, int mb_y);
// Writes the macroblock with CAVLC (mb_type, alignment, samples), adding its
// bits to the frame statistics.
void mb_write_placeholder_cavlc(vorq_encoder *h, vorq_bs *s, int mb_x, int mb_y);

// Whether the slice loop can write the placeholder's macroblocks with CABAC
// (it can: I_PCM through the CABAC writer). While this is false the encoder
// codes CAVLC even when CABAC is asked for (see entropy_coder_fallback in
// encoder.cpp): a CABAC slice without macroblock data would not decode.
bool mb_placeholder_writes_cabac();
