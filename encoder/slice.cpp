// Slice header and the slice coding loop.
#include "encoder/slice.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#ifdef VORQ_JOB_TIMES
#include <ctime>
#include <vector>
#endif
#include <initializer_list>

#include "encoder/analyse.h"
#include "encoder/cabac_mb.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"
#include "encoder/threads.h"

void slice_header_init(vorq_encoder *h, vorq_slice_header *sh, int slice_type, int idr_pic_id, int frame_num,
                       int qp) {
    const vorq_params &p = h->params;
    memset(sh, 0, sizeof(*sh));
    sh->sps = &h->sps;
    sh->pps = &h->pps;
    sh->slice_type = slice_type;
    sh->first_mb = 0;
    sh->last_mb = h->mb_count;
    sh->pps_id = h->pps.id;
    sh->frame_num = frame_num;
    sh->field_pic = 0;
    sh->bottom_field = 1;
    sh->idr_pic_id = idr_pic_id;
    sh->direct_spatial_mv_pred = p.direct == VORQ_DIRECT_PRED_SPATIAL;

    if (idr_pic_id >= 0) {
        sh->num_ref_idx_override = 0;
        sh->num_ref_idx_l0_active = 1;
        sh->num_ref_idx_l1_active = 1;
    } else {
        // Every non-IDR slice states its list sizes: the PPS defaults are 1.
        sh->num_ref_idx_override = 1;
        sh->num_ref_idx_l0_active = vmax(1, h->ref0_count);
        sh->num_ref_idx_l1_active = vmax(1, h->ref1_count);
    }

    sh->ref_pic_list_order_l0 = h->reorder_l0;
    sh->ref_pic_list_order_l1 = 0;
    if (h->reorder_l0) {
        // frame_num is kept unwrapped, so the differences are exact even
        // across a wrap of the coded value.
        int pred = frame_num;
        for (int i = 0; i < h->ref0_count; i++) {
            const int d = h->ref0[i]->frame_num - pred;
            if (d == 0) vorq_log(h, VORQ_LOG_ERROR, "diff frame num == 0\n");
            sh->ref_pic_list_order[0][i].idc = d > 0 ? 1 : 0;
            sh->ref_pic_list_order[0][i].arg = vmax(abs(d) - 1, 0);
            pred = h->ref0[i]->frame_num;
        }
    }

    sh->cabac_init_idc = p.cabac_init_idc;
    sh->qp = qp;
    sh->qp_delta = qp - h->pps.pic_init_qp;
    sh->sp_for_switch = 0;
    sh->qs_delta = 0;
    sh->disable_deblocking_filter_idc =
        !p.deblock || qp + vmax(p.deblock_alpha, p.deblock_beta) <= 15 ? 1 : 0;
    sh->alpha_c0_offset = 2 * p.deblock_alpha;
    sh->beta_offset = 2 * p.deblock_beta;
}

