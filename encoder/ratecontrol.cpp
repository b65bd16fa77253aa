// Rate control: constant QP, one-pass average bit rate, constant rate factor
// and the multipass plan, with the VBV buffer model and zones.
#include "encoder/ratecontrol.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encoder/eval.h"
#include "encoder/rc_stats.h"
#include "encoder/lookahead.h"
#include "encoder/slicetype.h"
#include "encoder/zones.h"

double rc_qp_to_qscale(double qp) { return 0.85 * pow(2.0, (qp - 12.0) / 6.0); }

double rc_qscale_to_qp(double qscale) { return 12.0 + 6.0 * log2(qscale / 0.85); }

double rc_bits_at_qscale(const vorq_rc_entry *e, double qscale) {
    const double q = fmax(qscale, 0.1);
    const double eq = e->qscale;
    // Summed as reals: two counts near the int limit must not overflow.
    return ((double)e->itex_bits + e->ptex_bits + 0.1) * pow(eq / q, 1.1) +
           e->mv_bits * pow(fmaxf((float)eq, 12.0f) / fmax(q, 12.0), 0.5);
}

namespace {

double clipd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Quotient for the averages of the rate equation; an empty class has none.
double average(double sum, int count) { return count > 0 ? sum / count : 0.0; }

// QP of a quantiser scale, rounded. The real value is clipped before it is
// converted, so an infinite scale gives QP 51 and a zero one QP 0; a scale
// that is not a number keeps `previous`.
int qp_of_qscale(double qscale, int previous) {
    const double qp = rc_qscale_to_qp(qscale) + 0.5;
    if (std::isnan(qp)) return previous;
    return (int)clipd(qp, 0.0, 51.0);
}

int fixed_qp_of(double qscale) { return qp_of_qscale(qscale, 26); }

const char kTypeLetter[] = "PBISS";

// The estimate's cost a macroblock below which a P picture counts as still.
constexpr int kStillCost = 8;

int narrow_bits(int64_t v) { return (int)(v > INT32_MAX ? INT32_MAX : v < 0 ? 0 : v); }

double rceq_qp2bits(void *opaque, double qscale) { return rc_bits_at_qscale((const vorq_rc_entry *)opaque, qscale); }

// The rate equation for one picture's entry: a quantiser scale before the
// rate factor, or the previous scale when the equation gives nothing usable.
double rc_eval_qscale(vorq_encoder *h, const vorq_rc_entry *e, double rate_factor, int frame_number) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    const double mbs = rc->mb_total;
    double v[RCEQ_VAR_COUNT];
    v[RCEQ_ITEX] = e->itex_bits * (double)e->qscale;
    v[RCEQ_PTEX] = e->ptex_bits * (double)e->qscale;
    v[RCEQ_TEX] = ((double)e->itex_bits + e->ptex_bits) * e->qscale;
    v[RCEQ_MV] = e->mv_bits * (double)e->qscale;
    v[RCEQ_ICOUNT] = e->i_count / mbs;
    v[RCEQ_PCOUNT] = e->p_count / mbs;
    v[RCEQ_SCOUNT] = e->s_count / mbs;
    v[RCEQ_ISI] = e->slice_type == SLICE_TYPE_I;
    v[RCEQ_ISP] = e->slice_type == SLICE_TYPE_P;
    v[RCEQ_ISB] = e->slice_type == SLICE_TYPE_B;
    v[RCEQ_QCOMP] = p.qcomp;
    v[RCEQ_AVGIITEX] = average(rc->itex_cplx_sum[SLICE_TYPE_I], rc->frames_by_type[SLICE_TYPE_I]);
    v[RCEQ_AVGPITEX] = average(rc->itex_cplx_sum[SLICE_TYPE_P], rc->frames_by_type[SLICE_TYPE_P]);
    v[RCEQ_AVGPPTEX] = average(rc->ptex_cplx_sum[SLICE_TYPE_P], rc->frames_by_type[SLICE_TYPE_P]);
    v[RCEQ_AVGBPTEX] = average(rc->ptex_cplx_sum[SLICE_TYPE_B], rc->frames_by_type[SLICE_TYPE_B]);
    const int t = e->slice_type;
    v[RCEQ_AVGTEX] = average(rc->itex_cplx_sum[t] + rc->ptex_cplx_sum[t], rc->frames_by_type[t]);
    v[RCEQ_BLURCPLX] = e->blurred_complexity;

    double q = rc->last_qscale;
    double value = 0;
    // A result that is not usable (not finite, or not above 0) and a picture
    // without any bits keep the previous scale: dividing later pictures'
    // complexity by it would drive them to QP 0.
    if ((double)e->itex_bits + e->ptex_bits + e->mv_bits != 0 &&
        rceq_eval(h, p.rceq, v, rceq_qp2bits, (void *)e, &value) == 0) {
        rc->last_rceq = value;
        q = value / rate_factor;
        rc->last_qscale = q;
    }
    if (const vorq_zone *z = zones_find(rc->zones, rc->zone_count, frame_number)) {
        if (z->force_qp) q = rc_qp_to_qscale(z->qp);
        else q /= z->bitrate_factor;
    }
    return q;
}

// The QP zone covering a picture, if any: its pictures take the zone's QP
// whatever their type, untouched by the feedback and limits of the modes.
const vorq_zone *qp_zone(const vorq_ratecontrol *rc, int frame_number) {
    const vorq_zone *z = zones_find(rc->zones, rc->zone_count, frame_number);
    return z && z->force_qp ? z : nullptr;
}

// Keeps the scale inside the VBV buffer's reach and the QP range.
double rc_limit_qscale(vorq_encoder *h, int type, double q) {
    vorq_ratecontrol *rc = h->rc;
    const double q0 = q;
    if (rc->vbv_size > 0) {
        if (type == SLICE_TYPE_P || (type == SLICE_TYPE_I && rc->last_non_b_type == SLICE_TYPE_I)) {
            const float fill = (float)(rc->vbv_fill / rc->vbv_size);
            if (fill < 0.5f) q /= clipd(2.0f * fill, 0.5f, 1.0f);
        }
        if (rc->frame_complexity > 0) {
            const rc_predictor &pr = rc->pred[rc->frame_type];
            double bits = pr.coeff * rc->frame_complexity / (q * pr.count);
            if (bits > rc->vbv_fill / 2) {
                const float f = (float)clipd(rc->vbv_fill / (2 * bits), 0.2, 1.0);
                q /= f;
                bits *= f;
            }
            if (bits < rc->vbv_rate / 2) q *= bits * 2 / rc->vbv_rate;
            q = fmax(q0, q);
        }
    }
    const double lo = rc->qscale_min[type], hi = rc->qscale_max[type];
    if (lo == hi) return lo;
    if (rc->is_2pass) {
        // Mapped smoothly into the range, so the plan's search still sees
        // every change of the rate factor.
        const double a = log(lo), b = log(hi);
        const double x = (log(q) - a) / (b - a) - 0.5;
        const double s = 1.0 / (1.0 + exp(-4.0 * x));
        return exp(s * (b - a) + a);
    }
    return (float)clipd(q, lo, hi);
}

void rc_vbv_update(vorq_encoder *h, double bits) {
    vorq_ratecontrol *rc = h->rc;
    if (rc->vbv_size <= 0) return;
    rc->vbv_fill += rc->vbv_rate - bits;
    if (rc->vbv_fill < 0 && !rc->planning) {
        rc->vbv_underflows++;
        vorq_log(h, VORQ_LOG_WARNING, "VBV underflow (%.0f bits)\n", rc->vbv_fill);
    }
    rc->vbv_fill = clipd(trunc(rc->vbv_fill), 0.0, trunc(rc->vbv_size));
}

