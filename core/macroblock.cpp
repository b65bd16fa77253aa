// Macroblock neighbour context: per-picture arrays, cache load and save, and
// the H.264 motion-vector, intra-mode and coefficient-count predictors.
#include "core/macroblock.h"

#include <cstdlib>
#include <initializer_list>

#include "core/frame.h"
#include "core/mc.h"

// Moves motion, mode and coefficient data between the picture's arrays and a cache eight entries
// wide, where an entry's left neighbour is at -1 and the one above at -8. mb_context_init comes
// first, then mb_slice_init for each slice, which points the context at the arrays of the picture
// being coded. For each macroblock, mb_cache_load copies the neighbours in, the predictors and
// mb_mc work on the cache, and mb_cache_save writes the result back for later macroblocks and
// pictures. scan8 turns a block number into its cache entry: luma block 6 is at 6 + 2 * 8 = 22.
const int scan8[24] = {
    // luma, H.264 block order
    4 + 1 * 8, 5 + 1 * 8, 4 + 2 * 8, 5 + 2 * 8, 6 + 1 * 8, 7 + 1 * 8, 6 + 2 * 8, 7 + 2 * 8,
    4 + 3 * 8, 5 + 3 * 8, 4 + 4 * 8, 5 + 4 * 8, 6 + 3 * 8, 7 + 3 * 8, 6 + 4 * 8, 7 + 4 * 8,
    // Cb, Cr
    1 + 1 * 8, 2 + 1 * 8, 1 + 2 * 8, 2 + 2 * 8,
    1 + 4 * 8, 2 + 4 * 8, 1 + 5 * 8, 2 + 5 * 8,
};

namespace {

template <typename T>
T *alloc_array(size_t count) {
    void *p = vorq_malloc(count * sizeof(T));
    if (p) memset(p, 0, count * sizeof(T));
    return (T *)p;
}

// Neighbour availability of the 8x8 and 4x4 blocks, derived from the
// macroblock's own flags. A block's neighbour inside the macroblock is always
// there when it precedes the block in coding order; a neighbour across the
// macroblock edge exists when that macroblock does.
void fill_block_neighbours(vorq_mb &m) {
    const unsigned n = m.neighbour;
    const bool L = n & NEIGHBOUR_LEFT, T = n & NEIGHBOUR_TOP, TR = n & NEIGHBOUR_TOPRIGHT;
    const unsigned all = NEIGHBOUR_LEFT | NEIGHBOUR_TOP | NEIGHBOUR_TOPRIGHT | NEIGHBOUR_TOPLEFT;

    // Top-left block: its own edges are the macroblock's.
    const unsigned b0 = (n & (NEIGHBOUR_LEFT | NEIGHBOUR_TOP | NEIGHBOUR_TOPLEFT)) | (T ? NEIGHBOUR_TOPRIGHT : 0);
    // Top-right 8x8 / rightmost 4x4 of the first row: its top-right lies in
    // the upper-right macroblock.
    const unsigned b_topright = NEIGHBOUR_LEFT | (T ? NEIGHBOUR_TOP | NEIGHBOUR_TOPLEFT : 0) | (TR ? NEIGHBOUR_TOPRIGHT : 0);
    // Left column below the first row: left and top-left come from the left macroblock.
    const unsigned b_left = NEIGHBOUR_TOP | NEIGHBOUR_TOPRIGHT | (L ? NEIGHBOUR_LEFT | NEIGHBOUR_TOPLEFT : 0);
    // Top row inside: top, top-left and top-right from the upper macroblock.
    const unsigned b_top = NEIGHBOUR_LEFT | (T ? NEIGHBOUR_TOP | NEIGHBOUR_TOPLEFT | NEIGHBOUR_TOPRIGHT : 0);
    // Blocks whose top-right is coded later (or lies in the next macroblock).
    const unsigned b_no_tr = NEIGHBOUR_LEFT | NEIGHBOUR_TOP | NEIGHBOUR_TOPLEFT;

    m.neighbour8[0] = b0;
    m.neighbour8[1] = b_topright;
    m.neighbour8[2] = b_left;
    m.neighbour8[3] = b_no_tr;

    m.neighbour4[0] = b0;
    m.neighbour4[1] = m.neighbour4[4] = b_top;
    m.neighbour4[5] = b_topright;
    m.neighbour4[2] = m.neighbour4[8] = m.neighbour4[10] = b_left;
    // Block 6 (at 8,4) has blocks 3, 4, 1 and 5 of this macroblock as its
    // left, top, top-left and top-right: all coded before it.
    m.neighbour4[6] = m.neighbour4[9] = m.neighbour4[12] = m.neighbour4[14] = all;
    // Block 3 at (4,4), for instance, would need block 4 at (8,0), which is coded after it; block
    // 7 at (12,4) would need the macroblock to the right.
    m.neighbour4[3] = m.neighbour4[7] = m.neighbour4[11] = m.neighbour4[13] = m.neighbour4[15] = b_no_tr;
}

bool is_skip(int t) { return t == MB_P_SKIP || t == MB_B_SKIP; }

}  // namespace

// Clears the whole context, so it must run before any slice is set up. The strides equal the
// picture width in macroblocks, 8x8 blocks and 4x4 blocks: rows follow each other without padding.
void mb_context_init(vorq_mb *mb, int mb_width, int mb_height) {
    vorq_mb &m = *mb;
    memset(mb, 0, sizeof(*mb));
    m.mb_width = mb_width;
    m.mb_height = mb_height;
    m.mb_stride = mb_width;
    m.b8_stride = 2 * mb_width;
    m.b4_stride = 4 * mb_width;
    // -2 means "no such block". The entries right of the macroblock (16, 24, 32) are not written
    // by the load, so they keep this value, and mb_predict_mv relies on it to reject a top-right
    // neighbour there.
    memset(m.cache.ref, -2, sizeof(m.cache.ref));
    // The table starts two entries into its buffer so that it can be indexed with the negative
    // references -1 and -2, which map to themselves.
    m.map_col_to_list0 = m.map_col_to_list0_buf + 2;
    m.map_col_to_list0[-1] = -1;
    m.map_col_to_list0[-2] = -2;
    for (int j = 0; j < 16; j++)
        for (int i = 0; i < 16; i++) {
            // Neutral values until mb_bipred_init runs: a factor of 256 leaves a vector unscaled
            // after the shift by 8, and 32 is half of the weight total of 64.
            m.dist_scale_factor[j][i] = 256;
            m.bipred_weight[j][i] = 32;
        }
}