void slice_header_write(vorq_bs *s, const vorq_slice_header *sh, int nal_ref_idc) {
    const int type = sh->slice_type;
    const bool is_b = type == SLICE_TYPE_B, is_p = type == SLICE_TYPE_P;
    bits_put_ue(s, (uint32_t)sh->first_mb);
    bits_put_ue(s, (uint32_t)type + 5);  // +5: every slice of the picture has this type
    bits_put_ue(s, (uint32_t)sh->pps_id);
    const int fn_bits = sh->sps->log2_max_frame_num;
    if (fn_bits > 0) bits_put(s, fn_bits, (uint32_t)sh->frame_num & ((1u << fn_bits) - 1));
    if (sh->idr_pic_id >= 0) bits_put_ue(s, (uint32_t)sh->idr_pic_id);
    const int poc_bits = sh->sps->log2_max_poc_lsb;
    if (poc_bits > 0) bits_put(s, poc_bits, (uint32_t)sh->poc_lsb & ((1u << poc_bits) - 1));
    if (is_b) bits_put1(s, (uint32_t)sh->direct_spatial_mv_pred);
    if (is_p || is_b) {
        bits_put1(s, (uint32_t)sh->num_ref_idx_override);
        if (sh->num_ref_idx_override) {
            bits_put_ue(s, (uint32_t)sh->num_ref_idx_l0_active - 1);
            if (is_b) bits_put_ue(s, (uint32_t)sh->num_ref_idx_l1_active - 1);
        }
        for (int list = 0; list < (is_b ? 2 : 1); list++) {
            const int flag = list ? sh->ref_pic_list_order_l1 : sh->ref_pic_list_order_l0;
            bits_put1(s, (uint32_t)flag);
            if (flag) {
                const int n = list ? sh->num_ref_idx_l1_active : sh->num_ref_idx_l0_active;
                for (int i = 0; i < n; i++) {
                    bits_put_ue(s, (uint32_t)sh->ref_pic_list_order[list][i].idc);
                    bits_put_ue(s, (uint32_t)sh->ref_pic_list_order[list][i].arg);
                }
                bits_put_ue(s, 3);
            }
        }
    }
    if (nal_ref_idc) {
        if (sh->idr_pic_id >= 0) {
            bits_put1(s, 0);  // no_output_of_prior_pics_flag
            bits_put1(s, 0);  // long_term_reference_flag
        } else {
            bits_put1(s, 0);  // adaptive_ref_pic_marking_mode_flag: sliding window
        }
    }
    if (sh->pps->cabac && !(type == SLICE_TYPE_I)) bits_put_ue(s, (uint32_t)sh->cabac_init_idc);
    bits_put_se(s, sh->qp_delta);
    if (sh->pps->deblocking_filter_control) {
        bits_put_ue(s, (uint32_t)sh->disable_deblocking_filter_idc);
        if (sh->disable_deblocking_filter_idc != 1) {
            bits_put_se(s, sh->alpha_c0_offset / 2);
            bits_put_se(s, sh->beta_offset / 2);
        }
    }
}

namespace {

// Partition size classes of the statistics: 16x16, 16x8, 8x16, 8x8, 8x4,
// 4x8, 4x4.
int sub_partition_size(int sub) {
    if (sub == SUB_DIRECT_8x8) return 3;
    switch (sub & 3) {
    case SUB_L0_8x8: return 3;
    case SUB_L0_8x4: return 4;
    case SUB_L0_4x8: return 5;
    default: return 6;
    }
}

// Writes the macroblock with CAVLC. A level beyond the 12-bit escape needs
// level_prefix 16 or more: legal in the High profiles, but decoders in wide
// use (libopenh264) cannot read it. Such a macroblock (only at very low QPs)
// is written again as I_PCM, its source samples, which is exact and no
// larger than residual that big.
void write_cavlc_macroblock(const vorq_encoder *c, vorq_slice *sl, vorq_bs *s) {
    vorq_mb &m = sl->mb;
    // The writer's position and the pending bits of its current byte.
    const vorq_bs before = *s;
    const uint8_t pending = s->cur < s->end ? *s->cur : 0;
    vorq_frame_stats &fs = sl->stats;
    const int64_t header = fs.header_bits, intra = fs.intra_texture_bits, inter = fs.inter_texture_bits;
    m.cavlc_long_escape = 0;
    cavlc_write_macroblock(c, sl, s);
    if (!m.cavlc_long_escape) return;
    *s = before;
    if (s->cur < s->end) *s->cur = pending;
    fs.header_bits = header;
    fs.intra_texture_bits = intra;
    fs.inter_texture_bits = inter;
    m.type = MB_IPCM;
    m.transform_8x8 = 0;
    m.cbp_luma = 15;
    m.cbp_chroma = 2;
    for (int i = 0; i < 3; i++) {
        const int size = i ? 8 : 16;
        for (int y = 0; y < size; y++)
            memcpy(m.pic.fdec[i] + y * m.pic.stride[i], m.pic.fenc[i] + y * m.pic.stride[i], size * sizeof(pixel));
    }
    cavlc_write_macroblock(c, sl, s);
}

// Estimated work of coding a macroblock by what its analysis ended with, in
// about a microsecond's units of one core: the weights were fitted against
// the CPU time of each macroblock row in one-thread runs of camera, screen
// and synthetic clips (default settings, B pictures, subme 6 with all
// partitions and several references). Only the ratios within a picture type
// matter: they decide where that type's slices are cut. A skipped
// macroblock ends its analysis early, a split one searched every
// partition, and an intra macroblock of a P or B picture searched both.
int macroblock_work(int slice_type, const vorq_mb &m) {
    const int cls = m.type;
    const bool split = m.partition == PART_16x8 || m.partition == PART_8x16;
    if (slice_type == SLICE_TYPE_I) return cls == MB_I16x16 ? 7 : cls == MB_IPCM ? 4 : 16;
    if (mb_is_intra(cls)) return slice_type == SLICE_TYPE_P ? 24 : 30;
    if (slice_type == SLICE_TYPE_P)
        return cls == MB_P_SKIP ? 4 : cls == MB_P_8x8 ? 55 : split ? 38 : 18;
    switch (cls) {
    case MB_B_SKIP: return 4;
    case MB_B_DIRECT: return 21;
    case MB_B_8x8: return 25;
    default: return split ? 30 : 17;
    }
}

void slice_count_macroblock(const vorq_encoder *c, vorq_slice *sl) {
    const vorq_mb &m = sl->mb;
    vorq_frame_stats &fs = sl->stats;
    const int cls = m.type;
    sl->row_work += macroblock_work(sl->sh.slice_type, m);
    fs.mb_count[cls]++;
    if (mb_is_intra_predicted(cls)) sl->intra_count++;
    const bool no_partition = mb_is_intra(cls) || cls == MB_P_SKIP || cls == MB_B_DIRECT || cls == MB_B_SKIP;
    if (!no_partition) {
        if (m.partition != PART_8x8) {
            fs.part_size_count[m.partition == PART_16x16 ? 0 : m.partition == PART_16x8 ? 1 : 2] += 4;
        } else {
            for (int k = 0; k < 4; k++) fs.part_size_count[sub_partition_size(m.sub_partition[k])]++;
        }
    }
    if (c->params.ref > 1 && !mb_is_intra(cls)) {
        for (int k = 0; k < 4; k++) {
            const int r = m.cache.ref[0][scan8[4 * k]];
            if (r >= 0 && r < 16) fs.ref_count_stat[r]++;
        }
    }
    if (m.cbp_luma && !mb_is_intra_predicted(cls)) {
        fs.dct8x8_count[0]++;
        if (m.transform_8x8) fs.dct8x8_count[1]++;
    }
}

}  // namespace

