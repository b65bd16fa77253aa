// openh264's encoder as the peer of the speed and compression measurements
// (bench/encode_bench.cpp, tools/openh264_point.cpp), and its decoder to
// measure what it coded. The callers set up the same constant-QP encoder:
// rate control off with the QP range pinned, one thread, one slice, one
// reference, no pre-processing that would change the pictures coded, a
// keyframe every 250 pictures.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <vector>

struct openh264_settings {
    int width = 0, height = 0;
    int qp = 26;
    bool cabac = true;
    ECOMPLEXITY_MODE complexity = LOW_COMPLEXITY;
    int fps = 25;  // pictures per second
    // No default: each caller says whether openh264 may insert keyframes
    // at the scene changes it detects (its own default is on).
    bool scene_change_detect;
};

// Encodes frames I420 pictures stored back to back in yuv. *bytes gets the
// coded size; the Annex B stream is appended to *stream unless it is null.
// False when openh264 refuses the settings or a picture.
bool openh264_encode(const openh264_settings &s, const uint8_t *yuv, int frames, std::vector<uint8_t> *stream,
                     int64_t *bytes);

// Decodes stream with openh264's decoder, in decoding order (the encoder
// codes I and P pictures only), and sums the luma PSNR of each decoded
// picture of the source's size against the source picture of its place.
// Returns the number of pictures measured (at most frames), -1 when the
// decoder cannot be set up.
int openh264_luma_psnr(const std::vector<uint8_t> &stream, const uint8_t *yuv, int width, int height, int frames,
                       double *psnr_sum);