// Records in the frame itself which picture each reference index meant. Later pictures read this
// when the frame is their co-located or nearest reference, at a time when the lists it was coded
// with are gone. The frame holds 16 entries per list, so the counts must not exceed that.
void mb_picture_init(const mb_picture *pic, int slice_type) {
    vorq_frame *fdec = pic->fdec;
    fdec->ref_count[0] = pic->ref_count[0];
    fdec->ref_count[1] = pic->ref_count[1];
    for (int j = 0; j < pic->ref_count[0]; j++) fdec->ref_poc[0][j] = pic->ref[0][j]->poc;
    if (slice_type == SLICE_TYPE_B)
        for (int j = 0; j < pic->ref_count[1]; j++) fdec->ref_poc[1][j] = pic->ref[1][j]->poc;
}

// The context copies the picture description but only borrows the frame's arrays, so the frame
// must outlive the slice. The counts passed here are the slice's own and may differ from those in
// the picture description, which the loops over references use.
void mb_slice_init(vorq_mb *mb, const mb_picture *pic, int slice_type, int first_mb, const int ref_count[2],
                   int direct_spatial) {
    vorq_mb &m = *mb;
    m.picture = *pic;
    m.slice_type = slice_type;
    m.direct_spatial = direct_spatial;
    const vorq_frame *fdec = pic->fdec;
    m.mb_type = fdec->mb_type;
    m.qp_array = fdec->qp;
    m.cbp_array = fdec->cbp;
    m.intra4x4_pred_mode = fdec->intra4x4_pred_mode;
    m.non_zero_count = fdec->non_zero_count;
    m.transform_size_array = fdec->transform_size;
    m.direct_flags_array = fdec->direct_flags;
    m.chroma_pred_mode_array = fdec->chroma_pred_mode;
    for (int l = 0; l < 2; l++) {
        m.mv[l] = fdec->mv[l];
        m.ref[l] = fdec->ref[l];
        m.mvd[l] = fdec->mvd[l];
        for (int r = 0; r < 16; r++) m.mvr[l][r] = pic->mvr[l][r];
    }
    m.slice_first_mb = first_mb;
    m.ref_count[0] = ref_count[0];
    m.ref_count[1] = ref_count[1];
    if (slice_type == SLICE_TYPE_I) m.ref_count[0] = m.ref_count[1] = 0;

    if (slice_type == SLICE_TYPE_B) {
        const vorq_frame *col = pic->ref_count[1] > 0 ? pic->ref[1][0] : nullptr;
        // Translates the co-located picture's list-0 indices into this picture's by comparing
        // picture order counts. If its reference 1 had count 4 and our list 0 holds counts 8, 4,
        // then entry 1 becomes 1; a picture no longer in the list gives -2, which makes temporal
        // direct prediction fail.
        for (int i = 0; col && i < col->ref_count[0] && i < 16; i++) {
            int r = -2;
            for (int j = 0; j < pic->ref_count[0]; j++)
                if (pic->ref[0][j]->poc == col->ref_poc[0][i]) {
                    r = j;
                    break;
                }
            m.map_col_to_list0[i] = r;
        }
    } else if (slice_type == SLICE_TYPE_P) {
        // P slices do not touch these flags per macroblock, so what an earlier B slice left is
        // cleared once here. B slices with CABAC clear them in every load.
        memset(m.cache.direct, 0, sizeof(m.cache.direct));
    }
}