void slice_write(const vorq_encoder *c, vorq_slice *sl) {
    vorq_bs *s = &sl->bs;
    const vorq_slice_header *sh = &sl->sh;
    memset(&sl->stats, 0, sizeof(sl->stats));
    memset(sl->nr_sum, 0, sizeof(sl->nr_sum));
    memset(sl->nr_count, 0, sizeof(sl->nr_count));

    nal_start(s, &sl->nal, c->nal_unit_type, c->nal_ref_idc);
    slice_header_write(s, sh, c->nal_ref_idc);
    const bool cabac = c->params.cabac;
    if (cabac) {
        bits_align_one(s);  // cabac_alignment_one_bit
        cabac_init_contexts(&sl->cabac, sh->slice_type, sh->qp, sh->cabac_init_idc);
        cabac_start(&sl->cabac, s);
    }

    vorq_mb &m = sl->mb;
    slice_mb_init(c, sl);
    if (sh->slice_type == SLICE_TYPE_B) mb_bipred_init(&sl->mb);
    m.last_qp = sh->qp;
    m.last_dqp = 0;
    // The fast-intra test counts only this slice's macroblocks, so that no
    // slice waits for another.
    sl->intra_count = 0;
    sl->row_work = 0;

    int skip_run = 0;
    for (int a = sh->first_mb; a < sh->last_mb; a++) {
        const int x = a % c->mb_width, y = a / c->mb_width;
        mb_cache_load(&sl->mb, x, y);
        macroblock_analyse(c, sl);
        encode_macroblock(c, sl);
        const int cls = m.type;
        const bool skip = cls == MB_P_SKIP || cls == MB_B_SKIP;
        if (cabac) {
            if (a > sh->first_mb) cabac_put_terminate(&sl->cabac, 0);  // end_of_slice_flag of the previous one
            if (skip) {
                cabac_write_skip_flag(c, sl, 1);
            } else {
                if (sh->slice_type != SLICE_TYPE_I) cabac_write_skip_flag(c, sl, 0);
                cabac_write_macroblock(c, sl, &sl->cabac);
            }
        } else {
            if (skip) {
                skip_run++;
            } else {
                if (sh->slice_type != SLICE_TYPE_I) {
                    bits_put_ue(s, (uint32_t)skip_run);
                    skip_run = 0;
                }
                write_cavlc_macroblock(c, sl, s);
            }
        }
        mb_cache_save(&sl->mb);
        slice_count_macroblock(c, sl);
        if (x == c->mb_width - 1) {
            c->row_cost[y] = sl->row_work;
            sl->row_work = 0;
            std::atomic_ref<int> done(sl->rows_done);
            done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            done.notify_all();
        }
    }

    if (cabac) {
        cabac_put_terminate(&sl->cabac, 1);
        cabac_finish(&sl->cabac);
    } else {
        if (skip_run > 0) bits_put_ue(s, (uint32_t)skip_run);
        bits_put_trailing(s);
    }
    nal_end(s, &sl->nal);

    sl->stats.misc_bits = bits_position(s) + 40 - sl->stats.intra_texture_bits - sl->stats.inter_texture_bits -
                          sl->stats.header_bits;
}

