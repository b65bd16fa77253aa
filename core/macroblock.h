// Macroblock context: the current macroblock's position, neighbour caches,
// decided state and quantised levels; one per slice. The per-picture
// macroblock arrays belong to the reconstructed frame.
#pragma once

#include "core/common.h"

struct vorq_frame;
struct mc_table;

// Macroblock classes.
enum {
    MB_I4x4 = 0, MB_I8x8 = 1, MB_I16x16 = 2, MB_IPCM = 3,
    MB_P_L0 = 4, MB_P_8x8 = 5, MB_P_SKIP = 6,
    MB_B_DIRECT = 7,
    MB_B_L0_L0 = 8, MB_B_L0_L1 = 9, MB_B_L0_BI = 10,
    MB_B_L1_L0 = 11, MB_B_L1_L1 = 12, MB_B_L1_BI = 13,
    MB_B_BI_L0 = 14, MB_B_BI_L1 = 15, MB_B_BI_BI = 16,
    MB_B_8x8 = 17, MB_B_SKIP = 18,
    MB_CLASS_COUNT = 19,
};
// The intra classes: the three predicted ones and I_PCM.
static inline bool mb_is_intra(int t) { return t == MB_I4x4 || t == MB_I8x8 || t == MB_I16x16 || t == MB_IPCM; }
// The intra classes coded with a prediction (all but I_PCM).
static inline bool mb_is_intra_predicted(int t) { return mb_is_intra(t) && t != MB_IPCM; }

enum {
    NEIGHBOUR_LEFT = 0x01,
    NEIGHBOUR_TOP = 0x02,
    NEIGHBOUR_TOPRIGHT = 0x04,
    NEIGHBOUR_TOPLEFT = 0x08,
};

enum { PART_8x8 = 13, PART_16x8 = 14, PART_8x16 = 15, PART_16x16 = 16 };

enum {
    SUB_L0_4x4 = 0, SUB_L0_8x4 = 1, SUB_L0_4x8 = 2, SUB_L0_8x8 = 3,
    SUB_L1_4x4 = 4, SUB_L1_8x4 = 5, SUB_L1_4x8 = 6, SUB_L1_8x8 = 7,
    SUB_BI_4x4 = 8, SUB_BI_8x4 = 9, SUB_BI_4x8 = 10, SUB_BI_8x8 = 11,
    SUB_DIRECT_8x8 = 12,
};

enum { PIXEL_16x16 = 0, PIXEL_16x8 = 1, PIXEL_8x16 = 2, PIXEL_8x8 = 3, PIXEL_8x4 = 4, PIXEL_4x8 = 5, PIXEL_4x4 = 6 };

// Cache geometry: 6 rows of 8 entries; the current macroblock's 4x4 luma
// blocks at rows 1..4, columns 4..7.
#define MB_CACHE_SIZE 48
extern const int scan8[24];

// Block index of the luma DC and the chroma DC in the entropy writers.
enum { BLOCK_INDEX_LUMA_DC = 24, BLOCK_INDEX_CHROMA_DC = 25 };

// Quantised levels of the current macroblock.
struct mb_levels {
    ALIGNED_16(int32_t dc_luma[16]);      // I16x16 DC in 4x4 zig-zag order
    ALIGNED_16(int32_t dc_chroma[2][4]);  // per plane, 2x2 raster order
    ALIGNED_16(int32_t levels8x8[4][64]); // 8x8 zig-zag order
    ALIGNED_16(int32_t levels4x4[24][16]);// 4x4 zig-zag; AC-only blocks from entry 0
};

// The picture the macroblock functions code and read: source,
// reconstruction, reference lists and the settings they depend on. The
// encoder hands one to each slice (mb_slice_init); it does not change while
// the slice is coded.
struct mb_picture {
    const vorq_frame *fenc;
    vorq_frame *fdec;
    vorq_frame *const *ref[2];      // reference lists 0 and 1
    int ref_count[2];               // their lengths
    int16_t (*mvr[2][16])[2];       // best 16x16 vector per list and reference, by mb_xy
    const mc_table *mc;
    int direct;                     // direct prediction allowed (not --direct none)
    int direct_8x8_inference;
    int dct8x8;                     // 8x8 transform enabled
    int cabac;
    int weightb;                    // implicit weighted bi-prediction
};

struct vorq_mb {
    mb_picture picture;
    int slice_type;
    int direct_spatial;  // direct_spatial_mv_pred of the slice

    // Position
    int mb_x, mb_y, mb_xy, b8_xy, b4_xy;
    int mb_stride, b8_stride, b4_stride;
    int mb_width, mb_height;

    // Neighbours
    unsigned neighbour;
    unsigned neighbour8[4];
    unsigned neighbour4[16];
    int type_left, type_top, type_topleft, type_topright;
    int neighbour_transform_8x8_count;
    int slice_first_mb;  // first macroblock of the current slice

    // Decided state
    int type;
    int partition;
    int sub_partition[4];
    int qp;
    int last_qp;    // QP of the previous macroblock in decoding order
    int last_dqp;   // its mb_qp_delta (0 when not coded)
    int cbp_luma, cbp_chroma, cbp_dc;
    int transform_8x8;
    int transform_8x8_allowed;
    int trellis_on, denoise_on;
    // Set by the mode decision when the reconstruction already holds the
    // motion-compensated prediction of the decided class and vectors (a skip
    // probe or the transform-size test made it); the coder then uses it as it
    // is instead of predicting again, and clears the flag.
    int pred_ready;
    // Set by the intra decision when the 4x4 luma blocks it coded to predict
    // one another are what the coder would make of them (the modes in the
    // cache, the same QP and quantiser settings): the reconstruction, the
    // levels and the counts stand, and the coder codes only the chroma.
    int intra4x4_ready;
    // Set by the CAVLC residual writer when a level needed level_prefix
    // above 15 (the High profiles' long escapes, which some decoders lack).
    int cavlc_long_escape;
    int i16x16_mode;
    int chroma_mode;
    int ref_count[2];   // active references per list in the current slice