// Expects mb_slice_init to have run and the macroblocks before this one in the slice to have been
// saved, since their entries in the picture arrays are what is read here.
void mb_cache_load(vorq_mb *mb, int mb_x, int mb_y) {
    vorq_mb &m = *mb;
    const int slice_type = m.slice_type;
    m.mb_x = mb_x;
    m.mb_y = mb_y;
    m.mb_xy = mb_x + mb_y * m.mb_stride;
    // Index of the macroblock's top-left 8x8 block. With 10 macroblocks per row the stride is 20,
    // so macroblock (3, 2) gives 2 * (3 + 2 * 20) = 86, that is row 4, column 6. The 4x4 index
    // below works the same way with 4 and a stride of 40.
    m.b8_xy = 2 * (mb_x + mb_y * m.b8_stride);
    m.b4_xy = 4 * (mb_x + mb_y * m.b4_stride);
    m.neighbour = 0;

    const vorq_frame *fenc = m.picture.fenc, *fdec = m.picture.fdec;
    for (int i = 0; i < 3; i++) {
        const int size = i ? 8 : 16;
        m.pic.stride[i] = fdec->stride[i];
        m.pic.fenc[i] = fenc->plane[i] + ((int64_t)mb_y * fenc->stride[i] + mb_x) * size;
        m.pic.fdec[i] = fdec->plane[i] + ((int64_t)mb_y * fdec->stride[i] + mb_x) * size;
    }
    const int lists = slice_type == SLICE_TYPE_B ? 2 : slice_type == SLICE_TYPE_P ? 1 : 0;
    for (int l = 0; l < lists; l++) {
        vorq_frame *const *refs = m.picture.ref[l];
        const int count = l ? m.picture.ref_count[1] : m.picture.ref_count[0];
        for (int j = 0; j < count && j < 16; j++) {
            const vorq_frame *r = refs[j];
            // Offsets use the reference's own strides, and the widening to 64 bits comes before
            // the multiplication so that the product is not formed in int.
            const int64_t off_y = ((int64_t)mb_y * r->stride[0] + mb_x) * 16;
            const int64_t off_c = ((int64_t)mb_y * r->stride[1] + mb_x) * 8;
            m.pic.ref[l][j][0] = r->plane[0] + off_y;
            // A reference without a half-pel plane keeps a null pointer here; adding the offset to
            // null would turn it into a bogus non-null address.
            for (int k = 1; k < 4; k++) m.pic.ref[l][j][k] = r->filtered[k] ? r->filtered[k] + off_y : nullptr;
            m.pic.ref[l][j][4] = r->plane[1] + off_c;
            m.pic.ref[l][j][5] = r->plane[2] + off_c;
            m.pic.integral[l][j] = r->integral ? r->integral + off_y : nullptr;
        }
    }

    // Macroblocks before the slice's first one count as absent even when they are inside the
    // picture, because prediction may not cross a slice boundary. In the top row the index above
    // is negative, so the same comparison covers the picture edge.
    const int first = m.slice_first_mb;
    const int top = m.mb_xy - m.mb_stride;
    int8_t *modes = m.cache.intra4x4_pred_mode;
    uint8_t *nnz = m.cache.non_zero_count;

    if (top >= first) {
        m.neighbour |= NEIGHBOUR_TOP;
        m.type_top = m.mb_type[top];
        for (int i = 0; i < 4; i++) modes[4 + i] = m.intra4x4_pred_mode[top][i];
        const uint8_t *t = m.non_zero_count[top];
        // Only the bottom row of the macroblock above matters: luma blocks 10, 11, 14 and 15, Cb
        // blocks 18 and 19, Cr blocks 22 and 23.
        nnz[4] = t[10];
        nnz[5] = t[11];
        nnz[6] = t[14];
        nnz[7] = t[15];
        nnz[1] = t[18];
        nnz[2] = t[19];
        nnz[25] = t[22];
        nnz[26] = t[23];
    } else {
        m.type_top = -1;
        for (int i = 0; i < 4; i++) modes[4 + i] = -1;
        // 0x80 lies above any real count, so mb_predict_non_zero_code can tell from the sum of two
        // entries whether a neighbour was absent.
        nnz[4] = nnz[5] = nnz[6] = nnz[7] = 0x80;
        nnz[1] = nnz[2] = nnz[25] = nnz[26] = 0x80;
    }

    const int left = m.mb_xy - 1;
    // The column test is needed as well: in column 0 the previous index is the last macroblock of
    // the row above, which can belong to the slice but is no left neighbour.
    if (mb_x > 0 && left >= first) {
        m.neighbour |= NEIGHBOUR_LEFT;
        m.type_left = m.mb_type[left];
        const int8_t *lm = m.intra4x4_pred_mode[left];
        // The saved modes are packed as mb_cache_save lays them out: 0 to 3 hold the bottom row, 4
        // to 6 the right column without its last block. That corner, block 15, is shared and comes
        // from entry 3.
        modes[11] = lm[4];
        modes[19] = lm[5];
        modes[27] = lm[6];
        modes[35] = lm[3];
        const uint8_t *l = m.non_zero_count[left];
        nnz[11] = l[5];
        nnz[19] = l[7];
        nnz[27] = l[13];
        nnz[35] = l[15];
        nnz[8] = l[17];
        nnz[16] = l[19];
        nnz[32] = l[21];
        nnz[40] = l[23];
    } else {
        m.type_left = -1;
        modes[11] = modes[19] = modes[27] = modes[35] = -1;
        nnz[11] = nnz[19] = nnz[27] = nnz[35] = 0x80;
        nnz[8] = nnz[16] = nnz[32] = nnz[40] = 0x80;
    }

    // In the last column, top + 1 would be the first macroblock of the current row, so the column
    // is tested before the slice.
    if (mb_x < m.mb_width - 1 && top + 1 >= first) {
        m.neighbour |= NEIGHBOUR_TOPRIGHT;
        m.type_topright = m.mb_type[top + 1];
    } else {
        m.type_topright = -1;
    }
    if (mb_x > 0 && top - 1 >= first) {
        m.neighbour |= NEIGHBOUR_TOPLEFT;
        m.type_topleft = m.mb_type[top - 1];
    } else {
        m.type_topleft = -1;
    }

    if (m.picture.dct8x8)
        m.neighbour_transform_8x8_count =
            ((m.neighbour & NEIGHBOUR_LEFT) && m.transform_size_array[left]) +
            ((m.neighbour & NEIGHBOUR_TOP) && m.transform_size_array[top]);

    const bool cabac = m.picture.cabac;
    for (int l = 0; l < lists; l++) {
        // Two negative values must stay apart in the reference cache: -2 for a neighbour that does
        // not exist, -1 (copied from the picture array) for one that exists but does not use this
        // list. The predictors fall back only on -2.
        int8_t *ref = m.cache.ref[l];
        int16_t(*mv)[2] = m.cache.mv[l];
        int16_t(*mvd)[2] = m.cache.mvd[l];
        const int8_t *fref = m.ref[l];
        int16_t(*fmv)[2] = m.mv[l];
        const int b8 = m.b8_xy, b4 = m.b4_xy, s8 = m.b8_stride, s4 = m.b4_stride;

        if (m.neighbour & NEIGHBOUR_TOPLEFT) {
            ref[3] = fref[b8 - s8 - 1];
            memcpy(mv[3], fmv[b4 - s4 - 1], sizeof(mv[3]));
        } else {
            ref[3] = -2;
            memset(mv[3], 0, sizeof(mv[3]));
        }
        if (m.neighbour & NEIGHBOUR_TOP) {
            ref[4] = ref[5] = fref[b8 - s8];
            ref[6] = ref[7] = fref[b8 - s8 + 1];
            memcpy(mv[4], fmv[b4 - s4], 4 * sizeof(mv[0]));
            // Vector differences are loaded from above and from the left only, the two neighbours
            // the CABAC contexts are taken from; the corner neighbours have none.
            if (cabac) memcpy(mvd[4], m.mvd[l][b4 - s4], 4 * sizeof(mvd[0]));
        } else {
            ref[4] = ref[5] = ref[6] = ref[7] = -2;
            memset(mv[4], 0, 4 * sizeof(mv[0]));
            if (cabac) memset(mvd[4], 0, 4 * sizeof(mvd[0]));
        }
        if (m.neighbour & NEIGHBOUR_TOPRIGHT) {
            ref[8] = fref[b8 - s8 + 2];
            memcpy(mv[8], fmv[b4 - s4 + 4], sizeof(mv[8]));
        } else {
            ref[8] = -2;
            memset(mv[8], 0, sizeof(mv[8]));
        }
        if (m.neighbour & NEIGHBOUR_LEFT) {
            ref[11] = ref[19] = fref[b8 - 1];
            ref[27] = ref[35] = fref[b8 - 1 + s8];
            for (int k = 0; k < 4; k++) {
                memcpy(mv[11 + 8 * k], fmv[b4 - 1 + k * s4], sizeof(mv[0]));
                if (cabac) memcpy(mvd[11 + 8 * k], m.mvd[l][b4 - 1 + k * s4], sizeof(mvd[0]));
            }
        } else {
            ref[11] = ref[19] = ref[27] = ref[35] = -2;
            for (int k = 0; k < 4; k++) {
                memset(mv[11 + 8 * k], 0, sizeof(mv[0]));
                if (cabac) memset(mvd[11 + 8 * k], 0, sizeof(mvd[0]));
            }
        }
    }

    if (slice_type == SLICE_TYPE_B && cabac) {
        memset(m.cache.direct, 0, sizeof(m.cache.direct));
        if (m.neighbour & NEIGHBOUR_LEFT) {
            const int f = m.direct_flags_array[left];
            // Bits are numbered by 8x8 block. The left macroblock's right column is blocks 1 and
            // 3, and the bottom row of the one above is blocks 2 and 3. One entry per 8x8 block is
            // set, the rest stay 0.
            m.cache.direct[11] = (f >> 1) & 1;
            m.cache.direct[27] = (f >> 3) & 1;
        }
        if (m.neighbour & NEIGHBOUR_TOP) {
            const int f = m.direct_flags_array[top];
            m.cache.direct[4] = (f >> 2) & 1;
            m.cache.direct[6] = (f >> 3) & 1;
        }
    }

    fill_block_neighbours(m);
}

