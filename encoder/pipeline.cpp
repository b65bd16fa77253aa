// Frame pipeline: input, picture-type decision and reordering, numbering,
// reference lists, headers, slices, scene cuts, reference update, statistics.
#include <climits>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <utility>

#include "encoder/encoder.h"
#include "encoder/ratecontrol.h"
#include "encoder/macroblock.h"
#include "encoder/slice.h"
#include "encoder/lookahead.h"
#include "encoder/slicetype.h"
#include "encoder/threads.h"

namespace {

int leading_b_count(vorq_frame *const *list) {
    int n = 0;
    while (list[n] && VORQ_TYPE_IS_B(list[n]->type)) n++;
    return n;
}

// Moves the pictures decided in `next` to `current` in coding order: the
// first non-B picture, then the B pictures before it (with the pyramid, the
// one kept as reference first).
void reorder_decided(vorq_encoder *h) {
    vorq_frame **next = h->frames.next, **current = h->frames.current;
    int n = leading_b_count(next);
    vorq_frame_put(current, vorq_frame_shift(next + n));

    // A reference B picture needs the extra reference slot and reorder depth
    // that the pyramid reserves in the SPS; without it a requested BREF is
    // coded as a plain B picture.
    int bref = -1;
    for (int i = 0; i < n; i++) {
        if (next[i]->type != VORQ_TYPE_BREF) continue;
        if (bref < 0 && h->params.b_pyramid) {
            bref = i;
        } else {
            if (!h->params.b_pyramid)
                vorq_log(h, VORQ_LOG_WARNING, "B reference requested without B-pyramid, coded as B (frame %d)\n",
                         next[i]->frame_number);
            next[i]->type = VORQ_TYPE_B;
        }
    }
    if (bref < 0 && h->params.b_pyramid && n > 1) bref = n / 2;
    if (bref >= 0) {
        vorq_frame *f = vorq_frame_shift(next + bref);
        f->type = VORQ_TYPE_BREF;
        vorq_frame_put(current, f);
        n--;
    }
    for (int i = 0; i < n; i++) vorq_frame_put(current, vorq_frame_shift(next));
}

void reference_lists_build(vorq_encoder *h, int poc, int slice_type) {
    vorq_frame **ref0 = h->ref0, **ref1 = h->ref1;
    int n0 = 0, n1 = 0;
    for (int i = 1; i < h->frames.max_dpb; i++) {
        vorq_frame *f = h->frames.reference[i];
        if (!f || f->poc < 0) continue;
        if (f->poc < poc) ref0[n0++] = f;
        else if (f->poc > poc) ref1[n1++] = f;
    }
    // Nearest first: list 0 by POC descending, list 1 ascending.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int i = 0; i + 1 < n0; i++)
            if (ref0[i]->poc < ref0[i + 1]->poc) {
                std::swap(ref0[i], ref0[i + 1]);
                swapped = true;
            }
    }
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int i = 0; i + 1 < n1; i++)
            if (ref1[i]->poc > ref1[i + 1]->poc) {
                std::swap(ref1[i], ref1[i + 1]);
                swapped = true;
            }
    }
    // A P slice's default list is ordered by frame_num; where the POC order
    // differs (a B reference coded after a later P), it is stated explicitly.
    h->reorder_l0 = 0;
    if (slice_type == SLICE_TYPE_P)
        for (int i = 0; i + 1 < n0; i++)
            if (ref0[i]->frame_num < ref0[i + 1]->frame_num) h->reorder_l0 = 1;
    n1 = vmin(n1, h->frames.max_ref1);
    n0 = vmin(n0, h->frames.max_ref0);
    n0 = vmin(n0, 16 - n1);
    h->ref0_count = n0;
    h->ref1_count = n1;
}

// Writes one parameter-set or delimiter NAL unit.
void nal_write_aud(vorq_encoder *h, int slice_type) {
    nal_begin(h, NAL_AUD, NAL_PRIORITY_DISPOSABLE);
    bits_put(&h->out.bs, 3, slice_type == SLICE_TYPE_I ? 0 : slice_type == SLICE_TYPE_P ? 1 : 2);
    bits_put_trailing(&h->out.bs);
    nal_finish(h);
}

