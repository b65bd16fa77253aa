// Encoder set-up: parameter validation, open and close.
#include "encoder/encoder.h"
#include "encoder/me.h"

#include <cmath>
#include <cstdlib>

#include "encoder/ratecontrol.h"
#include "encoder/slice.h"
#include "encoder/threads.h"

// The first output buffer is sized from the picture and the quantiser; it
// grows on demand (pipeline), so the initial size only has to be sane.
#define OUTPUT_BUFFER_MIN 1000000.0
#define OUTPUT_BUFFER_MAX (256.0 * 1024 * 1024)

double encoder_fps(const vorq_params *p) {
    if (p->fps_num > 0 && p->fps_den > 0) return (double)p->fps_num / p->fps_den;
    return 25.0;
}

int validate_params(vorq_encoder *h) {
    vorq_params &p = h->params;
    if (p.width <= 0 || p.height <= 0 || p.width > VORQ_MAX_DIMENSION || p.height > VORQ_MAX_DIMENSION) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid width x height (%dx%d)\n", p.width, p.height);
        return -1;
    }
    if ((p.width | p.height) & 1) {
        vorq_log(h, VORQ_LOG_ERROR, "width or height not divisible by 2 (%dx%d)\n", p.width, p.height);
        return -1;
    }
    if (p.csp != VORQ_CSP_I420) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid CSP (only I420 supported)\n");
        return -1;
    }

    // Without a slice count of its own a picture has one slice per thread,
    // as before there was one. A slice is whole macroblock rows.
    if (p.slices <= 0) p.slices = p.threads;
    p.slices = clip3(p.slices, 1, (p.height + 15) / 16);
    // A thread codes one slice at a time: more would have nothing to do.
    p.threads = clip3(p.threads, 1, vmin(p.slices, VORQ_THREAD_MAX));

    // A bit rate and a rate factor cannot both be obeyed: the bit rate wins.
    if (p.use_bitrate && p.crf > 0)
        vorq_log(h, VORQ_LOG_WARNING, "crf %d ignored: coding to the bit rate of %d kbit/s\n", p.crf, p.bitrate);
    if (p.use_bitrate) p.crf = 0;
    if (p.crf > 0) p.qp = p.crf;
    p.crf = clip3(p.crf, 0, 51);
    p.qp = clip3(p.qp, 0, 51);

    h->lossless = !p.use_bitrate && p.qp == 0;
    if (h->lossless) {
        p.ip_ratio = p.pb_ratio = 1.0f;
        p.dct8x8 = 0;
        p.cqm = 0;
        p.cqmfile = nullptr;
        p.psnr = 0;
        p.chroma_qp_offset = 0;
        p.trellis = 0;
        p.fast_pskip = 0;
        p.nr = 0;
    } else if ((p.width | p.height) & 15) {
        vorq_log(h, VORQ_LOG_WARNING, "width or height not divisible by 16 (%dx%d), compression will suffer.\n",
                 p.width, p.height);
    }

    p.ref = clip3(p.ref, 1, 16);
    if (p.keyint <= 0) p.keyint = 1;
    if (p.keyint_min <= 0) p.keyint_min = 1;
    else p.keyint_min = vmin(p.keyint_min, p.keyint / 2 + 1);

    p.bframes = clip3(p.bframes, 0, 16);
    p.b_bias = clip3(p.b_bias, -90, 100);
    p.b_pyramid = p.b_pyramid && p.bframes > 1;
    p.b_adapt = p.b_adapt && p.bframes > 0;

    p.deblock_alpha = clip3(p.deblock_alpha, -6, 6);
    p.deblock_beta = clip3(p.deblock_beta, -6, 6);
    p.cabac_init_idc = clip3(p.cabac_init_idc, 0, 2);
    if (p.cqm < 0 || p.cqm > 2) p.cqm = 0;

    if (p.me < VORQ_ME_DIA || p.me > VORQ_ME_ESA) p.me = VORQ_ME_HEX;
    if (p.me_range < 4) p.me_range = 4;
    if (p.me_range > 16 && p.me <= VORQ_ME_HEX) p.me_range = 16;
    if (p.me_range > ME_RANGE_MAX) {
        // Vectors cannot be longer than the level range anyway; an unbounded
        // range only makes umh and esa walk for nothing.
        vorq_log(h, VORQ_LOG_WARNING, "me_range %d is too large, using %d\n", p.me_range, ME_RANGE_MAX);
        p.me_range = ME_RANGE_MAX;
    }

    p.subme = clip3(p.subme, 1, 6);
    p.brdo = p.brdo && p.subme == 6;

    p.inter &= VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_I8x8 | VORQ_ANALYSE_PSUB16x16 | VORQ_ANALYSE_PSUB8x8 |
               VORQ_ANALYSE_BSUB16x16;
    p.intra &= VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_I8x8;
    p.mixed_ref = p.mixed_ref && p.ref > 1;
    if (!(p.inter & VORQ_ANALYSE_PSUB16x16)) p.inter &= ~VORQ_ANALYSE_PSUB8x8;
    if (!p.dct8x8) {
        p.inter &= ~VORQ_ANALYSE_I8x8;
        p.intra &= ~VORQ_ANALYSE_I8x8;
    }

    p.chroma_qp_offset = clip3(p.chroma_qp_offset, -12, 12);
    if (!p.cabac && p.trellis) {
        // The trellis prices levels with CABAC contexts; CAVLC has none.
        vorq_log(h, VORQ_LOG_WARNING, "trellis quantisation needs CABAC: --trellis %d is ignored\n", p.trellis);
        p.trellis = 0;
    }
    p.trellis = clip3(p.trellis, 0, 2);
    p.nr = clip3(p.nr, 0, 65536);

    const vorq_level *level = vorq_level_find(p.level_idc);
    if (!level) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid level_idc: %d\n", p.level_idc);
        return -1;
    }
    if (p.mv_range > 0) p.mv_range = clip3(p.mv_range, 32, 2048);
    else p.mv_range = level->mv_range;

    if (!(p.qblur >= 0)) p.qblur = 0;  // negative or not a number
    if (!(p.cplxblur >= 0)) p.cplxblur = 0;

    // Quantiser bounds and ratios feed the buffer size and the fixed QPs:
    // keep them inside the syntax range and finite.
    p.qpmin = clip3(p.qpmin, 0, 51);
    p.qpmax = clip3(p.qpmax, 0, 51);
    if (p.qpmin > p.qpmax) {
        vorq_log(h, VORQ_LOG_WARNING, "qpmin (%d) above qpmax (%d), using qpmax = %d\n", p.qpmin, p.qpmax, p.qpmin);
        p.qpmax = p.qpmin;
    }
    if (!std::isfinite(p.ip_ratio) || p.ip_ratio == 0) {
        vorq_log(h, VORQ_LOG_WARNING, "invalid ip_ratio, using 1.40\n");
        p.ip_ratio = 1.4f;
    }
    if (!std::isfinite(p.pb_ratio) || p.pb_ratio == 0) {
        vorq_log(h, VORQ_LOG_WARNING, "invalid pb_ratio, using 1.30\n");
        p.pb_ratio = 1.3f;
    }

    p.cabac = !!p.cabac;
    p.deblock = !!p.deblock;
    p.dct8x8 = !!p.dct8x8;
    p.weightb = !!p.weightb;
    p.bime = !!p.bime;
    p.chroma_me = !!p.chroma_me;
    p.fast_pskip = !!p.fast_pskip;
    p.use_bitrate = !!p.use_bitrate;
    p.stat_write = !!p.stat_write;
    p.stat_read = !!p.stat_read;
    return 0;
}