// Bits the current picture's access unit occupies in the byte stream: every
// NAL unit of it (parameter sets and SEI included) with its 4-byte start
// code, header byte and escape bytes. This is what a decoder's buffer
// receives, so the VBV model counts it rather than the slice payloads.
double access_unit_bits(const vorq_encoder *h) {
    int64_t bytes = 0;
    for (int k = 0; k < h->out.nal_count; k++) {
        const vorq_nal &n = h->out.nal[k];
        bytes += 5;
        int zeros = 0;
        for (int i = 0; i < n.payload_size; i++) {
            const uint8_t b = n.payload[i];
            if (zeros == 2 && b <= 3) {
                bytes++;
                zeros = 0;
            }
            bytes++;
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }
    return 8.0 * (double)bytes;
}

// Pictures of zone `z` numbered from `from` up to `to` (exclusive); a zone
// may end at the largest int.
int zone_pictures(const vorq_zone &z, int from, int to) {
    return (int)std::max<int64_t>(0, std::min<int64_t>((int64_t)z.end + 1, to) - std::max(z.start, from));
}

// Pictures of the QP zones numbered from `from` up to `to` (exclusive).
int zoned_pictures(const vorq_ratecontrol *rc, int from, int to) {
    int n = 0;
    for (int i = 0; i < rc->zone_count; i++)
        if (rc->zones[i].force_qp) n += zone_pictures(rc->zones[i], from, to);
    return n;
}

// The length over which one-pass ABR balances its QP zones: the input's
// when it is known. Over an input of unknown length (a pipe without a
// count) the zones still to come are known all the same: the input is
// taken to last until the last of them ends, so the pictures before a zone
// make up what it will spend more or less (a zone at the end of the input
// coded its clip at half the rate). Once past every zone, or for a zone
// ending at the largest int ("to the end") or more than an hour ahead,
// there is no such length, and the overflow correction alone makes up
// what the zones spent.
int abr_zone_horizon(const vorq_encoder *h, int number) {
    const vorq_ratecontrol *rc = h->rc;
    if (h->params.frame_total > 0) return h->params.frame_total;
    int64_t end = 0;
    for (int i = 0; i < rc->zone_count; i++)
        if (rc->zones[i].force_qp) end = std::max<int64_t>(end, (int64_t)rc->zones[i].end + 1);
    if (end <= number || end > INT32_MAX || end - number > 3600.0 * rc->fps) return 0;
    return (int)end;
}

// One-pass ABR's bit budget per picture whose QP it chooses. The QP zones'
// pictures cost what their QP gives, and over the balancing length the
// other pictures make up the difference, as the multipass plan does: their
// share is the whole budget less the zones' cost, the coded ones' as they
// were, the others' estimated from the zoned pictures so far (or, before
// the first, from the P pictures' scale, bits falling as the scale rises).
// Without zones or such a length it is the plain rate per picture.
double abr_free_rate(const vorq_encoder *h, int number) {
    const vorq_ratecontrol *rc = h->rc;
    const double rate = rc->bitrate_bps / rc->fps;
    const int n = rc->zone_count > 0 ? abr_zone_horizon(h, number) : 0;
    if (n <= 0) return rate;
    const int free_pictures = n - zoned_pictures(rc, 0, n);
    if (free_pictures <= 0) return rate;
    double zones = rc->zone_bits;
    for (int i = 0; i < rc->zone_count; i++) {
        const vorq_zone &z = rc->zones[i];
        if (!z.force_qp) continue;
        const double q = rc_qp_to_qscale(z.qp);
        const double each = rc->zone_coded > 0
                                ? rc->zone_bits / rc->zone_coded * (rc->zone_qscale_sum / rc->zone_coded) / q
                                : rate * rc->last_qscale_for[SLICE_TYPE_P] / q;
        zones += each * zone_pictures(z, number, n);
    }
    // Zones that take more than the whole budget leave the others a little.
    return std::max(0.01 * rate, (n * rate - zones) / free_pictures);
}

// The bits one-pass ABR wants the stream to hold before picture `number`.
double abr_wanted_bits(const vorq_encoder *h, int number) {
    const vorq_ratecontrol *rc = h->rc;
    if (rc->zone_count == 0 || abr_zone_horizon(h, number) <= 0) return number * rc->bitrate_bps / rc->fps;
    return rc->zone_bits + (number - zoned_pictures(rc, 0, number)) * abr_free_rate(h, number);
}

// One-pass ABR cannot know that its target lies beyond the QP range until
// the pictures sit at a limit and the stream stays on the wrong side of the
// target; two seconds of that is reported once, as the multipass plan
// reports a curve that cannot converge. B pictures take their QP from their
// references and say nothing; pictures whose QP was fixed are not the rate
// control's; an I picture off the limit (its QP is the P pictures' minus
// the I offset) does not end the stretch.
void abr_check_reach(vorq_encoder *h) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    if (rc->frame_fixed || rc->frame_type == SLICE_TYPE_B || !h->fenc) return;
    const int number = h->fenc->frame_number;
    const double wanted = abr_wanted_bits(h, number + 1);
    int side = 0;
    if (rc->frame_qp <= p.qpmin && rc->stream_bits < wanted) side = -1;
    if (rc->frame_qp >= p.qpmax && rc->stream_bits > wanted) side = 1;
    if (side == 0 && rc->frame_type == SLICE_TYPE_I) return;
    if (side != rc->limit_side) {
        rc->limit_side = side;
        rc->limit_since = number;
    }
    if (side == 0 || rc->limit_reported || number - rc->limit_since + 1 < 2 * rc->fps) return;
    rc->limit_reported = 1;
    const double off = 100.0 * fabs(rc->stream_bits / wanted - 1);
    if (side < 0)
        vorq_log(h, VORQ_LOG_WARNING, "bit rate %d kbit/s out of reach: pictures %d to %d were coded at qpmin %d "
                 "and the stream is still %.1f%% under the target\n", p.bitrate, rc->limit_since, number, p.qpmin, off);
    else
        vorq_log(h, VORQ_LOG_WARNING, "bit rate %d kbit/s out of reach: pictures %d to %d were coded at qpmax %d "
                 "and the stream is still %.1f%% over the target\n", p.bitrate, rc->limit_since, number, p.qpmax, off);
}

// One pass's blurred complexity: the current picture's estimate averaged
// with the recent ones, halving each picture's weight. In CRF, I pictures
// keep their own average: an intra estimate is several times an inter one,
// and blended into the P pictures' average it set the P picture after each
// I picture 1 to 3 QP above its neighbours. ABR keeps one average: its
// rate factor is learnt from the blend (separate, screen content lost
// 0.4 dB at the same rate), and the first pass's statistics follow ABR.
double blur_complexity(vorq_ratecontrol *rc, const vorq_params &p, int type) {
    const int k = p.crf > 0 && type == SLICE_TYPE_I ? 1 : 0;
    rc->short_cplx_sum[k] = 0.5 * rc->short_cplx_sum[k] + rc->frame_complexity;
    rc->short_cplx_count[k] = 0.5 * rc->short_cplx_count[k] + 1;
    return rc->short_cplx_sum[k] / rc->short_cplx_count[k];
}

// One-pass ABR codes an I picture at the P pictures' QP less the I offset,
// whatever it costs. Where the P pictures cost next to nothing (screen
// content: still slides, the QP falls while the stream runs under its
// target) an I picture costs tens of pictures' budget: on AdobePDF at
// 983 kbit/s the keyint I picture alone put the stream 12 % over, and with
// 50 pictures left the clip ended 6.6 % over. Its size is foreseen from the
// last I picture's actual bits (bits fall as the scale rises, at the same
// intra cost), and its scale raised, by at most 12 QP, so that the stream
// stays within half the tolerance (1 s of bits at --ratetol 1) of its
// budget. Not in CRF, nor with VBV, whose buffer bounds the picture itself,
// nor in a pass writing statistics, whose plan reads each picture's bits
// at its QP.
double abr_fit_intra(vorq_encoder *h, double q, double total, double abr_buffer, int number) {
    const vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    if (p.crf > 0 || rc->vbv_size > 0 || p.stat_write || rc->intra_coeff <= 0 || rc->frame_complexity <= 0) return q;
    const double predicted = rc->intra_coeff * rc->frame_complexity / q;
    const double room = abr_wanted_bits(h, number + 1) + 0.5 * abr_buffer - total;
    const double f = room > 0 ? predicted / room : 4.0;
    return f > 1 ? q * std::min(f, 4.0) : q;
}

