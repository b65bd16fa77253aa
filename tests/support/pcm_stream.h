// A tiny H.264 stream writer for testing the decoder harness, independent of
// the encoder: one SPS and PPS, and pictures whose every macroblock is I_PCM
// (lossless) or skipped (inter prediction with zero motion, so that the
// decoded result is known without a decoder), written with CAVLC. Pictures
// that are not a multiple of 16 are padded by edge replication and cropped in
// the SPS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/decoder.h"

struct pcm_stream_config {
    int width = 0;   // visible size, even
    int height = 0;
    // One letter per picture in display order: 'I' an IDR picture, 'P' a
    // P picture (reference), 'B' a non-reference B picture coded after the
    // next P picture; upper case are I_PCM throughout. Lower case are all
    // skipped: 'p' a P picture copying the last reference, 'b' a B picture
    // (spatial direct) averaging the nearest references before and after it.
    // Must start with 'I', and a run of B pictures must end at a P picture.
    std::string pattern = "I";
    int level_idc = 30;
    bool aud = false;
    int slices = 1;  // per picture, splitting the macroblocks evenly in raster order
};

// Writes the stream of the pictures (display order, one per pattern letter;
// those of skipped pictures are not used). *decoded, when given, receives
// what a decoder must output, in display order. Returns an empty stream and
// sets *error for an invalid configuration.
std::vector<uint8_t> pcm_stream_write(const pcm_stream_config &cfg, const std::vector<yuv_picture> &pictures,
                                      std::string *error, std::vector<yuv_picture> *decoded = nullptr);
