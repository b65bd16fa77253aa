// Statistics: per-picture counters, PSNR and the summary printed at close.
#include <cmath>
#include <cstdio>

#include "encoder/encoder.h"
#include "encoder/ratecontrol.h"

// Sums per-picture counters, turns squared error into PSNR and writes the closing report through
// vorq_log. frame_stats_add adds field by field into d and clears nothing, so d must hold valid
// totals beforehand. stats_print_summary only reads the totals in h->stats: first a line per slice
// type, then macroblock shares, then rate control's own lines, and last the figures over the whole
// stream. Types without slices are skipped and an empty stream ends the report early, which keeps
// those counts from being divisors of zero.
void frame_stats_add(vorq_frame_stats *d, const vorq_frame_stats *s) {
    d->intra_texture_bits += s->intra_texture_bits;
    d->inter_texture_bits += s->inter_texture_bits;
    d->header_bits += s->header_bits;
    d->misc_bits += s->misc_bits;
    for (int i = 0; i < MB_CLASS_COUNT; i++) d->mb_count[i] += s->mb_count[i];
    d->mb_count_i += s->mb_count_i;
    d->mb_count_p += s->mb_count_p;
    d->mb_count_skip += s->mb_count_skip;
    for (int i = 0; i < 2; i++) d->dct8x8_count[i] += s->dct8x8_count[i];
    for (int i = 0; i < 7; i++) d->part_size_count[i] += s->part_size_count[i];
    for (int i = 0; i < 16; i++) d->ref_count_stat[i] += s->ref_count_stat[i];
    d->intra_cost += s->intra_cost;
    d->inter_cost += s->inter_cost;
}

// 65025 is 255 squared, the largest squared error of an 8-bit sample. With sse equal to n the
// ratio is 1/65025, about 48.13 dB. At a ratio of 1e-10 the formula itself reaches 100 dB, so the
// cap joins without a jump and log10 never sees zero. An n of 0 gives 100 as well.
double stats_psnr(int64_t sse, int64_t n) {
    const double ratio = n > 0 ? (double)sse / ((double)n * 65025.0) : 0.0;
    return ratio > 1e-10 ? -10.0 * log10(ratio) : 100.0;
}

namespace {

// Quotient for percentages and means; a zero divisor gives 0 rather than NaN.
double ratio(double a, double b) { return b != 0 ? a / b : 0.0; }

}  // namespace