// Must follow the final decision on the macroblock and come before the next load, which reads
// these arrays as neighbours. Besides storing, it settles m.qp, m.last_qp and m.transform_8x8 in
// the context.
void mb_cache_save(vorq_mb *mb) {
    vorq_mb &m = *mb;
    const int xy = m.mb_xy;
    // I8x8 is stored as I4x4, so readers of the type array tell the two apart by the transform
    // size. The tests on m.type below still see the real type.
    const int type = m.type == MB_I8x8 ? MB_I4x4 : m.type;
    m.mb_type[xy] = (int8_t)type;

    // A macroblock without residual (other than I16x16, which always carries
    // mb_qp_delta) cannot signal a QP change: it keeps the previous one.
    if (m.type == MB_IPCM || (m.type != MB_I16x16 && !m.cbp_luma && !m.cbp_chroma)) m.qp = m.last_qp;
    m.qp_array[xy] = (int8_t)m.qp;
    // The difference has to be taken before last_qp is replaced. A macroblock that kept the
    // previous QP gives 0.
    m.last_dqp = m.qp - m.last_qp;
    m.last_qp = m.qp;

    int8_t *modes = m.intra4x4_pred_mode[xy];
    if (type == MB_I4x4) {
        // The bottom row, then the right column from the top. Block 15 belongs to both and is
        // stored once.
        static const int order[7] = {10, 11, 14, 15, 5, 7, 13};
        for (int i = 0; i < 7; i++) modes[i] = m.cache.intra4x4_pred_mode[scan8[order[i]]];
    } else {
        // Mode 2 is DC, which is what H.264 assumes for a neighbour that is not coded as intra 4x4
        // or 8x8.
        for (int i = 0; i < 7; i++) modes[i] = 2;
    }

    uint8_t *nnz = m.non_zero_count[xy];
    if (type == MB_IPCM) {
        m.cbp_array[xy] = 0x72f;
        // An IPCM macroblock carries raw samples and no coefficients, but H.264 has its neighbours
        // predict as if each block had the full 16.
        for (int i = 0; i < 24; i++) nnz[i] = 16;
    } else {
        for (int i = 0; i < 24; i++) nnz[i] = m.cache.non_zero_count[scan8[i]];
    }

    // Without luma coefficients the transform size is not signalled, so the stored value must be 0
    // like the one a decoder infers. I8x8 keeps its flag because the type itself implies the 8x8
    // transform.
    if (!m.cbp_luma && m.type != MB_I8x8) m.transform_8x8 = 0;
    m.transform_size_array[xy] = (int8_t)m.transform_8x8;

    // Both lists are written whenever the frame has them, so that a later
    // picture reading this one as co-located never sees stale list-1 data.
    const bool intra = type == MB_I4x4 || type == MB_I16x16 || type == MB_IPCM;
    const bool b_slice = m.slice_type == SLICE_TYPE_B;
    for (int l = 0; l < 2; l++) {
        // The list-1 array exists only in frames allocated for B pictures.
        if (!m.ref[l]) continue;
        const bool used = l == 0 || b_slice;
        int8_t *ref = m.ref[l] + m.b8_xy;
        int16_t(*mv)[2] = m.mv[l] + m.b4_xy;
        if (intra || !used) {
            // Intra macroblocks and lists the slice does not use store -1 with zero vectors: the
            // neighbour exists but never matches a reference.
            ref[0] = ref[1] = ref[m.b8_stride] = ref[m.b8_stride + 1] = -1;
            for (int y = 0; y < 4; y++) memset(mv[y * m.b4_stride], 0, 4 * sizeof(mv[0]));
        } else {
            const int8_t *cr = m.cache.ref[l];
            // References are kept per 8x8 block, so the first 4x4 block of each (0, 4, 8, 12)
            // stands for all four.
            ref[0] = cr[scan8[0]];
            ref[1] = cr[scan8[4]];
            ref[m.b8_stride] = cr[scan8[8]];
            ref[m.b8_stride + 1] = cr[scan8[12]];
            for (int y = 0; y < 4; y++) memcpy(mv[y * m.b4_stride], m.cache.mv[l][scan8[0] + 8 * y], 4 * sizeof(mv[0]));
        }
    }

    if (m.picture.cabac) {
        if (type == MB_I4x4 || type == MB_I16x16) {
            const int c = m.chroma_mode;
            // Chroma modes from 4 up are stored as 0, so that neighbours only see the values 0 to
            // 3.
            m.chroma_pred_mode_array[xy] = (int8_t)(c >= 4 ? 0 : c);
        } else {
            m.chroma_pred_mode_array[xy] = 0;
        }
        // These types transmit no vector difference, so zeros are stored; otherwise whatever the
        // cache still held would enter the contexts of later macroblocks.
        const bool no_mvd = intra || type == MB_P_SKIP || type == MB_B_SKIP || type == MB_B_DIRECT;
        for (int l = 0; l < 2; l++) {
            if (!m.mvd[l]) continue;
            int16_t(*mvd)[2] = m.mvd[l] + m.b4_xy;
            for (int y = 0; y < 4; y++) {
                if (no_mvd || (l == 1 && !b_slice))
                    memset(mvd[y * m.b4_stride], 0, 4 * sizeof(mvd[0]));
                else
                    memcpy(mvd[y * m.b4_stride], m.cache.mvd[l][scan8[0] + 8 * y], 4 * sizeof(mvd[0]));
            }
        }
        if (b_slice) {
            int flags = 0;
            if (type == MB_B_SKIP || type == MB_B_DIRECT) {
                // Skipped and direct macroblocks count as direct in all four 8x8 blocks; in B_8x8
                // each block sets its own bit.
                flags = 15;
            } else if (type == MB_B_8x8) {
                for (int k = 0; k < 4; k++)
                    if (m.sub_partition[k] == SUB_DIRECT_8x8) flags |= 1 << k;
            }
            m.direct_flags_array[xy] = (int8_t)flags;
        }
    }
}