namespace {

char *string_copy(const char *s) {
    if (!s) return nullptr;
    const size_t n = strlen(s) + 1;
    char *d = (char *)vorq_malloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

int gcd(int a, int b) {
    while (b) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void reduce_sar(vorq_encoder *h) {
    vorq_params &p = h->params;
    if (p.sar_width <= 0 || p.sar_height <= 0) return;
    int w = p.sar_width, hh = p.sar_height;
    const int d = gcd(w, hh);
    w /= d;
    hh /= d;
    while (w > 65535 || hh > 65535) {
        w /= 2;
        hh /= 2;
    }
    p.sar_width = p.sar_height = 0;
    if (w == 0 || hh == 0) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot create valid sample aspect ratio\n");
    } else if (w == hh) {
        vorq_log(h, VORQ_LOG_INFO, "no need for a SAR\n");
    } else {
        vorq_log(h, VORQ_LOG_INFO, "using SAR=%d/%d\n", w, hh);
        p.sar_width = w;
        p.sar_height = hh;
    }
}

int64_t output_buffer_size(const vorq_params &p) {
    const double f = p.use_bitrate ? pow(0.5, p.qpmin) : pow(0.5, p.qp) * fmax(1.0, p.ip_ratio);
    const double size = (double)p.width * p.height * 1.7 * f;
    return (int64_t)clip3d(size, OUTPUT_BUFFER_MIN, OUTPUT_BUFFER_MAX);
}

// Frees whatever open has built so far; every member may still be null.
void encoder_free(vorq_encoder *h) {
    for (int i = 0; i < FRAME_LIST_SLOTS; i++) {
        vorq_frame_delete(h->frames.current[i]);
        vorq_frame_delete(h->frames.next[i]);
        vorq_frame_delete(h->frames.free_frames[i]);
        vorq_frame_delete(h->frames.reference[i]);
    }
    if (h->rc) ratecontrol_close(h);
    for (int l = 0; l < 2; l++)
        for (int r = 0; r < 16; r++) vorq_free(h->mvr[l][r]);
    vorq_free(h->stat_out_copy);
    vorq_free(h->stat_in_copy);
    vorq_free(h->rceq_copy);
    vorq_free(h->zones_copy);
    vorq_free(h->cqmfile_copy);
    vorq_free(h->out.buffer);
    vorq_free(h->out.nal);
    // The workers go first: nothing may run while the slices are freed.
    pool_close(h->pool);
    vorq_free(h->lookahead_rows);
    if (h->slices)
        for (int i = 0; i < h->params.slices; i++) vorq_free(h->slices[i]);
    vorq_free(h->slices);
    vorq_free(h->slice_first_mb);
    vorq_free(h->row_cost);
    vorq_free(h);
}

}  // namespace

namespace {

// The open itself; *building holds the encoder from its allocation on, so
// that a throw can free what was built.
vorq_encoder *encoder_open(const vorq_params *param, vorq_encoder **building) {
    vorq_encoder *h = (vorq_encoder *)vorq_malloc(sizeof(vorq_encoder));
    if (!h) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "cannot allocate the encoder\n");
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    *building = h;
    h->params = *param;
    vorq_params &p = h->params;

