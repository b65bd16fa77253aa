// NAL units written with a bit writer: begun and finished inside the writer's
// buffer (escaping to the Annex B byte stream is vorq_nal_encode).
#pragma once

#include "core/bs.h"
#include "core/common.h"

// One NAL unit written with `bs`: start marks its first byte, end its size.
void nal_start(vorq_bs *bs, vorq_nal *nal, int type, int ref_idc);
void nal_end(vorq_bs *bs, vorq_nal *nal);