// The quantiser scale of the current picture in the bit-rate modes.
double rc_estimate_frame_qscale(vorq_encoder *h, int type) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    const vorq_stats &st = h->stats;
    // One pass counts what the stream really holds so far, parameter sets,
    // SEI and NAL framing included: the slice payloads alone leave out about
    // 5 bytes a picture and the first picture's headers, 7 % of a small
    // clip's rate. The multipass plan budgets the slice payloads its
    // statistics hold (they keep no record of the framing), and its
    // corrections compare like with like.
    const double total = rc->is_2pass ? 8.0 * ((double)st.slice_size[SLICE_TYPE_I] + st.slice_size[SLICE_TYPE_P] +
                                               st.slice_size[SLICE_TYPE_B])
                                      : rc->stream_bits;
    const int number = h->fenc ? h->fenc->frame_number : 0;
    const bool is_ref = h->nal_ref_idc != 0;

    if (rc->is_2pass && rc->entry->slice_type != type)
        vorq_log(h, VORQ_LOG_ERROR, "slice=%c but 2pass stats say %c\n", kTypeLetter[type],
                 kTypeLetter[rc->entry->slice_type]);

    if (const vorq_zone *z = qp_zone(rc, number)) {
        // The estimate's history still follows the picture.
        if (!rc->is_2pass && type != SLICE_TYPE_B) {
            rc->frame_complexity = lookahead_frame_cost(h);
            blur_complexity(rc, p, type);
        }
        const double q = rc_qp_to_qscale(z->qp);
        if (type != SLICE_TYPE_B) rc->last_qscale = rc->last_qscale_for[type] = q;
        return q;
    }

    if (type == SLICE_TYPE_B) {
        rc->frame_complexity = 0;
        const double pb = fabs(p.pb_ratio);
        const double q = rc->last_qscale * (is_ref ? sqrt(pb) : pb);
        return clipd(q, rc->qscale_min[SLICE_TYPE_B], rc->qscale_max[SLICE_TYPE_B]);
    }

    const double abr_buffer = 2 * rc->rate_tolerance * rc->bitrate_bps;
    double q;
    if (rc->is_2pass) {
        const vorq_rc_entry *e = rc->entry;
        // Both totals in double: the encode may run under plan.
        const double diff = total - e->expected_bits;
        // The remaining pictures must absorb what the encode ran over or
        // under its plan: once they are planned to take less than the
        // buffer, the correction is measured against what they have left.
        const double remaining = rc->plan_bits - e->expected_bits;
        const double buffer = remaining > 0 ? std::min(abr_buffer, remaining) : abr_buffer;
        q = e->new_qscale / clipd((buffer - diff) / buffer, 0.5, 2.0);
        if (number > 30 && rc->expected_bits_sum > 0) {
            const double w = clipd((double)number / rc->record_count * 100.0, 0.0, 1.0);
            q *= pow(total / rc->expected_bits_sum, w);
        }
        q = clipd(q, rc->qscale_min[type], rc->qscale_max[type]);
    } else {
        rc->frame_complexity = lookahead_frame_cost(h);
        vorq_rc_entry e;
        memset(&e, 0, sizeof(e));
        e.ptex_bits = rc->frame_complexity;
        e.blurred_complexity = (float)blur_complexity(rc, p, type);
        e.p_count = rc->mb_total;
        e.qscale = 1;
        e.slice_type = type;
        double overflow = 1;
        if (p.crf > 0) {
            q = rc_eval_qscale(h, &e, rc->crf_factor, number);
        } else {
            // The rate factor is learnt at the plain rate; the pictures
            // outside QP zones may have more or less to spend.
            const double share = abr_free_rate(h, number) / (rc->bitrate_bps / rc->fps);
            q = rc_eval_qscale(h, &e, rc->wanted_bits_window / rc->cplxr_sum * share, number);
            const double wanted = abr_wanted_bits(h, number);
            // The stream's excess over its budget, in units of the tolerance
            // (2 x ratetol seconds of bits). The tolerance stays what the
            // option says however long the encode has run: widened with the
            // square root of the elapsed time, a clip of 12 s ended 16 %
            // over its rate (screen content whose changed slides cost many
            // times their estimate) or 7 % under (content growing simple),
            // the correction too weak to bring it back.
            overflow = clipd(1.0 + (total - wanted) / abr_buffer, 0.5, 2.0);
            q *= overflow;
        }
        const bool crf_first_intra = p.crf > 0 && type == SLICE_TYPE_I && st.slice_count[SLICE_TYPE_P] == 0;
        if (crf_first_intra && p.keyint > 1) {
            // CRF's rate factor is fixed, so the P pictures' QP follows from
            // their cost alone, and lands well away from the nominal value
            // where pictures cost more or less than the factor's typical
            // 80 (120 with B pictures) a macroblock: 4 to 7 QP above it on
            // the small video-call clips. An I picture before any P picture
            // at the nominal value less the I offset then stood 6 to 7 dB
            // above every later picture, and CRF's PSNR spread above ABR's
            // at the same rate. With no P picture to go by, the first one
            // is taken to cost a fifth of the I picture (what the
            // estimates of the clips measured: 0.19 to 0.52 on natural
            // video; screen content's still slides far less), and the I
            // picture takes that P picture's scale less the I offset.
            vorq_rc_entry first = e;
            first.ptex_bits = rc->frame_complexity / 5;
            first.blurred_complexity = (float)first.ptex_bits;
            q = rc_eval_qscale(h, &first, rc->crf_factor, number) / fabs(p.ip_ratio);
        } else if (type == SLICE_TYPE_I && p.keyint > 1 && rc->last_non_b_type != SLICE_TYPE_I) {
            q = rc_qp_to_qscale(rc->p_qp_sum / rc->p_qp_norm) / fabs(p.ip_ratio);
            q = abr_fit_intra(h, q, total, abr_buffer, number);
        } else {
            // The start blend stands in for ABR's unknown rate factor; CRF
            // knows its factor from the first picture, and blending its P
            // pictures toward the nominal value only set them apart from
            // the rest.
            const int coded = st.slice_count[SLICE_TYPE_P] + st.slice_count[SLICE_TYPE_I];
            if (coded < 6 && p.crf <= 0) {
                const double w = st.slice_count[SLICE_TYPE_P] / 5.0;
                q = rc_qp_to_qscale(rc->start_qp) * (1 - w) + q * w;
            }
            double lo = rc->last_qscale_for[type] / rc->qscale_step;
            double hi = rc->last_qscale_for[type] * rc->qscale_step;
            if ((float)overflow > 1.1f) hi *= rc->qscale_step;
            if ((float)overflow < 0.9f) lo /= rc->qscale_step;
            // A P picture that barely differs from its reference (its cost
            // near the estimate's floor, about 5 a macroblock) is skipped
            // almost whole at any QP; a lower QP buys nothing there but
            // codes the whole picture again, finer: on screen content that
            // cost up to nine pictures' budget at a time and the clips
            // ended 9-10 % over their rate (3-7 % with this). ABR keeps the
            // QP of such a picture from falling; it falls where the content
            // changes. Not with VBV, whose buffer bounds such bursts itself
            // (with a small one the rule left the buffer too low for the
            // next I picture), nor in a pass writing statistics: the plan
            // of the next pass reads each picture's bits at its QP, and
            // first passes with the rule gave it a less accurate model
            // (two passes within 1 % on 20 of 24 targets, 22 without).
            if (p.crf <= 0 && rc->vbv_size <= 0 && !p.stat_write && type == SLICE_TYPE_P &&
                rc->frame_complexity <= kStillCost * rc->mb_total)
                lo = rc->last_qscale_for[type];
            q = clipd(q, lo, hi);
        }
        q = rc_limit_qscale(h, type, q);
        // The P pictures' QP steps start from the scale the I picture
        // stands for.
        if (crf_first_intra && p.keyint > 1) rc->last_qscale_for[SLICE_TYPE_P] = q * fabs(p.ip_ratio);
    }
    rc->last_qscale = rc->last_qscale_for[type] = q;
    return q;
}