    if (validate_params(h) < 0) goto fail;

    // The caller keeps ownership of its strings: work on private copies.
    h->stat_out_copy = string_copy(p.stat_out);
    h->stat_in_copy = string_copy(p.stat_in);
    h->rceq_copy = string_copy(p.rceq);
    h->zones_copy = string_copy(p.zones);
    h->cqmfile_copy = string_copy(p.cqmfile);
    if ((p.stat_out && !h->stat_out_copy) || (p.stat_in && !h->stat_in_copy) || (p.rceq && !h->rceq_copy) ||
        (p.zones && !h->zones_copy) || (p.cqmfile && !h->cqmfile_copy)) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the parameter strings\n");
        goto fail;
    }
    p.stat_out = h->stat_out_copy;
    p.stat_in = h->stat_in_copy;
    p.rceq = h->rceq_copy;
    p.zones = h->zones_copy;
    p.cqmfile = h->cqmfile_copy;

    if (p.cqmfile && cqm_parse_file(&h->params, p.cqmfile) < 0) goto fail;

    reduce_sar(h);

    h->out.buffer_size = output_buffer_size(p);
    h->out.buffer = (uint8_t *)vorq_malloc((size_t)h->out.buffer_size);
    if (!h->out.buffer) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the output buffer (%lld bytes)\n",
                 (long long)h->out.buffer_size);
        goto fail;
    }
    h->out.nal_count = 0;
    h->frame_count = h->frame_num = h->idr_pic_id = 0;

    h->mb_width = (p.width + 15) / 16;
    h->mb_height = (p.height + 15) / 16;
    h->mb_count = h->mb_width * h->mb_height;

    sps_init(&h->sps, 0, &p);
    pps_init(&h->pps, 0, &p, &h->sps);
    validate_levels(&h->params, &h->sps);
    cqm_init(&h->cqm, h->pps.scaling_list);

    h->frames.max_ref0 = p.ref;
    h->frames.max_ref1 = h->sps.vui.num_reorder_frames;
    // The reference array has one slot per frame of the decoded picture
    // buffer plus the frame being reconstructed, and a terminator.
    h->frames.max_dpb = clip3(h->sps.vui.max_dec_frame_buffering + 1, 1, FRAME_LIST_SIZE - 1);
    h->frames.delay = p.bframes;
    // The scene-cut test falls back on the lowres estimates when the mode
    // decision weighed no inter prediction.
    h->frames.have_lowres = !p.stat_read && (p.use_bitrate || p.crf > 0 || p.b_adapt || p.scenecut >= 0);
    h->frames.last_idr = -p.keyint;
    h->frames.input_count = 0;
    h->frames.last_nonb = nullptr;

    for (int i = 0; i < p.bframes + 1; i++) {
        vorq_frame *f = encoder_frame_new(h);
        if (!f) goto fail_frames;
        h->frames.free_frames[i] = f;
    }
    for (int i = 0; i < h->frames.max_dpb; i++) {
        vorq_frame *f = encoder_frame_new(h);
        if (!f) goto fail_frames;
        h->frames.reference[i] = f;
    }
    h->fdec = h->frames.reference[0];
    {
        // One best-vector array per list-0 reference (plus one for the
        // B-pyramid's extra reference); list 1 has one (plus one).
        const int pyramid = p.b_pyramid ? 1 : 0;
        const int counts[2] = {vmin(16, p.ref + pyramid), vmin(16, 1 + pyramid)};
        for (int l = 0; l < 2; l++)
            for (int r = 0; r < counts[l]; r++) {
                h->mvr[l][r] = (int16_t(*)[2])vorq_malloc(sizeof(int16_t[2]) * (size_t)h->mb_count);
                if (!h->mvr[l][r]) goto fail_frames;
                memset(h->mvr[l][r], 0, sizeof(int16_t[2]) * (size_t)h->mb_count);
            }
    }

    vorq_csp_init(p.cpu, p.csp, &h->csp);
    dsp_init(&h->dsp, p.cpu, &h->cqm, p.subme, h->lossless);  // after cqm_init: the quantisers depend on the multipliers
    rd_tables_init(&h->rd);

    if (ratecontrol_init(h) < 0) goto fail;
    // The vector cost tables are shared by every encoder of the process and
    // by the slices coded at once: building all of them here means that
    // coding only ever reads them.
    for (int q = 0; q < 52; q++) me_mv_costs(q, lambda_table[q]);

    vorq_log(h, VORQ_LOG_INFO, "using cpu capabilities %s%s%s%s%s%s%s%s\n", p.cpu & VORQ_CPU_MMX ? "MMX " : "",
             p.cpu & VORQ_CPU_MMXEXT ? "MMXEXT " : "", p.cpu & VORQ_CPU_SSE ? "SSE " : "",
             p.cpu & VORQ_CPU_SSE2 ? "SSE2 " : "", p.cpu & VORQ_CPU_SSSE3 ? "SSSE3 " : "",
             p.cpu & VORQ_CPU_AVX2 ? "AVX2 " : "", p.cpu & VORQ_CPU_3DNOW ? "3DNow! " : "",
             p.cpu & VORQ_CPU_ALTIVEC ? "Altivec " : "");

    h->out.nal_max = VORQ_NAL_HEADERS + p.slices;
    h->out.nal = (vorq_nal *)vorq_malloc(sizeof(vorq_nal) * (size_t)h->out.nal_max);
    h->slices = (vorq_slice **)vorq_malloc(sizeof(vorq_slice *) * (size_t)p.slices);
    h->slice_first_mb = (int *)vorq_malloc(sizeof(int) * (size_t)p.slices);
    // The current picture's row costs and the three histories in one block.
    h->row_cost = (int64_t *)vorq_malloc(sizeof(int64_t) * 4 * (size_t)h->mb_height);
    if (!h->out.nal || !h->slices || !h->slice_first_mb || !h->row_cost) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate slice contexts\n");
        goto fail;
    }
    memset(h->slices, 0, sizeof(vorq_slice *) * (size_t)p.slices);
    memset(h->row_cost, 0, sizeof(int64_t) * 4 * (size_t)h->mb_height);
    for (int t = 0; t < 3; t++) h->row_history[t] = h->row_cost + (size_t)(t + 1) * h->mb_height;
    for (int i = 0; i < p.slices; i++) {
        vorq_slice *sl = (vorq_slice *)vorq_malloc(sizeof(vorq_slice));
        if (!sl) {
            vorq_log(h, VORQ_LOG_ERROR, "cannot allocate slice contexts\n");
            goto fail;
        }
        memset(sl, 0, sizeof(*sl));
        mb_context_init(&sl->mb, h->mb_width, h->mb_height);
        h->slices[i] = sl;
    }
    slice_layout_cut(nullptr, h->mb_height, p.slices, 0, h->slice_first_mb);
    for (int i = 0; i < p.slices; i++) h->slice_first_mb[i] *= h->mb_width;

    if (p.threads > 1) {
        h->pool = pool_open(p.threads);
        if (!h->pool) {
            // The stream does not depend on the thread count: one thread
            // codes exactly what several would.
            vorq_log(h, VORQ_LOG_WARNING, "cannot start %d threads, coding on one\n", p.threads);
            h->params.threads = 1;
        }
    }
    if (h->pool && h->frames.have_lowres) {
        h->lookahead_rows = (vorq_lookahead_row *)vorq_malloc(sizeof(vorq_lookahead_row) * (size_t)h->mb_height);
        if (!h->lookahead_rows) {
            vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the look-ahead rows\n");
            goto fail;
        }
    }
    if (p.slices > 1 || p.threads > 1)
        vorq_log(h, VORQ_LOG_INFO, "%d slice%s per picture, coded by %d thread%s\n", p.slices,
                 p.slices > 1 ? "s" : "", h->params.threads, h->params.threads > 1 ? "s" : "");
    return h;