// Predicts the vector of the partition that starts at 4x4 block idx and is width blocks wide. The
// caller must already have put the partition's reference into the cache, as the neighbours are
// compared with it, and the vectors of earlier partitions as well, as they serve as neighbours.
void mb_predict_mv(const vorq_mb *mb, int list, int idx, int width, int16_t mvp[2]) {
    const vorq_mb &m = *mb;
    const int i = scan8[idx];
    const int8_t *ref = m.cache.ref[list];
    const int16_t(*mv)[2] = m.cache.mv[list];
    const int r = ref[i];
    int a = i - 1, b = i - 8, c = i - 8 + width;
    // The top-right neighbour is replaced by the top-left one when it is absent or not coded yet.
    // The index tests are needed because the cache may hold leftovers for blocks still to come:
    // block 3's top-right is block 4, and the lower 8x4 of an 8x8 block (idx & 3 is 2, width 2)
    // has the same problem.
    if ((idx & 3) == 3 || (width == 2 && (idx & 3) == 2) || ref[c] == -2) c = i - 9;

    // The two halves of a split macroblock prefer one fixed neighbour if it has the same
    // reference: above for the upper 16x8, left for the lower and for the left 8x16, top-right for
    // the right 8x16. Otherwise the general rule below applies.
    if (m.partition == PART_16x8) {
        if (idx == 0 && ref[b] == r) {
            mvp[0] = mv[b][0], mvp[1] = mv[b][1];
            return;
        }
        if (idx != 0 && ref[a] == r) {
            mvp[0] = mv[a][0], mvp[1] = mv[a][1];
            return;
        }
    } else if (m.partition == PART_8x16) {
        if (idx == 0 && ref[a] == r) {
            mvp[0] = mv[a][0], mvp[1] = mv[a][1];
            return;
        }
        if (idx != 0 && ref[c] == r) {
            mvp[0] = mv[c][0], mvp[1] = mv[c][1];
            return;
        }
    }

    const int match = (ref[a] == r) + (ref[b] == r) + (ref[c] == r);
    // Exactly one neighbour with the same reference gives its vector unchanged; with two or three
    // the median decides.
    if (match == 1) {
        const int n = ref[a] == r ? a : ref[b] == r ? b : c;
        mvp[0] = mv[n][0], mvp[1] = mv[n][1];
    } else if (match == 0 && ref[b] == -2 && ref[c] == -2 && ref[a] != -2) {
        // With nothing above, the left vector is taken as it is. A median with two zero vectors
        // would often pull it to zero.
        mvp[0] = mv[a][0], mvp[1] = mv[a][1];
    } else {
        mvp[0] = (int16_t)median3(mv[a][0], mv[b][0], mv[c][0]);
        mvp[1] = (int16_t)median3(mv[a][1], mv[b][1], mv[c][1]);
    }
}

// The same rule as mb_predict_mv for a whole macroblock, but with the reference passed in, so a
// search can try references without writing the cache. It reads only the entries around the
// macroblock (3, 4, 8, 11).
void mb_predict_mv_16x16(const vorq_mb *mb, int list, int ref_idx, int16_t mvp[2]) {
    const vorq_mb &m = *mb;
    const int8_t *ref = m.cache.ref[list];
    const int16_t(*mv)[2] = m.cache.mv[list];
    const int a = 11, b = 4;
    const int c = ref[8] == -2 ? 3 : 8;
    const int match = (ref[a] == ref_idx) + (ref[b] == ref_idx) + (ref[c] == ref_idx);
    if (match == 1) {
        const int n = ref[a] == ref_idx ? a : ref[b] == ref_idx ? b : c;
        mvp[0] = mv[n][0], mvp[1] = mv[n][1];
    } else if (match == 0 && ref[b] == -2 && ref[c] == -2 && ref[a] != -2) {
        mvp[0] = mv[a][0], mvp[1] = mv[a][1];
    } else {
        mvp[0] = (int16_t)median3(mv[a][0], mv[b][0], mv[c][0]);
        mvp[1] = (int16_t)median3(mv[a][1], mv[b][1], mv[c][1]);
    }
}

void mb_predict_mv_pskip(const vorq_mb *mb, int16_t mv[2]) {
    const vorq_mb &m = *mb;
    const int8_t *ref = m.cache.ref[0];
    const int16_t(*cmv)[2] = m.cache.mv[0];
    const bool zero_a = ref[11] == 0 && cmv[11][0] == 0 && cmv[11][1] == 0;
    const bool zero_b = ref[4] == 0 && cmv[4][0] == 0 && cmv[4][1] == 0;
    // H.264 gives a skipped P macroblock the zero vector when the left or upper neighbour is
    // missing, or when either stands still on reference 0. Only otherwise is the ordinary 16x16
    // prediction for reference 0 used.
    if (ref[11] == -2 || ref[4] == -2 || zero_a || zero_b) {
        mv[0] = mv[1] = 0;
        return;
    }
    mb_predict_mv_16x16(mb, 0, 0, mv);
}

// Collects starting vectors for a motion search and returns how many were written to mvc. There
// are at most eight: one from the cache in B slices, four from neighbours and three from the
// nearest list-0 picture. Duplicates are not removed.
int mb_predict_mv_ref16x16(const vorq_mb *mb, int list, int ref, int16_t mvc[8][2]) {
    const vorq_mb &m = *mb;
    int n = 0;
    auto add = [&](const int16_t v[2]) {
        if (n < 8) {
            mvc[n][0] = v[0];
            mvc[n][1] = v[1];
            n++;
        }
    };
    if (m.slice_type == SLICE_TYPE_B && m.cache.ref[list][scan8[12]] == ref) add(m.cache.mv[list][scan8[12]]);

    const int16_t(*mvr)[2] = m.mvr[list][ref];
    if (!mvr) return n;
    // Neighbours give the vector kept for them under this very reference, whatever reference they
    // finally used. Skipped ones are left out.
    if ((m.neighbour & NEIGHBOUR_LEFT) && !is_skip(m.type_left)) add(mvr[m.mb_xy - 1]);
    if (m.neighbour & NEIGHBOUR_TOP) {
        const int top = m.mb_xy - m.mb_stride;
        if (!is_skip(m.type_top)) add(mvr[top]);
        if ((m.neighbour & NEIGHBOUR_TOPLEFT) && !is_skip(m.type_topleft)) add(mvr[top - 1]);
        // This reads the type array directly: if the macroblock above is in the slice, the one
        // after it is too, so only the picture edge needs a test.
        if (m.mb_x < m.mb_width - 1 && !is_skip(m.mb_type[top + 1])) add(mvr[top + 1]);
    }

    const vorq_frame *l0 = m.picture.ref_count[0] > 0 ? m.picture.ref[0][0] : nullptr;
    if (l0 && l0->ref_count[0] > 0 && ref < m.picture.ref_count[0]) {
        // The macroblock at the same position, the one to its right and the one below. The last
        // two have no coded counterpart in the current picture yet, so the earlier picture is the
        // only source for them.
        const int offsets[3][2] = {{0, 0}, {1, 0}, {0, 1}};  // in macroblocks
        int last_r = -1, scale = 0;
        for (int k = 0; k < 3; k++) {
            if (k == 1 && m.mb_x >= m.mb_width - 1) continue;
            if (k == 2 && m.mb_y >= m.mb_height - 1) continue;
            const int b8 = m.b8_xy + 2 * offsets[k][0] + 2 * offsets[k][1] * m.b8_stride;
            const int b4 = m.b4_xy + 4 * offsets[k][0] + 4 * offsets[k][1] * m.b4_stride;
            const int r = l0->ref[0][b8];
            if (r < 0) continue;
            if (r != last_r) {
                const int den = l0->poc - l0->ref_poc[0][vmin(r, 15)];
                const int num = m.picture.fenc->poc - m.picture.ref[0][ref]->poc;
                // Stretches the old vector by the ratio of the two time distances in 1/256 units.
                // If the old one spans 8 counts and the current reference is 4 away, the scale is
                // 256 * 4 / 8 = 128 and a component of 10 becomes 5. Equal counts would divide by
                // zero, so they give 256, no scaling.
                scale = den ? 256 * num / den : 256;
                last_r = r;
            }
            const int16_t v[2] = {(int16_t)(l0->mv[0][b4][0] * scale / 256), (int16_t)(l0->mv[0][b4][1] * scale / 256)};
            add(v);
        }
    }
    return n;
}