// ---------------------------------------------------------------------------
// Multipass plan

double rc_limit_qscale_step(vorq_encoder *h, const vorq_rc_entry *e, double q) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    const int type = e->slice_type, last = rc->last_non_b_type;
    if (type == SLICE_TYPE_I) {
        const double pq = rc_qp_to_qscale(rc->p_qp_sum / rc->p_qp_norm);
        const double ip = fabs(p.ip_ratio);
        if (rc->p_qp_norm <= 0) {
        } else if (p.ip_ratio < 0) {
            q /= ip;
        } else if (rc->p_qp_norm >= 1) {
            q = pq / ip;
        } else {
            q = rc->p_qp_norm * pq / ip + (1 - rc->p_qp_norm) * q;
        }
    } else if (type == SLICE_TYPE_B) {
        // Before any non-B entry there is no scale to derive from.
        if (p.pb_ratio > 0 && last >= 0) q = rc->last_qscale_for[last];
        if (!e->kept_as_ref) q *= fabs(p.pb_ratio);
    } else if (last == SLICE_TYPE_P && (int64_t)e->itex_bits + e->ptex_bits == 0) {
        q = rc->last_qscale_for[SLICE_TYPE_P];
    }
    // A reference whose pixels later pictures copy counts for those pictures
    // too. Among the P pictures of a steady scene the weight is the same for
    // all and the rate factor absorbs it; it lowers the QP of an I picture
    // (on top of the following P pictures' scale it was derived from: every
    // copied block starts there) and raises it where little is copied any
    // more, before the next I picture and at the end. The scale is divided
    // by (1 + weight)^s. Mean PSNR counts a picture's log distortion once
    // for each picture showing it, and with bits falling as the scale rises
    // the best scales for that sum are inversely proportional to the
    // weights: s = 1, reached at the default qcomp 0.6 and kept below it.
    // Above it s falls to none at qcomp 1, which asks for one QP
    // everywhere. A stronger weight (1.5 at 0.6, 3.75 at qcomp 0) spent a
    // still stretch's bits on the picture before it (screen content ended
    // 1.2 % over its target and behind one pass) and at qcomp 0 put the I
    // pictures of small clips at QP 11 to 17.
    if (e->propagate > 0) q /= pow(1 + e->propagate, std::min(1.0, 2.5 * (1 - p.qcomp)));
    if (last == type && (type != SLICE_TYPE_I || rc->p_qp_norm_at_i < 1))
        q = clipd(q, rc->last_qscale_for[type] / rc->qscale_step, rc->last_qscale_for[type] * rc->qscale_step);
    rc->last_qscale_for[type] = q;
    if (type != SLICE_TYPE_B) rc->last_non_b_type = type;
    if (type == SLICE_TYPE_I) {
        rc->p_qp_norm_at_i = rc->p_qp_norm;
        rc->p_qp_sum = rc->p_qp_norm = 0;
    } else if (type == SLICE_TYPE_P) {
        const float ic = (float)e->i_count / rc->mb_total;
        const double m = 1.0f - ic * ic;
        rc->p_qp_sum = m * (rc_qscale_to_qp(q) + rc->p_qp_sum);
        rc->p_qp_norm = m * (1 + rc->p_qp_norm);
    }
    return q;
}

// The bits a coded stream holds beyond the slices its statistics count
// (those count their own start code and NAL header): the version SEI and the
// parameter sets of the first picture, their repeats at later I pictures when
// asked for, and the access unit delimiters. Each NAL unit adds a 4-byte
// start code and its header byte. Written here with the encoder's own
// writers, so the figure is exact but for emulation prevention bytes.
static double rc_header_bits(const vorq_encoder *h, const vorq_rc_entry *e, int n) {
    std::vector<uint8_t> buf(1 << 16);
    vorq_bs s;
    const auto unit_bits = [&](auto &&write) {
        bits_init(&s, buf.data(), (int)buf.size());
        write();
        return s.overflow ? 0.0 : 8.0 * (5 + (bits_position(&s) + 7) / 8);
    };
    const double sei = unit_bits([&] { sei_version_write(&h->params, &s); });
    const double sets = unit_bits([&] { sps_write(&s, &h->sps); }) + unit_bits([&] { pps_write(&s, &h->pps); });
    double bits = sei + sets;
    if (h->params.repeat_headers)
        for (int i = 1; i < n; i++)
            if (e[i].slice_type == SLICE_TYPE_I) bits += sets;
    if (h->params.aud) bits += 8.0 * 6 * n;  // header byte and primary_pic_type
    return bits;
}

