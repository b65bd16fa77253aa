// The encoder context and the internal operations of the encoder core.
#pragma once

#include <exception>

#include "core/bs.h"
#include "core/cabac.h"
#include "core/common.h"
#include "core/cqm.h"
#include "core/dct.h"
#include "core/pixel.h"
#include "core/deblock.h"
#include "core/dsp.h"
#include "core/predict.h"
#include "core/quant.h"
#include "core/frame.h"
#include "core/macroblock.h"
#include "core/mc.h"
#include "core/nal.h"
#include "core/set.h"
#include "encoder/rdo.h"

// NAL units of a picture besides its slices: access unit delimiter, version
// SEI, SPS and PPS.
#define VORQ_NAL_HEADERS 4
// Threads beyond this many would wait more than they code on any picture
// size the encoder takes.
#define VORQ_THREAD_MAX 64


struct vorq_slice_header {
    const vorq_sps *sps;
    const vorq_pps *pps;

    int slice_type;
    int first_mb;
    int last_mb;  // exclusive
    int pps_id;
    int frame_num;
    int field_pic;
    int bottom_field;
    int idr_pic_id;  // -1 when not IDR
    int poc_lsb;
    int delta_poc_bottom;
    int delta_poc[2];
    int redundant_pic_cnt;
    int direct_spatial_mv_pred;
    int num_ref_idx_override;
    int num_ref_idx_l0_active;
    int num_ref_idx_l1_active;
    int ref_pic_list_order_l0;
    int ref_pic_list_order_l1;
    struct { int idc, arg; } ref_pic_list_order[2][16];
    int cabac_init_idc;
    int qp;
    int qp_delta;
    int sp_for_switch;
    int qs_delta;
    int disable_deblocking_filter_idc;
    int alpha_c0_offset;  // the filter's value: twice what the syntax carries
    int beta_offset;
};

// Per-picture counters: each slice gathers its own from zero, and the
// picture's are their sum (slices_merge).
struct vorq_frame_stats {
    // Bit counts: a large I_PCM picture alone exceeds 2^31 bits.
    int64_t intra_texture_bits;
    int64_t inter_texture_bits;
    int64_t header_bits;
    int64_t misc_bits;
    int mb_count[MB_CLASS_COUNT];
    int mb_count_i;
    int mb_count_p;
    int mb_count_skip;
    int dct8x8_count[2];
    int part_size_count[7];
    int ref_count_stat[16];
    // Sums of whole-picture costs overflow 32 bits on large or noisy pictures.
    int64_t intra_cost;
    int64_t inter_cost;
};

struct vorq_stats {
    int slice_count[5];
    int64_t slice_size[5];
    int slice_qp_sum[5];
    int64_t sqe_sum[5];
    float psnr_avg_sum[5];
    float psnr_y_sum[5];
    float psnr_u_sum[5];
    float psnr_v_sum[5];
    int64_t mb_count[5][MB_CLASS_COUNT];
    int64_t dct8x8_count[2];
    int64_t part_size_count[2][7];
    int64_t ref_count_stat[2][16];
};

struct vorq_ratecontrol;
struct vorq_pool;

// One row of a lowres estimate made on several threads: its sum, its intra
// blocks, and the blocks done so far (published atomically, with release
// order, for the row below).
struct vorq_lookahead_row {
    int64_t cost;
    int intra;
    int done;
};

// Everything one slice writes while it is coded. Slices read the encoder only
// through `const vorq_encoder *` (settings, parameter sets, reference lists,
// the DSP tables, the noise-reduction offsets); besides their own context
// they write only the reconstruction and the per-picture arrays of their own
// macroblocks, and the output bytes of their own area. What they gather is
// added to the encoder's state in slice order by slices_merge once the
// picture is accepted, so a picture coded again leaves no trace.
struct vorq_slice {
    vorq_slice_header sh;  // the picture's header with this slice's macroblock range
    vorq_mb mb;            // the current macroblock's context
    vorq_cabac cabac;
    vorq_bs bs;            // writes only inside the slice's output area
    vorq_nal nal;          // the slice's NAL unit
    vorq_frame_stats stats;
    // Noise-reduction statistics of this slice's blocks, by category.
    uint32_t nr_sum[4][64];
    uint32_t nr_count[4];
    int intra_count;  // intra macroblocks coded so far in the slice (fast intra decision)
    // Macroblock rows of the slice coded so far, published (atomically, with
    // release order) after each row for the job that filters the picture
    // behind the slices.
    int rows_done;
    // Estimated coding work of the slice's current macroblock row, stored
    // in the encoder's row_cost at the row's end.
    int64_t row_work;
};

struct vorq_encoder {
    vorq_params params;

    // The slice contexts, params.slices of them, allocated at open, and the
    // first macroblock of each slice of the picture being coded (cut again
    // for every picture, always at whole rows, by slices_write).
    vorq_slice **slices;
    int *slice_first_mb;
    // Estimated coding work of each macroblock row (mb_height entries): of
    // the picture being coded, each slice writing its own rows, and by slice
    // type (P, B, I) a blend of the accepted pictures of that type, from
    // which the next picture's slices are cut at equal work. Counted from
    // what the analysis decided, never from clock time, so the cut depends
    // on the input and the settings only.
    int64_t *row_cost;
    int64_t *row_history[3];
    bool row_history_valid[3];
    // The workers that code the slices; null with one thread.
    vorq_pool *pool;
    // With workers, the samples of the picture taken in by the current call
    // are converted by the batch that codes it, each slice its own rows (so
    // they are in the caches of the thread that codes them, and no thread
    // copies the whole picture alone), or whole by whatever reads them
    // first. Never left past the call: the caller's picture is only valid
    // during it. Changed through a const encoder by the estimates that may
    // need the samples early.
    mutable struct {
        vorq_frame *frame;  // null when no picture waits
        const vorq_picture *picture;
    } input_pending;
    // With workers: the rows of a lowres estimate, mb_height of them.
    vorq_lookahead_row *lookahead_rows;

