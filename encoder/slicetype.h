// Picture-type decision for the pictures waiting in `next`.
#pragma once

#include "encoder/encoder.h"

// Gives a type to the pictures of frames.next from the first one up to the
// first that is not a B picture (there always is one). IDR every `keyint`
// pictures, runs of at most `bframes` B pictures, and a type requested with
// the input picture is kept wherever the stream structure allows it; a
// requested BREF stays BREF (the pipeline decides whether it can serve as a
// reference). Resets the frame_num counter when the first picture becomes IDR.
void slicetype_decide(vorq_encoder *h);