int rc_plan_second_pass(vorq_encoder *h) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    // Only the pictures that will be coded are planned: the padding entries
    // beyond the records stand in for pictures a first pass never saw.
    int n = rc->record_count;
    if (p.frame_total > 0 && p.frame_total < n) n = p.frame_total;
    vorq_rc_entry *e = rc->entries;
    const double mbs = rc->mb_total;

    // The target is the whole stream's rate; the plan and the corrections
    // count slices, so what the stream carries beside them comes off first.
    // At most half of it: a clip of a picture or two at a tiny rate, whose
    // SEI alone outweighs the budget, still gets the coarsest plan rather
    // than a refusal.
    const double stream_budget = (double)p.bitrate * 1000.0 * n / rc->fps;
    const double available = stream_budget - std::min(rc_header_bits(h, e, n), 0.5 * stream_budget);
    double constant = 0;
    for (int i = 0; i < n; i++) {
        const int t = e[i].slice_type;
        constant += e[i].misc_bits;
        rc->itex_cplx_sum[t] += e[i].itex_bits * (double)e[i].qscale;
        rc->ptex_cplx_sum[t] += e[i].ptex_bits * (double)e[i].qscale;
        rc->mv_cplx_sum[t] += e[i].mv_bits * (double)e[i].qscale;
        rc->frames_by_type[t]++;
    }
    if (available < constant) {
        vorq_log(h, VORQ_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                 (int)(constant * rc->fps / (n * 1000.0)));
        return -1;
    }

    // Complexity blur; intra-heavy pictures cut the window.
    const double c = p.cplxblur;
    for (int i = 0; i < n; i++) {
        double weight = 1, weight_sum = 0, cplx_sum = 0;
        for (int j = 1; j < 2 * c && i + j < n; j++) {
            const double ic = e[i + j].i_count / mbs;
            weight *= 1 - ic * ic;
            if (weight < 0.0001) break;
            weight_sum += weight;
            cplx_sum += weight * rc_bits_at_qscale(&e[i + j], 1);
        }
        weight = 1;
        for (int j = 0; j <= 2 * c && j <= i; j++) {
            weight_sum += weight;
            cplx_sum += weight * rc_bits_at_qscale(&e[i - j], 1);
            const double ic = e[i - j].i_count / mbs;
            weight *= 1 - ic * ic;
            if (weight < 0.0001) break;
        }
        e[i].blurred_complexity = (float)(cplx_sum / weight_sum);
    }

    // The share of the following pictures that copies each reference: a
    // skipped macroblock takes its reference's pixels as they are, so a
    // picture's weight is the skipped share of the next reference times
    // one plus that one's weight, up to the next I picture, which copies
    // nothing. Non-reference B pictures copy too but pass nothing on; they
    // are left out.
    for (int i = n - 1, next = -1; i >= 0; i--) {
        e[i].propagate = 0;
        if (e[i].slice_type == SLICE_TYPE_B && !e[i].kept_as_ref) continue;
        if (next >= 0 && e[next].slice_type != SLICE_TYPE_I)
            e[i].propagate = e[next].s_count / mbs * (1 + e[next].propagate);
        next = i;
    }

    const int filter_size = ((int)(4 * p.qblur)) | 1;
    double *q = (double *)vorq_malloc(sizeof(double) * (size_t)n * 2);
    if (!q) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the multipass plan\n");
        return -1;
    }
    double *bq = q + n;

    // Over spans longer than a few seconds the plan does not compress the
    // curve the way qcomp does within them: it moves bits from complex spans
    // to simple ones, further than even bits. A picture's PSNR follows the
    // log of its distortion, so a bit buys the most dB where few are spent,
    // and on simple content the last QPs down buy near-lossless pictures.
    // Following the rate equation alone, a clip whose content drifts from
    // complex to simple over many seconds lost up to 4.7 dB of mean PSNR
    // against one pass, which drifts down to QP 13 there while the plan held
    // QP 17 to 23. Each picture's scale is multiplied by the mean complexity
    // of the 2 s on either side (against the clip's), raised to
    // 6.25 x qcomp x (1 - qcomp): none at qcomp 1 (one QP everywhere) nor at
    // 0 (the equation itself spends evenly), 1.5 at the default 0.6, the best
    // mean PSNR at a size of 0.6, 1, 1.5 and 2.5. Looped real clips, whose
    // spans all look alike, keep their plans.
    std::vector<double> span(n, 1.0);
    if (const double strength = 6.25 * p.qcomp * (1 - p.qcomp); strength > 0) {
        const int half = std::max(1, (int)lround(2 * rc->fps));
        std::vector<double> prefix(n + 1, 0.0);
        for (int i = 0; i < n; i++) prefix[i + 1] = prefix[i] + rc_bits_at_qscale(&e[i], 1);
        double log_sum = 0;
        for (int i = 0; i < n; i++) {
            const int a = std::max(0, i - half), b = std::min(n, i + half + 1);
            span[i] = log((prefix[b] - prefix[a]) / (b - a));
            log_sum += span[i];
        }
        for (int i = 0; i < n; i++) span[i] = exp(strength * (span[i] - log_sum / n));
    }

    double expected = 1;
    for (int i = 0; i < n; i++) expected += rc_bits_at_qscale(&e[i], rc_eval_qscale(h, &e[i], 1, i));
    const double step_mult = available / expected;

    rc->planning = 1;
    double rate_factor = 0;
    for (double step = 10000 * step_mult; step > 1e-7 * step_mult; step *= 0.5) {
        rate_factor += step;
        rc->last_non_b_type = -1;
        rc->p_qp_norm_at_i = 1;
        rc->p_qp_norm = 0;
        rc->p_qp_sum = 0;
        rc->vbv_fill = rc->vbv_size * h->params.vbv_init;
        for (int i = 0; i < n; i++) q[i] = rc_eval_qscale(h, &e[i], rate_factor, i) * (qp_zone(rc, i) ? 1 : span[i]);
        for (int i = n - 1; i >= 0; i--) q[i] = rc_limit_qscale_step(h, &e[i], q[i]);
        if (filter_size > 1) {
            const int half = filter_size / 2;
            for (int i = 0; i < n; i++) {
                double sum = 0, wsum = 0;
                for (int k = i - half; k <= i + half; k++) {
                    if (k < 0 || k >= n || e[k].slice_type != e[i].slice_type) continue;
                    const double d = k - i;
                    const double g = p.qblur == 0 ? 1.0 : exp(-d * d / ((double)p.qblur * p.qblur));
                    sum += q[k] * g;
                    wsum += g;
                }
                bq[i] = sum / wsum;
            }
        } else {
            for (int i = 0; i < n; i++) bq[i] = q[i];
        }
        expected = 0;
        for (int i = 0; i < n; i++) {
            const vorq_zone *z = qp_zone(rc, i);
            e[i].new_qscale = (float)(z ? rc_qp_to_qscale(z->qp) : rc_limit_qscale(h, e[i].slice_type, bq[i]));
            const double bits = rc_bits_at_qscale(&e[i], e[i].new_qscale) + e[i].misc_bits;
            e[i].expected_bits = expected;
            expected += bits;
            rc_vbv_update(h, trunc(bits));
        }
        if (expected > available) rate_factor -= step;
    }
    rc->planning = 0;
    rc->plan_bits = expected;
    vorq_free(q);

    if (fabs(expected / available - 1) > 0.01) {
        double mean = 0;
        for (int i = 0; i < n; i++) mean += e[i].new_qscale;
        const double avg_qp = rc_qscale_to_qp(mean / n);
        vorq_log(h, VORQ_LOG_ERROR, "Error: 2pass curve failed to converge\n");
        vorq_log(h, VORQ_LOG_ERROR, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n", (double)p.bitrate,
                 expected * rc->fps / (n * 1000.0), avg_qp);
        if (expected < available && avg_qp < p.qpmin + 2) {
            if (p.qpmin > 0)
                vorq_log(h, VORQ_LOG_ERROR, "try reducing target bitrate or reducing qp_min (currently %d)\n", p.qpmin);
            else
                vorq_log(h, VORQ_LOG_ERROR, "try reducing target bitrate\n");
        } else if (expected > available && avg_qp > p.qpmax - 2) {
            if (p.qpmax < 51)
                vorq_log(h, VORQ_LOG_ERROR, "try increasing target bitrate or increasing qp_max (currently %d)\n",
                         p.qpmax);
            else
                vorq_log(h, VORQ_LOG_ERROR, "try increasing target bitrate\n");
        } else {
            vorq_log(h, VORQ_LOG_ERROR, "internal error\n");
        }
    }

    // Coding starts from a fresh buffer and history, not the search's last.
    rc->vbv_fill = rc->vbv_size * p.vbv_init;
    rc->last_non_b_type = -1;
    rc->p_qp_sum = rc->p_qp_norm = 0;
    rc->p_qp_norm_at_i = 1;
    for (int t = 0; t < 5; t++) rc->last_qscale_for[t] = rc_qp_to_qscale(26);
    rc->last_qscale = rc_qp_to_qscale(26);
    return 0;
}

// Reads the statistics of an earlier pass into the entry table.
int rc_read_stats(vorq_encoder *h) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    rc_stats_record *records = nullptr;
    const int n = rc_stats_read(h, p.stat_in, &p, &records);
    if (n <= 0) return -1;
    rc->record_count = n;
    rc->entry_count = n + p.bframes;
    rc->entries = (vorq_rc_entry *)vorq_malloc(sizeof(vorq_rc_entry) * (size_t)rc->entry_count);
    if (!rc->entries) {
        vorq_free(records);
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the multipass statistics\n");
        return -1;
    }
    for (int i = 0; i < rc->entry_count; i++) {
        vorq_rc_entry &e = rc->entries[i];
        memset(&e, 0, sizeof(e));
        if (i >= n) {
            // A skipped P picture for pictures the earlier pass did not code.
            e.slice_type = SLICE_TYPE_P;
            e.qscale = e.new_qscale = (float)rc_qp_to_qscale(20);
            e.misc_bits = rc->mb_total + 10;
            continue;
        }
        const rc_stats_record &r = records[i];
        e.slice_type = rc_stats_slice_type(r.type, &e.kept_as_ref);
        e.qscale = (float)rc_qp_to_qscale(r.qp);
        e.new_qscale = e.qscale;
        e.itex_bits = narrow_bits(r.itex_bits);
        e.ptex_bits = narrow_bits(r.ptex_bits);
        e.mv_bits = narrow_bits(r.mv_bits);
        e.misc_bits = narrow_bits(r.misc_bits);
        e.i_count = r.i_count;
        e.p_count = r.p_count;
        e.s_count = r.s_count;
    }
    vorq_free(records);
    return 0;
}

