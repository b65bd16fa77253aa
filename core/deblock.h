// The in-loop deblocking filter: the edge filters in their function table and
// the whole-picture filter that derives boundary strengths and thresholds
// from the per-macroblock data of the coded picture.
#pragma once

#include "core/common.h"

// Every edge filter takes a pointer to the first sample on the q side of the
// edge (the upper-most sample right of a vertical edge, the left-most sample
// below a horizontal edge), the stride, and alpha and beta. A luma edge is 16
// samples long in four segments of 4 lines, a chroma edge 8 samples long in
// four segments of 2 lines.
//
// The normal filters take one value per segment: for luma tC0, a negative
// value leaving its segment untouched; for chroma the tc used (tC0 + 1), a
// value of 0 or less leaving its segment untouched.
typedef void (*deblock_inter_fn)(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]);
typedef void (*deblock_intra_fn)(pixel *pix, intptr_t stride, int alpha, int beta);
// The same chroma edge of both planes (Cb at cb, Cr at cr, each with its own
// stride) with the same thresholds: what the one-plane filters do to each.
typedef void (*deblock_chroma2_fn)(pixel *cb, pixel *cr, intptr_t stride_cb, intptr_t stride_cr, int alpha, int beta,
                                   const int8_t tc[4]);
typedef void (*deblock_chroma2_intra_fn)(pixel *cb, pixel *cr, intptr_t stride_cb, intptr_t stride_cr, int alpha,
                                         int beta);

// The boundary strengths (0, 1 or 2) of every edge of one macroblock that is
// not intra, from its motion and coded blocks: bs[dir][edge][k] for vertical
// (dir 0) and horizontal (dir 1) edges 0..3, segment k along the edge.
// ref[l] points at the macroblock's first 8x8 entry (ref_stride apart per row
// of 8x8 blocks), mv[l] at its first 4x4 vector (mv_stride per row of 4x4
// blocks); lists 0 .. list_count - 1 are compared. coded[0..2] are the blocks
// with coefficients of the macroblock, its left and its upper neighbour, one
// bit per 4x4 block in block order. `neighbours` (NEIGHBOUR_LEFT,
// NEIGHBOUR_TOP) says which neighbours exist: edge 0 towards a missing one
// reads nothing there and has strength 0.
typedef void (*deblock_strength_fn)(const int8_t *const ref[2], int ref_stride, const int16_t (*const mv[2])[2],
                                    int mv_stride, int list_count, const unsigned coded[3], unsigned neighbours,
                                    uint8_t bs[2][4][4]);

// Index 0 of each pair filters a horizontal edge (samples a stride apart),
// index 1 a vertical edge (samples adjacent in a row).
struct deblock_table {
    deblock_inter_fn deblock_luma[2];
    deblock_inter_fn deblock_chroma[2];
    deblock_intra_fn deblock_luma_intra[2];
    deblock_intra_fn deblock_chroma_intra[2];
    deblock_chroma2_fn deblock_chroma2[2];
    deblock_chroma2_intra_fn deblock_chroma2_intra[2];
    deblock_strength_fn strengths;
};

// Fills every slot with the plain definition, then with the vector variants the
// CPU flags allow (flags the processor lacks are ignored).
void deblock_init(unsigned int cpu, deblock_table *t);

// Plain definitions.
void deblock_h_luma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_v_luma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_h_chroma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]);
void deblock_v_chroma_c(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]);
void deblock_h_luma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_v_luma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_h_chroma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_v_chroma_intra_c(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_strengths_c(const int8_t *const ref[2], int ref_stride, const int16_t (*const mv[2])[2], int mv_stride,
                         int list_count, const unsigned coded[3], unsigned neighbours, uint8_t bs[2][4][4]);

#if VORQ_X86
void deblock_h_luma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_v_luma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_h_chroma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]);
void deblock_v_chroma_sse2(pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]);
void deblock_h_luma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_v_luma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_h_chroma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_v_chroma_intra_sse2(pixel *pix, intptr_t stride, int alpha, int beta);
void deblock_h_luma_intra_avx2(pixel *pix, intptr_t stride, int alpha, int beta);
#endif

// Everything the picture filter reads: the reconstructed planes and the
// per-macroblock data that the macroblock coder stored for the picture.
struct deblock_picture {
    pixel *plane[3];
    int stride[3];
    int mb_width, mb_height;

    const int8_t *mb_type;                 // stored classes, by mb_xy
    const int8_t *qp;                      // by mb_xy
    const uint8_t (*non_zero_count)[24];   // by mb_xy; luma 0..15 in block order
    const int8_t *transform_size;          // by mb_xy; null: no 8x8 transform
    const int16_t (*mv[2])[2];             // b4 indexing, 4 * mb_width per row
    const int8_t *ref[2];                  // b8 indexing, 2 * mb_width per row
    int list_count;                        // motion lists compared: 0 (I), 1 (P), 2 (B)

    int alpha_offset;                      // FilterOffsetA: twice the coded value
    int beta_offset;                       // FilterOffsetB
    int chroma_qp_offset;

    // When set, edges between macroblocks of different slices are left alone
    // (disable_deblocking_filter_idc 2). slice_first_mb lists the first
    // macroblock of every slice in increasing order.
    int skip_slice_edges;
    int slice_count;
    const int *slice_first_mb;
};

// Points `pic` at the planes and macroblock arrays of frame `f`, a picture of
// mb_width x mb_height macroblocks whose slices are of type slice_type (the
// motion lists compared follow from it and from the arrays the frame has).
// The filter settings are left at their neutral values: no offsets, one
// slice. Returns 0, with `pic` cleared, when the frame holds no macroblock
// data to read.
struct vorq_frame;
int deblock_picture_of_frame(deblock_picture *pic, const vorq_frame *f, int mb_width, int mb_height, int slice_type);

// Filters the whole picture in macroblock raster order, as a decoder does.
void deblock_picture_run(const deblock_table *t, const deblock_picture *pic);
// Filters macroblock rows first_row .. end_row - 1 alone. Filtering a row
// reads and changes the bottom lines of the row above, so the rows above must
// be filtered already: rows filtered one after another from the top give
// exactly what deblock_picture_run gives, while the rows below may still be
// in the making.
void deblock_picture_rows(const deblock_table *t, const deblock_picture *pic, int first_row, int end_row);

// The four boundary strengths of edge `edge` (0..3) of macroblock (mb_x, mb_y)
// in direction `dir` (0: vertical edges, 1: horizontal edges), for the
// segments k = 0..3 along the edge. Edge 0 must have a neighbour.
void deblock_strengths(const deblock_picture *pic, int mb_x, int mb_y, int dir, int edge, uint8_t bs[4]);