namespace {


// Fills the 16 cache entries of the macroblock for list l.
void cache_fill(vorq_mb &m, int l, int ref, int mx, int my) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int e = scan8[0] + x + 8 * y;
            m.cache.ref[l][e] = (int8_t)ref;
            m.cache.mv[l][e][0] = (int16_t)mx;
            m.cache.mv[l][e][1] = (int16_t)my;
        }
}

// Cache entry and co-located b4 index of 4x4 block (x, y) of 8x8 block k.
int entry_of(int k, int j) { return scan8[0] + 2 * (k & 1) + (j & 1) + 8 * (2 * (k >> 1) + (j >> 1)); }
int b4_of(const vorq_mb &m, int k, int j) {
    return m.b4_xy + 2 * (k & 1) + (j & 1) + (2 * (k >> 1) + (j >> 1)) * m.b4_stride;
}
int b8_of(const vorq_mb &m, int k) { return m.b8_xy + (k & 1) + (k >> 1) * m.b8_stride; }
// The co-located 4x4 block whose vector 4x4 block j of 8x8 block k takes:
// itself, or, with 8x8 inference, the corner of 8x8 block k that is a corner
// of the macroblock (for every j of the block).
int col_b4_of(const vorq_mb &m, int k, int j) {
    // Block j = k of 8x8 block k is the macroblock corner: block 0 of the first, block 3 of the
    // last.
    return b4_of(m, k, m.picture.direct_8x8_inference ? k : j);
}

// Derives both vectors from the motion of the first list-1 picture at the same place, with list-1
// reference 0 throughout. It returns 0 if that picture is missing or one of its blocks has no
// counterpart in list 0; the cache may then already be partly overwritten.
int direct_temporal(vorq_mb *mb) {
    vorq_mb &m = *mb;
    const vorq_frame *col = m.picture.ref_count[1] > 0 ? m.picture.ref[1][0] : nullptr;
    if (!col) return 0;
    cache_fill(m, 1, 0, 0, 0);
    // An intra co-located macroblock has no motion to scale, so both lists use reference 0 with
    // zero vectors.
    if (mb_is_intra(col->mb_type[m.mb_xy])) {
        cache_fill(m, 0, 0, 0, 0);
        return 1;
    }
    for (int k = 0; k < 4; k++) {
        const int col_ref = col->ref[0][b8_of(m, k)];
        // The range test guards the table index. A co-located block without a list-0 reference
        // reads entry -1 and so ends in the failure below.
        const int r = col_ref >= -2 && col_ref < 16 ? m.map_col_to_list0[col_ref] : -2;
        if (r < 0) return 0;
        const int s = m.dist_scale_factor[r][0];
        for (int j = 0; j < 4; j++) {
            const int e = entry_of(k, j);
            const int16_t *v = col->mv[0][col_b4_of(m, k, j)];
            m.cache.ref[0][e] = (int8_t)r;
            for (int c = 0; c < 2; c++) {
                // Splits the co-located vector at the current picture, rounding to nearest. With a
                // factor of 128, halfway between the references, a component of 10 gives (1280 +
                // 128) >> 8 = 5 for list 0 and 5 - 10 = -5 for list 1.
                const int l0 = (s * v[c] + 128) >> 8;
                m.cache.mv[0][e][c] = (int16_t)l0;
                m.cache.mv[1][e][c] = (int16_t)(l0 - v[c]);
            }
        }
    }
    return 1;
}

// Derives references and vectors from the neighbours alone; the co-located picture only decides
// which vectors are forced to zero. It has no failure case.
int direct_spatial(vorq_mb *mb) {
    vorq_mb &m = *mb;
    const vorq_frame *col = m.picture.ref_count[1] > 0 ? m.picture.ref[1][0] : nullptr;
    int ref[2];
    for (int l = 0; l < 2; l++) {
        const int8_t *r = m.cache.ref[l];
        const int c = r[8] == -2 ? 3 : 8;
        // Takes the smallest non-negative reference of left, above and top-right (top-left if that
        // is absent). Neighbours with 2, -1 and 1 give 1; if all are negative the list is unused.
        int v = r[11];
        for (int n : {r[4], r[c]})
            if (v < 0 || (n >= 0 && n < v)) v = n;
        ref[l] = v < 0 ? -1 : v;
    }
    // With no usable reference in either list, the block is predicted from reference 0 of both
    // with zero vectors, not left without prediction.
    if (ref[0] < 0 && ref[1] < 0) {
        cache_fill(m, 0, 0, 0, 0);
        cache_fill(m, 1, 0, 0, 0);
        ref[0] = ref[1] = 0;
    } else {
        for (int l = 0; l < 2; l++) {
            int16_t mv[2] = {0, 0};
            if (ref[l] >= 0) mb_predict_mv_16x16(mb, l, ref[l], mv);
            cache_fill(m, l, ref[l], mv[0], mv[1]);
        }
    }
    // An intra or missing co-located macroblock cannot show that the area stands still, so the
    // predicted vectors remain.
    if (!col || mb_is_intra(col->mb_type[m.mb_xy])) return 1;

    // Co-located blocks that stand still on their nearest reference keep the
    // direct vectors of reference 0 at zero.
    for (int k = 0; k < 4; k++) {
        const int b8 = b8_of(m, k);
        const int16_t(*cmv)[2] = nullptr;
        // Its list-1 motion is consulted only where it has no list-0 reference. A block on any
        // reference but 0 does not count as standing still.
        if (col->ref[0][b8] == 0)
            cmv = col->mv[0];
        else if (col->ref[0][b8] < 0 && col->ref[1] && col->ref[1][b8] == 0)
            cmv = col->mv[1];
        if (!cmv) continue;
        for (int j = 0; j < 4; j++) {
            const int16_t *v = cmv[col_b4_of(m, k, j)];
            // Up to one quarter sample in each direction still counts as standing still: (1, -1)
            // does, (2, 0) does not.
            if (abs(v[0]) > 1 || abs(v[1]) > 1) continue;
            const int e = entry_of(k, j);
            for (int l = 0; l < 2; l++)
                if (ref[l] == 0) m.cache.mv[l][e][0] = m.cache.mv[l][e][1] = 0;
        }
    }
    return 1;
}

}  // namespace

// Fills the cache with the direct prediction and keeps a copy, so that mb_load_mv_direct8x8 can
// restore single 8x8 blocks after other modes have overwritten the cache. On 0 the copy is not
// refreshed and still belongs to an earlier macroblock.
int mb_predict_mv_direct16x16(vorq_mb *mb) {
    if (!mb->picture.direct) return 0;
    const int ok = mb->direct_spatial ? direct_spatial(mb) : direct_temporal(mb);
    if (!ok) return 0;
    vorq_mb &m = *mb;
    for (int l = 0; l < 2; l++) {
        for (int k = 0; k < 4; k++) m.cache.direct_ref[l][k] = m.cache.ref[l][entry_of(k, 0)];
        memcpy(m.cache.direct_mv[l], m.cache.mv[l], sizeof(m.cache.direct_mv[l]));
    }
    return 1;
}