namespace {

// Whether slices of at most `span` work each can hold the rows, cut from the
// bottom up: slice k (k >= 1) ends by span - finish x (the rows below it),
// so that the job that finishes the rows from the top has time for those
// rows once the slice is done; slice 0 ends by span - finish x rows, so that
// its thread is free for that job in time. Each slice takes as many rows as
// fit, leaving one for each slice above it; slice 0 keeps the rest.
bool layout_fits(const int64_t *cost, int rows, int n, int64_t finish, int64_t span, int *first_row) {
    int end = rows;
    for (int k = n - 1; k >= 1; k--) {
        const int64_t room = span - finish * (rows - end);
        int y = end;
        int64_t work = 0;
        while (y > k && work + cost[y - 1] <= room) work += cost[--y];
        if (y == end) return false;
        first_row[k] = y;
        end = y;
    }
    first_row[0] = 0;
    int64_t work = 0;
    for (int y = 0; y < end; y++) work += cost[y];
    return work <= span - finish * rows;
}

}  // namespace

void slice_layout_cut(const int64_t *cost, int rows, int n, int64_t finish, int *first_row) {
    int64_t total = 0;
    if (cost)
        for (int y = 0; y < rows; y++) total += cost[y];
    if (total <= 0) {
        for (int i = 0; i < n; i++) first_row[i] = i * rows / n;
        return;
    }
    // The shortest span that fits, by bisection: the whole work plus the
    // finishing always does.
    int64_t lo = 0, hi = total + finish * rows;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (layout_fits(cost, rows, n, finish, mid, first_row)) hi = mid;
        else lo = mid + 1;
    }
    layout_fits(cost, rows, n, finish, lo, first_row);
}

namespace {

// The whole conversion of the waiting picture into its frame; the callers
// decide when the frame stops waiting.
void input_pending_convert(const vorq_encoder *h, vorq_frame *waiting) {
    vorq_frame_convert_rows(&h->csp, waiting, h->input_pending.picture, 0, waiting->height);
}

}  // namespace

void input_convert_pending(const vorq_encoder *h, const vorq_frame *f) {
    vorq_frame *waiting = h->input_pending.frame;
    if (!waiting || (f && f != waiting)) return;
    input_pending_convert(h, waiting);
    h->input_pending.frame = nullptr;
}

namespace {

// A debug line per picture with more than one slice: the first row of each
// slice and the work its rows took, to see how well the cut matched it.
void slices_layout_log(const vorq_encoder *h) {
    const int n = h->params.slices;
    if (n <= 1 || h->params.log_level < VORQ_LOG_DEBUG || !h->params.log_callback) return;
    char text[1024];
    size_t used = 0;
    auto add = [&](const char *fmt, long long v) {
        if (used < sizeof(text)) used += (size_t)snprintf(text + used, sizeof(text) - used, fmt, v);
    };
    for (int i = 0; i < n; i++) add(i ? " %lld" : "%lld", h->slice_first_mb[i] / h->mb_width);
    add(" work", 0);
    for (int i = 0; i < n; i++) {
        const int end = i + 1 < n ? h->slice_first_mb[i + 1] / h->mb_width : h->mb_height;
        int64_t work = 0;
        for (int y = h->slice_first_mb[i] / h->mb_width; y < end; y++) work += h->row_cost[y];
        add(" %lld", (long long)work);
    }
    vorq_log(h, VORQ_LOG_DEBUG, "frame=%4d slices from rows %s\n", h->frame_count, text);
}

}  // namespace