// Codes the headers and slices of the prepared picture into the output
// buffer. Returns the slice payload bytes; a unit that did not fit leaves
// h->out.bs.overflow set.
int64_t picture_write(vorq_encoder *h, bool idr) {
    h->out.nal_count = 0;
    bits_init(&h->out.bs, h->out.buffer, (int)h->out.buffer_size);
    if (h->params.aud) nal_write_aud(h, h->slice_type);
    // The first picture always carries the parameter sets (and the
    // version SEI): without them nothing can be decoded. Later IDR
    // pictures repeat them when asked to.
    const bool first = h->frame_count == 0;
    if (first || (idr && h->params.repeat_headers)) {
        if (first) {
            nal_begin(h, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
            sei_version_write(&h->params, &h->out.bs);
            nal_finish(h);
        }
        nal_begin(h, NAL_SPS, NAL_PRIORITY_HIGHEST);
        sps_write(&h->out.bs, &h->sps);
        nal_finish(h);
        nal_begin(h, NAL_PPS, NAL_PRIORITY_HIGHEST);
        pps_write(&h->out.bs, &h->pps);
        nal_finish(h);
    }
    return slices_write(h);
}

// Doubles the output buffer (up to INT_MAX bytes). Returns 0, or -1 with a
// message when it cannot grow.
int output_buffer_grow(vorq_encoder *h) {
    const int64_t grown = std::min<int64_t>(2 * h->out.buffer_size, INT_MAX);
    uint8_t *buffer = grown > h->out.buffer_size ? (uint8_t *)vorq_malloc((size_t)grown) : nullptr;
    if (!buffer) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot grow the output buffer beyond %lld bytes\n", (long long)h->out.buffer_size);
        return -1;
    }
    vorq_log(h, VORQ_LOG_DEBUG, "output buffer grown to %lld bytes\n", (long long)grown);
    vorq_free(h->out.buffer);
    h->out.buffer = buffer;
    h->out.buffer_size = grown;
    return 0;
}

// What setting up and coding a picture changes in the encoder before the
// picture is final. Slices write only their own contexts (added to the
// encoder by slices_accept once the picture is final), so these counters
// and the rate control's state are all a new attempt must start from again.
struct picture_snapshot {
    int frame_num;
    int idr_pic_id;
    int last_idr;
};

void picture_snapshot_save(const vorq_encoder *h, picture_snapshot *s) {
    s->frame_num = h->frame_num;
    s->idr_pic_id = h->idr_pic_id;
    s->last_idr = h->frames.last_idr;
}

// Before another attempt at the same picture (a larger output buffer, or a
// scene cut that changes its type).
void picture_snapshot_restore(vorq_encoder *h, const picture_snapshot *s) {
    h->frame_num = s->frame_num;
    h->idr_pic_id = s->idr_pic_id;
    h->frames.last_idr = s->last_idr;
    ratecontrol_frame_restart(h);  // the attempt's frame_start never happened
    h->out.nal_count = 0;
}

void reference_update(vorq_encoder *h) {
    vorq_frame *fdec = h->fdec;
    // Its borders and half samples were made behind the slices.
    // The reference keeps the half-resolution copy of its own source.
    vorq_frame_finish_lowres(&h->dsp.mc, h->fenc);
    for (int i = 0; i < 4; i++) std::swap(fdec->lowres[i], h->fenc->lowres[i]);
    std::swap(fdec->lowres_pending, h->fenc->lowres_pending);
    if (h->slice_type != SLICE_TYPE_B) h->frames.last_nonb = fdec;
    vorq_frame **ref = h->frames.reference;
    const int last = h->frames.max_dpb - 1;
    vorq_frame *oldest = ref[last];
    for (int i = last; i > 0; i--) ref[i] = ref[i - 1];
    ref[0] = oldest;
    h->fdec = oldest;
}