// A buffer limit that cannot be honoured is refused, not dropped: the
// caller asked for a stream a decoder's buffer can hold.
int rc_vbv_init(vorq_encoder *h) {
    vorq_ratecontrol *rc = h->rc;
    vorq_params &p = h->params;
    const bool crf = p.crf > 0;
    if ((p.vbv_bufsize || p.vbv_maxrate) && !p.use_bitrate && !crf) {
        vorq_log(h, VORQ_LOG_ERROR, "VBV is incompatible with constant QP: give a bit rate (-B) or a rate factor (--crf).\n");
        return -1;
    }
    if (p.vbv_bufsize && p.use_bitrate && !p.vbv_maxrate) {
        vorq_log(h, VORQ_LOG_DEBUG, "VBV maxrate unspecified, assuming CBR\n");
        p.vbv_maxrate = p.bitrate;
    }
    // In constant rate-factor mode there is no average rate to compare the
    // cap with: the bit-rate field holds an unused default.
    if (p.vbv_maxrate > 0 && !crf && p.vbv_maxrate < p.bitrate) {
        vorq_log(h, VORQ_LOG_ERROR, "max bitrate less than average bitrate (%d < %d kbit/s).\n", p.vbv_maxrate,
                 p.bitrate);
        return -1;
    }
    if (p.vbv_maxrate > 0 && p.vbv_bufsize > 0) {
        const double least = 10.0 * p.vbv_maxrate / rc->fps;
        if (p.vbv_bufsize < least) {
            p.vbv_bufsize = (int)least;
            vorq_log(h, VORQ_LOG_ERROR, "VBV buffer size too small, using %d kbit\n", p.vbv_bufsize);
        }
        const double rate_bps = crf ? p.vbv_maxrate * 1000.0 : rc->bitrate_bps;
        rc->vbv_rate = p.vbv_maxrate * 1000.0 / rc->fps;
        rc->vbv_size = p.vbv_bufsize * 1000.0;
        rc->vbv_fill = rc->vbv_size * p.vbv_init;
        rc->rate_decay = 1 - (rc->vbv_rate / rc->vbv_size) * 0.5 * fmax(0, 1.5 - rc->vbv_rate * rc->fps / rate_bps);
    } else if (p.vbv_maxrate) {
        vorq_log(h, VORQ_LOG_ERROR, "VBV maxrate specified, but no bufsize.\n");
        return -1;
    } else if (p.vbv_bufsize && crf) {
        vorq_log(h, VORQ_LOG_ERROR, "VBV bufsize specified, but no maxrate (constant rate-factor mode needs both).\n");
        return -1;
    }
    return 0;
}

// Values rate control cannot work with are refused or brought into range,
// each with a message.
int rc_check_params(vorq_encoder *h) {
    vorq_params &p = h->params;
    if (p.use_bitrate && p.bitrate <= 0) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid bitrate %d kbit/s: it must be positive\n", p.bitrate);
        return -1;
    }
    if (p.qpstep < 1 || p.qpstep > 51) {
        const int v = p.qpstep < 1 ? 1 : 51;
        vorq_log(h, VORQ_LOG_WARNING, "qpstep %d outside 1..51, using %d\n", p.qpstep, v);
        p.qpstep = v;
    }
    if (!(p.vbv_init >= 0 && p.vbv_init <= 1)) {
        const float v = std::isnan(p.vbv_init) ? 0.9f : p.vbv_init < 0 ? 0.0f : 1.0f;
        vorq_log(h, VORQ_LOG_WARNING, "vbv-init %g outside 0..1, using %.1f\n", (double)p.vbv_init, (double)v);
        p.vbv_init = v;
    }
    if (p.vbv_maxrate < 0 || p.vbv_bufsize < 0) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid VBV: maxrate %d and bufsize %d kbit must not be negative\n",
                 p.vbv_maxrate, p.vbv_bufsize);
        return -1;
    }
    if (!(p.qcomp >= 0 && p.qcomp <= 1)) {
        const float v = std::isnan(p.qcomp) ? 0.6f : p.qcomp < 0 ? 0.0f : 1.0f;
        vorq_log(h, VORQ_LOG_WARNING, "qcomp %g outside 0..1, using %.2f\n", (double)p.qcomp, (double)v);
        p.qcomp = v;
    }
    // The blurs cost time in proportion to their size over the whole table.
    if (p.qblur > 99) {
        vorq_log(h, VORQ_LOG_WARNING, "qblur %g too large, using 99\n", (double)p.qblur);
        p.qblur = 99;
    }
    if (p.cplxblur > 999) {
        vorq_log(h, VORQ_LOG_WARNING, "cplxblur %g too large, using 999\n", (double)p.cplxblur);
        p.cplxblur = 999;
    }
    if (!(p.ratetol >= 0)) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid ratetol %g: it must not be negative\n", (double)p.ratetol);
        return -1;
    }
    return 0;
}

}  // namespace