    // Motion search settings of this macroblock
    int me_method;
    int subpel_refine;
    int chroma_me;
    int mv_min[2], mv_max[2];           // quarter samples, for motion compensation
    int mv_min_fpel[2], mv_max_fpel[2]; // full samples, search start window
    int mv_min_spel[2], mv_max_spel[2]; // quarter samples, clamped predictions
    // Quarter samples: no search or refinement evaluates a vector outside,
    // which keeps every read inside the padded planes and every vector inside
    // the declared range whatever the picture size and search range.
    int mv_limit_min[2], mv_limit_max[2];

    // The reconstruction's per-picture arrays (vorq_frame; by mb_xy unless
    // stated) and the encoder's best-vector arrays, set per slice.
    int8_t *mb_type;
    int8_t *qp_array;
    int16_t *cbp_array;
    int8_t (*intra4x4_pred_mode)[7];
    uint8_t (*non_zero_count)[24];
    int8_t *transform_size_array;
    int8_t *direct_flags_array;
    int8_t *chroma_pred_mode_array;
    int16_t (*mv[2])[2];              // b4 indexing, the reconstructed frame's
    int16_t (*mvd[2])[2];             // b4 indexing, CABAC only
    int8_t *ref[2];                   // b8 indexing, the reconstructed frame's
    int16_t (*mvr[2][16])[2];         // best 16x16 vector per list and reference

    // Picture pointers at the macroblock
    struct {
        int stride[3];
        pixel *fenc[3];
        pixel *fdec[3];
        pixel *ref[2][16][6];   // luma, H, V, HV, Cb, Cr
        uint16_t *integral[2][16];
    } pic;

    // Neighbour caches
    struct {
        int8_t intra4x4_pred_mode[MB_CACHE_SIZE];
        uint8_t non_zero_count[MB_CACHE_SIZE];
        int8_t ref[2][MB_CACHE_SIZE];
        ALIGNED_16(int16_t mv[2][MB_CACHE_SIZE][2]);
        ALIGNED_16(int16_t mvd[2][MB_CACHE_SIZE][2]);
        int8_t direct[MB_CACHE_SIZE];
        int8_t direct_ref[2][4];
        ALIGNED_16(int16_t direct_mv[2][MB_CACHE_SIZE][2]);
    } cache;

    mb_levels levels;

    // Temporal tables of the current B picture
    int dist_scale_factor[16][16];
    int bipred_weight[16][16];
    int map_col_to_list0_buf[2 + 16];  // entries -2 and -1 live in front
    int *map_col_to_list0;             // = map_col_to_list0_buf + 2
};

// Clears a context for pictures of mb_width x mb_height macroblocks and marks
// every reference cache entry as unavailable.
void mb_context_init(vorq_mb *mb, int mb_width, int mb_height);
// Once per picture, before its slices: the reconstruction records its
// reference lists (for the direct prediction of later pictures).
void mb_picture_init(const mb_picture *pic, int slice_type);
// Per slice, after the reference lists are built: takes the slice's picture
// and points the context at the reconstruction's per-picture arrays.
// ref_count holds the active references per list.
void mb_slice_init(vorq_mb *mb, const mb_picture *pic, int slice_type, int first_mb, const int ref_count[2],
                   int direct_spatial);
void mb_cache_load(vorq_mb *mb, int mb_x, int mb_y);
void mb_cache_save(vorq_mb *mb);

// Motion-vector predictors (quarter samples). idx is a luma 4x4 block,
// width the partition width in 4x4 blocks.
void mb_predict_mv(const vorq_mb *mb, int list, int idx, int width, int16_t mvp[2]);
void mb_predict_mv_16x16(const vorq_mb *mb, int list, int ref, int16_t mvp[2]);
void mb_predict_mv_pskip(const vorq_mb *mb, int16_t mv[2]);
// Candidate vectors for the 16x16 search of (list, ref); returns their count (at most 8).
int mb_predict_mv_ref16x16(const vorq_mb *mb, int list, int ref, int16_t mvc[8][2]);

// Direct prediction of the whole macroblock (spatial or temporal as the slice
// header says) into the ref and vector caches; also kept in direct_ref and
// direct_mv. Returns 1 when possible, 0 otherwise (or with --direct none).
int mb_predict_mv_direct16x16(vorq_mb *mb);
// Copies the saved direct prediction of 8x8 block k into the caches.
void mb_load_mv_direct8x8(vorq_mb *mb, int k);

int mb_predict_intra4x4_mode(const vorq_mb *mb, int idx);
// nC of the CAVLC coeff_token table for block idx (0..23).
int mb_predict_non_zero_code(const vorq_mb *mb, int idx);
int mb_transform_8x8_allowed(const vorq_mb *mb);
void mb_bipred_init(vorq_mb *mb);

// Motion compensation of the decided macroblock into the reconstruction, by
// class, partitions and the ref and vector caches.
void mb_mc(vorq_mb *mb);
// One partition at (x, y), w x h in 4x4 blocks, from the lists in the bit
// set `lists` (1 list 0, 2 list 1, 3 both).
void mb_mc_partition(vorq_mb *mb, int x, int y, int w, int hgt, int lists);