void slices_history_update(vorq_encoder *h) {
    const int t = h->slice_type;
    if (t < 0 || t > 2) return;
    int64_t *hist = h->row_history[t];
    // Half the new picture, half the older ones: the work moves with the
    // content, yet one picture's quirks should not move every cut.
    for (int y = 0; y < h->mb_height; y++)
        hist[y] = h->row_history_valid[t] ? (hist[y] + h->row_cost[y] + 1) / 2 : h->row_cost[y];
    h->row_history_valid[t] = true;
    slices_layout_log(h);
}

namespace {

// The picture's slices: cut from the history of its slice type (or of a
// type coded before it), at equal rows before any picture was accepted. `finishing` says what the job behind the
// slices does: filter the rows, and border and interpolate a reference.
// Every attempt at the same picture (a larger buffer, a higher QP) reads the
// same history, so it is cut the same way.
void slices_layout(vorq_encoder *h, bool filter, bool reference) {
    const int n = h->params.slices, t = h->slice_type;
    // A type without history yet is cut from the nearest one that has it:
    // the first P picture from the I picture's rows (detail costs intra and
    // inter work alike), the first B picture from the P pictures'.
    const int64_t *history = nullptr;
    for (int u : {t, (int)SLICE_TYPE_P, (int)SLICE_TYPE_I})
        if (!history && u >= 0 && u <= 2 && h->row_history_valid[u]) history = h->row_history[u];
    // About half a unit of macroblock work per macroblock for the filter and
    // as much for a reference's border and half samples (measured per job,
    // one thread, 720p and 1080p).
    const int64_t finish = ((int64_t)h->mb_width * ((filter ? 1 : 0) + (reference ? 1 : 0)) + 1) / 2;
    slice_layout_cut(history, h->mb_height, n, finish, h->slice_first_mb);
    for (int i = 0; i < n; i++) h->slice_first_mb[i] *= h->mb_width;
}

}  // namespace

void slice_setup(const vorq_encoder *h, vorq_slice *sl, int i, int n) {
    sl->sh = h->sh;
    sl->sh.first_mb = h->slice_first_mb[i];
    sl->sh.last_mb = i + 1 < n ? h->slice_first_mb[i + 1] : h->mb_count;
}

int64_t slices_merge(vorq_encoder *h, int n) {
    int64_t size = 0;
    memset(&h->frame_stats, 0, sizeof(h->frame_stats));
    for (int i = 0; i < n; i++) {
        vorq_slice *sl = h->slices[i];
        if (sl->bs.overflow) h->out.bs.overflow = 1;
        if (h->out.nal_count < h->out.nal_max) h->out.nal[h->out.nal_count++] = sl->nal;
        size += sl->nal.payload_size;
        frame_stats_add(&h->frame_stats, &sl->stats);
    }
    return size;
}

void slices_accept(vorq_encoder *h, int n) {
    for (int i = 0; i < n; i++) {
        const vorq_slice *sl = h->slices[i];
        for (int k = 0; k < 4; k++) {
            h->nr.count[k] += sl->nr_count[k];
            for (int pos = 0; pos < 64; pos++) h->nr.sum[k][pos] += sl->nr_sum[k][pos];
        }
    }
}

mb_picture slices_mb_picture(const vorq_encoder *h) {
    mb_picture pic{};
    pic.fenc = h->fenc;
    pic.fdec = h->fdec;
    pic.ref[0] = h->ref0;
    pic.ref[1] = h->ref1;
    pic.ref_count[0] = h->ref0_count;
    pic.ref_count[1] = h->ref1_count;
    for (int l = 0; l < 2; l++)
        for (int r = 0; r < 16; r++) pic.mvr[l][r] = h->mvr[l][r];
    pic.mc = &h->dsp.mc;
    pic.direct = h->params.direct != VORQ_DIRECT_PRED_NONE;
    pic.direct_8x8_inference = h->sps.direct8x8_inference;
    pic.dct8x8 = h->params.dct8x8;
    pic.cabac = h->params.cabac;
    pic.weightb = h->params.weightb;
    return pic;
}

