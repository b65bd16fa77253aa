// Rate control, constant-QP mode.
#include "encoder/ratecontrol.h"

#include <cmath>

double rc_qp_to_qscale(double qp) { return 0.85 * pow(2.0, (qp - 12.0) / 6.0); }

double rc_qscale_to_qp(double qscale) { return 12.0 + 6.0 * log2(qscale / 0.85); }

namespace {
int qp_of_qscale(double qscale) { return clip3((int)(rc_qscale_to_qp(qscale) + 0.5), 0, 51); }
}  // namespace

int ratecontrol_init(vorq_encoder *h) {
    const vorq_params &p = h->params;
    vorq_ratecontrol *rc = (vorq_ratecontrol *)vorq_malloc(sizeof(vorq_ratecontrol));
    if (!rc) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the rate-control state\n");
        return -1;
    }
    memset(rc, 0, sizeof(*rc));
    h->rc = rc;
    rc->is_abr = (p.use_bitrate || p.crf > 0) && !p.stat_read;
    rc->is_2pass = p.use_bitrate && p.stat_read;
    rc->fps = encoder_fps(&p);
    rc->mb_total = h->mb_count;
    rc->last_non_b_type = -1;

    if (p.crf > 0 && p.stat_read) {
        vorq_log(h, VORQ_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        return -1;
    }
    if (p.vbv_bufsize && !p.use_bitrate && !p.crf)
        vorq_log(h, VORQ_LOG_ERROR, "VBV is incompatible with constant QP.\n");
    // Only constant QP is coded so far: say so rather than ignore the request.
    if (p.use_bitrate || p.stat_read || p.stat_write || p.vbv_bufsize || p.vbv_maxrate)
        vorq_log(h, VORQ_LOG_WARNING,
                 "bit-rate control and multipass statistics are not available yet; coding with constant QP %d\n",
                 p.qp);

    // Validation bounds qp to 0..51 and makes the ratios finite and non-zero.
    rc->fixed_qp[SLICE_TYPE_P] = p.qp;
    rc->fixed_qp[SLICE_TYPE_I] = qp_of_qscale(rc_qp_to_qscale(p.qp) / fabs(p.ip_ratio));
    rc->fixed_qp[SLICE_TYPE_B] = qp_of_qscale(rc_qp_to_qscale(p.qp) * fabs(p.pb_ratio));
    rc->fixed_qp[SLICE_TYPE_SP] = rc->fixed_qp[SLICE_TYPE_SI] = p.qp;
    return 0;
}

void ratecontrol_frame_start(vorq_encoder *h, int slice_type, int forced_qp_plus1) {
    vorq_ratecontrol *rc = h->rc;
    rc->frame_type = slice_type;
    int qp;
    if (forced_qp_plus1 != 0) {
        // A caller's forced QP is obeyed, within the range the syntax allows.
        qp = clip3(forced_qp_plus1 - 1, 0, 51);
    } else if (slice_type == SLICE_TYPE_B && h->nal_ref_idc != 0) {
        // A B picture kept as reference sits between its neighbours in quality.
        qp = (rc->fixed_qp[SLICE_TYPE_B] + rc->fixed_qp[SLICE_TYPE_P]) / 2;
    } else {
        qp = rc->fixed_qp[slice_type];
    }
    rc->frame_qp = qp;
    rc->frame_qp_f = (float)qp;
}

int ratecontrol_frame_qp(vorq_encoder *h) { return h->rc->frame_qp; }

void ratecontrol_frame_end(vorq_encoder *h, int64_t) {
    vorq_ratecontrol *rc = h->rc;
    vorq_frame_stats &fs = h->frame_stats;
    // I_PCM is intra too: leaving it out would report PCM pictures as empty.
    fs.mb_count_i = fs.mb_count[MB_I4x4] + fs.mb_count[MB_I8x8] + fs.mb_count[MB_I16x16] + fs.mb_count[MB_IPCM];
    fs.mb_count_p = fs.mb_count[MB_P_L0] + fs.mb_count[MB_P_8x8];
    for (int c = MB_B_DIRECT; c <= MB_B_BI_BI; c++) fs.mb_count_p += fs.mb_count[c];
    fs.mb_count_skip = fs.mb_count[MB_P_SKIP] + fs.mb_count[MB_B_SKIP];
    if (rc->frame_type != SLICE_TYPE_B) rc->last_non_b_type = rc->frame_type;
}

void ratecontrol_summary(vorq_encoder *) {
    // The bit-rate modes report their final rate factor here.
}

void ratecontrol_close(vorq_encoder *h) {
    vorq_free(h->rc);
    h->rc = nullptr;
}
