// Picture-type decision: fixed GOP structure with forced types honoured.
// Adaptive B placement from lowres cost estimates replaces the plain run rule
// once the estimator exists.
#include "encoder/slicetype.h"

void slicetype_decide(vorq_encoder *h) {
    const vorq_params &p = h->params;
    vorq_frame **next = h->frames.next;
    for (int k = 0; next[k]; k++) {
        vorq_frame *f = next[k];
        // A stream starts with an IDR picture whatever was asked for: nothing
        // before it could be decoded.
        if (h->frame_count == 0 && k == 0 && !h->frames.current[0] && f->type != VORQ_TYPE_IDR) {
            if (f->type != VORQ_TYPE_AUTO)
                vorq_log(h, VORQ_LOG_WARNING, "the first picture is coded as IDR, not as the specified type (%d)\n",
                         f->type);
            f->type = VORQ_TYPE_IDR;
        }
        if (f->frame_number - h->frames.last_idr >= p.keyint) {
            if (f->type == VORQ_TYPE_AUTO)
                f->type = VORQ_TYPE_IDR;
            else if (f->type != VORQ_TYPE_IDR)
                vorq_log(h, VORQ_LOG_ERROR, "specified frame type (%d) is not compatible with keyframe interval\n",
                         f->type);
        }
        if (f->type == VORQ_TYPE_IDR) {
            // The run before an IDR picture ends in a P picture.
            if (k > 0) {
                k--;
                next[k]->type = VORQ_TYPE_P;
            } else {
                h->frame_num = 0;
            }
        }
        const bool last = !next[k + 1];
        if (k == p.bframes || last) {
            // No room for another B picture, or no later picture to predict
            // it from: it becomes P.
            if (VORQ_TYPE_IS_B(next[k]->type))
                vorq_log(h, VORQ_LOG_ERROR, "specified frame type is not compatible with max B-frames\n");
            if (next[k]->type == VORQ_TYPE_AUTO || VORQ_TYPE_IS_B(next[k]->type)) next[k]->type = VORQ_TYPE_P;
        }
        f = next[k];
        if (f->type == VORQ_TYPE_AUTO) f->type = VORQ_TYPE_B;
        if (!VORQ_TYPE_IS_B(f->type)) break;
    }
}
