// Slice header and the slice coding loop.
#pragma once

#include "core/deblock.h"
#include "encoder/encoder.h"

// Fills the header of the picture being set up from the encoder's reference
// lists and settings; idr_pic_id is -1 for a non-IDR picture.
void slice_header_init(vorq_encoder *h, vorq_slice_header *sh, int slice_type, int idr_pic_id, int frame_num,
                       int qp);
void slice_header_write(vorq_bs *s, const vorq_slice_header *sh, int nal_ref_idc);

// Codes the picture as `slices` slices, each a NAL unit after the units
// already in the table, on the encoder's threads. Returns the payload bytes
// of the slice NAL units. A slice that did not fit leaves `overflow` set in
// h->out.bs.
int64_t slices_write(vorq_encoder *h);
// Converts the samples of `f` now if they wait for the batch (any waiting
// picture when f is null).
void input_convert_pending(const vorq_encoder *h, const vorq_frame *f);
// Cuts `rows` macroblock rows into n slices (1 <= n <= rows) of whole rows,
// first_row[i] being slice i's first row, from the estimated work of each row
// (cost, all >= 0) and of finishing each row behind the slices (`finish`:
// filtering and the like, done from the top by one job that the thread of a
// slice takes when it is done). The cut makes the longest thread shortest
// when each slice has a thread: the lower slices end later, each early enough
// for the finishing job to pass its rows without waiting, and slice 0 early
// enough for its thread to take that job. Every slice keeps at least one
// row. With no estimate (cost null, or no work at all) the rows are shared
// as evenly as integer division makes them, i x rows / n.
void slice_layout_cut(const int64_t *cost, int rows, int n, int64_t finish, int *first_row);
// Once the picture is final: blends its row costs into the history of its
// slice type, which the next picture of that type is cut from.
void slices_history_update(vorq_encoder *h);
// Slice i of n: the picture's header with the slice's macroblock range.
void slice_setup(const vorq_encoder *h, vorq_slice *sl, int i, int n);
// Codes one slice into sl->bs, from the header set up in sl->sh.
void slice_write(const vorq_encoder *h, vorq_slice *sl);
// Appends the n slices' NAL units to h->out in slice order, sums their
// statistics into h->frame_stats and their overflow into h->out.bs.
// Returns the slices' payload bytes.
int64_t slices_merge(vorq_encoder *h, int n);
// Once the picture is final (it will not be coded again): adds what the
// slices gathered for later pictures (noise-reduction sums) to the encoder.
void slices_accept(vorq_encoder *h, int n);

// The in-loop filter's view of the reconstruction h->fdec: its planes and
// macroblock arrays, with the filter settings of the picture's slice headers
// and parameter set. Returns 0 when there is nothing to filter (the filter is
// off, or no macroblock data was stored).
int slices_deblock_picture(const vorq_encoder *h, deblock_picture *pic);

// The macroblock functions' view of the picture being coded: the encoder's
// source, reconstruction, reference lists and settings.
mb_picture slices_mb_picture(const vorq_encoder *h);
// Sets the slice's macroblock context up for the picture and the slice's
// header sl->sh.
void slice_mb_init(const vorq_encoder *h, vorq_slice *sl);