    // Output state
    struct {
        int nal_count;
        int nal_max;  // VORQ_NAL_HEADERS + params.slices
        vorq_nal *nal;
        uint8_t *buffer;
        int64_t buffer_size;
        vorq_bs bs;
    } out;

    // Private copies of the caller's strings (the params point at them).
    char *stat_out_copy;
    char *stat_in_copy;
    char *rceq_copy;
    char *zones_copy;
    char *cqmfile_copy;

    int frame_count;
    int frame_num;
    int idr_pic_id;

    vorq_sps sps;
    vorq_pps pps;
    vorq_cqm_tables cqm;
    int lossless;
    int mb_width;
    int mb_height;
    int mb_count;

    // Frame bookkeeping
    struct {
        int max_ref0;
        int max_ref1;
        int max_dpb;
        int delay;
        int have_lowres;
        vorq_frame *current[FRAME_LIST_SLOTS];
        vorq_frame *next[FRAME_LIST_SLOTS];
        vorq_frame *free_frames[FRAME_LIST_SLOTS];
        vorq_frame *reference[FRAME_LIST_SLOTS];  // max_dpb frames + null
        vorq_frame *last_nonb;
        int last_idr;
        int input_count;
    } frames;

    vorq_frame *fenc;
    vorq_frame *fdec;
    int ref0_count;
    int ref1_count;
    vorq_frame *ref0[16];
    vorq_frame *ref1[16];
    int reorder_l0;

    int nal_unit_type;
    int nal_ref_idc;
    int slice_type;

    vorq_slice_header sh;  // the picture's; each slice copies it with its own range
    vorq_frame_stats frame_stats;  // the coded picture's, summed over its slices
    // Squared error of the picture just coded (filtered) against its source,
    // per plane, when PSNR is measured: summed row by row behind the slices.
    uint64_t recon_ssd[3];
    // Noise reduction by category (intra 4x4, inter 4x4, intra 8x8, inter
    // 8x8): the sums of the accepted pictures and the offsets derived from
    // them after each picture.
    struct {
        uint32_t sum[4][64];
        uint32_t count[4];
        int32_t offset[4][64];
    } nr;
    // Best 16x16 vector per list and reference of every macroblock of the
    // picture being coded (by mb_xy): candidates for the neighbours' searches.
    int16_t (*mvr[2][16])[2];
    vorq_stats stats;
    vorq_ratecontrol *rc;
    vorq_csp_table csp;

    // Primitive tables, filled at open for params.cpu, read-only afterwards.
    vorq_dsp dsp;
    // Trellis prefix costs, built at open, read-only afterwards.
    rd_tables rd;
};

int validate_params(vorq_encoder *h);
// A frame of the store allocated for the encoder's picture size and settings
// (null when out of memory).
vorq_frame *encoder_frame_new(const vorq_encoder *h);

// Frames per second for rate and timing arithmetic: the caller's fraction
// when both terms are positive, else 25 (the default), never a division by 0.
double encoder_fps(const vorq_params *p);

// Pipeline (pipeline.cpp): the scene-cut test on the P picture just coded
// (h->fenc, with the costs in h->frame_stats), and the re-typing of the
// pictures when it finds a cut.
bool scene_cut_detected(vorq_encoder *h);
// How much cheaper inter prediction must be than intra, as a fraction, for a
// P picture `gop` pictures after the last IDR not to count as a scene cut.
float scene_cut_bias(const vorq_params *p, int gop);
void scene_cut_retype(vorq_encoder *h);

// Statistics (stats.cpp)
void frame_stats_add(vorq_frame_stats *dst, const vorq_frame_stats *src);
void stats_print_summary(vorq_encoder *h);
// psnr(sse, n) in dB over n samples of 8 bits; 100 for a (near) exact match.
double stats_psnr(int64_t sse, int64_t n);

// The C entry points let no C++ exception out (a standard container that
// cannot allocate throws): run f, and on a throw log "<what> failed: ..."
// through the settings' log (null: the default sink) and return fallback.
template <class R, class F>
R no_exception_out(const vorq_params *log, const char *what, R fallback, F &&f) {
    try {
        return f();
    } catch (const std::exception &e) {
        vorq_log_params(log, VORQ_LOG_ERROR, "%s failed: %s\n", what, e.what());
    } catch (...) {
        vorq_log_params(log, VORQ_LOG_ERROR, "%s failed\n", what);
    }
    return fallback;
}

// Output
// The encoder's own units (delimiter, SEI, parameter sets) in h->out.
// Returns 0, or -1 when the NAL table is full (nothing is begun).
int nal_begin(vorq_encoder *h, int type, int ref_idc);
void nal_finish(vorq_encoder *h);
