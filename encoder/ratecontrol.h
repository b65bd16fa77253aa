// Rate control: one QP per picture, from a constant QP, an average bit rate,
// a constant rate factor or the per-picture plan of a multipass encode, each
// optionally held inside a VBV buffer model and shaped by zones.
#pragma once

#include "encoder/encoder.h"
#include "encoder/rc_stats.h"

// Bits a picture is predicted to take at a quantiser scale: a decayed
// average of bits x qscale / complexity.
struct rc_predictor {
    double coeff;
    double count;
    double decay;
};

// One picture of the statistics of an earlier pass, and its plan.
struct vorq_rc_entry {
    int slice_type;
    int kept_as_ref;
    float qscale;  // the quantiser scale the bits were produced with
    int mv_bits;
    int itex_bits;
    int ptex_bits;
    int misc_bits;
    double expected_bits;  // planned bits of all earlier pictures
    float new_qscale;      // planned quantiser scale
    int new_qp;            // QP used in this pass
    int i_count;
    int p_count;
    int s_count;
    float blurred_complexity;
    double propagate;
};


struct vorq_ratecontrol {
    int is_abr;    // average bit rate or constant rate factor, one pass
    int is_2pass;  // bit rate with statistics of an earlier pass
    double fps;
    double bitrate_bps;
    double rate_tolerance;
    int mb_total;
    int fixed_qp[5];  // constant-QP mode, by slice type
    int frame_qp;
    float frame_qp_f;
    int frame_type;
    int frame_complexity;
    rc_predictor pred[5];
    double vbv_size;  // 0: no VBV
    double vbv_fill;
    double vbv_rate;
    double rate_decay;
    double abr_decay;  // the ABR accumulators' decay without VBV
    // Decayed complexity sums: [0] of every picture, [1] of CRF's I
    // pictures, which keep an average of their own.
    double short_cplx_sum[2];
    double short_cplx_count[2];
    double crf_factor;
    double intra_coeff;  // one pass: bits x qscale / intra cost of the last I picture
    double last_rceq;
    double cplxr_sum;
    double wanted_bits_window;
    double expected_bits_sum;
    double plan_bits;  // multipass: the plan's bits for every planned picture
    double last_qscale;
    double last_qscale_for[5];
    int last_non_b_type;
    double p_qp_sum;
    double p_qp_norm;
    double p_qp_norm_at_i;
    double qscale_min[5];
    double qscale_max[5];
    double qscale_step;
    double itex_cplx_sum[5];
    double ptex_cplx_sum[5];
    double mv_cplx_sum[5];
    int frames_by_type[5];
    int start_qp;
    int planning;  // inside the multipass search: no underflow messages

    vorq_zone *zones;
    int zone_count;

    vorq_rc_entry *entries;
    int entry_count;   // records read + bframes padding entries
    int record_count;  // records read
    vorq_rc_entry *entry;  // the current picture's, multipass only

    rc_stats_writer stats_out;
    int opened;  // init succeeded
    int frames_coded;
    int retry_qp;     // the QP of the next attempt at the current picture, or -1
    int frame_fixed;  // the current picture's QP was fixed by the caller or a zone
    double stream_bits;  // every access unit coded so far
    int input_complete;  // the caller's word: 1, 0 (stopped short), -1 none
    int abr_frames;  // pictures that fed the ABR accumulators
    int vbv_underflows;
    // One-pass ABR held at a QP limit on the wrong side of its target:
    // -1 at qpmin and under it, 1 at qpmax and over it, 0 neither; the first
    // picture of that stretch, and whether it was reported.
    int limit_side;
    int limit_since;
    int limit_reported;
    // One-pass ABR with QP zones: what the zoned pictures coded so far cost
    // (whole access units), how many there were and their quantiser scales.
    double zone_bits;
    int zone_coded;
    double zone_qscale_sum;

    // The state before the current picture's start, restored when the
    // picture is coded again after a scene cut.
    vorq_ratecontrol *before;
};

double rc_qp_to_qscale(double qp);
double rc_qscale_to_qp(double qscale);
double rc_bits_at_qscale(const vorq_rc_entry *e, double qscale);

int ratecontrol_init(vorq_encoder *h);
// forced_qp_plus1: the caller's forced QP + 1 for this picture, 0 for none.
void ratecontrol_frame_start(vorq_encoder *h, int slice_type, int forced_qp_plus1);
// The picture started last is coded again (scene cut): undo its start.
void ratecontrol_frame_restart(vorq_encoder *h);
int ratecontrol_frame_qp(vorq_encoder *h);
// After a picture is coded, before its end: with VBV, the QP to code it
// again at when its access unit would empty the decoder's buffer (its QP
// was not fixed and is below qpmax), else -1.
int ratecontrol_vbv_retry_qp(vorq_encoder *h);
// The next start of the same picture (after ratecontrol_frame_restart)
// takes this QP.
void ratecontrol_retry_with(vorq_encoder *h, int qp);
void ratecontrol_frame_end(vorq_encoder *h, int64_t bits);
// Picture type from the statistics of an earlier pass, VORQ_TYPE_AUTO without.
int ratecontrol_frame_type(vorq_encoder *h, int frame_number);
void ratecontrol_summary(vorq_encoder *h);
// Frees the rate control; -1 when a write of the statistics failed (in a
// complete pass or one that stopped short) or the finished file of a
// complete pass could not be put in place (an earlier file is then left as
// it was).
int ratecontrol_close(vorq_encoder *h);
// The caller's word on whether the run coded its whole input (see
// vorq_encoder_input_complete); a run that stopped short replaces no
// statistics file.
void ratecontrol_input_complete(vorq_encoder *h, int complete);