void slice_mb_init(const vorq_encoder *h, vorq_slice *sl) {
    const mb_picture pic = slices_mb_picture(h);
    const int active[2] = {sl->sh.num_ref_idx_l0_active, sl->sh.num_ref_idx_l1_active};
    mb_slice_init(&sl->mb, &pic, sl->sh.slice_type, sl->sh.first_mb, active, sl->sh.direct_spatial_mv_pred);
}

int slices_deblock_picture(const vorq_encoder *h, deblock_picture *pic) {
    if (h->sh.disable_deblocking_filter_idc == 1 ||
        !deblock_picture_of_frame(pic, h->fdec, h->mb_width, h->mb_height, h->slice_type))
        return 0;
    pic->alpha_offset = h->sh.alpha_c0_offset;
    pic->beta_offset = h->sh.beta_offset;
    pic->chroma_qp_offset = h->pps.chroma_qp_index_offset;
    pic->skip_slice_edges = h->sh.disable_deblocking_filter_idc == 2;
    pic->slice_count = h->slice_first_mb ? h->params.slices : 1;
    pic->slice_first_mb = h->slice_first_mb;
    return 1;
}

namespace {

// One picture's jobs: its slices, then the job that finishes the picture
// behind them row by row as the slices publish their rows: the in-loop
// filter, the squared error for PSNR and, for a reference picture, the
// border and the half-sample planes that later pictures search; then the
// lowres planes of input pictures, which nothing in the batch waits for.
// The jobs are taken in order, so when the finishing job starts every slice
// is being coded or done and its waits end; it comes before the lowres jobs
// because it is the one that the picture's end waits for.
struct slice_batch {
    const vorq_encoder *h;
    int slices;
    bool filter;
    deblock_picture deblock;
    int finish;  // 1 when the picture has a finishing job: filter, measure or reference
    bool measure;
    bool reference;
    int final_rows;  // macroblock rows finished so far
    int hpel_end;    // half-sample lines interpolated so far, from -HPEL_MARGIN
    uint64_t ssd[3];
    // The picture's samples when its slices convert them, each its own
    // rows, and how many slices have (for the lowres job of the picture).
    const vorq_picture *input;
    int converted;
    // Input pictures whose lowres planes the batch makes, jobs after the
    // slices: every picture of the encoder's lists at most.
    int lowres_count;
    vorq_frame *lowres[2 * FRAME_LIST_SLOTS + 1];
#ifdef VORQ_JOB_TIMES
    int64_t *job_ns;  // thread CPU time of each job
    // Wall-clock times: when the batch was posted, and when each job
    // started and ended, to see the waits that CPU times hide.
    int64_t batch_wall;
    int64_t *job_start, *job_end;
#endif
};

#ifdef VORQ_JOB_TIMES
int64_t wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// One line per batch, for tools/thread_model.py: the picture type, the
// caller's CPU time since the last batch ended, then each job's CPU time in
// the pool's order (slices, the finishing job, lowres planes).
void job_times_print(const slice_batch &b, int jobs) {
    static thread_local int64_t last_end = 0;
    static thread_local int64_t batch_start = 0;
    if (jobs < 0) {
        batch_start = thread_cpu_ns();
        return;
    }
    fprintf(stderr, "vorq-jobs type=%c rows=%d serial=%lld slices=%d finish=%d lowres=%d ns", "PBI"[b.h->slice_type],
            b.h->mb_height, (long long)(last_end ? batch_start - last_end : 0), b.slices, b.finish, b.lowres_count);
    for (int j = 0; j < jobs; j++) fprintf(stderr, " %lld", (long long)b.job_ns[j]);
    fprintf(stderr, "\n");
    // Then a vorq-wall line: the wall-clock time from the end of the last
    // batch to this one's posting, the batch's own, and each job's start and
    // end from the posting.
    static thread_local int64_t last_wall = 0;
    const int64_t now = wall_ns();
    fprintf(stderr, "vorq-wall gap=%lld batch=%lld ns", (long long)(last_wall ? b.batch_wall - last_wall : 0),
            (long long)(now - b.batch_wall));
    for (int j = 0; j < jobs; j++)
        fprintf(stderr, " %lld-%lld", (long long)(b.job_start[j] - b.batch_wall),
                (long long)(b.job_end[j] - b.batch_wall));
    fprintf(stderr, "\n");
    last_wall = now;
    last_end = thread_cpu_ns();
}
#endif

// The picture's slice layout in macroblock rows; slice `slices` starts below the picture.
int slice_first_row(const vorq_encoder *h, int i) {
    return i < h->params.slices ? h->slice_first_mb[i] / h->mb_width : h->mb_height;
}

void rows_wait(vorq_slice *sl, int rows) {
    std::atomic_ref<int> done(sl->rows_done);
    for (int v; (v = done.load(std::memory_order_acquire)) < rows;) done.wait(v, std::memory_order_acquire);
}

// Adds the squared error of macroblock row y of the reconstruction against
// the source, per plane, over the picture's real size.
void measure_row(const vorq_encoder *h, int y, uint64_t ssd[3]) {
    const vorq_frame *r = h->fdec, *s = h->fenc;
    for (int i = 0; i < 3; i++) {
        const int shift = i ? 1 : 0, size = 16 >> shift;
        const int lines = h->params.height >> shift, y0 = y * size, y1 = vmin(y0 + size, lines);
        if (y1 <= y0) continue;
        ssd[i] += pixel_ssd_wxh(&h->dsp.pix, r->plane[i] + (int64_t)y0 * r->stride[i], r->stride[i],
                                s->plane[i] + (int64_t)y0 * s->stride[i], s->stride[i], h->params.width >> shift,
                                y1 - y0);
    }
}

// Macroblock rows up to `rows` of the reconstruction will not change again.
void rows_final(slice_batch *b, int rows) {
    const vorq_encoder *h = b->h;
    vorq_frame *f = h->fdec;
    const int from = b->final_rows;
    if (rows <= from) return;
    b->final_rows = rows;
    if (b->measure)
        for (int y = from; y < rows; y++) measure_row(h, y, b->ssd);
    if (!b->reference) return;
    const bool last = rows == h->mb_height;
    vorq_frame_expand_border_rows(f, from, rows);
    // The interpolation reads three lines below its own.
    const int end = last ? f->lines[0] + HPEL_MARGIN : 16 * rows - 3;
    vorq_frame_filter_hpel_rows(&h->dsp.mc, f, b->hpel_end, end);
    vorq_frame_expand_border_filtered_rows(f, b->hpel_end, end);
    b->hpel_end = vmax(b->hpel_end, end);
    if (last) vorq_frame_filter_integral(f);
}

void picture_finish(slice_batch *b) {
    const vorq_encoder *h = b->h;
    int k = 0;
    for (int y = 0; y < h->mb_height; y++) {
        while (slice_first_row(h, k + 1) <= y) k++;
        const int first = slice_first_row(h, k), end = slice_first_row(h, k + 1);
        // The intra prediction of the row below reads this row's bottom line
        // unfiltered: a row is filtered once the next row of its slice is
        // coded (the last row of a slice once the slice is).
        rows_wait(h->slices[k], vmin(y + 2, end) - first);
        if (!b->filter) {
            rows_final(b, y + 1);
            continue;
        }
        deblock_picture_rows(&h->dsp.deblock, &b->deblock, y, y + 1);
        // Filtering a row changes the bottom lines of the row above: that
        // row is final now.
        rows_final(b, y);
    }
    rows_final(b, h->mb_height);
}

void batch_job(void *ctx, int job) {
    slice_batch *b = static_cast<slice_batch *>(ctx);
#ifdef VORQ_JOB_TIMES
    const int64_t start = thread_cpu_ns();
    struct stamp {
        slice_batch *b;
        int job;
        int64_t start;
        ~stamp() {
            b->job_ns[job] = thread_cpu_ns() - start;
            b->job_end[job] = wall_ns();
        }
    } at_end{b, job, start};
    b->job_start[job] = wall_ns();
#endif
    const vorq_encoder *h = b->h;
    std::atomic_ref<int> converted(b->converted);
    if (job < b->slices) {
        if (b->input) {
            vorq_frame_convert_rows(&h->csp, h->fenc, b->input, 16 * slice_first_row(h, job),
                                    16 * slice_first_row(h, job + 1));
            converted.fetch_add(1, std::memory_order_release);
            converted.notify_all();
        }
        slice_write(h, h->slices[job]);
    } else if (job < b->slices + b->finish) {
        picture_finish(b);
    } else {
        vorq_frame *f = b->lowres[job - b->slices - b->finish];
        if (f == h->fenc && b->input) {
            // Taken after every slice, so every conversion has begun.
            for (int v; (v = converted.load(std::memory_order_acquire)) < b->slices;)
                converted.wait(v, std::memory_order_acquire);
        } else if (f == h->input_pending.frame) {
            input_pending_convert(h, f);
        }
        vorq_frame_finish_lowres(&h->dsp.mc, f);
    }
}

// Input pictures whose half-resolution planes are still to be made: the
// batch makes them on threads whose slices are done. No slice reads them.
int lowres_pending_collect(const vorq_encoder *h, vorq_frame **out) {
    int n = 0;
    if (h->fenc && h->fenc->lowres_pending) out[n++] = h->fenc;
    for (vorq_frame *const *list : {h->frames.current, h->frames.next})
        for (int i = 0; list[i]; i++)
            if (list[i]->lowres_pending) out[n++] = list[i];
    return n;
}

}  // namespace