fail_frames:
    vorq_log(h, VORQ_LOG_ERROR, "cannot allocate frames for %dx%d pictures\n", p.width, p.height);
fail:
    *building = nullptr;
    encoder_free(h);
    return nullptr;
}

}  // namespace

vorq_encoder *vorq_encoder_open(const vorq_params *param) {
    if (!param) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "vorq_encoder_open: the parameter record is NULL\n");
        return nullptr;
    }
    vorq_encoder *building = nullptr;
    vorq_encoder *h = no_exception_out(param, "vorq_encoder_open", (vorq_encoder *)nullptr,
                                       [&] { return encoder_open(param, &building); });
    if (!h && building) no_exception_out(param, "vorq_encoder_open", 0, [&] { return encoder_free(building), 0; });
    return h;
}

int vorq_encoder_close(vorq_encoder *h) {
    if (!h) return 0;
    // The log settings outlive the encoder's memory: a copy.
    const vorq_params log = h->params;
    no_exception_out(&log, "vorq_encoder_close", 0, [&] { return stats_print_summary(h), 0; });
    // The statistics file is the one result of the close: its failure is
    // the caller's to report.
    const int stats = no_exception_out(&log, "vorq_encoder_close", -1, [&] { return ratecontrol_close(h); });
    no_exception_out(&log, "vorq_encoder_close", 0, [&] { return encoder_free(h), 0; });
    return stats < 0 ? -1 : 0;
}

