// Rate control: one QP per picture. Only constant-QP mode exists so far; the
// record and the calls are those the bit-rate modes will use.
#pragma once

#include "encoder/encoder.h"

struct vorq_ratecontrol {
    int is_abr;      // average bit rate or constant rate factor, one pass
    int is_2pass;    // bit rate with statistics of an earlier pass
    double fps;
    int mb_total;
    int fixed_qp[5];  // constant-QP mode, by slice type
    int frame_qp;
    float frame_qp_f;
    int frame_type;
    int frame_complexity;
    int last_non_b_type;
};

double rc_qp_to_qscale(double qp);
double rc_qscale_to_qp(double qscale);

int ratecontrol_init(vorq_encoder *h);
// forced_qp_plus1: the caller's forced QP + 1 for this picture, 0 for none.
void ratecontrol_frame_start(vorq_encoder *h, int slice_type, int forced_qp_plus1);
int ratecontrol_frame_qp(vorq_encoder *h);
void ratecontrol_frame_end(vorq_encoder *h, int64_t bits);
void ratecontrol_summary(vorq_encoder *h);
void ratecontrol_close(vorq_encoder *h);