void statistics_update(vorq_encoder *h, int64_t size, int qp, char *psnr_text,
                       size_t psnr_text_size) {
    const vorq_params &p = h->params;
    const vorq_frame_stats &fs = h->frame_stats;
    vorq_stats &st = h->stats;
    const int t = h->slice_type;
    st.slice_count[t]++;
    st.slice_size[t] += size + 5;  // + start code and NAL header
    st.slice_qp_sum[t] += qp;
    for (int c = 0; c < MB_CLASS_COUNT; c++) st.mb_count[t][c] += fs.mb_count[c];
    for (int i = 0; i < 2; i++) st.dct8x8_count[i] += fs.dct8x8_count[i];
    if (t != SLICE_TYPE_I) {
        for (int i = 0; i < 7; i++) st.part_size_count[t][i] += fs.part_size_count[i];
        for (int i = 0; i < 16; i++) st.ref_count_stat[t][i] += fs.ref_count_stat[i];
    }
    psnr_text[0] = 0;
    if (!p.psnr) return;
    const int w = p.width, hh = p.height;
    // Measured behind the slices, on the filtered reconstruction.
    const uint64_t y = h->recon_ssd[0], u = h->recon_ssd[1], v = h->recon_ssd[2];
    const int64_t n = (int64_t)w * hh;
    const double py = stats_psnr((int64_t)y, n), pu = stats_psnr((int64_t)u, n / 4), pv = stats_psnr((int64_t)v, n / 4);
    st.sqe_sum[t] += (int64_t)(y + u + v);
    st.psnr_avg_sum[t] += (float)stats_psnr((int64_t)(y + u + v), n * 3 / 2);
    st.psnr_y_sum[t] += (float)py;
    st.psnr_u_sum[t] += (float)pu;
    st.psnr_v_sum[t] += (float)pv;
    snprintf(psnr_text, psnr_text_size, " PSNR Y:%2.2f U:%2.2f V:%2.2f", py, pu, pv);
}

}  // namespace

float scene_cut_bias(const vorq_params *p, int gop) {
    const float tmax = p->scenecut / 100.0f;
    float tmin = tmax * p->keyint_min / (p->keyint * 4.0f);
    if (p->keyint_min == p->keyint) tmin = tmax;
    float bias;
    if (gop < p->keyint_min / 4)
        bias = tmin / 4;
    else if (gop <= p->keyint_min)
        bias = tmin * gop / p->keyint_min;
    else if (p->keyint > p->keyint_min)
        bias = tmin + (tmax - tmin) * (gop - p->keyint_min) / (p->keyint - p->keyint_min);
    else
        bias = tmax;
    return fminf(bias, 1.0f);
}

// Scene-cut test on a coded P picture: true when its macroblocks found intra
// prediction nearly as good as inter prediction.
bool scene_cut_detected(vorq_encoder *h) {
    const vorq_frame_stats &fs = h->frame_stats;
    const int64_t m = h->mb_count, s = fs.mb_count[MB_P_SKIP];
    int64_t icost = fs.intra_cost, pcost = fs.inter_cost;
    const int gop = h->fenc->frame_number - h->frames.last_idr;
    // A mode decision that weighed no inter prediction recorded no costs;
    // the lowres estimates of the picture (intra alone, and predicted from
    // its first reference at its real distance, as rate control asks for it)
    // stand in for them. They cover every block, skipped or not, so the
    // intra cost is not scaled for the skipped ones.
    const bool estimated = icost == 0 && pcost == 0 && h->ref0_count > 0;
    if (estimated) {
        vorq_lookahead a;
        lookahead_init(h, &a);
        vorq_frame *intra[1] = {h->fenc};
        icost = lowres_frame_cost(h, &a, intra, 0, 0, 0);
        pcost = lookahead_frame_cost(h);
    }
    // Nothing measured (no estimate either, or a picture too small to
    // estimate): no cut.
    if (icost <= 0 || s >= m) return false;

    if (!estimated) icost = icost * m / (m - s);
    const float bias = scene_cut_bias(&h->params, gop);
    if (!((double)pcost >= (1.0f - bias) * (double)icost)) return false;

    const int imb = fs.mb_count[MB_I4x4] + fs.mb_count[MB_I8x8] + fs.mb_count[MB_I16x16];
    const int pmb = fs.mb_count[MB_P_L0] + fs.mb_count[MB_P_8x8];
    vorq_log(h, VORQ_LOG_DEBUG,
             "scene cut at %d Icost:%.0f Pcost:%.0f ratio:%.3f bias=%.3f lastIDR:%d (I:%d P:%d S:%d)\n",
             h->fenc->frame_number, (double)icost, (double)pcost, (double)pcost / (double)icost, bias, gop, imb,
             pmb, (int)s);
    return true;
}