void stats_print_summary(vorq_encoder *h) {
    const vorq_params &p = h->params;
    const vorq_stats &st = h->stats;
    // Indexed by the slice type's value, so the strings must follow the numbering of the
    // SLICE_TYPE constants; order only sets the sequence of printing.
    const char *names[5] = {"P", "B", "I", "SP", "SI"};
    const int order[5] = {SLICE_TYPE_I, SLICE_TYPE_SI, SLICE_TYPE_P, SLICE_TYPE_SP, SLICE_TYPE_B};
    const int64_t m = h->mb_count;
    const int64_t luma = (int64_t)p.width * p.height;

    for (int t : order) {
        const int cnt = st.slice_count[t];
        if (cnt <= 0) continue;
        if (p.psnr) {
            // The global figure needs the number of samples in cnt 4:2:0 pictures: at 176x144 that
            // is 25344 * 3 / 2 = 38016 for one picture.
            vorq_log(h, VORQ_LOG_INFO,
                     "slice %s:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f\n",
                     names[t], cnt, (double)st.slice_qp_sum[t] / cnt, (double)st.slice_size[t] / cnt,
                     st.psnr_y_sum[t] / cnt, st.psnr_u_sum[t] / cnt, st.psnr_v_sum[t] / cnt,
                     st.psnr_avg_sum[t] / cnt, stats_psnr(st.sqe_sum[t], (int64_t)cnt * luma * 3 / 2));
        } else {
            vorq_log(h, VORQ_LOG_INFO, "slice %s:%-5d Avg QP:%5.2f  size:%6.0f\n", names[t], cnt,
                     (double)st.slice_qp_sum[t] / cnt, (double)st.slice_size[t] / cnt);
        }
    }

    if (st.slice_count[SLICE_TYPE_I] > 0) {
        // d is one percent of the macroblocks in these pictures, so a count divided by d is
        // already a percentage.
        const double d = (double)st.slice_count[SLICE_TYPE_I] * m / 100.0;
        const int64_t *c = st.mb_count[SLICE_TYPE_I];
        vorq_log(h, VORQ_LOG_INFO, "mb I  I16..4: %4.1f%% %4.1f%% %4.1f%%\n", ratio(c[MB_I16x16], d),
                 ratio(c[MB_I8x8], d), ratio(c[MB_I4x4], d));
    }
    if (st.slice_count[SLICE_TYPE_P] > 0) {
        // Partition counts are measured against four units per macroblock. With 10 pictures of 99
        // macroblocks d is 9.9 and e is 39.6, so a ps[0] of 1980 prints as 50 %.
        const double d = (double)st.slice_count[SLICE_TYPE_P] * m / 100.0, e = 4 * d;
        const int64_t *c = st.mb_count[SLICE_TYPE_P];
        const int64_t *ps = st.part_size_count[SLICE_TYPE_P];
        vorq_log(h, VORQ_LOG_INFO,
                 "mb P  I16..4: %4.1f%% %4.1f%% %4.1f%%  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n",
                 ratio(c[MB_I16x16], d), ratio(c[MB_I8x8], d), ratio(c[MB_I4x4], d), ratio(ps[0], e),
                 ratio(ps[1] + ps[2], e), ratio(ps[3], e), ratio(ps[4] + ps[5], e), ratio(ps[6], e),
                 ratio(c[MB_P_SKIP], d));
    }
    if (st.slice_count[SLICE_TYPE_B] > 0) {
        const double d = (double)st.slice_count[SLICE_TYPE_B] * m / 100.0, e = 4 * d;
        const int64_t *c = st.mb_count[SLICE_TYPE_B];
        const int64_t *ps = st.part_size_count[SLICE_TYPE_B];
        vorq_log(h, VORQ_LOG_INFO,
                 "mb B  I16..4: %4.1f%% %4.1f%% %4.1f%%  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%\n",
                 ratio(c[MB_I16x16], d), ratio(c[MB_I8x8], d), ratio(c[MB_I4x4], d), ratio(ps[0], e),
                 ratio(ps[1] + ps[2], e), ratio(ps[3], e), ratio(c[MB_B_DIRECT], d), ratio(c[MB_B_SKIP], d));
    }

    // Called before the check for an empty stream, so it runs even when no picture was coded.
    ratecontrol_summary(h);

    const int types[3] = {SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B};
    int64_t n = 0, bytes = 0;
    for (int t : types) {
        n += st.slice_count[t];
        bytes += st.slice_size[t];
    }
    if (n <= 0) return;
    // The rate of the stream as written (Annex B): every NAL unit with its
    // start code and escape bytes. The slice payloads alone read below the
    // file by the parameter sets, SEI and delimiters, 7 % on a small clip.
    const double stream_bytes = h->rc ? h->rc->stream_bits / 8.0 : (double)bytes;
    // Bytes per picture times pictures per second, then 125 bytes to the kilobit: 60000 bytes in
    // 30 pictures at 25 fps are 2000 * 25 / 125 = 400 kb/s.
    const float rate = (float)(encoder_fps(&p) * stream_bytes / (double)n / 125.0);

    if (p.dct8x8) {
        double i8 = 0, intra = 0;
        for (int t : types) {
            i8 += (double)st.mb_count[t][MB_I8x8];
            intra += (double)(st.mb_count[t][MB_I4x4] + st.mb_count[t][MB_I8x8] + st.mb_count[t][MB_I16x16]);
        }
        vorq_log(h, VORQ_LOG_INFO, "8x8 transform  intra:%.1f%%  inter:%.1f%%\n", 100.0 * ratio(i8, intra),
                 100.0 * ratio((double)st.dct8x8_count[1], (double)st.dct8x8_count[0]));
    }

    if (p.ref > 1) {
        // Relies on the P and B constants being adjacent, P first.
        for (int r = SLICE_TYPE_P; r <= SLICE_TYPE_B; r++) {
            int64_t sum = 0;
            int k = 0;
            for (int i = 0; i < p.ref && i < 16; i++) {
                sum += st.ref_count_stat[r][i];
                if (st.ref_count_stat[r][i]) k = i;
            }
            // k is the highest reference index in use. At 0 the line would only say that
            // everything went to the first reference, or that nothing was counted.
            if (k == 0) continue;
            // An entry takes at most 7 characters, as in " 100.0%", so 16 entries fit; the bound
            // of 16 on i above must change together with this size.
            char text[16 * 8 + 1];
            int len = 0;
            for (int i = 0; i <= k; i++)
                len += snprintf(text + len, sizeof(text) - (size_t)len, " %4.1f%%",
                                100.0 * ratio((double)st.ref_count_stat[r][i], (double)sum));
            vorq_log(h, VORQ_LOG_INFO, "ref %c %s\n", r == SLICE_TYPE_P ? 'P' : 'B', text);
        }
    }

    if (p.psnr) {
        // The means average decibels over pictures, while the global value converts the summed
        // error once. Two equal-sized pictures at 30 and 50 dB have a mean of 40 but a global PSNR
        // of about 32.97, since the worse one dominates the error.
        double y = 0, u = 0, v = 0, avg = 0;
        int64_t sqe = 0;
        for (int t : types) {
            y += st.psnr_y_sum[t];
            u += st.psnr_u_sum[t];
            v += st.psnr_v_sum[t];
            avg += st.psnr_avg_sum[t];
            sqe += st.sqe_sum[t];
        }
        vorq_log(h, VORQ_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n", y / n,
                 u / n, v / n, avg / n, stats_psnr(sqe, n * luma * 3 / 2), rate);
    } else {
        vorq_log(h, VORQ_LOG_INFO, "kb/s:%.1f\n", rate);
    }
}
