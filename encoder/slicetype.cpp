// Picture-type decision: keyframe interval and B-frame runs with adaptive
// placement from the look-ahead's estimates (lookahead.cpp).
#include "encoder/slicetype.h"

#include <climits>

#include "encoder/lookahead.h"

void slicetype_analyse(vorq_encoder *h) {
    const vorq_params &p = h->params;
    if (!h->frames.last_nonb) return;
    vorq_frame *frames[FRAME_LIST_SLOTS + 1] = {};
    frames[0] = h->frames.last_nonb;
    int j = 0;
    while (h->frames.next[j]) {
        frames[j + 1] = h->frames.next[j];
        j++;
    }
    const int n = vmin(j, h->frames.last_idr - frames[0]->frame_number + p.keyint - 1);
    if (n <= 0) return;
    if (n == 1) {
        frames[1]->type = VORQ_TYPE_P;
        return;
    }

    vorq_lookahead a;
    lookahead_init(h, &a);
    const int64_t N = lowres_interior_count(h);
    auto cost = [&](int p0, int p1, int b) -> int64_t { return lowres_frame_cost(h, &a, frames, p0, p1, b); };

    const int64_t c2p1 = cost(0, 2, 2);
    if (frames[2]->intra_mb_count[2] > N / 2) {
        frames[1]->type = VORQ_TYPE_P;
        return;
    }
    const int64_t c1b1 = cost(0, 2, 1), c1p0 = cost(0, 1, 1), c2p0 = cost(1, 2, 2);
    if (c1p0 + c2p0 < c1b1 + c2p1) {
        frames[1]->type = VORQ_TYPE_P;
        return;
    }
    frames[1]->type = VORQ_TYPE_B;
    for (int i = 2; i <= vmin(p.bframes, n - 1); i++) {
        const int64_t t = vmax(300 - (50 - p.b_bias) * (i - 1), 30);
        const int64_t c = cost(0, i + 1, i + 1);
        if (c > t * N || frames[i + 1]->intra_mb_count[i + 1] > N / 3) {
            frames[i]->type = VORQ_TYPE_P;
            return;
        }
        frames[i]->type = VORQ_TYPE_B;
    }
}

void slicetype_decide(vorq_encoder *h) {
    const vorq_params &p = h->params;
    vorq_frame **next = h->frames.next;
    // A pass that reads statistics takes the types of the earlier pass as
    // they came with the pictures; no estimate is made.
    if (!p.stat_read && p.bframes > 0 && p.b_adapt) slicetype_analyse(h);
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