// After a scene cut on fenc: choose how the picture is coded instead.
void scene_cut_retype(vorq_encoder *h) {
    const vorq_params &p = h->params;
    vorq_frame **current = h->frames.current, **next = h->frames.next;
    const int gop = h->fenc->frame_number - h->frames.last_idr;
    const int b = leading_b_count(current);
    if (b > 0) {
        // The last B picture before the cut becomes the P picture; the cut
        // picture goes back to be decided again.
        if (p.b_adapt || b > 1) h->fenc->type = VORQ_TYPE_AUTO;
        vorq_frame_sort(current, 0);
        for (int i = vorq_frame_list_count(next); i >= 0; i--) next[i + 1] = next[i];
        next[0] = h->fenc;
        h->fenc = current[b - 1];
        vorq_frame_shift(current + b - 1);
        h->fenc->type = VORQ_TYPE_P;
        vorq_frame_sort(current, 1);
    } else if (gop >= p.keyint_min) {
        h->frame_num = 0;
        h->fenc->type = VORQ_TYPE_IDR;
        h->fenc->poc = 0;
        while (current[0]) vorq_frame_put(next, vorq_frame_shift(current));
        vorq_frame_sort(next, 0);
    } else {
        h->fenc->type = VORQ_TYPE_I;
    }
}

namespace {
int encoder_encode(vorq_encoder *h, vorq_nal **nal_out, int *nal_count_out, vorq_picture *pic_in,
                   vorq_picture *pic_out);
}

int vorq_encoder_encode(vorq_encoder *h, vorq_nal **nal_out, int *nal_count_out, vorq_picture *pic_in,
                        vorq_picture *pic_out) {
    bool threw = true;
    const int r = no_exception_out(h ? &h->params : nullptr, "vorq_encoder_encode", -1, [&] {
        const int v = encoder_encode(h, nal_out, nal_count_out, pic_in, pic_out);
        threw = false;
        return v;
    });
    if (threw && nal_out && nal_count_out) {
        *nal_out = nullptr;
        *nal_count_out = 0;
    }
    return r;
}

