// One-line rendering of the settings, carried by the version SEI and the
// first line of the multipass statistics file.
#include "core/params.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Appends formatted text to a fixed buffer; once full, further text is
// dropped and the buffer stays NUL-terminated.
struct text_buf {
    char *s;
    int size;  // capacity, NUL included
    int len = 0;

    text_buf(char *dst, int cap) : s(dst), size(cap) { s[0] = 0; }

    __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...) {
        if (len >= size - 1) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(s + len, (size_t)(size - len), fmt, ap);
        va_end(ap);
        if (n < 0) {
            s[len] = 0;
            return;
        }
        len = n < size - len ? len + n : size - 1;
    }
};

const char *me_name(int me) {
    static const char *const names[] = {"dia", "hex", "umh", "esa"};
    return me >= 0 && me < 4 ? names[me] : "unknown";
}

const char *rc_name(const vorq_params *p) {
    if (p->stat_read && p->use_bitrate) return "2pass";
    if (p->use_bitrate && p->vbv_bufsize) return "cbr";
    if (p->use_bitrate) return "abr";
    if (p->crf) return "crf";
    return "cqp";
}

}  // namespace

int param_render(const vorq_params *p, int with_geometry, char dst[PARAM_STRING_SIZE]) {
    // The text is built in three pieces: everything before the rate
    // equation, the equation itself and everything after it. Only the
    // equation is unbounded (caller text), so it alone is shortened when the
    // whole would not fit; the pieces around it hold numbers only.
    char head[PARAM_STRING_SIZE * 2], tail[PARAM_STRING_SIZE];
    text_buf h(head, sizeof(head)), t(tail, sizeof(tail));
    const bool with_rceq = p->use_bitrate || p->crf;

    if (with_geometry) {
        h.put("%dx%d ", p->width, p->height);
        h.put("fps=%d/%d ", p->fps_num, p->fps_den);
    }
    h.put("cabac=%d", p->cabac);
    h.put(" ref=%d", p->ref);
    h.put(" deblock=%d:%d:%d", p->deblock, p->deblock_alpha, p->deblock_beta);
    h.put(" analyse=%#x:%#x", p->intra, p->inter);
    h.put(" me=%s", me_name(p->me));
    h.put(" subme=%d", p->subme);
    h.put(" brdo=%d", p->brdo);
    h.put(" mixed_ref=%d", p->mixed_ref);
    h.put(" me_range=%d", p->me_range);
    h.put(" chroma_me=%d", p->chroma_me);
    h.put(" trellis=%d", p->trellis);
    h.put(" 8x8dct=%d", p->dct8x8);
    h.put(" cqm=%d", p->cqm);
    h.put(" chroma_qp_offset=%d", p->chroma_qp_offset);
    // The thread count is left out: it never changes the stream.
    h.put(" slices=%d", p->slices > 0 ? p->slices : p->threads);
    h.put(" nr=%d", p->nr);
    h.put(" bframes=%d", p->bframes);
    if (p->bframes)
        h.put(" b_pyramid=%d b_adapt=%d b_bias=%d direct=%d wpredb=%d bime=%d", p->b_pyramid, p->b_adapt,
              p->b_bias, p->direct, p->weightb, p->bime);
    h.put(" keyint=%d keyint_min=%d scenecut=%d", p->keyint, p->keyint_min, p->scenecut);
    h.put(" rc=%s", rc_name(p));

    text_buf &after = with_rceq ? t : h;
    if (!with_rceq) {
        h.put(" qp=%d", p->qp);
    } else {
        if (p->crf)
            h.put(" crf=%d", p->crf);
        else
            h.put(" bitrate=%d ratetol=%.1f", p->bitrate, p->ratetol);
        t.put(" qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d", p->qcomp, p->qpmin, p->qpmax, p->qpstep);
        if (p->stat_read) t.put(" cplxblur=%.1f qblur=%.1f", p->cplxblur, p->qblur);
        if (p->vbv_bufsize) t.put(" vbv_maxrate=%d vbv_bufsize=%d", p->vbv_maxrate, p->vbv_bufsize);
    }
    if (p->use_bitrate || p->qp) {
        after.put(" ip_ratio=%.2f", p->ip_ratio);
        if (p->bframes) after.put(" pb_ratio=%.2f", p->pb_ratio);
        if (p->zone_count) after.put(" zones");
    }

    text_buf out(dst, PARAM_STRING_SIZE);
    if (!with_rceq) {
        out.put("%s", head);
        return out.len;
    }
    const char *rceq = p->rceq ? p->rceq : "";
    const int quoting = (int)sizeof(" rceq=''") - 1;
    int room = PARAM_STRING_SIZE - 1 - h.len - t.len - quoting;
    if (room < 0) room = 0;
    out.put("%s rceq='%.*s'%s", head, room, rceq, tail);
    return out.len;
}

char *vorq_param_to_string(const vorq_params *p, int with_geometry) {
    if (!p) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "vorq_param_to_string: the parameter record is NULL\n");
        return nullptr;
    }
    char *s = (char *)vorq_malloc(PARAM_STRING_SIZE);
    if (s) param_render(p, with_geometry, s);
    return s;
}