int ratecontrol_init(vorq_encoder *h) {
    vorq_params &p = h->params;
    vorq_ratecontrol *rc = (vorq_ratecontrol *)vorq_malloc(sizeof(vorq_ratecontrol));
    vorq_ratecontrol *before = (vorq_ratecontrol *)vorq_malloc(sizeof(vorq_ratecontrol));
    if (!rc || !before) {
        vorq_free(rc);
        vorq_free(before);
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the rate-control state\n");
        return -1;
    }
    memset(rc, 0, sizeof(*rc));
    memset(before, 0, sizeof(*before));
    rc->before = before;
    h->rc = rc;

    if (rc_check_params(h) < 0) return -1;
    rc->is_abr = (p.use_bitrate || p.crf > 0) && !p.stat_read;
    rc->is_2pass = p.use_bitrate && p.stat_read;
    rc->fps = encoder_fps(&p);
    rc->bitrate_bps = p.bitrate * 1000.0;
    rc->rate_tolerance = p.ratetol;
    rc->mb_total = h->mb_count;
    rc->rate_decay = 1;
    rc->last_non_b_type = -1;
    rc->retry_qp = -1;
    rc->input_complete = -1;

    if (p.crf > 0 && p.stat_read) {
        vorq_log(h, VORQ_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        return -1;
    }
    if (rc_vbv_init(h) < 0) return -1;
    if (rc->rate_tolerance < 0.01) {
        vorq_log(h, VORQ_LOG_ERROR, "bitrate tolerance too small, using .01\n");
        rc->rate_tolerance = 0.01;
    }
    // Without VBV the ABR rate factor forgets with a time constant of
    // 2 x ratetol seconds. Weighing all pictures since the first alike, the
    // bits a scene costs at a given complexity were still those of the
    // first scenes minutes later: a clip whose content grows simple fell
    // 12 to 17 % short of its rate, with the overflow correction too weak
    // to make it up.
    rc->abr_decay = clipd(1.0 - 1.0 / (2.0 * rc->rate_tolerance * rc->fps), 0.5, 1.0);

    rc->start_qp = p.qp;
    if (rc->is_abr) {
        // The start QP of a very high rate would fall below 0: it is kept
        // inside the range the pictures may use.
        if (p.crf > 0) {
            rc->start_qp = p.crf;
        } else {
            p.abr_start_qp = (int)(39.148 - 0.287 * pow((double)p.bitrate, 0.501));
            p.abr_start_qp = clip3(p.abr_start_qp, p.qpmin, p.qpmax);
            rc->start_qp = p.abr_start_qp;
        }
        rc->p_qp_norm = 0.01;
        rc->p_qp_sum = rc->start_qp * 0.01;
        rc->cplxr_sum = 0.01;
        rc->wanted_bits_window = 0.01;
    }
    if (p.crf > 0)
        rc->crf_factor = pow((p.bframes ? 120.0 : 80.0) * rc->mb_total, 1 - p.qcomp) / rc_qp_to_qscale(p.crf);

    const double q = rc_qp_to_qscale(p.qp);
    rc->fixed_qp[SLICE_TYPE_P] = p.qp;
    rc->fixed_qp[SLICE_TYPE_I] = fixed_qp_of(q / fabs(p.ip_ratio));
    rc->fixed_qp[SLICE_TYPE_B] = fixed_qp_of(q * fabs(p.pb_ratio));
    rc->fixed_qp[SLICE_TYPE_SP] = rc->fixed_qp[SLICE_TYPE_SI] = p.qp;

    // The one-pass modes begin from their start QP, not from an arbitrary 26.
    const double start = rc_qp_to_qscale(rc->is_abr ? rc->start_qp : 26);
    rc->qscale_step = pow(2.0, p.qpstep / 6.0);
    rc->last_qscale = start;
    for (int t = 0; t < 5; t++) {
        rc->last_qscale_for[t] = start;
        rc->qscale_min[t] = rc_qp_to_qscale(p.qpmin);
        rc->qscale_max[t] = rc_qp_to_qscale(p.qpmax);
        rc->pred[t].coeff = 2.0;
        rc->pred[t].count = 1.0;
        rc->pred[t].decay = 0.5;
    }

    // The equation is checked once, here: a formula that parses with faults
    // or gives no usable value would silently wreck every picture's QP.
    // Constant QP does not use it, but a broken one is still a bad setting;
    // there it is judged as a pass with statistics would use it.
    if (const bool rated = p.use_bitrate || p.crf > 0; rated || p.rceq) {
        double values[RCEQ_VAR_COUNT];
        rceq_sample_values(values, p.qcomp, 10000.0, p.stat_read != 0 || !rated);
        vorq_rc_entry sample;
        memset(&sample, 0, sizeof(sample));
        sample.qscale = 1;
        sample.ptex_bits = 9000;
        sample.itex_bits = 1000;
        sample.mv_bits = 1000;
        if (rceq_validate(h, p.rceq, values, rceq_qp2bits, &sample) < 0) return -1;
    }

    const int zones = zones_init(h, &p, &rc->zones);
    if (zones < 0) return -1;
    rc->zone_count = zones;
    if (zones > 0 && !p.use_bitrate && p.crf <= 0) {
        vorq_log(h, VORQ_LOG_WARNING, "zones are ignored in constant-QP mode (use --bitrate or --crf)\n");
    }

    if (p.stat_read) {
        if (!p.use_bitrate)
            vorq_log(h, VORQ_LOG_WARNING, "a pass reading statistics without a bit rate codes at constant QP %d "
                                          "(only the picture types come from the statistics)\n", p.qp);
        if (rc_read_stats(h) < 0) return -1;
        if (p.use_bitrate && rc_plan_second_pass(h) < 0) return -1;
    }
    if (p.stat_write) {
        char *options = vorq_param_to_string(&p, 1);
        if (!options) {
            vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the statistics options line\n");
            return -1;
        }
        const int opened = rc_stats_writer_open(h, &rc->stats_out, p.stat_out, options);
        vorq_free(options);
        if (opened < 0) return -1;
    }
    rc->opened = 1;
    return 0;
}

void ratecontrol_frame_start(vorq_encoder *h, int slice_type, int forced_qp_plus1) {
    vorq_ratecontrol *rc = h->rc;
    vorq_ratecontrol *before = rc->before;
    memcpy(before, rc, sizeof(*rc));
    before->retry_qp = -1;

    rc->frame_type = slice_type;
    const int number = h->fenc ? h->fenc->frame_number : 0;
    // A QP the caller or a zone fixed is never changed by a retry.
    rc->frame_fixed = forced_qp_plus1 != 0 || ((rc->is_abr || rc->is_2pass) && qp_zone(rc, number));
    if (rc->retry_qp >= 0) {
        forced_qp_plus1 = rc->retry_qp + 1;
        rc->retry_qp = -1;
    }
    if (rc->is_2pass) rc->entry = &rc->entries[clip3(number, 0, rc->entry_count - 1)];

    int qp;
    if (forced_qp_plus1 != 0) {
        // A caller's forced QP is obeyed, within the range the syntax allows.
        qp = clip3(forced_qp_plus1 - 1, 0, 51);
        if (rc->is_abr) {
            // The picture still feeds the estimate (its complexity and the
            // rate equation's value), at the QP it is really coded with.
            rc_estimate_frame_qscale(h, slice_type);
            rc->last_qscale_for[slice_type] = rc_qp_to_qscale(qp);
        }
        if (rc->is_2pass) {
            rc->entry->new_qscale = (float)rc_qp_to_qscale(qp);
            rc->entry->new_qp = qp;
        }
    } else if (rc->is_abr) {
        qp = qp_of_qscale(rc_estimate_frame_qscale(h, slice_type), rc->frame_qp);
    } else if (rc->is_2pass) {
        const double q = rc_estimate_frame_qscale(h, slice_type);
        rc->entry->new_qscale = (float)q;
        qp = qp_of_qscale(q, rc->frame_qp);
        rc->entry->new_qp = qp;
    } else if (slice_type == SLICE_TYPE_B && h->nal_ref_idc != 0) {
        // A B picture kept as reference sits between its neighbours in quality.
        qp = (rc->fixed_qp[SLICE_TYPE_B] + rc->fixed_qp[SLICE_TYPE_P]) / 2;
    } else {
        qp = rc->fixed_qp[slice_type];
    }
    rc->frame_qp = qp;
    rc->frame_qp_f = (float)qp;
}

void ratecontrol_frame_restart(vorq_encoder *h) {
    vorq_ratecontrol *rc = h->rc;
    memcpy(rc, rc->before, sizeof(*rc));
}

int ratecontrol_frame_qp(vorq_encoder *h) { return h->rc->frame_qp; }

int ratecontrol_vbv_retry_qp(vorq_encoder *h) {
    const vorq_ratecontrol *rc = h->rc;
    if (rc->vbv_size <= 0 || rc->frame_fixed || rc->frame_qp >= h->params.qpmax) return -1;
    const double bits = access_unit_bits(h);
    const double room = rc->vbv_fill + rc->vbv_rate;  // what the decoder holds when it takes this picture
    if (bits <= room) return -1;
    // The size falls about as fast as the quantiser scale rises; aim at 90 %
    // of the room, and straight at the top of the range when there is none.
    int step = 51;
    if (room > 0) step = (int)ceil(6.0 * log2(bits / (0.9 * room)));
    const int qp = clip3(rc->frame_qp + (step < 1 ? 1 : step), 0, h->params.qpmax);
    vorq_log(h, VORQ_LOG_DEBUG, "VBV: %.0f bits at QP %d for a buffer holding %.0f, coding again at QP %d\n", bits,
             rc->frame_qp, room, qp);
    return qp;
}

void ratecontrol_retry_with(vorq_encoder *h, int qp) { h->rc->retry_qp = qp; }

void ratecontrol_frame_end(vorq_encoder *h, int64_t bits) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    vorq_frame_stats &fs = h->frame_stats;
    // I_PCM is intra too: leaving it out would report PCM pictures as empty.
    fs.mb_count_i = fs.mb_count[MB_I4x4] + fs.mb_count[MB_I8x8] + fs.mb_count[MB_I16x16] + fs.mb_count[MB_IPCM];
    fs.mb_count_p = fs.mb_count[MB_P_L0] + fs.mb_count[MB_P_8x8];
    for (int c = MB_B_DIRECT; c <= MB_B_BI_BI; c++) fs.mb_count_p += fs.mb_count[c];
    fs.mb_count_skip = fs.mb_count[MB_P_SKIP] + fs.mb_count[MB_B_SKIP];
    rc->frames_coded++;

    if (rc->stats_out.f && h->fenc) {
        const vorq_frame *f = h->fenc;
        rc_stats_record r;
        memset(&r, 0, sizeof(r));
        r.in = f->frame_number;
        r.out = h->frame_count - 1;
        const bool idr_or_ref = rc->frame_type == SLICE_TYPE_I ? f->poc == 0 : h->nal_ref_idc != 0;
        r.type = rc_stats_type_letter(rc->frame_type, idr_or_ref);
        r.qp = rc->frame_qp_f;
        r.itex_bits = fs.intra_texture_bits;
        r.ptex_bits = fs.inter_texture_bits;
        r.mv_bits = fs.header_bits;
        r.misc_bits = fs.misc_bits;
        r.i_count = fs.mb_count_i;
        r.p_count = fs.mb_count_p;
        r.s_count = fs.mb_count_skip;
        // A failed write is reported once; the pass goes on but will not
        // replace any file.
        rc_stats_writer_put(h, &rc->stats_out, &r);
    }

    if (rc->is_abr) {
        // Before any usable rate-equation value there is nothing to weigh
        // the bits by; both sums skip the picture so their ratio holds.
        if (rc->last_rceq > 0) {
            double c = rc_qp_to_qscale(rc->frame_qp_f) * (double)bits / rc->last_rceq;
            if (rc->frame_type == SLICE_TYPE_B) c /= fabs(p.pb_ratio);
            const double decay = rc->vbv_size > 0 ? rc->rate_decay : rc->abr_decay;
            rc->cplxr_sum = (rc->cplxr_sum + c) * decay;
            rc->wanted_bits_window = (rc->wanted_bits_window + rc->bitrate_bps / rc->fps) * decay;
            rc->abr_frames++;
        }
        // An I picture's QP counts as the P QP of the same quality.
        const double qp = rc->frame_type == SLICE_TYPE_I ? rc->frame_qp_f + 6.0 * log2(fabs(p.ip_ratio))
                                                         : (double)rc->frame_qp_f;
        rc->p_qp_sum = 0.95 * rc->p_qp_sum + qp;
        rc->p_qp_norm = 0.95 * rc->p_qp_norm + 1;
    }
    if (rc->is_2pass && rc->entry) {
        rc->expected_bits_sum += rc_bits_at_qscale(rc->entry, rc_qp_to_qscale(rc->entry->new_qp)) +
                                 rc->entry->misc_bits;
    }
    const double unit_bits = access_unit_bits(h);
    rc->stream_bits += unit_bits;
    if (rc->is_abr && rc->frame_type == SLICE_TYPE_I && rc->frame_complexity > 0)
        rc->intra_coeff = unit_bits * rc_qp_to_qscale(rc->frame_qp_f) / rc->frame_complexity;
    if (rc->is_abr && p.crf <= 0 && h->fenc && qp_zone(rc, h->fenc->frame_number)) {
        rc->zone_bits += unit_bits;
        rc->zone_coded++;
        rc->zone_qscale_sum += rc_qp_to_qscale(rc->frame_qp);
    }
    if (rc->is_abr && p.crf <= 0) abr_check_reach(h);
    if (rc->vbv_size > 0) rc_vbv_update(h, unit_bits);
    if (rc->vbv_size > 0 && rc->frame_complexity > 100) {
        rc_predictor &pr = rc->pred[rc->frame_type];
        pr.count = pr.count * pr.decay + 1;
        pr.coeff = pr.coeff * pr.decay + (double)bits * rc_qp_to_qscale(rc->frame_qp_f) / rc->frame_complexity;
    }
    if (rc->frame_type != SLICE_TYPE_B) rc->last_non_b_type = rc->frame_type;
}