namespace {

int encoder_encode(vorq_encoder *h, vorq_nal **nal_out, int *nal_count_out, vorq_picture *pic_in,
                   vorq_picture *pic_out) {
    if (!h || !nal_out || !nal_count_out) {
        if (nal_out) *nal_out = nullptr;
        if (nal_count_out) *nal_count_out = 0;
        vorq_log(h, VORQ_LOG_ERROR, "vorq_encoder_encode: %s is NULL\n",
                 !h ? "the encoder" : !nal_out ? "the NAL list pointer" : "the NAL count pointer");
        return -1;
    }
    *nal_out = nullptr;
    *nal_count_out = 0;
    h->out.nal_count = 0;
    vorq_frame *const recon = h->fdec;
    const vorq_params &p = h->params;
    // However the call ends, the caller's picture is not read after it.
    struct input_done {
        const vorq_encoder *h;
        ~input_done() { input_convert_pending(h, nullptr); }
    } const input_guard{h};

    if (pic_in) {
        vorq_frame *f = vorq_frame_shift(h->frames.free_frames);
        if (!f) {
            // The pool holds bframes + 1 frames and every coded picture
            // returns its frame, so this means a broken invariant.
            vorq_log(h, VORQ_LOG_ERROR, "no free frame for the input picture\n");
            return -1;
        }
        if (vorq_frame_check_picture(f, pic_in, &h->params) < 0) {
            vorq_frame_put(h->frames.free_frames, f);
            return -1;
        }
        // With workers the slices that code the picture convert its rows
        // (see input_pending); a size that needs its edge filled is
        // converted whole here.
        if (h->pool && !((p.width | p.height) & 15)) {
            h->input_pending.frame = f;
            h->input_pending.picture = pic_in;
        } else {
            vorq_frame_convert_rows(&h->csp, f, pic_in, 0, f->height);
        }
        // A type outside the known codes would be coded as a B picture
        // whatever references exist: let the decision choose instead.
        if (f->type < VORQ_TYPE_AUTO || f->type > VORQ_TYPE_B) {
            vorq_log(h, VORQ_LOG_WARNING, "unknown picture type %d, choosing the type automatically\n", f->type);
            f->type = VORQ_TYPE_AUTO;
        }
        // A forced QP is obeyed within 0..51; clamped here, where any int
        // still can be, so that no later "QP + 1 - 1" overflows.
        if (f->qp_plus1 != 0) f->qp_plus1 = clip3(f->qp_plus1, 1, 52);
        if ((p.width | p.height) & 15) vorq_frame_expand_border_mod16(f);
        f->frame_number = h->frames.input_count++;
        // A pass that reads statistics codes each picture as the earlier
        // pass did, unless the caller forced a type.
        if (p.stat_read) {
            const int type = ratecontrol_frame_type(h, f->frame_number);
            if (f->type == VORQ_TYPE_AUTO) f->type = type;
        }
        vorq_frame_put(h->frames.next, f);
        // Its half-resolution planes are made by the next slices' batch on
        // a thread that has finished its slice, or sooner when an estimate
        // asks for them.
        if (h->frames.have_lowres) vorq_frame_defer_lowres(f);
        if (h->frames.input_count <= h->frames.delay) {
            if (pic_out) pic_out->type = VORQ_TYPE_AUTO;
            return 0;
        }
    }

    if (!h->frames.current[0]) {
        if (!h->frames.next[0]) return 0;  // drained: nothing left
        slicetype_decide(h);
        reorder_decided(h);
    }
    h->fenc = vorq_frame_shift(h->frames.current);
    if (!h->fenc) {
        if (pic_out) pic_out->type = VORQ_TYPE_AUTO;
        return 0;
    }

    vorq_frame *fenc, *fdec = h->fdec;
    int qp;
    int64_t size;
    picture_snapshot snapshot;
    picture_snapshot_save(h, &snapshot);
    for (;;) {
        fenc = h->fenc;
        const bool idr = fenc->type == VORQ_TYPE_IDR;
        if (idr) {
            h->frames.last_idr = fenc->frame_number;
            h->frame_num = 0;
            for (int i = 1; i < h->frames.max_dpb; i++) h->frames.reference[i]->poc = -1;
            fdec->poc = 0;
        }
        switch (fenc->type) {
        case VORQ_TYPE_IDR: h->nal_unit_type = NAL_SLICE_IDR; h->nal_ref_idc = NAL_PRIORITY_HIGHEST; h->slice_type = SLICE_TYPE_I; break;
        case VORQ_TYPE_I: h->nal_unit_type = NAL_SLICE; h->nal_ref_idc = NAL_PRIORITY_HIGH; h->slice_type = SLICE_TYPE_I; break;
        case VORQ_TYPE_P: h->nal_unit_type = NAL_SLICE; h->nal_ref_idc = NAL_PRIORITY_HIGH; h->slice_type = SLICE_TYPE_P; break;
        case VORQ_TYPE_BREF: h->nal_unit_type = NAL_SLICE; h->nal_ref_idc = NAL_PRIORITY_HIGH; h->slice_type = SLICE_TYPE_B; break;
        default: h->nal_unit_type = NAL_SLICE; h->nal_ref_idc = NAL_PRIORITY_DISPOSABLE; h->slice_type = SLICE_TYPE_B; break;
        }
        const bool is_ref = h->nal_ref_idc != 0;

        fenc->poc = 2 * (fenc->frame_number - h->frames.last_idr);
        fdec->poc = fenc->poc;
        fdec->type = fenc->type;
        fdec->frame_number = fenc->frame_number;
        fdec->kept_as_ref = fenc->kept_as_ref = is_ref;

        reference_lists_build(h, fdec->poc, h->slice_type);

        ratecontrol_frame_start(h, h->slice_type, fenc->qp_plus1);
        qp = ratecontrol_frame_qp(h);
        fdec->qp_plus1 = qp + 1;

        // A reference picture takes the next frame_num. A non-reference
        // picture must not repeat the previous reference's value: it carries
        // the one the next reference picture will take.
        if (is_ref) h->frame_num++;
        const int frame_num = is_ref ? h->frame_num - 1 : h->frame_num;
        slice_header_init(h, &h->sh, h->slice_type, idr ? h->idr_pic_id : -1, frame_num, qp);
        if (idr) h->idr_pic_id = (h->idr_pic_id + 1) % 65536;
        fdec->frame_num = frame_num;
        h->sh.poc_lsb = fdec->poc & ((1 << h->sps.log2_max_poc_lsb) - 1);

        size = picture_write(h, idr);
        if (h->out.bs.overflow) {
            // Some unit did not fit: never hand out a truncated one. Code
            // the picture again into a larger buffer.
            picture_snapshot_restore(h, &snapshot);
            if (output_buffer_grow(h) < 0) {
                vorq_frame_put(h->frames.free_frames, h->fenc);
                h->fenc = nullptr;
                return -1;
            }
            continue;
        }

        if (h->slice_type == SLICE_TYPE_P && !p.stat_read && p.scenecut >= 0 && scene_cut_detected(h)) {
            picture_snapshot_restore(h, &snapshot);
            scene_cut_retype(h);
            continue;
        }
        const int retry_qp = ratecontrol_vbv_retry_qp(h);
        if (retry_qp >= 0) {
            // The picture would empty the decoder's buffer: code it again
            // at a higher QP.
            picture_snapshot_restore(h, &snapshot);
            ratecontrol_retry_with(h, retry_qp);
            continue;
        }
        break;
    }
    slices_accept(h, p.slices);
    slices_history_update(h);

    *nal_out = h->out.nal;
    *nal_count_out = h->out.nal_count;
    if (pic_out) {
        pic_out->type = h->slice_type == SLICE_TYPE_I ? (h->nal_unit_type == NAL_SLICE_IDR ? VORQ_TYPE_IDR : VORQ_TYPE_I)
                        : h->slice_type == SLICE_TYPE_P ? VORQ_TYPE_P
                                                        : VORQ_TYPE_B;
        pic_out->qp_plus1 = qp + 1;
        pic_out->pts = fenc->pts;
        pic_out->img.csp = VORQ_CSP_I420;
        pic_out->img.plane_count = 3;
        for (int i = 0; i < 4; i++) {
            pic_out->img.stride[i] = i < 3 ? fdec->stride[i] : 0;
            pic_out->img.plane[i] = i < 3 ? fdec->plane[i] : nullptr;
        }
    }

    if (h->nal_ref_idc) reference_update(h);

    h->frame_count++;
    ratecontrol_frame_end(h, size * 8);
    if (h->params.nr) update_denoise_offsets(h);
    vorq_frame_put(h->frames.free_frames, fenc);

    char psnr_text[80];
    statistics_update(h, size, qp, psnr_text, sizeof(psnr_text));
    const vorq_frame_stats &fs = h->frame_stats;
    vorq_log(h, VORQ_LOG_DEBUG, "frame=%4d QP=%i NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%lld bytes%s\n",
             h->frame_count - 1, qp, h->nal_ref_idc, "PBISS"[h->slice_type], recon->poc, fs.mb_count_i,
             fs.mb_count_p, fs.mb_count_skip, (long long)size, psnr_text);
    h->fenc = nullptr;
    return 0;
}

}  // namespace