void vorq_encoder_input_complete(vorq_encoder *h, int complete) {
    if (!h) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "vorq_encoder_input_complete: the encoder is NULL\n");
        return;
    }
    if (h->rc)
        no_exception_out(&h->params, "vorq_encoder_input_complete", 0,
                         [&] { return ratecontrol_input_complete(h, complete), 0; });
}

const char *vorq_encoder_temp_file(const vorq_encoder *h) {
    if (!h || !h->rc) return nullptr;
    return h->rc->stats_out.f ? h->rc->stats_out.temp_name : nullptr;
}

const vorq_params *vorq_encoder_params(const vorq_encoder *h) {
    if (!h) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "vorq_encoder_params: the encoder is NULL\n");
        return nullptr;
    }
    return &h->params;
}

int nal_begin(vorq_encoder *h, int type, int ref_idc) {
    // The table holds the picture's headers and slices; a unit more would
    // write past it, so it is refused.
    if (h->out.nal_count < 0 || h->out.nal_count >= h->out.nal_max) return -1;
    nal_start(&h->out.bs, &h->out.nal[h->out.nal_count], type, ref_idc);
    return 0;
}

void nal_finish(vorq_encoder *h) {
    if (h->out.nal_count < 0 || h->out.nal_count >= h->out.nal_max) return;
    nal_end(&h->out.bs, &h->out.nal[h->out.nal_count]);
    h->out.nal_count++;
}

void vorq_log(const vorq_encoder *h, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vorq_log_v(h ? &h->params : nullptr, level, fmt, args);
    va_end(args);
}

vorq_frame *encoder_frame_new(const vorq_encoder *h) {
    vorq_frame_format format{};
    format.width = h->params.width;
    format.height = h->params.height;
    format.lowres = h->frames.have_lowres;
    format.integral = h->params.me == VORQ_ME_ESA;
    format.list1_motion = h->params.bframes > 0;
    format.cabac = h->params.cabac;
    return vorq_frame_new(&format);
}