int64_t slices_write(vorq_encoder *h) {
    const int n = h->params.slices;
    slice_batch b = {};
    b.h = h;
    b.slices = n;
    b.filter = slices_deblock_picture(h, &b.deblock) != 0;
    b.measure = h->params.psnr != 0;
    b.reference = h->nal_ref_idc != 0;
    b.finish = b.filter || b.measure || b.reference;
    b.hpel_end = -HPEL_MARGIN;
    b.lowres_count = lowres_pending_collect(h, b.lowres);
    b.input = h->input_pending.frame == h->fenc ? h->input_pending.picture : nullptr;
    slices_layout(h, b.filter, b.reference);
    // Each slice writes into an area of its own, its share of the room after
    // the picture's headers by macroblock count, so that slices coded at once
    // never touch each other's bytes. A slice that outgrows its area sets
    // overflow and the picture is coded again in a larger buffer. The areas
    // depend on the slice count only, never on the threads.
    uint8_t *const start = h->out.bs.cur;
    const int64_t room = h->out.buffer + h->out.buffer_size - start;
    const mb_picture picture = slices_mb_picture(h);
    mb_picture_init(&picture, h->sh.slice_type);
    for (int i = 0; i < n; i++) {
        vorq_slice *sl = h->slices[i];
        slice_setup(h, sl, i, n);
        const int64_t from = room * sl->sh.first_mb / h->mb_count, to = room * sl->sh.last_mb / h->mb_count;
        bits_init(&sl->bs, start + from, (int)(to - from));
        sl->rows_done = 0;
    }
#ifdef VORQ_JOB_TIMES
    std::vector<int64_t> job_ns((size_t)(n + b.finish + b.lowres_count));
    b.job_ns = job_ns.data();
    std::vector<int64_t> job_start(job_ns.size()), job_end(job_ns.size());
    b.job_start = job_start.data();
    b.job_end = job_end.data();
    b.batch_wall = wall_ns();
    job_times_print(b, -1);
#endif
    pool_run(h->pool, n + b.finish + b.lowres_count, batch_job, &b);
#ifdef VORQ_JOB_TIMES
    job_times_print(b, n + b.finish + b.lowres_count);
#endif
    for (int i = 0; i < 3; i++) h->recon_ssd[i] = b.ssd[i];
    // The waiting picture is converted now, by its slices or its lowres job.
    bool converted = b.input != nullptr;
    for (int i = 0; i < b.lowres_count; i++) converted |= b.lowres[i] == h->input_pending.frame;
    if (converted) h->input_pending.frame = nullptr;

    // The units follow each other after the headers, in slice order, as the
    // caller may expect of one picture. Each moves towards the buffer start,
    // so it never lands on a unit not yet moved.
    bool overflow = false;
    for (int i = 0; i < n; i++) overflow |= h->slices[i]->bs.overflow != 0;
    if (!overflow) {
        uint8_t *to = start;
        for (int i = 0; i < n; i++) {
            vorq_nal &nal = h->slices[i]->nal;
            if (nal.payload_size > 0 && nal.payload != to) memmove(to, nal.payload, (size_t)nal.payload_size);
            nal.payload = to;
            to += nal.payload_size;
        }
    }
    return slices_merge(h, n);
}