// Valid only after mb_predict_mv_direct16x16 has returned 1 for this same macroblock.
void mb_load_mv_direct8x8(vorq_mb *mb, int k) {
    vorq_mb &m = *mb;
    for (int l = 0; l < 2; l++)
        for (int j = 0; j < 4; j++) {
            const int e = entry_of(k, j);
            m.cache.ref[l][e] = m.cache.direct_ref[l][k];
            m.cache.mv[l][e][0] = m.cache.direct_mv[l][e][0];
            m.cache.mv[l][e][1] = m.cache.direct_mv[l][e][1];
        }
}

namespace {

// Averaging-slot index of a w x h partition in 4x4 blocks (chroma: + 3).
int mc_size_index(int w, int hgt) {
    // Sizes run 16x16, 16x8, 8x16, 8x8, 8x4, 4x8, 4x4 from 0 to 6. Chroma is half as large each
    // way, which is three steps on: luma 16x16 is 0 and its chroma 8x8 is 3, luma 4x4 is 6 and its
    // chroma 2x2 is 9.
    if (w == 4) return hgt == 4 ? 0 : 1;
    if (w == 2) return hgt == 4 ? 2 : hgt == 2 ? 3 : 4;
    return hgt == 2 ? 5 : 6;
}

void mc_one_list(vorq_mb *mb, int l, int x, int y, int w, int hgt, pixel *dst[3], const int dst_stride[3]) {
    vorq_mb &m = *mb;
    const int e = scan8[0] + x + 8 * y;
    const int ref = m.cache.ref[l][e];
    // Blocks that do not use this list, or whose reference has no plane, leave the destination
    // untouched.
    if (ref < 0 || ref >= 16 || !m.pic.ref[l][ref][0]) return;
    // Vectors are limited to the allowed range when samples are fetched; the cache keeps the
    // unclipped value.
    const int mvx = clip3(m.cache.mv[l][e][0], m.mv_min[0], m.mv_max[0]);
    const int mvy = clip3(m.cache.mv[l][e][1], m.mv_min[1], m.mv_max[1]);
    pixel *const *planes = m.pic.ref[l][ref];
    // The reference is read with the strides of the picture being reconstructed, so all frames
    // must share one layout.
    const int ls = m.pic.stride[0], cs = m.pic.stride[1];
    // Luma vectors are in quarter samples, so a step of one 4x4 block adds 16. For chroma the
    // plane pointer is moved instead and the vector is passed as it is.
    m.picture.mc->luma(const_cast<pixel *const *>(planes), ls, dst[0], dst_stride[0], mvx + 16 * x, mvy + 16 * y, 4 * w,
                       4 * hgt);
    for (int c = 0; c < 2; c++)
        m.picture.mc->chroma(planes[4 + c] + 2 * x + 2 * y * cs, cs, dst[1 + c], dst_stride[1 + c], mvx, mvy, 2 * w,
                             2 * hgt);
}

void mc_direct8x8(vorq_mb *mb, int x8, int y8) {
    vorq_mb &m = *mb;
    auto lists_at = [&](int x, int y) {
        const int e = scan8[0] + x + 8 * y;
        const int r0 = m.cache.ref[0][e], r1 = m.cache.ref[1][e];
        return r0 < 0 ? 2 : r1 < 0 ? 1 : 3;
    };
    // With 8x8 inference all four 4x4 blocks carry the same motion, so one 8x8 prediction does the
    // work of four.
    if (m.picture.direct_8x8_inference) {
        mb_mc_partition(mb, 2 * x8, 2 * y8, 2, 2, lists_at(2 * x8, 2 * y8));
        return;
    }
    for (int j = 0; j < 4; j++) {
        const int x = 2 * x8 + (j & 1), y = 2 * y8 + (j >> 1);
        mb_mc_partition(mb, x, y, 1, 1, lists_at(x, y));
    }
}

}  // namespace

// Position and size are in 4x4 blocks; lists is a bit set, 1 for list 0, 2 for list 1 and 3 for
// both. Motion is read from the partition's first cache entry only, so the cache must be uniform
// over the partition.
void mb_mc_partition(vorq_mb *mb, int x, int y, int w, int hgt, int lists) {
    vorq_mb &m = *mb;
    pixel *dst[3] = {m.pic.fdec[0] + 4 * x + 4 * y * m.pic.stride[0], m.pic.fdec[1] + 2 * x + 2 * y * m.pic.stride[1],
                     m.pic.fdec[2] + 2 * x + 2 * y * m.pic.stride[2]};
    if (lists != 3) {
        mc_one_list(mb, lists == 2 ? 1 : 0, x, y, w, hgt, dst, m.pic.stride);
        return;
    }
    // List 0 straight into the reconstruction, list 1 beside it, then the
    // average (or the implicit weighted average) of the two.
    ALIGNED_16(pixel tmp_y[16 * 16]);
    ALIGNED_16(pixel tmp_u[8 * 8]);
    ALIGNED_16(pixel tmp_v[8 * 8]);
    pixel *tmp[3] = {tmp_y, tmp_u, tmp_v};
    const int tmp_stride[3] = {16, 8, 8};
    mc_one_list(mb, 0, x, y, w, hgt, dst, m.pic.stride);
    mc_one_list(mb, 1, x, y, w, hgt, tmp, tmp_stride);
    const int size = mc_size_index(w, hgt);
    const int e = scan8[0] + x + 8 * y;
    const int r0 = m.cache.ref[0][e], r1 = m.cache.ref[1][e];
    // The weight depends on the pair of references, so it needs both indices to be valid;
    // otherwise the plain average is used.
    if (m.picture.weightb && r0 >= 0 && r1 >= 0) {
        const int wgt = m.bipred_weight[r0][r1];
        m.picture.mc->avg_weight[size](dst[0], m.pic.stride[0], tmp_y, 16, wgt);
        m.picture.mc->avg_weight[size + 3](dst[1], m.pic.stride[1], tmp_u, 8, wgt);
        m.picture.mc->avg_weight[size + 3](dst[2], m.pic.stride[2], tmp_v, 8, wgt);
    } else {
        m.picture.mc->avg[size](dst[0], m.pic.stride[0], tmp_y, 16);
        m.picture.mc->avg[size + 3](dst[1], m.pic.stride[1], tmp_u, 8);
        m.picture.mc->avg[size + 3](dst[2], m.pic.stride[2], tmp_v, 8);
    }
}

