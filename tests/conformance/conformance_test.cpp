// Conformance: every row encodes a synthetic clip with the library, decodes
// the stream with each independent decoder and requires every decoded picture
// to equal the encoder's own reconstruction bit for bit, in display order.
// New bitstream features add rows here, not new test functions.
//
// Where the reconstruction comes from: every call of vorq_encoder_encode that
// returns NAL units fills its output picture (pic_out) with the coded
// picture's type and pts and with plane pointers and strides into the
// encoder's reconstructed frame, deblocked exactly as a decoder filters it.
// The pointers are valid only until the next call, so collect() copies the
// visible area at once and files it under its pts (display order).
//
// The WebCodecs half decodes all rows of one run in a single browser start;
// without Chromium (or python3) it is skipped with the reason. CTest runs
// each decoder's half as an entry of its own (VORQ_CONFORMANCE_DECODERS).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/vorq.h"
#include "frontend/options.h"
#include "tests/support/decoder.h"
#include "tools/synth.h"

namespace {

// How a decoder's output counts for a row.
enum decoder_rule {
    STRICT,      // every picture must match
    B_ADVISORY,  // a mismatch on a B picture is reported but does not fail the
                 // row (libopenh264 mis-decodes some B pictures, among them
                 // direct prediction from co-located 8x8, 16x8 and 8x16
                 // partitions and the direct 8x8 blocks of B 8x8
                 // macroblocks, and misorders runs of three); every other
                 // picture must still match
    NOT_RUN,     // the decoder does not take the stream (a profile it lacks)
};

struct conformance_row {
    const char *name;
    const char *options;  // command-line words applied to the defaults
    int width, height, frames;
    int pattern;  // synth_pattern
    decoder_rule openh264 = STRICT;
    decoder_rule webcodecs = STRICT;
};

void PrintTo(const conformance_row &r, std::ostream *os) {
    *os << r.name << " (" << r.options << ", " << r.width << "x" << r.height << ", " << r.frames << " pictures)";
}

const conformance_row kRows[] = {
    {"cavlc_qcif", "--no-cabac", 176, 144, 8, SYNTH_MOVING},
    {"cavlc_cif", "--no-cabac", 352, 288, 4, SYNTH_MOVING},
    {"cavlc_cropped_34x18", "--no-cabac", 34, 18, 6, SYNTH_MOVING},
    {"cavlc_one_slice", "--no-cabac --threads 1", 176, 144, 5, SYNTH_MOVING},
    {"cavlc_two_slices", "--no-cabac --threads 2", 176, 144, 5, SYNTH_MOVING},
    {"cavlc_three_slices", "--no-cabac --threads 3", 176, 144, 5, SYNTH_MOVING},
    {"cavlc_four_slices", "--no-cabac --threads 4", 176, 144, 5, SYNTH_MOVING},
    {"cabac_three_slices_uneven", "--threads 3", 64, 80, 4, SYNTH_NOISE},
    {"cabac_slices_option", "--slices 3", 176, 144, 4, SYNTH_MOVING},
    {"cavlc_intra_only", "--no-cabac --keyint 1", 176, 144, 4, SYNTH_MOVING},
    {"cavlc_p_three_refs", "--no-cabac --bframes 0 --ref 3 --scenecut -1", 176, 144, 10, SYNTH_MOVING},
    // The loop filter: off, with threshold offsets both ways, with a chroma QP offset.
    {"cavlc_no_deblock", "--no-cabac --nf", 176, 144, 6, SYNTH_MOVING},
    {"cavlc_deblock_m3_2", "--no-cabac --filter -3:2", 176, 144, 6, SYNTH_MOVING},
    {"cavlc_deblock_6_6", "--no-cabac --filter 6:6", 176, 144, 6, SYNTH_MOVING},
    {"cavlc_deblock_8x8dct", "--no-cabac --8x8dct --filter 1:1", 176, 144, 6, SYNTH_MOVING},
    {"cabac_deblock_8x8dct", "--8x8dct --filter 1:1", 176, 144, 6, SYNTH_MOVING},
    {"cabac_deblock_m2_3", "--filter -2:3 --chroma-qp-offset 5", 176, 144, 6, SYNTH_MOVING},
    {"cavlc_deblock_chroma_offset", "--no-cabac --chroma-qp-offset -7 --filter 2:-1", 176, 144, 6, SYNTH_MOVING},
    {"cavlc_b_frames", "--no-cabac --bframes 2 --no-b-adapt", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    {"cavlc_b_pyramid", "--no-cabac --bframes 3 --b-pyramid --no-b-adapt", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    {"cavlc_b_adaptive", "--no-cabac --bframes 3", 176, 144, 12, SYNTH_MOVING, B_ADVISORY},
    {"cavlc_b_pyramid_temporal", "--no-cabac --bframes 3 --b-pyramid --no-b-adapt --direct temporal", 176, 144, 17,
     SYNTH_MOVING, B_ADVISORY},
    {"cabac_b_temporal_weightb_4_refs", "--bframes 3 --no-b-adapt --direct temporal --ref 4 --weightb", 176, 144, 17,
     SYNTH_MOVING, B_ADVISORY},
    {"cabac_b_pyramid_short_gop", "--bframes 3 --b-pyramid --keyint 9 --scenecut -1 --no-b-adapt", 176, 144, 25,
     SYNTH_MOVING, B_ADVISORY},
    // P 4x4 partitions at level 5.1: direct prediction still infers per 8x8
    // block, from the co-located corner vectors (levels 3 and up require it).
    // (libopenh264 used to stop at the first B picture of such a stream.)
    {"cavlc_b_p4x4_8x8dct_level51", "--no-cabac --bframes 2 --no-b-adapt --analyse all --8x8dct", 176, 144, 13,
     SYNTH_MOVING, B_ADVISORY},
    {"cabac_b_p4x4_8x8dct_level51", "--bframes 2 --no-b-adapt --analyse all --8x8dct", 176, 144, 13, SYNTH_MOVING,
     B_ADVISORY},
    {"cabac_b_p4x4_spatial_level51", "--bframes 2 --no-b-adapt --analyse all --direct spatial", 176, 144, 13,
     SYNTH_MOVING, B_ADVISORY},
    // Below level 3 sub-8x8 partitions turn direct_8x8_inference off, so
    // direct macroblocks may not use the 8x8 transform; libopenh264 rejects
    // these B pictures as a bitstream error.
    {"cavlc_b_direct_inference_off_8x8dct", "--no-cabac --bframes 2 --analyse all --8x8dct --level 2.2", 176, 144,
     13, SYNTH_MOVING, NOT_RUN},
    {"cabac_b_direct_inference_off_8x8dct", "--bframes 2 --analyse all --8x8dct --level 2.2", 176, 144, 13,
     SYNTH_MOVING, NOT_RUN},
    {"cavlc_b_frames_short_gop", "--no-cabac --bframes 2 --no-b-adapt --keyint 4 --scenecut -1", 64, 48, 12,
     SYNTH_MOVING, B_ADVISORY},
    {"cavlc_cropped_b_frames", "--no-cabac --bframes 1 --no-b-adapt", 50, 30, 7, SYNTH_MOVING, B_ADVISORY},
    {"cavlc_aud_short_gop", "--no-cabac --aud --keyint 4 --bframes 1 --no-b-adapt",
     64, 48, 12, SYNTH_MOVING, B_ADVISORY},
    {"cavlc_sixteen_refs", "--no-cabac --ref 16 --bframes 0 --scenecut -1", 64, 48, 20, SYNTH_MOVING},
    {"cavlc_720p_b_frames", "--no-cabac --bframes 1 --no-b-adapt", 1280, 720, 3, SYNTH_MOVING, B_ADVISORY},
    {"cavlc_noise_qp51", "--no-cabac --qp 51", 64, 48, 3, SYNTH_NOISE},
    // QP 0 and 1 without the transform bypass (--qp 1: the I pictures go to
    // 0) and the 8x8 transform on the largest residuals: levels beyond the
    // 12-bit CAVLC escape, which libopenh264 cannot read, make such
    // macroblocks I_PCM.
    {"cavlc_8x8dct_checker_qp0", "--no-cabac --8x8dct --qp 1", 64, 48, 3, SYNTH_CHECKER},
    {"cavlc_8x8dct_checker_qp0_b_frames", "--no-cabac --8x8dct --qp 1 --bframes 1 --no-b-adapt", 48, 32, 4,
     SYNTH_CHECKER, B_ADVISORY},
    {"cavlc_qp10_deblock_offsets", "--no-cabac --qp 10 --filter -3,3 --chroma-qp-offset -4", 64, 48, 3,
     SYNTH_MOVING},
    {"cavlc_flat_no_deblock", "--no-cabac --nf", 64, 48, 3, SYNTH_FLAT},
    {"cavlc_8x8dct_edge", "--no-cabac --8x8dct", 64, 48, 3, SYNTH_EDGE8},
    {"cavlc_vui_level_sar_fps", "--no-cabac --level 1.1 --sar 12:11 --fps 30000/1001", 64, 48, 3, SYNTH_MOVING},
    // libopenh264 refuses lossless streams (profile_idc 244, High 4:4:4
    // Predictive). Chromium decodes them, the intra differences along
    // vertical and horizontal prediction included; the CABAC twin of the
    // B-frame row has two non-reference B pictures in a row.
    {"cavlc_lossless", "--no-cabac --qp 0", 64, 48, 5, SYNTH_MOVING, NOT_RUN},
    {"cabac_lossless_noise", "--qp 0", 176, 144, 4, SYNTH_NOISE, NOT_RUN},
    {"cavlc_lossless_b_frames", "--no-cabac --qp 0 --bframes 2 --no-b-adapt", 48, 32, 7, SYNTH_NOISE, NOT_RUN},
    // Intra coding: every QP region, picture sizes with partial macroblocks,
    // the partition flags (P pictures are coded intra until motion search
    // exists), chroma QP offsets and the 8x8 transform.
    {"intra_qp1", "--no-cabac --keyint 1 --qp 1", 176, 144, 2, SYNTH_MOVING},
    {"intra_qp10", "--no-cabac --keyint 1 --qp 10", 176, 144, 2, SYNTH_MOVING},
    {"intra_qp26", "--no-cabac --keyint 1 --qp 26", 176, 144, 2, SYNTH_MOVING},
    {"intra_qp40", "--no-cabac --keyint 1 --qp 40", 176, 144, 2, SYNTH_MOVING},
    {"intra_qp51", "--no-cabac --keyint 1 --qp 51", 176, 144, 2, SYNTH_MOVING},
    {"intra_qp26_unfiltered", "--no-cabac --keyint 1 --qp 26 --nf", 176, 144, 2, SYNTH_MOVING},
    {"intra_noise_qp1", "--no-cabac --keyint 1 --qp 1", 64, 48, 2, SYNTH_NOISE},
    {"intra_16x16", "--no-cabac --keyint 1", 16, 16, 2, SYNTH_MOVING},
    {"intra_cif", "--no-cabac --keyint 1", 352, 288, 2, SYNTH_MOVING},
    {"intra_350x280", "--no-cabac --keyint 1", 350, 280, 2, SYNTH_MOVING},
    {"intra_34x18", "--no-cabac --keyint 1", 34, 18, 2, SYNTH_MOVING},
    {"intra_analyse_none", "--no-cabac --analyse none --nf", 176, 144, 3, SYNTH_MOVING},
    {"intra_analyse_i4x4", "--no-cabac --analyse i4x4 --nf", 176, 144, 3, SYNTH_MOVING},
    {"intra_analyse_i8x8", "--no-cabac --analyse i8x8 --8x8dct --nf", 176, 144, 3, SYNTH_MOVING},
    {"intra_sad_metric", "--no-cabac --keyint 1 --subme 1", 176, 144, 2, SYNTH_MOVING},
    {"intra_chroma_qp_offset_m12", "--no-cabac --keyint 1 --chroma-qp-offset -12", 176, 144, 2, SYNTH_MOVING},
    {"intra_chroma_qp_offset_12", "--no-cabac --keyint 1 --chroma-qp-offset 12", 176, 144, 2, SYNTH_MOVING},
    {"intra_8x8dct", "--no-cabac --keyint 1 --8x8dct", 176, 144, 2, SYNTH_MOVING},
    {"intra_8x8dct_qp1", "--no-cabac --keyint 1 --8x8dct --qp 1", 176, 144, 2, SYNTH_MOVING},
    {"intra_four_slices", "--no-cabac --keyint 1 --threads 4", 176, 144, 2, SYNTH_MOVING},
    {"intra_nr", "--no-cabac --keyint 1 --nr 200", 176, 144, 3, SYNTH_MOVING},
    // The first macroblock column holds a vertical edge between x = 7 and 8:
    // block 6 (at 8,4) must see its upper-right neighbour, block 5.
    {"intra_cabac", "--keyint 1", 176, 144, 2, SYNTH_MOVING},
    {"intra_cabac_qp10", "--keyint 1 --qp 10", 176, 144, 2, SYNTH_MOVING},
    {"intra_cabac_qp45", "--keyint 1 --qp 45", 176, 144, 2, SYNTH_MOVING},
    {"intra_cabac_8x8dct", "--keyint 1 --8x8dct", 176, 144, 2, SYNTH_MOVING},
    {"intra_cabac_four_slices", "--keyint 1 --threads 4", 176, 144, 2, SYNTH_MOVING},
    {"intra_cabac_noise", "--keyint 1 --qp 1", 64, 48, 2, SYNTH_NOISE},
    {"intra_cabac_p_pictures", "--8x8dct", 176, 144, 4, SYNTH_MOVING},
    // B pictures (non-reference) are filtered like the others.
    {"intra_b_pictures", "--no-cabac --bframes 2", 176, 144, 6, SYNTH_MOVING, B_ADVISORY},
    {"intra_cabac_b_pictures", "--bframes 2", 176, 144, 6, SYNTH_MOVING, B_ADVISORY},
    // Inter macroblocks without motion search: skips, 16x16 P macroblocks at
    // the predicted vector, direct B macroblocks (spatial and temporal,
    // plain and weighted averages), both transform sizes.
    {"inter_p_cavlc", "--no-cabac --bframes 0", 176, 144, 6, SYNTH_MOVING},
    {"inter_p_8x8dct", "--bframes 0 --8x8dct", 176, 144, 6, SYNTH_MOVING},
    {"inter_p_no_fast_pskip", "--no-cabac --bframes 0 --no-fast-pskip --8x8dct", 176, 144, 4, SYNTH_MOVING},
    {"inter_p_qp40", "--bframes 0 --qp 40", 176, 144, 6, SYNTH_MOVING},
    {"inter_b_temporal", "--no-cabac --bframes 2 --direct temporal", 176, 144, 7, SYNTH_MOVING, B_ADVISORY},
    {"inter_b_temporal_weighted", "--bframes 2 --direct temporal --weightb", 176, 144, 7, SYNTH_MOVING, B_ADVISORY},
    {"inter_b_spatial_weighted", "--no-cabac --bframes 2 --weightb --8x8dct", 176, 144, 7, SYNTH_MOVING, B_ADVISORY},
    {"inter_b_pyramid", "--bframes 3 --b-pyramid --ref 2", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    {"inter_b_pyramid_temporal", "--no-cabac --bframes 3 --b-pyramid --direct temporal --weightb", 176, 144, 9,
     SYNTH_MOVING, B_ADVISORY},
    {"inter_350x280", "--bframes 2 --8x8dct --ref 2", 350, 280, 5, SYNTH_MOVING, B_ADVISORY},
    {"inter_34x18_slices", "--no-cabac --bframes 1 --threads 2", 34, 34, 5, SYNTH_MOVING},
    // Quantisation matrices pick the list by block kind: intra and inter,
    // luma and chroma, 4x4 and 8x8.
    {"cqm_jvt_intra", "--keyint 1 --cqm jvt --8x8dct", 176, 144, 2, SYNTH_MOVING},
    // High QPs with the JVT matrices: libopenh264 differs here even on IDR
    // pictures (from the encoder and from WebCodecs, which agree), at some QPs
    // and not at others, and only with matrices that are not flat.
    {"cqm_jvt_qp45_8x8dct", "--no-cabac --cqm jvt --qp 45 --8x8dct", 176, 144, 4, SYNTH_MOVING, NOT_RUN},
    {"cqm_jvt_qp51", "--no-cabac --cqm jvt --qp 51", 176, 144, 4, SYNTH_MOVING, NOT_RUN},
    {"cqm_jvt_inter", "--no-cabac --bframes 2 --cqm jvt --8x8dct", 176, 144, 6, SYNTH_MOVING, B_ADVISORY},
    {"cqm_jvt_inter_4x4", "--bframes 1 --cqm jvt", 176, 144, 5, SYNTH_MOVING, B_ADVISORY},
    {"inter_nr", "--bframes 1 --nr 500 --8x8dct", 176, 144, 6, SYNTH_MOVING, B_ADVISORY},
    {"cabac_lossless", "--qp 0 --bframes 1", 64, 48, 5, SYNTH_MOVING, NOT_RUN},
    {"cabac_lossless_intra_noise", "--qp 0 --keyint 1", 48, 32, 2, SYNTH_NOISE, NOT_RUN},
    {"intra_block6_edge", "--no-cabac --keyint 1 --analyse i4x4 --nf", 48, 32, 2, SYNTH_EDGE8},
    {"cabac_qcif", "", 176, 144, 8, SYNTH_MOVING},
    {"cabac_cropped_34x18", "", 34, 18, 6, SYNTH_MOVING},
    {"cabac_four_slices", "--threads 4", 176, 144, 5, SYNTH_MOVING},
    // cabac_init_idc has no command-line option: the row sets the library field.
    {"cabac_init_idc_0", "--cabac-init-idc 0 --bframes 2 --no-b-adapt", 176, 144, 8, SYNTH_MOVING, B_ADVISORY},
    {"cabac_init_idc_1", "--cabac-init-idc 1 --bframes 2 --no-b-adapt", 176, 144, 8, SYNTH_MOVING, B_ADVISORY},
    {"cabac_init_idc_2", "--cabac-init-idc 2 --bframes 0 --ref 3 --scenecut -1", 176, 144, 10, SYNTH_MOVING},
    {"cabac_b_pictures", "--bframes 2", 176, 144, 7, SYNTH_MOVING, B_ADVISORY},
    // Picture types: keyframe interval, scene cuts re-coded as IDR or I
    // (the synthetic cut is at picture 30), adaptive B placement.
    {"cavlc_keyint_5_min_2", "--no-cabac --keyint 5 --min-keyint 2", 176, 144, 12, SYNTH_MOVING},
    {"cabac_keyint_5_min_2_b_frames", "--keyint 5 --min-keyint 2 --bframes 2 --no-b-adapt", 176, 144, 12,
     SYNTH_MOVING, B_ADVISORY},
    {"cavlc_scene_cut", "--no-cabac --keyint 60 --min-keyint 10", 176, 144, 34, SYNTH_SCENE_CUT},
    {"cabac_scene_cut", "--keyint 60 --min-keyint 10", 176, 144, 34, SYNTH_SCENE_CUT},
    {"cavlc_scene_cut_as_i", "--no-cabac --keyint 80 --min-keyint 31", 176, 144, 34, SYNTH_SCENE_CUT},
    {"cabac_scene_cut_b_adaptive", "--bframes 3 --keyint 60 --min-keyint 10",
     176, 144, 36, SYNTH_SCENE_CUT, B_ADVISORY},
    {"cavlc_b_adaptive_static", "--no-cabac --bframes 3", 176, 144, 12, SYNTH_EDGE8},
    {"cabac_b_adaptive_bias", "--bframes 2 --b-bias 60", 176, 144, 12, SYNTH_MOVING, B_ADVISORY},
    // P pictures with motion search: every search method at three sub-pel
    // levels, reference counts with and without per-8x8 references, search
    // ranges, partition sets, skip detection, chroma in the metric, pictures
    // smaller than the search range and a large one.
    {"p_dia_subme1", "--no-cabac --bframes 0 --scenecut -1 --me dia --subme 1 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_dia_subme3", "--no-cabac --bframes 0 --scenecut -1 --me dia --subme 3 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_dia_subme5", "--no-cabac --bframes 0 --scenecut -1 --me dia --subme 5 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_hex_subme1", "--no-cabac --bframes 0 --scenecut -1 --me hex --subme 1 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_hex_subme3", "--no-cabac --bframes 0 --scenecut -1 --me hex --subme 3 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_hex_subme5", "--no-cabac --bframes 0 --scenecut -1 --me hex --subme 5 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_umh_subme1", "--no-cabac --bframes 0 --scenecut -1 --me umh --subme 1 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_umh_subme3", "--no-cabac --bframes 0 --scenecut -1 --me umh --subme 3 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_umh_subme5", "--no-cabac --bframes 0 --scenecut -1 --me umh --subme 5 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_esa_subme1", "--no-cabac --bframes 0 --scenecut -1 --me esa --subme 1 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_esa_subme3", "--no-cabac --bframes 0 --scenecut -1 --me esa --subme 3 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_esa_subme5", "--no-cabac --bframes 0 --scenecut -1 --me esa --subme 5 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_subme6", "--no-cabac --bframes 0 --scenecut -1 --subme 6 --analyse all", 176, 144, 4, SYNTH_MOVING},
    {"p_ref1", "--no-cabac --bframes 0 --scenecut -1 --ref 1 --analyse all", 176, 144, 6, SYNTH_MOVING},
    {"p_ref1_mixed", "--no-cabac --bframes 0 --scenecut -1 --ref 1 --mixed-refs --analyse all", 176, 144, 6,
     SYNTH_MOVING},
    {"p_ref3", "--no-cabac --bframes 0 --scenecut -1 --ref 3 --analyse all", 176, 144, 8, SYNTH_MOVING},
    {"p_ref3_mixed", "--no-cabac --bframes 0 --scenecut -1 --ref 3 --mixed-refs --analyse all",
     176, 144, 8, SYNTH_MOVING},
    {"p_ref16", "--no-cabac --bframes 0 --scenecut -1 --ref 16 --analyse all", 64, 48, 20, SYNTH_MOVING},
    {"p_ref16_mixed", "--no-cabac --bframes 0 --scenecut -1 --ref 16 --mixed-refs --analyse all",
     64, 48, 20, SYNTH_MOVING},
    {"p_merange4", "--no-cabac --bframes 0 --scenecut -1 --me umh --merange 4", 176, 144, 4, SYNTH_MOVING},
    {"p_merange64", "--no-cabac --bframes 0 --scenecut -1 --me umh --merange 64", 176, 144, 4, SYNTH_MOVING},
    {"p_merange64_esa", "--no-cabac --bframes 0 --scenecut -1 --me esa --merange 64", 176, 144, 3, SYNTH_MOVING},
    {"p_analyse_none", "--no-cabac --bframes 0 --scenecut -1 --analyse none", 176, 144, 4, SYNTH_MOVING},
    {"p_analyse_p8x8", "--no-cabac --bframes 0 --scenecut -1 --analyse p8x8", 176, 144, 4, SYNTH_MOVING},
    {"p_analyse_p8x8_p4x4", "--no-cabac --bframes 0 --scenecut -1 --analyse p8x8,p4x4", 176, 144, 4, SYNTH_MOVING},
    {"p_analyse_i4x4", "--no-cabac --bframes 0 --scenecut -1 --analyse i4x4", 176, 144, 4, SYNTH_MOVING},
    {"p_analyse_all", "--no-cabac --bframes 0 --scenecut -1 --analyse all --8x8dct", 176, 144, 4, SYNTH_MOVING},
    {"p_analyse_p4x4_alone", "--no-cabac --bframes 0 --scenecut -1 --analyse p4x4", 176, 144, 4, SYNTH_MOVING},
    {"p_analyse_i8x8", "--no-cabac --bframes 0 --scenecut -1 --analyse i8x8 --8x8dct", 176, 144, 4, SYNTH_MOVING},
    {"p_analyse_i4x4_i8x8", "--no-cabac --bframes 0 --scenecut -1 --analyse i4x4,i8x8 --8x8dct", 176, 144, 4,
     SYNTH_MOVING},
    {"p_analyse_p8x8_i8x8", "--no-cabac --bframes 0 --scenecut -1 --analyse p8x8,i8x8 --8x8dct", 176, 144, 4,
     SYNTH_MOVING},
    {"p_analyse_p8x8_p4x4_i4x4", "--no-cabac --bframes 0 --scenecut -1 --analyse p8x8,p4x4,i4x4", 176, 144, 4,
     SYNTH_MOVING},
    {"p_no_fast_pskip_subme1", "--no-cabac --bframes 0 --scenecut -1 --no-fast-pskip --subme 1",
     176, 144, 4, SYNTH_MOVING},
    {"p_no_fast_pskip_subme5", "--no-cabac --bframes 0 --scenecut -1 --no-fast-pskip --subme 5 --analyse all",
     176, 144, 4, SYNTH_MOVING},
    {"p_fast_pskip_subme2", "--no-cabac --bframes 0 --scenecut -1 --subme 2", 176, 144, 6, SYNTH_MOVING},
    {"p_no_chroma_me", "--no-cabac --bframes 0 --scenecut -1 --no-chroma-me --analyse all", 176, 144, 4, SYNTH_MOVING},
    {"p_16x16_umh_merange64", "--no-cabac --bframes 0 --scenecut -1 --me umh --merange 64 --analyse all",
     16, 16, 6, SYNTH_MOVING},
    {"p_16x16_esa_noise", "--no-cabac --bframes 0 --scenecut -1 --me esa --merange 64 --analyse all",
     16, 16, 4, SYNTH_NOISE},
    {"p_32x32_esa_merange64", "--no-cabac --bframes 0 --scenecut -1 --me esa --merange 64 --analyse all --ref 3",
     32, 32, 6, SYNTH_MOVING},
    {"p_32x32_umh_noise", "--no-cabac --bframes 0 --scenecut -1 --me umh --merange 64 --analyse all",
     32, 32, 4, SYNTH_NOISE},
    {"p_34x18_cropped", "--no-cabac --bframes 0 --scenecut -1 --analyse all --mixed-refs --ref 2",
     34, 18, 6, SYNTH_MOVING},
    {"p_720p", "--no-cabac --bframes 0 --scenecut -1 --analyse all", 1280, 720, 3, SYNTH_MOVING},
    {"p_slices", "--no-cabac --bframes 0 --scenecut -1 --analyse all --threads 3 --ref 2", 176, 144, 4, SYNTH_MOVING},
    {"p_cabac_analyse_all", "--bframes 0 --scenecut -1 --analyse all --8x8dct", 176, 144, 4, SYNTH_MOVING},
    {"p_cabac_ref3_mixed", "--bframes 0 --scenecut -1 --ref 3 --mixed-refs --analyse all", 176, 144, 8, SYNTH_MOVING},
    {"p_cabac_esa_subme1", "--bframes 0 --scenecut -1 --me esa --subme 1 --analyse all", 176, 144, 4, SYNTH_MOVING},
    {"p_cabac_32x32_umh_noise", "--bframes 0 --scenecut -1 --me umh --merange 64 --analyse all",
     32, 32, 4, SYNTH_NOISE},
    {"p_cabac_720p", "--bframes 0 --scenecut -1 --analyse all --ref 2 --mixed-refs", 1280, 720, 2, SYNTH_MOVING},
    {"bsearch_bframes1", "--no-cabac --bframes 1 --no-b-adapt", 176, 144, 7, SYNTH_MOVING, B_ADVISORY},
    {"bsearch_bframes2", "--no-cabac --bframes 2 --no-b-adapt", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    {"bsearch_bframes3", "--no-cabac --bframes 3 --no-b-adapt", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    // libopenh264 mis-decodes direct 8x8 blocks of B 8x8 macroblocks; in a
    // pyramid the damaged B reference carries into the next P picture.
    {"bsearch_pyramid", "--no-cabac --bframes 3 --b-pyramid --no-b-adapt --ref 2", 176, 144, 9, SYNTH_MOVING, NOT_RUN},
    {"bsearch_direct_spatial", "--no-cabac --bframes 2 --no-b-adapt --direct spatial", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    {"bsearch_direct_temporal", "--no-cabac --bframes 2 --no-b-adapt --direct temporal", 176, 144, 9, SYNTH_MOVING,
     B_ADVISORY},
    {"bsearch_direct_none", "--no-cabac --bframes 2 --no-b-adapt --direct none", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    {"bsearch_weightb", "--no-cabac --bframes 3 --b-pyramid --no-b-adapt --weightb --ref 2", 176, 144, 9, SYNTH_MOVING,
     NOT_RUN},
    {"bsearch_weightb_temporal", "--no-cabac --bframes 2 --no-b-adapt --weightb --direct temporal", 176, 144, 9,
     SYNTH_MOVING, B_ADVISORY},
    {"bsearch_bime", "--no-cabac --bframes 2 --no-b-adapt --bime", 176, 144, 9, SYNTH_MOVING, B_ADVISORY},
    {"bsearch_bime_weightb", "--no-cabac --bframes 3 --b-pyramid --no-b-adapt --bime --weightb", 176, 144, 9,
     SYNTH_MOVING, B_ADVISORY},
    {"bsearch_analyse_b8x8", "--no-cabac --bframes 2 --no-b-adapt --analyse i4x4,p8x8,b8x8", 176, 144, 9, SYNTH_MOVING,
     B_ADVISORY},
    {"bsearch_analyse_no_b8x8", "--no-cabac --bframes 2 --no-b-adapt --analyse i4x4,p8x8", 176, 144, 9, SYNTH_MOVING,
     B_ADVISORY},
    // Direct inference off (sub-8x8 shapes) with the 8x8 transform: libopenh264
    // rejects these B pictures.
    {"bsearch_analyse_all_8x8dct", "--no-cabac --bframes 2 --no-b-adapt --analyse all --8x8dct", 176, 144, 9,
     SYNTH_MOVING, NOT_RUN},
    {"bsearch_ref3_mixed", "--no-cabac --bframes 2 --no-b-adapt --ref 3 --mixed-refs", 176, 144, 12, SYNTH_MOVING,
     B_ADVISORY},
    {"bsearch_ref3_mixed_pyramid", "--no-cabac --bframes 3 --b-pyramid --ref 3 --mixed-refs --weightb --bime", 176, 144,
     12, SYNTH_MOVING, B_ADVISORY},
    {"bsearch_me_esa_subme1", "--no-cabac --bframes 2 --no-b-adapt --me esa --subme 1", 176, 144, 7, SYNTH_MOVING,
     B_ADVISORY},
    {"bsearch_me_dia_subme5", "--no-cabac --bframes 2 --no-b-adapt --me dia --subme 5 --bime", 176, 144, 7, SYNTH_MOVING,
     B_ADVISORY},
    {"bsearch_noise", "--no-cabac --bframes 2 --no-b-adapt --bime --weightb", 64, 48, 9, SYNTH_NOISE, B_ADVISORY},
    {"bsearch_cropped_slices", "--no-cabac --bframes 2 --no-b-adapt --threads 3 --bime", 50, 30, 9, SYNTH_MOVING,
     B_ADVISORY},
    {"bsearch_720p", "--no-cabac --bframes 2 --no-b-adapt --bime --weightb", 1280, 720, 4, SYNTH_MOVING, B_ADVISORY},
    // Rate-distortion decisions (subme 6, b-rdo) and the trellis quantiser,
    // with either coder, the 8x8 transform, matrices, slices and extreme QPs.
    {"rd_subme6_cavlc", "--no-cabac --bframes 0 --subme 6 --analyse all --8x8dct --ref 2 --mixed-refs", 176, 144, 6,
     SYNTH_MOVING},
    {"rd_subme6_cabac", "--bframes 0 --subme 6 --analyse all --8x8dct --ref 2", 176, 144, 6, SYNTH_MOVING},
    {"rd_subme6_b_frames", "--bframes 2 --subme 6 --8x8dct", 176, 144, 7, SYNTH_MOVING, B_ADVISORY},
    {"rd_brdo_cabac", "--bframes 3 --b-pyramid --subme 6 --b-rdo --8x8dct --weightb --bime", 176, 144, 9,
     SYNTH_MOVING, B_ADVISORY},
    {"rd_brdo_cavlc", "--no-cabac --bframes 2 --subme 6 --b-rdo --8x8dct --analyse p8x8,b8x8,i4x4,i8x8", 176, 144, 7,
     SYNTH_MOVING, B_ADVISORY},
    // Sub-8x8 partitions turn direct inference off (libopenh264 rejects such
    // B pictures with the 8x8 transform).
    {"rd_brdo_analyse_all", "--bframes 2 --subme 6 --b-rdo --analyse all --8x8dct --trellis 2", 176, 144, 7,
     SYNTH_MOVING, NOT_RUN},
    {"rd_trellis1", "--bframes 1 --trellis 1", 176, 144, 5, SYNTH_MOVING, B_ADVISORY},
    {"rd_trellis1_8x8dct", "--bframes 0 --trellis 1 --8x8dct --analyse all", 176, 144, 5, SYNTH_MOVING},
    {"rd_trellis2", "--bframes 0 --trellis 2", 176, 144, 5, SYNTH_MOVING},
    {"rd_trellis2_8x8dct_subme6", "--bframes 1 --trellis 2 --8x8dct --subme 6 --b-rdo", 176, 144, 5,
     SYNTH_MOVING, B_ADVISORY},
    {"rd_trellis2_cqm_jvt", "--bframes 0 --trellis 2 --cqm jvt --8x8dct --subme 6 --analyse all", 176, 144, 5,
     SYNTH_MOVING},
    {"rd_slices", "--bframes 1 --subme 6 --b-rdo --trellis 2 --8x8dct --threads 3", 176, 144, 5, SYNTH_MOVING,
     B_ADVISORY},
    {"rd_cavlc_slices", "--no-cabac --bframes 0 --subme 6 --8x8dct --threads 3", 176, 144, 5, SYNTH_MOVING},
    {"rd_qp10", "--bframes 0 --subme 6 --trellis 2 --8x8dct --qp 10 --analyse all", 176, 144, 4, SYNTH_MOVING},
    {"rd_qp45", "--bframes 1 --subme 6 --b-rdo --trellis 2 --8x8dct --qp 45", 176, 144, 5, SYNTH_MOVING, B_ADVISORY},
    {"rd_noise_qp51", "--bframes 0 --subme 6 --trellis 2 --qp 51 --analyse all --8x8dct", 64, 48, 4, SYNTH_NOISE},
    {"rd_cavlc_noise_qp51", "--no-cabac --bframes 0 --subme 6 --qp 51 --analyse all", 64, 48, 4, SYNTH_NOISE},
    // Matrix weights that would dequantise level 1 beyond 16 bits at QP 51
    // (4x4 odd/odd positions 127, 8x8 all 255 but the DC): such levels are
    // lowered to what fits, so every decoder sees the reconstruction. On the
    // moving pattern libopenh264 differs with these matrices at QP 51 with or
    // without the trellis and RD decisions, and on noise once they are on
    // (as with the JVT matrices at high QPs above); WebCodecs matches.
    {"rd_cqm_large_weights_qp51", "--bframes 0 --qp 51 --8x8dct --trellis 2 --subme 6 --cqm4 16,16,16,16,16,127,16,127,16,16,16,16,16,127,16,127 --cqm8 16,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255",
     176, 144, 4, SYNTH_MOVING, NOT_RUN},
    {"rd_cqm_large_weights_noise_qp51", "--bframes 0 --qp 51 --8x8dct --trellis 2 --subme 6 --cqm4 16,16,16,16,16,127,16,127,16,16,16,16,16,127,16,127 --cqm8 16,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255",
     64, 48, 4, SYNTH_NOISE, NOT_RUN},
    {"cqm_large_weights_qp51", "--no-cabac --bframes 0 --qp 51 --8x8dct --cqm4 16,16,16,16,16,127,16,127,16,16,16,16,16,127,16,127 --cqm8 16,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255", 176, 144, 4,
     SYNTH_NOISE},
    // Rate control: the QP changes from picture to picture (one QP per
    // picture, carried by the slice header). "--2pass" codes the row twice,
    // the second pass reading the statistics of the first.
    {"rc_abr", "--no-cabac --bitrate 150", 176, 144, 20, SYNTH_MOVING},
    {"rc_crf", "--no-cabac --crf 30", 176, 144, 20, SYNTH_MOVING},
    {"rc_two_pass", "--no-cabac --bitrate 150 --2pass", 176, 144, 20, SYNTH_MOVING},
    {"rc_vbv", "--no-cabac --bitrate 120 --vbv-maxrate 120 --vbv-bufsize 60", 176, 144, 20, SYNTH_MOVING},
    {"rc_zones_q_b", "--no-cabac --bitrate 150 --zones 0,4,q=38/5,12,b=0.4", 176, 144, 20, SYNTH_MOVING},
    {"rc_abr_b_frames", "--no-cabac --bitrate 150 --bframes 2 --no-b-adapt", 176, 144, 20, SYNTH_MOVING, B_ADVISORY},
    {"rc_two_pass_b_frames", "--no-cabac --bitrate 150 --bframes 2 --2pass", 176, 144, 20, SYNTH_MOVING, B_ADVISORY},
    {"rc_abr_slices", "--no-cabac --bitrate 150 --threads 3", 176, 144, 20, SYNTH_MOVING},
    {"rc_crf_vbv_b_frames_zones", "--crf 26 --vbv-maxrate 100 --vbv-bufsize 100 --bframes 2 --zones 8,11,q=30",
     176, 144, 20, SYNTH_MOVING, B_ADVISORY},
    {"rc_abr_scene_cut", "--no-cabac --bitrate 200 --min-keyint 5", 176, 144, 40, SYNTH_SCENE_CUT},
    // Every mode with slices, with B pictures, and the plan with zones and
    // its buffer limit.
    {"rc_crf_slices", "--no-cabac --crf 30 --slices 3", 176, 144, 20, SYNTH_MOVING},
    {"rc_two_pass_slices_zones", "--no-cabac --bitrate 150 --2pass --slices 3 --zones 0,4,q=38/5,12,b=0.4", 176, 144,
     20, SYNTH_MOVING},
    {"rc_two_pass_vbv", "--no-cabac --bitrate 150 --2pass --vbv-maxrate 150 --vbv-bufsize 100", 176, 144, 20,
     SYNTH_MOVING},
    {"rc_vbv_b_frames_slices", "--no-cabac --bitrate 120 --vbv-maxrate 120 --vbv-bufsize 60 --bframes 2 --slices 2",
     176, 144, 20, SYNTH_MOVING, B_ADVISORY},
    {"rc_zones_b_frames", "--no-cabac --bitrate 150 --bframes 2 --no-b-adapt --zones 0,4,q=38/5,12,b=0.4", 176, 144,
     20, SYNTH_MOVING, B_ADVISORY},
    // One-pass ABR over an input of known length gives the QP zones'
    // savings to the other pictures; a still picture keeps its QP.
    {"rc_abr_zones_known_length", "--no-cabac --bitrate 150 --frames 20 --zones 0,4,q=38/12,15,q=30", 176, 144, 20,
     SYNTH_MOVING},
    {"rc_abr_still", "--no-cabac --bitrate 300", 176, 144, 20, SYNTH_EDGE8},
    // Over an input of unknown length the zone still ahead is balanced.
    {"rc_abr_zones_unknown_length", "--no-cabac --bitrate 150 --zones 12,19,q=40", 176, 144, 20, SYNTH_MOVING},
    // The keyint I picture, foreseen to overrun the tight tolerance, is
    // coded at a higher QP (32 instead of 30).
    {"rc_abr_intra_fit", "--no-cabac --bitrate 150 --keyint 10 --ratetol 0.1", 176, 144, 20, SYNTH_MOVING},
};

// ---------------------------------------------------------------------------
// Option words. Rows read like command lines and go through the command
// line's own option reader, so that a row's options mean to the harness what
// they mean to vorq.

// Runs fn with standard error going to a file and returns what it wrote.
std::string captured_stderr(const std::function<void()> &fn) {
    fflush(stderr);
    FILE *tmp = tmpfile();
    const int saved = dup(2);
    if (!tmp || saved < 0) {
        if (tmp) fclose(tmp);
        if (saved >= 0) close(saved);
        fn();
        return std::string();
    }
    dup2(fileno(tmp), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    rewind(tmp);
    for (int c; (c = fgetc(tmp)) != EOF;) text += (char)c;
    fclose(tmp);
    return text;
}

// Applies "--key value" words to p with the command line's own option
// reader. Returns "" or the reason for refusing (the reader's message).
std::string apply_options(vorq_params &p, const std::string &words) {
    // The parameters keep pointers into the words (zones): they outlive
    // every encoder.
    static std::deque<std::string> texts;
    std::vector<char *> argv;
    static char program[] = "vorq";
    argv.push_back(program);
    std::vector<std::string> w;
    for (size_t i = 0; i < words.size();) {
        while (i < words.size() && words[i] == ' ') i++;
        size_t j = words.find(' ', i);
        if (j == std::string::npos) j = words.size();
        if (j > i) w.push_back(words.substr(i, j - i));
        i = j;
    }
    for (size_t i = 0; i < w.size(); i++) {
        // The harness's own words: two passes through a statistics file the
        // harness makes, and a library field without a command-line option.
        if (w[i] == "--2pass") {
            p.stat_read = 1;
            continue;
        }
        if (w[i] == "--cabac-init-idc") {
            if (i + 1 >= w.size()) return "missing value for --cabac-init-idc";
            if (!parse_int_arg(w[i + 1].c_str(), 0, 2, &p.cabac_init_idc))
                return "bad value for --cabac-init-idc: " + w[i + 1];
            i++;
            continue;
        }
        texts.push_back(w[i]);
        argv.push_back(texts.back().data());
    }
    argv.push_back(nullptr);
    int ret = 0;
    const std::string message =
        captured_stderr([&] { ret = parse_encoder_options((int)argv.size() - 1, argv.data(), &p); });
    if (ret) return message.empty() ? "refused: " + words : message;
    fputs(message.c_str(), stderr);  // warnings of accepted options
    return std::string();
}

// ---------------------------------------------------------------------------
// Encoding

struct encoded_row {
    std::string skip;   // the encoder does not exist yet
    std::string error;  // the row could not be encoded
    std::vector<uint8_t> stream;
    std::vector<yuv_picture> recon;  // display order
    std::vector<int> types;          // VORQ_TYPE_* of each picture of recon
};

bool is_b(int type) { return type == VORQ_TYPE_B || type == VORQ_TYPE_BREF; }

void quiet_log(void *, int, const char *, va_list) {}

bool encoder_exists() {
    static const bool exists = [] {
        vorq_params p;
        vorq_param_default(&p);
        p.width = 176;
        p.height = 144;
        p.log_callback = quiet_log;
        vorq_encoder *h = vorq_encoder_open(&p);
        if (h) vorq_encoder_close(h);
        return h != nullptr;
    }();
    return exists;
}

// Appends the NAL units of one call and keeps the reconstruction it describes
// (valid only until the next call).
std::string collect(const conformance_row &row, vorq_nal *nal, int count, const vorq_picture &out,
                    std::map<int64_t, std::pair<yuv_picture, int>> &recon, std::vector<uint8_t> &stream) {
    if (count <= 0) return std::string();
    std::vector<uint8_t> buf;
    for (int i = 0; i < count; i++) {
        if (nal[i].payload_size < 0 || (nal[i].payload_size > 0 && !nal[i].payload))
            return "NAL unit " + std::to_string(i) + " has no payload";
        int size = nal[i].payload_size * 3 / 2 + 16;
        buf.resize((size_t)size);
        int n = vorq_nal_encode(buf.data(), &size, 1, &nal[i]);
        if (n < 0) {
            size = -n;
            buf.resize((size_t)size);
            n = vorq_nal_encode(buf.data(), &size, 1, &nal[i]);
        }
        if (n <= 0 || n > (int)buf.size()) return "vorq_nal_encode failed (" + std::to_string(n) + ")";
        stream.insert(stream.end(), buf.begin(), buf.begin() + n);
    }
    if (out.pts < 0 || out.pts >= row.frames) return "reconstruction with pts " + std::to_string(out.pts);
    if (recon.count(out.pts)) return "two coded pictures with pts " + std::to_string(out.pts);
    if (out.img.plane_count < 3 || !out.img.plane[0] || !out.img.plane[1] || !out.img.plane[2])
        return "the output picture carries no reconstruction";
    yuv_picture pic(row.width, row.height);
    for (int p = 0; p < 3; p++) pic.set_plane(p, out.img.plane[p], out.img.stride[p]);
    recon.emplace(out.pts, std::make_pair(std::move(pic), out.type));
    return std::string();
}

encoded_row encode_pass(const conformance_row &row, const vorq_params &p);

encoded_row encode_row(const conformance_row &row) {
    encoded_row r;
    vorq_params p;
    vorq_param_default(&p);
    p.width = row.width;
    p.height = row.height;
    p.log_level = VORQ_LOG_WARNING;
    if (std::string why = apply_options(p, row.options); !why.empty()) {
        r.error = why;
        return r;
    }
    if (!p.stat_read) return encode_pass(row, p);
    // The first pass writes the statistics the second reads; the stream
    // checked is the second's.
    const std::string stats = (std::filesystem::temp_directory_path() /
                               ("vorq_conformance_" + std::to_string(getpid()) + "_" + row.name + ".stats"))
                                  .string();
    vorq_params first = p;
    first.stat_read = 0;
    first.stat_write = 1;
    first.stat_out = stats.c_str();
    r = encode_pass(row, first);
    if (r.error.empty() && r.skip.empty()) {
        p.stat_in = stats.c_str();
        r = encode_pass(row, p);
    }
    std::filesystem::remove(stats);
    return r;
}

encoded_row encode_pass(const conformance_row &row, const vorq_params &p) {
    encoded_row r;
    vorq_encoder *h = vorq_encoder_open(&p);
    if (!h) {
        if (!encoder_exists())
            r.skip = "the encoder is not available yet (vorq_encoder_open returns null for the defaults)";
        else
            r.error = std::string("vorq_encoder_open refused \"") + row.options + "\"";
        return r;
    }
    vorq_picture in;
    if (vorq_picture_alloc(&in, VORQ_CSP_I420, row.width, row.height) != 0) {
        vorq_encoder_close(h);
        r.error = "cannot allocate the input picture";
        return r;
    }
    synth_options opt;
    opt.pattern = row.pattern;
    const std::vector<yuv_picture> src = split_i420(synth_clip(row.width, row.height, row.frames, opt),
                                                    row.width, row.height);
    std::map<int64_t, std::pair<yuv_picture, int>> recon;
    vorq_nal *nal = nullptr;
    int count = 0;
    for (int i = 0; i < row.frames && r.error.empty(); i++) {
        for (int pl = 0; pl < 3; pl++) {
            const yuv_picture &s = src[(size_t)i];
            for (int y = 0; y < s.plane_height(pl); y++)
                memcpy(in.img.plane[pl] + (size_t)y * in.img.stride[pl], s.plane(pl) + (size_t)y * s.plane_width(pl),
                       (size_t)s.plane_width(pl));
        }
        in.type = VORQ_TYPE_AUTO;
        in.qp_plus1 = 0;
        in.pts = i;
        vorq_picture out;
        memset(&out, 0, sizeof(out));
        if (vorq_encoder_encode(h, &nal, &count, &in, &out) < 0) r.error = "encoding picture " + std::to_string(i) + " failed";
        else r.error = collect(row, nal, count, out, recon, r.stream);
    }
    // Drain the delayed pictures; a bound keeps a broken flush from hanging.
    for (int calls = 0; r.error.empty(); calls++) {
        if (calls > row.frames + 64) {
            r.error = "flushing does not end";
            break;
        }
        vorq_picture out;
        memset(&out, 0, sizeof(out));
        if (vorq_encoder_encode(h, &nal, &count, nullptr, &out) < 0) r.error = "flushing failed";
        else if (count == 0) break;
        else r.error = collect(row, nal, count, out, recon, r.stream);
    }
    vorq_encoder_close(h);
    vorq_picture_clean(&in);
    if (r.error.empty() && (int)recon.size() != row.frames)
        r.error = std::to_string(recon.size()) + " pictures coded of " + std::to_string(row.frames);
    for (auto &kv : recon) {
        r.recon.push_back(std::move(kv.second.first));
        r.types.push_back(kv.second.second);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Which decoders run. VORQ_CONFORMANCE_DECODERS ("openh264", "webcodecs" or
// both, comma-separated; unset for both) lets CTest run and report each half
// as a test of its own.

bool decoder_selected(const char *name) {
    const char *v = getenv("VORQ_CONFORMANCE_DECODERS");
    if (!v || !*v) return true;
    return ("," + std::string(v) + ",").find("," + std::string(name) + ",") != std::string::npos;
}

// "" when the decoder runs, otherwise why it does not.
std::string openh264_skip_reason() {
    if (!decoder_selected("openh264")) return "not selected";
    return openh264_available() ? std::string() : "libopenh264 was not found at build time";
}

std::string webcodecs_skip_reason() {
    if (!decoder_selected("webcodecs")) return "not selected";
    return webcodecs_unavailable_reason();
}

// ---------------------------------------------------------------------------
// Judging one decoder's output against the reconstruction.

struct verdict {
    std::string failure;                  // "" when the decoder passes the row
    std::vector<std::string> advisories;  // B-picture mismatches the B_ADVISORY rule lets pass
};

verdict judge_decoder(const std::string &row, const std::string &decoder, const decode_result &d,
                      const encoded_row &enc, bool b_advisory) {
    verdict v;
    const std::string prefix = "row " + row + ", decoder " + decoder + ": ";
    if (!d.ok) {
        v.failure = prefix + "decoding failed: " + d.error;
        return v;
    }
    // A lost or extra picture shifts every later one: never advisory.
    if (d.pictures.size() != enc.recon.size() || enc.types.size() != enc.recon.size()) {
        v.failure = compare_pictures(row, decoder, enc.recon, d.pictures);
        return v;
    }
    for (size_t i = 0; i < enc.recon.size(); i++) {
        const std::string diff = compare_picture(enc.recon[i], d.pictures[i]);
        if (diff.empty()) continue;
        const int t = enc.types[i];
        const char *type = t == VORQ_TYPE_IDR ? "IDR" : t == VORQ_TYPE_I ? "I" : t == VORQ_TYPE_P ? "P" : "B";
        const std::string where = prefix + "picture " + std::to_string(i) + " (" + type + "): " + diff;
        if (!b_advisory || !is_b(t)) {
            v.failure = where;
            return v;
        }
        v.advisories.push_back(where);
    }
    return v;
}

// CABAC is the default entropy coder: every row written with CAVLC runs again
// with CABAC under the same options, so no feature is checked with one coder only.
const std::vector<conformance_row> &all_rows() {
    static const std::vector<conformance_row> rows = [] {
        static std::deque<std::string> text;  // owns the twins' names and options
        std::vector<conformance_row> v(std::begin(kRows), std::end(kRows));
        for (const conformance_row &r : kRows) {
            std::string opts = r.options;
            const size_t at = opts.find("--no-cabac");
            if (at == std::string::npos) continue;
            opts.erase(at, std::string("--no-cabac").size());
            while (!opts.empty() && opts[0] == ' ') opts.erase(0, 1);
            const std::string name = r.name;
            conformance_row twin = r;
            text.push_back(name.rfind("cavlc_", 0) == 0 ? "cabac_twin_" + name.substr(6) : "cabac_twin_" + name);
            twin.name = text.back().c_str();
            text.push_back(opts);
            twin.options = text.back().c_str();
            v.push_back(twin);
        }
        return v;
    }();
    return rows;
}

// ---------------------------------------------------------------------------
// The rows this process runs are encoded once and decoded by WebCodecs in one
// batch, so that the browser starts once however many rows there are.

// Where the table's time goes, printed at the end of the run.
struct table_totals {
    int rows = 0;
    double encode_s = 0;
    std::map<std::string, double> decode_s;
    std::map<std::string, int> advisories;
};
table_totals &totals() {
    static table_totals t;
    return t;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct row_state {
    encoded_row enc;
    bool webcodecs_runs = true;
    decode_result webcodecs;
};

// A row of the harness's own test: small, with B pictures (so that the
// advisory rule is exercised) and a second IDR picture.
// Without b8x8: libopenh264 mis-decodes direct 8x8 blocks inside B 8x8
// macroblocks, and this row needs B pictures that both decoders take.
const conformance_row kHarnessRow = {"harness_b_frames",
                                     "--no-cabac --bframes 1 --no-b-adapt --keyint 3 --scenecut -1 --analyse i4x4,i8x8,p8x8",
                                     64, 48, 6,
                                     SYNTH_MOVING, B_ADVISORY};
const char *const kHarnessTest = "CorruptedReconstructionFailsTheRow";

// Thread-count independence (ThreadCount below): each row fixes its slice
// count and is coded on 1, 2, 3 and 4 threads.
const conformance_row kThreadRows[] = {
    {"threads_cabac_4_slices", "--slices 4", 176, 144, 5, SYNTH_MOVING},
    {"threads_cavlc_b_8x8", "--no-cabac --slices 4 --bframes 2 --8x8dct --analyse p8x8,b8x8,i8x8,i4x4", 176, 144, 7,
     SYNTH_MOVING, B_ADVISORY},
    {"threads_refs_nr", "--slices 3 --ref 3 --nr 400 --subme 6 --mixed-refs", 176, 144, 6, SYNTH_MOVING},
    {"threads_row_per_slice", "--slices 3 --8x8dct --qp 20", 64, 48, 4, SYNTH_NOISE},
    {"threads_9_slices_b", "--slices 9 --bframes 1 --no-b-adapt", 176, 144, 5, SYNTH_MOVING, B_ADVISORY},
    {"threads_scene_cut", "--slices 4 --scenecut 40", 176, 144, 8, SYNTH_SCENE_CUT},
    {"threads_lossless", "--slices 2 --qp 0", 64, 64, 3, SYNTH_NOISE, NOT_RUN},  // libopenh264 refuses profile 244
    {"threads_b_pyramid_trellis", "--slices 4 --bframes 3 --b-pyramid --weightb --trellis 2 --8x8dct", 176, 144, 9,
     SYNTH_MOVING, B_ADVISORY},
    // The look-ahead's estimates on several threads: adaptive B placement
    // and the rate control's picture costs.
    {"threads_crf_b_adapt", "--slices 2 --crf 24 --bframes 2", 176, 144, 8, SYNTH_MOVING, B_ADVISORY},
    // Work in the bottom third only: the slices of later pictures are cut
    // at equal estimated work, from the history of each picture type.
    {"threads_balanced_uneven", "--slices 4 --bframes 2 --keyint 4 --no-b-adapt", 176, 144, 10, SYNTH_UNEVEN,
     B_ADVISORY},
};

// The name under which the WebCodecs batch holds a thread row's four-thread
// stream.
std::string thread_row_key(const conformance_row &r) { return std::string("threads/") + r.name; }

std::map<std::string, row_state> &prepared_rows() {
    static std::map<std::string, row_state> rows = [] {
        std::map<std::string, row_state> m;
        const auto t0 = std::chrono::steady_clock::now();
        const ::testing::UnitTest &ut = *::testing::UnitTest::GetInstance();
        for (int s = 0; s < ut.total_test_suite_count(); s++) {
            const ::testing::TestSuite &suite = *ut.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); t++) {
                const ::testing::TestInfo &info = *suite.GetTestInfo(t);
                if (!info.should_run()) continue;
                const std::string name = info.name();
                if (name == kHarnessTest) m[kHarnessRow.name].enc = encode_row(kHarnessRow);
                if (!info.value_param()) continue;
                const std::string row = name.substr(name.rfind('/') + 1);
                for (const conformance_row &r : all_rows())
                    if (row == r.name) {
                        m[row].enc = encode_row(r);
                        m[row].webcodecs_runs = r.webcodecs != NOT_RUN;
                    }
                // A thread row's stream on four threads joins the batch.
                if (std::string(suite.name()).rfind("ThreadRows/", 0) == 0 && decoder_selected("webcodecs"))
                    for (const conformance_row &r : kThreadRows)
                        if (row == r.name) {
                            const std::string opts = std::string(r.options) + " --threads 4";
                            conformance_row four = r;
                            four.options = opts.c_str();
                            row_state &st = m[thread_row_key(r)];
                            st.enc = encode_row(four);
                            st.webcodecs_runs = r.webcodecs != NOT_RUN;
                        }
            }
        }
        totals().rows = (int)m.size();
        totals().encode_s = seconds_since(t0);
        std::vector<std::string> names;
        std::vector<std::vector<uint8_t>> streams;
        for (auto &kv : m)
            if (kv.second.webcodecs_runs && kv.second.enc.skip.empty() && kv.second.enc.error.empty()) {
                names.push_back(kv.first);
                streams.push_back(kv.second.enc.stream);
            }
        if (!streams.empty() && webcodecs_skip_reason().empty()) {
            const auto t1 = std::chrono::steady_clock::now();
            const std::vector<decode_result> dec = decode_webcodecs(streams);
            totals().decode_s["webcodecs"] += seconds_since(t1);
            for (size_t i = 0; i < names.size(); i++) m[names[i]].webcodecs = dec[i];
        }
        return m;
    }();
    return rows;
}

class Conformance : public ::testing::TestWithParam<conformance_row> {};

// Says once, before any row, which decoder this run goes without.
struct decoder_notice : ::testing::Environment {
    void SetUp() override {
        if (std::string why = openh264_skip_reason(); decoder_selected("openh264") && !why.empty())
            std::cout << "conformance: libopenh264 unavailable (" << why << "); its half is skipped\n";
        if (std::string why = webcodecs_skip_reason(); decoder_selected("webcodecs") && !why.empty())
            std::cout << "conformance: WebCodecs decoder unavailable (" << why << "); its half is skipped\n";
    }
    void TearDown() override {
        const table_totals &t = totals();
        if (!t.rows) return;
        std::cout << std::fixed << std::setprecision(2) << "conformance: " << t.rows << " rows encoded in "
                  << t.encode_s << " s";
        for (const auto &[decoder, sec] : t.decode_s) {
            std::cout << ", " << decoder << " " << sec << " s";
            if (auto a = t.advisories.find(decoder); a != t.advisories.end() && a->second > 0)
                std::cout << " (" << a->second << " advisory B pictures)";
        }
        std::cout << "\n";
    }
};
[[maybe_unused]] ::testing::Environment *const kDecoderNotice =
    ::testing::AddGlobalTestEnvironment(new decoder_notice);

}  // namespace

TEST_P(Conformance, DecodersMatchReconstruction) {
    const conformance_row &row = GetParam();
    row_state &st = prepared_rows()[row.name];
    if (!st.enc.skip.empty()) GTEST_SKIP() << "row " << row.name << ": " << st.enc.skip;
    ASSERT_TRUE(st.enc.error.empty()) << "row " << row.name << " (" << row.options << "): " << st.enc.error;

    std::vector<std::pair<std::string, verdict>> verdicts;
    // Each selected decoder runs, or says why it does not.
    auto run = [&](const char *decoder, decoder_rule rule, const std::string &skip_reason,
                   const std::function<decode_result()> &decode) {
        if (!decoder_selected(decoder)) return;
        if (rule == NOT_RUN)
            std::cout << "row " << row.name << ": " << decoder << " does not take this stream, not run\n";
        else if (!skip_reason.empty())
            std::cout << "row " << row.name << ": " << decoder << " skipped: " << skip_reason << "\n";
        else {
            const auto t0 = std::chrono::steady_clock::now();
            const decode_result d = decode();
            totals().decode_s[decoder] += seconds_since(t0);
            verdicts.emplace_back(decoder, judge_decoder(row.name, decoder, d, st.enc, rule == B_ADVISORY));
        }
    };
    run("openh264", row.openh264, openh264_skip_reason(), [&] { return decode_openh264(st.enc.stream); });
    run("webcodecs", row.webcodecs, webcodecs_skip_reason(), [&] { return st.webcodecs; });
    for (const auto &[decoder, v] : verdicts) {
        if (!v.failure.empty()) ADD_FAILURE() << v.failure;
        for (const std::string &a : v.advisories) std::cout << "[ advisory ] " << a << "\n";
        totals().advisories[decoder] += (int)v.advisories.size();
        if (!v.advisories.empty())
            ::testing::Test::RecordProperty("advisory_" + decoder, std::to_string(v.advisories.size()) + " B pictures");
    }
    // The pictures are no longer needed; big rows should not pile up.
    st.enc = encoded_row{};
    st.webcodecs = decode_result{};
    if (verdicts.empty()) GTEST_SKIP() << "no decoder for this row";
}

INSTANTIATE_TEST_SUITE_P(Rows, Conformance, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<conformance_row> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Thread-count independence: the stream depends on the slice count only. Each
// row of kThreadRows is coded on 1, 2, 3 and 4 threads; every stream and
// reconstruction must equal the one-thread run's, and the selected decoders
// must match the last run's reconstruction (WebCodecs through the batch of
// prepared_rows, which coded the same four-thread stream).

namespace {

class ThreadCount : public ::testing::TestWithParam<conformance_row> {};

}  // namespace

TEST_P(ThreadCount, SameStreamOnEveryThreadCount) {
    const conformance_row &row = GetParam();
    encoded_row first, e;
    for (int threads = 1; threads <= 4; threads++) {
        const std::string opts = std::string(row.options) + " --threads " + std::to_string(threads);
        conformance_row r = row;
        r.options = opts.c_str();
        e = encode_row(r);
        if (!e.skip.empty()) GTEST_SKIP() << "row " << row.name << ": " << e.skip;
        ASSERT_TRUE(e.error.empty()) << "row " << row.name << " (" << opts << "): " << e.error;
        if (threads == 1) {
            first = e;
            continue;
        }
        if (e.stream != first.stream) {
            size_t at = 0;
            while (at < e.stream.size() && at < first.stream.size() && e.stream[at] == first.stream[at]) at++;
            ADD_FAILURE() << "row " << row.name << ": the stream on " << threads << " threads differs from the "
                          << "one-thread stream at byte " << at << " (" << e.stream.size() << " and "
                          << first.stream.size() << " bytes)";
        }
        ASSERT_EQ(e.recon.size(), first.recon.size()) << row.name;
        for (size_t i = 0; i < e.recon.size(); i++)
            EXPECT_TRUE(e.recon[i].data == first.recon[i].data)
                << "row " << row.name << ": reconstruction of picture " << i << " on " << threads << " threads";
    }
    if (row.openh264 != NOT_RUN && decoder_selected("openh264") && openh264_skip_reason().empty()) {
        const verdict v = judge_decoder(row.name, "openh264", decode_openh264(e.stream), e, row.openh264 == B_ADVISORY);
        if (!v.failure.empty()) ADD_FAILURE() << v.failure;
        for (const std::string &a : v.advisories) std::cout << "[ advisory ] " << a << "\n";
    }
    if (row.webcodecs != NOT_RUN && decoder_selected("webcodecs") && webcodecs_skip_reason().empty()) {
        const row_state &st = prepared_rows()[thread_row_key(row)];
        ASSERT_TRUE(st.enc.stream == e.stream) << "row " << row.name << ": the batch coded another stream";
        const verdict v = judge_decoder(row.name, "webcodecs", st.webcodecs, e, row.webcodecs == B_ADVISORY);
        if (!v.failure.empty()) ADD_FAILURE() << v.failure;
        for (const std::string &a : v.advisories) std::cout << "[ advisory ] " << a << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadRows, ThreadCount, ::testing::ValuesIn(kThreadRows),
                         [](const ::testing::TestParamInfo<conformance_row> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Vector primitives against the plain ones over whole streams: each row is
// coded with the CPU's variants and again with --no-asm; both streams and
// reconstructions must be identical, and the selected decoders must match the
// plain run's reconstruction.

namespace {

const conformance_row kAsmRows[] = {
    {"asm_cabac_all_partitions", "--bframes 2 --8x8dct --analyse all --subme 6 --me umh --trellis 2", 176, 144, 7,
     SYNTH_MOVING, B_ADVISORY},
    {"asm_cavlc_refs_nr_deblock", "--no-cabac --ref 3 --nr 300 --filter 2:-1 --me esa --slices 2", 176, 144, 6,
     SYNTH_NOISE},
};

class AsmVariants : public ::testing::TestWithParam<conformance_row> {};

}  // namespace

TEST_P(AsmVariants, SameStreamWithAndWithoutAsm) {
    const conformance_row &row = GetParam();
    const encoded_row with_asm = encode_row(row);
    if (!with_asm.skip.empty()) GTEST_SKIP() << "row " << row.name << ": " << with_asm.skip;
    ASSERT_TRUE(with_asm.error.empty()) << "row " << row.name << ": " << with_asm.error;
    const std::string opts = std::string(row.options) + " --no-asm";
    conformance_row plain_row = row;
    plain_row.options = opts.c_str();
    const encoded_row plain = encode_row(plain_row);
    ASSERT_TRUE(plain.error.empty()) << "row " << row.name << " (" << opts << "): " << plain.error;
    if (plain.stream != with_asm.stream) {
        size_t at = 0;
        while (at < plain.stream.size() && at < with_asm.stream.size() && plain.stream[at] == with_asm.stream[at]) at++;
        ADD_FAILURE() << "row " << row.name << ": the --no-asm stream differs at byte " << at << " ("
                      << plain.stream.size() << " and " << with_asm.stream.size() << " bytes)";
    }
    ASSERT_EQ(plain.recon.size(), with_asm.recon.size()) << row.name;
    for (size_t i = 0; i < plain.recon.size(); i++)
        EXPECT_TRUE(plain.recon[i].data == with_asm.recon[i].data)
            << "row " << row.name << ": reconstruction of picture " << i << " with --no-asm";
    if (row.openh264 != NOT_RUN && decoder_selected("openh264") && openh264_skip_reason().empty()) {
        const verdict v =
            judge_decoder(row.name, "openh264", decode_openh264(plain.stream), plain, row.openh264 == B_ADVISORY);
        if (!v.failure.empty()) ADD_FAILURE() << v.failure;
        for (const std::string &a : v.advisories) std::cout << "[ advisory ] " << a << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(AsmRows, AsmVariants, ::testing::ValuesIn(kAsmRows),
                         [](const ::testing::TestParamInfo<conformance_row> &info) {
                             return std::string(info.param.name);
                         });

// The harness itself: a reconstruction damaged after encoding must fail the
// row for each decoder, with the row, picture, plane and position named; a
// damaged B picture is only an advisory for an advisory decoder.
TEST(ConformanceHarness, CorruptedReconstructionFailsTheRow) {
    row_state &st = prepared_rows()[kHarnessRow.name];
    if (!st.enc.skip.empty()) GTEST_SKIP() << st.enc.skip;
    ASSERT_TRUE(st.enc.error.empty()) << st.enc.error;
    const encoded_row &enc = st.enc;
    const std::vector<int> want_types = {VORQ_TYPE_IDR, VORQ_TYPE_B, VORQ_TYPE_P,
                                         VORQ_TYPE_IDR, VORQ_TYPE_B, VORQ_TYPE_P};
    ASSERT_EQ(enc.types, want_types) << "the harness row needs its B and IDR pictures";

    std::vector<std::pair<std::string, decode_result>> decoders;
    if (openh264_skip_reason().empty()) decoders.emplace_back("openh264", decode_openh264(enc.stream));
    if (webcodecs_skip_reason().empty()) decoders.emplace_back("webcodecs", st.webcodecs);
    if (decoders.empty()) GTEST_SKIP() << "no decoder available";

    const int w = kHarnessRow.width, h = kHarnessRow.height;
    const struct damage {
        const char *name;
        std::function<void(encoded_row &)> apply;
        const char *strict;    // the failure without the advisory rule
        const char *lenient;   // the failure with it, "" for none
        const char *advisory;  // the advisory with it, "" for none
    } damages[] = {
        {"first luma sample of the IDR picture", [](encoded_row &e) { e.recon[0].plane(0)[0] ^= 1; },
         "picture 0 (IDR): plane Y differs at (0, 0)", "picture 0 (IDR): plane Y differs at (0, 0)", ""},
        {"last Cr sample of the last P picture",
         [&](encoded_row &e) { e.recon[5].plane(2)[(w / 2) * (h / 2) - 1] ^= 0x80; },
         "picture 5 (P): plane V differs at (31, 23)", "picture 5 (P): plane V differs at (31, 23)", ""},
        {"a Cb sample of a B picture", [&](encoded_row &e) { e.recon[4].plane(1)[5 * (w / 2) + 7] += 3; },
         "picture 4 (B): plane U differs at (7, 5)", "", "picture 4 (B): plane U differs at (7, 5)"},
        {"a luma sample of the P picture before an IDR picture",
         [&](encoded_row &e) { e.recon[2].plane(0)[3 * w + 9] ^= 4; }, "picture 2 (P): plane Y differs at (9, 3)",
         "picture 2 (P): plane Y differs at (9, 3)", ""},
        {"a B and a P picture swapped", [](encoded_row &e) { std::swap(e.recon[1], e.recon[2]); },
         "picture 1 (B): plane Y differs", "picture 2 (P): plane Y differs", "picture 1 (B): plane Y differs"},
        {"last picture missing", [](encoded_row &e) { e.recon.pop_back(), e.types.pop_back(); },
         "6 pictures decoded, 5 expected", "6 pictures decoded, 5 expected", ""},
    };
    for (const auto &[name, d] : decoders) {
        ASSERT_TRUE(d.ok) << name << ": " << d.error;
        for (const bool b_advisory : {false, true}) {
            const verdict clean = judge_decoder(kHarnessRow.name, name, d, enc, b_advisory);
            EXPECT_EQ(clean.failure, "") << name;
            EXPECT_TRUE(clean.advisories.empty()) << name;
        }
        for (const damage &k : damages) {
            encoded_row bad = enc;
            k.apply(bad);
            const std::string prefix = std::string("row harness_b_frames, decoder ") + name + ": ";
            const verdict strict = judge_decoder(kHarnessRow.name, name, d, bad, false);
            EXPECT_EQ(strict.failure.rfind(prefix + k.strict, 0), 0u) << k.name << ": " << strict.failure;
            EXPECT_TRUE(strict.advisories.empty()) << k.name;
            const verdict lenient = judge_decoder(kHarnessRow.name, name, d, bad, true);
            if (*k.lenient)
                EXPECT_EQ(lenient.failure.rfind(prefix + k.lenient, 0), 0u) << k.name << ": " << lenient.failure;
            else
                EXPECT_EQ(lenient.failure, "") << k.name;
            if (*k.advisory) {
                ASSERT_EQ(lenient.advisories.size(), 1u) << k.name;
                EXPECT_EQ(lenient.advisories[0].rfind(prefix + k.advisory, 0), 0u) << lenient.advisories[0];
            } else {
                EXPECT_TRUE(lenient.advisories.empty()) << k.name;
            }
        }
    }
    // A decoder that failed is a failure whatever the advisory rule.
    decode_result broken;
    broken.error = "openh264: access unit 2 failed";
    for (const bool b_advisory : {false, true})
        EXPECT_EQ(judge_decoder("r", "openh264", broken, enc, b_advisory).failure,
                  "row r, decoder openh264: decoding failed: openh264: access unit 2 failed");
}

TEST(ConformanceOptions, WordsSetTheParameters) {
    vorq_params p;
    vorq_param_default(&p);
    ASSERT_EQ(apply_options(p, "--no-cabac  --threads 4 --min-keyint 30 --keyint 10 --bframes 2 --b-pyramid "
                               "--filter -2,1 --analyse i4x4,p4x4 --me umh --level 3.1 --sar 12:11 --fps 30000/1001 "
                               "--bitrate 800 --8x8dct --aud --cabac-init-idc 2 --2pass"),
              "");
    EXPECT_EQ(p.cabac, 0);
    EXPECT_EQ(p.threads, 4);
    EXPECT_EQ(p.keyint, 10);
    EXPECT_EQ(p.keyint_min, 10);
    EXPECT_EQ(p.bframes, 2);
    EXPECT_EQ(p.b_pyramid, 1);
    EXPECT_EQ(p.deblock_alpha, -2);
    EXPECT_EQ(p.deblock_beta, 1);
    EXPECT_EQ(p.inter, (unsigned)(VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_PSUB8x8));
    EXPECT_EQ(p.me, VORQ_ME_UMH);
    EXPECT_EQ(p.level_idc, 31);
    EXPECT_EQ(p.sar_width, 12);
    EXPECT_EQ(p.sar_height, 11);
    EXPECT_EQ(p.fps_num, 30000);
    EXPECT_EQ(p.fps_den, 1001);
    EXPECT_EQ(p.use_bitrate, 1);
    EXPECT_EQ(p.bitrate, 800);
    EXPECT_EQ(p.dct8x8, 1);
    EXPECT_EQ(p.aud, 1);
    EXPECT_EQ(p.cabac_init_idc, 2);
    EXPECT_EQ(p.stat_read, 1);

    const struct { const char *words, *message; } bad[] = {
        {"--cabac", "unknown option (--cabac)\n"},
        {"--threads", "unknown option (--threads)\n"},  // the reader's word for a missing value
        {"--threads four", "bad argument: --threads four\n"},
        {"--me square", "bad argument: --me square\n"},
        {"--qp 26x", "bad argument: --qp 26x\n"},
        {"--aud clip.yuv", "unexpected argument `clip.yuv' among the options\n"},
        {"--cabac-init-idc", "missing value for --cabac-init-idc"},
        {"--cabac-init-idc 3", "bad value for --cabac-init-idc: 3"},
    };
    for (const auto &b : bad) EXPECT_EQ(apply_options(p, b.words), b.message);
    // Every row must at least parse, whatever the encoder's state.
    for (const conformance_row &r : all_rows()) EXPECT_EQ(apply_options(p, r.options), "") << r.name;
}
