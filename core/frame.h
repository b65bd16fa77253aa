// Frame store: internal pictures with padded planes, half-pel planes, lowres
// planes and per-macroblock motion data, and the frame lists.
#pragma once

#include "core/common.h"

// What the frames of a store are allocated for: the picture size and the
// optional planes and arrays the coding settings need.
struct vorq_frame_format {
    int width, height;   // luma samples of the input pictures
    int lowres;          // half-resolution planes for the look-ahead
    int integral;        // integral plane for the exhaustive motion search
    int list1_motion;    // list-1 motion arrays (B pictures)
    int cabac;           // CABAC neighbour arrays (chroma mode, mvd)
};

struct vorq_frame {
    int width, height;  // luma samples of the input pictures (vorq_frame_format)
    int poc;
    int type;
    int qp_plus1;
    int64_t pts;
    int frame_number;   // display order
    int frame_num;      // slice-header frame_num it was coded with
    int kept_as_ref;

    int plane_count;
    int stride[4];
    int lines[4];
    int stride_lowres;
    int lines_lowres;
    uint8_t *plane[4];
    uint8_t *filtered[4];  // 0: plane[0]; 1 H, 2 V, 3 HV half-pel planes
    uint8_t *lowres[4];
    int lowres_pending;  // the lowres planes of the current picture are not made yet
    uint16_t *integral;

    void *buffer[12];  // each plane's start, border included
    void *block[12];   // what was allocated for buffer[i], to free

    // What the picture's macroblocks were coded with, written by the slices
    // and read by the deblocking filter and by later pictures. By mb_xy
    // unless stated.
    int8_t *mb_type;                 // stored classes
    int16_t (*mv[2])[2];             // b4 indexing; list 1 with B pictures only
    int8_t *ref[2];                  // b8 indexing
    int8_t *qp;
    int16_t *cbp;
    int8_t (*intra4x4_pred_mode)[7];
    uint8_t (*non_zero_count)[24];
    int8_t *transform_size;
    int8_t *direct_flags;            // direct 8x8 blocks of B macroblocks (CABAC contexts)
    int8_t *chroma_pred_mode;        // CABAC only
    int16_t (*mvd[2])[2];            // b4 indexing, CABAC only
    int ref_count[2];
    int ref_poc[2][16];

    // Indexed by distance from past and future reference: 18 x 18 so that the
    // largest B run (16 pictures) plus both references fits.
    int cost_est[18][18];
    int intra_mb_count[18];
};

// Frame lists hold this many entries plus a terminating null.
#define FRAME_LIST_SIZE 19
#define FRAME_LIST_SLOTS (FRAME_LIST_SIZE + 1)

vorq_frame *vorq_frame_new(const vorq_frame_format *format);
void vorq_frame_delete(vorq_frame *frame);

// Converts an input picture of the frame's size into the frame with the table
// of conversions; a picture it cannot read is refused (-1) with a message
// through the callback of `log`.
struct vorq_csp_table;
int vorq_frame_copy_picture(const vorq_csp_table *csp, vorq_frame *dst, const vorq_picture *src,
                            const vorq_params *log);
// The same in two steps: the check (and the picture's type, QP and time
// stamp), then the samples of luma lines first .. end - 1, which bands of the
// picture may convert on several threads at once. Lines go in pairs: both
// bounds are rounded down to even (an end at or past the height is the
// height), so bands that share a bound, even an odd one, never overlap.
int vorq_frame_check_picture(vorq_frame *dst, const vorq_picture *src, const vorq_params *log);
void vorq_frame_convert_rows(const vorq_csp_table *csp, vorq_frame *dst, const vorq_picture *src, int first,
                             int end);
void vorq_frame_expand_border(vorq_frame *frame);
void vorq_frame_expand_border_filtered(vorq_frame *frame);
// The same for the half-sample lines first .. end - 1 (counted like those of
// vorq_frame_filter_hpel_rows, from -HPEL_MARGIN), right after they are
// interpolated, while they are still in the caches: the borders beside
// them, the lines above the planes with the first line and those below
// with the last. Ranges that cover every line, in order, give what the
// whole pass gives.
void vorq_frame_expand_border_filtered_rows(vorq_frame *frame, int first, int end);
void vorq_frame_expand_border_lowres(vorq_frame *frame);
// Pads the picture to whole macroblocks by replicating its last column and row.
void vorq_frame_expand_border_mod16(vorq_frame *frame);
void plane_expand_border(uint8_t *pix, int stride, int height, int border);
// vorq_frame_expand_border for a picture made row by row: the borders beside
// macroblock rows first .. end - 1 of every plane, the lines above the
// picture with row 0 and those below with the last row. Rows given in any
// order, each once, give what vorq_frame_expand_border gives.
void vorq_frame_expand_border_rows(vorq_frame *frame, int first, int end);

void vorq_frame_put(vorq_frame **list, vorq_frame *frame);
vorq_frame *vorq_frame_shift(vorq_frame **list);
void vorq_frame_sort(vorq_frame **list, int by_type);
int vorq_frame_list_count(vorq_frame *const *list);

// Whole-picture filters run by the pipeline. Half-pel interpolation fills
// filtered[1..3] of a reconstructed reference; lowres generation fills lowres[0..3] of an input frame and marks
// its cost estimates as not yet computed.
void vorq_frame_filter_hpel(const struct mc_table *mc, vorq_frame *frame);
// The same in two steps: the half samples of lines first .. end - 1 (the
// interpolation covers the lines from -HPEL_MARGIN to lines[0] + HPEL_MARGIN;
// it reads the luma three lines beyond its own, borders replicated), which
// may run a range at a time on several threads or behind the making of the
// picture, and the integral plane (exhaustive search only) over the whole
// picture.
#define HPEL_MARGIN 8
void vorq_frame_filter_hpel_rows(const struct mc_table *mc, vorq_frame *frame, int first, int end);
void vorq_frame_filter_integral(vorq_frame *frame);
void vorq_frame_init_lowres(const struct mc_table *mc, vorq_frame *frame);
// vorq_frame_init_lowres in two steps, so that the planes can be made later
// or on another thread: the first marks the estimates as not yet computed and
// the planes as not yet made, the second makes them unless they are made.
void vorq_frame_defer_lowres(vorq_frame *frame);
void vorq_frame_finish_lowres(const struct mc_table *mc, vorq_frame *frame);

// Converts the luma lines first .. end - 1 (even) and their chroma lines.
typedef void (*csp_convert_fn)(vorq_frame *frame, const vorq_image *img, int width, int height, int first,
                               int end);
struct vorq_csp_table {
    csp_convert_fn convert[8];  // I420, I422, I444, YV12, YUYV, RGB, BGR, BGRA
};
void vorq_csp_init(unsigned int cpu, int internal_csp, vorq_csp_table *table);
