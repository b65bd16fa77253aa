// Independent decoders for tests: libopenh264 (linked) and Chromium's
// WebCodecs decoder (driven through tests/conformance/webcodecs_decode.py),
// plus the bit-exact picture comparison the conformance harness uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One I420 picture, planes back to back and tightly packed (the layout of
// tools/synth.h): luma width x height, then U and V of
// ((width + 1) / 2) x ((height + 1) / 2) each.
struct yuv_picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;

    yuv_picture() = default;
    yuv_picture(int w, int h) : width(w), height(h), data(frame_size(w, h)) {}

    static size_t frame_size(int w, int h) {
        const size_t cw = (size_t)(w + 1) / 2, ch = (size_t)(h + 1) / 2;
        return (size_t)w * (size_t)h + 2 * cw * ch;
    }
    int plane_width(int p) const { return p == 0 ? width : (width + 1) / 2; }
    int plane_height(int p) const { return p == 0 ? height : (height + 1) / 2; }
    size_t plane_offset(int p) const {
        const size_t luma = (size_t)width * (size_t)height;
        const size_t chroma = (size_t)plane_width(1) * (size_t)plane_height(1);
        return p == 0 ? 0 : p == 1 ? luma : luma + chroma;
    }
    uint8_t *plane(int p) { return data.data() + plane_offset(p); }
    const uint8_t *plane(int p) const { return data.data() + plane_offset(p); }
    // Copies a strided plane of this picture's plane size in.
    void set_plane(int p, const uint8_t *src, int stride);
};

// Splits a buffer of consecutive I420 pictures (tools/synth.h layout) of one size.
std::vector<yuv_picture> split_i420(const std::vector<uint8_t> &frames, int width, int height);

struct decode_result {
    bool ok = false;
    std::string error;                  // set when !ok
    std::vector<yuv_picture> pictures;  // in output (display) order, visible size
};

// Splits an Annex B stream into access units, one per coded picture: a unit
// starts at an access unit delimiter, SEI, SPS or PPS that follows a slice, and
// at a slice whose first_mb_in_slice is 0. Each unit keeps its start codes.
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &annexb);

// libopenh264. Without VORQ_HAVE_OPENH264 every call fails with a message and
// openh264_available() is false.
bool openh264_available();
decode_result decode_openh264(const std::vector<uint8_t> &annexb);

// Chromium's WebCodecs decoder: one browser run for all streams. Empty when
// python3, Chromium and the script are present; otherwise the reason to skip.
std::string webcodecs_unavailable_reason();
struct webcodecs_options {
    double timeout_seconds = 60;  // for the browser start and for each stream
    size_t page_bytes = 0;        // stream data per page at most; 0 for the script's default
};
std::vector<decode_result> decode_webcodecs(const std::vector<std::vector<uint8_t>> &streams,
                                            const webcodecs_options &options = {});

// Bit-exact comparison of one picture: "" when equal, otherwise "size WxH
// decoded, WxH expected" or "plane P differs at (x, y): expected A, decoded B"
// for the first differing sample in raster order (Y, then U, then V).
std::string compare_picture(const yuv_picture &expected, const yuv_picture &decoded);

// Bit-exact comparison of decoded pictures with the expected ones (the
// encoder's reconstruction, or a lossless source), both in display order.
// Returns "" when they are equal; otherwise one line naming the row, the
// decoder, the picture, and the first differing plane and position with both
// values (or the differing picture count or size).
std::string compare_pictures(const std::string &row, const std::string &decoder,
                             const std::vector<yuv_picture> &expected,
                             const std::vector<yuv_picture> &decoded);