int ratecontrol_frame_type(vorq_encoder *h, int frame_number) {
    vorq_params &p = h->params;
    vorq_ratecontrol *rc = h->rc;
    if (!p.stat_read || !rc->entries) return VORQ_TYPE_AUTO;
    if (frame_number < rc->entry_count) {
        const vorq_rc_entry &e = rc->entries[frame_number];
        if (e.slice_type == SLICE_TYPE_I) return e.kept_as_ref ? VORQ_TYPE_IDR : VORQ_TYPE_I;
        if (e.slice_type == SLICE_TYPE_B) return e.kept_as_ref ? VORQ_TYPE_BREF : VORQ_TYPE_B;
        return VORQ_TYPE_P;
    }
    // Beyond the statistics: constant QP at about the P pictures' average.
    const vorq_stats &st = h->stats;
    const int qp = st.slice_count[SLICE_TYPE_P] == 0
                       ? 24
                       : st.slice_qp_sum[SLICE_TYPE_P] / st.slice_count[SLICE_TYPE_P] + 1;
    p.qp = qp;
    const double q = rc_qp_to_qscale(clip3(qp, 0, 51));
    rc->fixed_qp[SLICE_TYPE_P] = clip3(qp, 0, 51);
    rc->fixed_qp[SLICE_TYPE_I] = fixed_qp_of(q / fabs(p.ip_ratio));
    rc->fixed_qp[SLICE_TYPE_B] = fixed_qp_of(q * fabs(p.pb_ratio));
    vorq_log(h, VORQ_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc->entry_count);
    vorq_log(h, VORQ_LOG_ERROR, "continuing anyway, at constant QP=%d\n", qp);
    if (p.b_adapt) vorq_log(h, VORQ_LOG_ERROR, "disabling adaptive B-frames\n");
    rc->is_abr = rc->is_2pass = 0;
    p.use_bitrate = p.stat_read = p.b_adapt = 0;
    if (p.bframes > 1) p.bframes = 1;
    return VORQ_TYPE_P;
}

void ratecontrol_summary(vorq_encoder *h) {
    vorq_ratecontrol *rc = h->rc;
    const vorq_params &p = h->params;
    if (!rc) return;
    // The rate factor is learnt from the pictures the rate equation weighed;
    // before the first (an empty input, only QP zones or forced QPs) the
    // figure would come from the start values alone.
    if (rc->is_abr && p.crf <= 0 && !p.vbv_maxrate && rc->abr_frames > 0) {
        const double base = pow((p.bframes ? 120.0 : 80.0) * rc->mb_total, 1 - p.qcomp);
        vorq_log(h, VORQ_LOG_INFO, "final ratefactor: %.2f\n",
                 12 + 6 * log2(base * rc->cplxr_sum / rc->wanted_bits_window / 0.85));
    }
}

void ratecontrol_input_complete(vorq_encoder *h, int complete) {
    if (h->rc) h->rc->input_complete = complete != 0;
}

int ratecontrol_close(vorq_encoder *h) {
    vorq_ratecontrol *rc = h->rc;
    if (!rc) return 0;
    int ret = 0;
    const vorq_params &p = h->params;
    if (rc->stats_out.f && !rc->opened) {
        rc_stats_writer_abort(&rc->stats_out);
    } else if (rc->stats_out.f) {
        // A pass replaces the statistics only when it coded everything: an
        // interrupted or empty pass keeps whatever file was there.
        // The caller knows best where its input ended; without its word a
        // pass short of frame_total is taken for an interrupted one.
        bool complete = rc->frames_coded > 0 && rc->input_complete != 0;
        if (rc->input_complete < 0 && p.frame_total > 0 && rc->frames_coded < p.frame_total) complete = false;
        if (rc->entries && rc->frames_coded < rc->entry_count - p.bframes) complete = false;
        ret = rc_stats_writer_finish(h, &rc->stats_out, complete);
    }
    vorq_free(rc->zones);
    vorq_free(rc->entries);
    vorq_free(rc->before);
    vorq_free(rc);
    h->rc = nullptr;
    return ret;
}
