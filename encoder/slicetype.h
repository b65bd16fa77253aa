// Picture-type decision for the pictures waiting in `next`.
#pragma once

#include "encoder/encoder.h"

// Gives a type to the pictures of frames.next from the first one up to the
// first that is not a B picture (there always is one). IDR every `keyint`
// pictures, runs of at most `bframes` B pictures, adaptive B placement from
// the estimates with `b_adapt`, and a type requested with the input picture
// is kept wherever the stream structure allows it. Resets the frame_num
// counter when the first picture becomes IDR.
void slicetype_decide(vorq_encoder *h);
// Adaptive B placement over last_nonb and the pictures of `next`.
void slicetype_analyse(vorq_encoder *h);