// Builds the inter prediction of the whole macroblock in the reconstruction planes from the cached
// references and vectors, which must be final. Intra types match no case and write nothing.
void mb_mc(vorq_mb *mb) {
    vorq_mb &m = *mb;
    static const int b_lists[3] = {1, 2, 3};  // L0, L1, BI
    switch (m.type) {
    case MB_P_SKIP: mb_mc_partition(mb, 0, 0, 4, 4, 1); break;
    case MB_P_L0:
        if (m.partition == PART_16x8) {
            mb_mc_partition(mb, 0, 0, 4, 2, 1);
            mb_mc_partition(mb, 0, 2, 4, 2, 1);
        } else if (m.partition == PART_8x16) {
            mb_mc_partition(mb, 0, 0, 2, 4, 1);
            mb_mc_partition(mb, 2, 0, 2, 4, 1);
        } else {
            mb_mc_partition(mb, 0, 0, 4, 4, 1);
        }
        break;
    case MB_P_8x8:
    case MB_B_8x8:
        for (int k = 0; k < 4; k++) {
            const int sub = m.sub_partition[k];
            const int x8 = k & 1, y8 = k >> 1;
            if (sub == SUB_DIRECT_8x8) {
                mc_direct8x8(mb, x8, y8);
                continue;
            }
            // This relies on the sub-partition values being grouped in fours, list 0, then list 1,
            // then both, with the shapes in the same order in each group, so that the low two bits
            // give the shape.
            const int lists = sub >= SUB_BI_4x4 ? 3 : sub >= SUB_L1_4x4 ? 2 : 1;
            const int x = 2 * x8, y = 2 * y8;
            switch (sub & 3) {
            case SUB_L0_8x8: mb_mc_partition(mb, x, y, 2, 2, lists); break;
            case SUB_L0_8x4:
                mb_mc_partition(mb, x, y, 2, 1, lists);
                mb_mc_partition(mb, x, y + 1, 2, 1, lists);
                break;
            case SUB_L0_4x8:
                mb_mc_partition(mb, x, y, 1, 2, lists);
                mb_mc_partition(mb, x + 1, y, 1, 2, lists);
                break;
            default:
                for (int j = 0; j < 4; j++) mb_mc_partition(mb, x + (j & 1), y + (j >> 1), 1, 1, lists);
                break;
            }
        }
        break;
    case MB_B_SKIP:
    case MB_B_DIRECT:
        for (int k = 0; k < 4; k++) mc_direct8x8(mb, k & 1, k >> 1);
        break;
    default:
        if (m.type >= MB_B_L0_L0 && m.type <= MB_B_BI_BI) {
            // The nine types count through pairs of lists, the first partition's choice changing
            // slowest. Offset 5 gives 5 / 3 = 1, list 1 for the first partition, and 5 % 3 = 2,
            // both lists for the second.
            const int first = b_lists[(m.type - MB_B_L0_L0) / 3], second = b_lists[(m.type - MB_B_L0_L0) % 3];
            if (m.partition == PART_16x8) {
                mb_mc_partition(mb, 0, 0, 4, 2, first);
                mb_mc_partition(mb, 0, 2, 4, 2, second);
            } else if (m.partition == PART_8x16) {
                mb_mc_partition(mb, 0, 0, 2, 4, first);
                mb_mc_partition(mb, 2, 0, 2, 4, second);
            } else {
                mb_mc_partition(mb, 0, 0, 4, 4, first);
            }
        }
        break;
    }
}

int mb_predict_intra4x4_mode(const vorq_mb *mb, int idx) {
    const int8_t *modes = mb->cache.intra4x4_pred_mode;
    // Cached modes from 9 up are variants of DC that the bitstream does not know, so they are
    // compared as plain DC, mode 2.
    auto fold = [](int v) { return v >= 9 ? 2 : v; };
    const int left = fold(modes[scan8[idx] - 1]);
    const int top = fold(modes[scan8[idx] - 8]);
    const int p = vmin(left, top);
    // A missing neighbour is -1 and always wins the minimum, so one missing side is enough to make
    // the prediction DC.
    return p < 0 ? 2 : p;
}

int mb_predict_non_zero_code(const vorq_mb *mb, int idx) {
    const uint8_t *nnz = mb->cache.non_zero_count;
    const int i = scan8[idx];
    int s = nnz[i - 1] + nnz[i - 8];
    // Below 0x80 both neighbours exist and the average is rounded up: 3 and 4 give 4. With one
    // absent the sum is 0x80 plus the other count, and the mask leaves that count; with both
    // absent it is 0x100 and leaves 0.
    if (s < 0x80) s = (s + 1) >> 1;
    return s & 0x7f;
}

int mb_transform_8x8_allowed(const vorq_mb *mb) {
    const vorq_mb &m = *mb;
    const bool inference = m.picture.direct_8x8_inference;
    switch (m.type) {
    case MB_P_8x8:
    case MB_B_8x8:
        for (int k = 0; k < 4; k++) {
            const int s = m.sub_partition[k];
            // An 8x8 transform must not cross a prediction edge, so each sub-block has to be
            // undivided. Direct blocks qualify only with 8x8 inference, since without it their
            // motion may differ per 4x4 block.
            const bool ok = s == SUB_L0_8x8 || s == SUB_L1_8x8 || s == SUB_BI_8x8 || (s == SUB_DIRECT_8x8 && inference);
            if (!ok) return 0;
        }
        return 1;
    case MB_P_SKIP:
    case MB_B_SKIP: return 0;
    case MB_B_DIRECT: return inference ? 1 : 0;
    default: return 1;
    }
}

// Uses the picture stored in the context, so it must run after mb_slice_init and again whenever
// the picture or its references change.
void mb_bipred_init(vorq_mb *mb) {
    vorq_mb &m = *mb;
    const int pc = m.picture.fenc->poc;
    for (int j = 0; j < m.picture.ref_count[0] && j < 16; j++)
        for (int i = 0; i < m.picture.ref_count[1] && i < 16; i++) {
            const int p0 = m.picture.ref[0][j]->poc, p1 = m.picture.ref[1][i]->poc;
            // td is the distance between the two references and tb that from the list-0 reference
            // to the current picture. With counts 0, 2 and 8: tx = 16388 / 8 = 2048, the factor is
            // (2 * 2048 + 32) >> 6 = 64, a quarter of 256, and the weight is 64 - 16 = 48,
            // favouring the nearer list-0 picture.
            const int td = clip3(p1 - p0, -128, 127);
            const int tb = clip3(pc - p0, -128, 127);
            int s = 256;
            // Equal counts make td zero, which must not reach the division.
            if (p0 != p1) {
                const int tx = (16384 + abs(td) / 2) / td;
                s = clip3((tb * tx + 32) >> 6, -1024, 1023);
            }
            m.dist_scale_factor[j][i] = s;
            m.bipred_weight[j][i] = m.picture.weightb && (s >> 2) >= -64 && (s >> 2) <= 128 ? 64 - (s >> 2) : 32;
        }
}
