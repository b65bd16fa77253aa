// Matroska output: Annex B units in, length-prefixed frames and an AVC
// configuration record (ISO/IEC 14496-15) out.
#include <cstdio>
#include <cstring>

#include "core/common.h"
#include "frontend/matroska.h"
#include "frontend/output.h"

// Turns Annex B NAL units into Matroska frames through an mkv_writer, with all state between calls
// held in one handle. Parameters must be set before both parameter sets have arrived, because the
// file header needs the picture size and timing as well as the first SPS and PPS. Slices and SEI
// units gather in the open frame, each behind a length prefix, until the end-of-picture call gives
// that frame its timestamp and keyframe flag. Closing frees the kept parameter sets and the
// handle, whatever the writer returns.
struct mkv_handle {
    mkv_writer *writer;
    uint8_t *sps;
    int sps_size;
    uint8_t *pps;
    int pps_size;
    int width, height;
    int64_t display_width, display_height;
    int64_t frame_duration;  // nanoseconds per picture, 0 when unknown
    int64_t fps_num;         // presentation numbers count in 1/fps_num seconds
    int header_written;
    int in_frame;
};

// Nanoseconds per unit of the file's timestamps.
static const int64_t timestamp_unit = 50000;

// Euclid's algorithm: (2112, 1584) becomes (1584, 528), then (528, 0), giving 528. The result is 0
// only when both arguments are 0.
static int64_t gcd64(int64_t a, int64_t b) {
    while (b) {
        int64_t t = b;
        b = a % b;
        a = t;
    }
    return a;
}

static int open_mkv(const char *name, void **handle) {
    *handle = nullptr;
    mkv_handle *h = (mkv_handle *)vorq_malloc(sizeof(*h));
    if (!h) return -1;
    memset(h, 0, sizeof(*h));
    // Keeps the division in end_picture_mkv away from zero when no parameters have been set.
    h->fps_num = 1;
    if (!(h->writer = mkv_writer_create(name))) {
        vorq_free(h);
        return -1;
    }
    *handle = h;
    return 0;
}

// Receives the encoder's validated parameters, not the caller's record.
static int set_param_mkv(void *handle, const vorq_params *p) {
    mkv_handle *h = (mkv_handle *)handle;
    if (p->fps_num > 0 && p->fps_den > 0) {
        // Widened before multiplying, as the product exceeds 32 bits. The division truncates:
        // 30000/1001 gives 33366666 ns.
        h->frame_duration = (int64_t)p->fps_den * 1000000000 / p->fps_num;
        h->fps_num = p->fps_num;
        // Timestamps are 64-bit nanoseconds: the end of the last picture
        // (of one, when the count is unknown) must be one.
        const int64_t pictures = p->frame_total > 0 ? p->frame_total : 1;
        // Floating point, because the product of three factors can pass 64 bits before the
        // division.
        const long double end =
            (long double)pictures * p->fps_den * 1e9L / p->fps_num + (long double)h->frame_duration;
        // Pictures closer together than one unit would share timestamps.
        if ((long double)p->fps_den * 1e9L / p->fps_num < (long double)timestamp_unit) {
            fprintf(stderr,
                    "mkv [error]: at %d/%d frames per second, pictures come closer together than a Matroska file "
                    "can time (%lld ns)\n",
                    p->fps_num, p->fps_den, (long long)timestamp_unit);
            return -1;
        }
        // The limit lies just below the largest signed 64-bit value, about 9.22e18.
        if (!(end < 9.2e18L)) {
            fprintf(stderr,
                    "mkv [error]: at %d/%d frames per second, %lld pictures last longer than a Matroska file "
                    "can time\n",
                    p->fps_num, p->fps_den, (long long)pictures);
            return -1;
        }
    } else {
        h->frame_duration = 0;
        h->fps_num = 1;
    }
    h->width = p->width;
    h->height = p->height;
    int64_t dw = p->width, dh = p->height;
    if (p->sar_width > 0 && p->sar_height > 0) {
        dw *= p->sar_width;
        dh *= p->sar_height;
    }
    // A zero size must not reach the divisions below; write_header refuses it later.
    if (dw > 0 && dh > 0) {
        // 176x144 with a 12:11 sample aspect gives 2112x1584, reduced to 4:3. The display size is
        // thus a ratio, not pixels.
        const int64_t g = gcd64(dw, dh);
        dw /= g;
        dh /= g;
    }
    h->display_width = dw;
    h->display_height = dh;
    return 0;
}

static int write_header(mkv_handle *h) {
    if (!h->sps || !h->pps || h->width <= 0 || h->height <= 0 || h->display_width <= 0 ||
        h->display_height <= 0)
        return -1;
    // The record's length fields are 16 bits, and its profile and level
    // bytes come from the SPS.
    h->header_written = 1;
    if (h->sps_size < 4 || h->sps_size > 0xFFFF || h->pps_size > 0xFFFF) return -1;
    // The 11 bytes are six fixed ones, two for the SPS length, one for the PPS count and two for
    // the PPS length.
    const size_t size = (size_t)h->sps_size + (size_t)h->pps_size + 11;
    uint8_t *rec = (uint8_t *)vorq_malloc(size);
    if (!rec) return -1;
    // In the fixed bytes, the low bits of 0xFF announce 4-byte length prefixes, which
    // write_nal_mkv must keep to, and those of 0xE1 announce one SPS.
    uint8_t *p = rec;
    *p++ = 1;
    *p++ = h->sps[1];
    *p++ = h->sps[2];
    *p++ = h->sps[3];
    *p++ = 0xFF;
    *p++ = 0xE1;
    *p++ = (uint8_t)(h->sps_size >> 8);
    *p++ = (uint8_t)h->sps_size;
    memcpy(p, h->sps, (size_t)h->sps_size);
    p += h->sps_size;
    *p++ = 1;
    *p++ = (uint8_t)(h->pps_size >> 8);
    *p++ = (uint8_t)h->pps_size;
    memcpy(p, h->pps, (size_t)h->pps_size);
    const int ret = mkv_write_header(h->writer, "vorq", "V_MPEG4/ISO/AVC", rec, size, h->frame_duration, timestamp_unit,
                                     (uint64_t)h->width, (uint64_t)h->height, (uint64_t)h->display_width,
                                     (uint64_t)h->display_height);
    vorq_free(rec);
    return ret;
}

// The handle owns the copy. The destination changes only on success, so a failed allocation leaves
// it null.
static int keep_copy(uint8_t **dst, int *dst_size, const uint8_t *src, int n) {
    if (n <= 0) return -1;
    uint8_t *p = (uint8_t *)vorq_malloc((size_t)n);
    if (!p) return -1;
    memcpy(p, src, (size_t)n);
    *dst = p;
    *dst_size = n;
    return 0;
}

static int write_nal_mkv(void *handle, const uint8_t *data, int size) {
    mkv_handle *h = (mkv_handle *)handle;
    // A unit is a 4-byte start code, the header byte and its payload.
    if (size < 5) return -1;
    const int n = size - 4;
    const uint8_t *unit = data + 4;
    switch (unit[0] & 0x1F) {
    case NAL_SLICE:
    case NAL_SLICE_IDR:
    case NAL_SEI: {
        if (!h->in_frame) {
            if (mkv_start_frame(h->writer)) return -1;
            h->in_frame = 1;
        }
        // Big-endian length without the start code: a 25-byte unit gives n = 21 and the prefix 0,
        // 0, 0, 21.
        const uint8_t len[4] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
        if (mkv_add_frame_data(h->writer, len, 4) || mkv_add_frame_data(h->writer, unit, (size_t)n)) return -1;
        break;
    }
    case NAL_SPS:
        // Only the first SPS is kept; repeats are dropped yet still reported as taken.
        if (!h->sps && keep_copy(&h->sps, &h->sps_size, unit, n)) return -1;
        break;
    case NAL_PPS:
        if (!h->pps && keep_copy(&h->pps, &h->pps_size, unit, n)) return -1;
        break;
    default:
        break;
    }
    // Runs after either parameter set, so their order does not matter.
    if (!h->header_written && h->sps && h->pps && write_header(h)) return -1;
    return size;
}

static int end_picture_mkv(void *handle, const vorq_picture *pic) {
    mkv_handle *h = (mkv_handle *)handle;
    // Makes the next slice or SEI unit open a new frame.
    h->in_frame = 0;
    // With fps_num 30000, pts 1001 becomes 33366666 ns after truncation.
    const long double ns = (long double)pic->pts * 1e9L / (long double)h->fps_num;
    // Out of range: the writer refuses -1 and marks the file as damaged.
    const int64_t t = ns >= 0 && ns < 9.2e18L - (long double)h->frame_duration ? (int64_t)ns : -1;
    if (t < 0) fprintf(stderr, "mkv [error]: a picture's timestamp does not fit a Matroska file\n");
    return mkv_set_frame_flags(h->writer, t, pic->type == VORQ_TYPE_IDR);
}

static int close_mkv(void *handle) {
    mkv_handle *h = (mkv_handle *)handle;
    if (!h) return 0;
    vorq_free(h->sps);
    vorq_free(h->pps);
    const int ret = mkv_close(h->writer);
    vorq_free(h);
    return ret;
}

const cli_output_ops mkv_output = {open_mkv, set_param_mkv, write_nal_mkv, end_picture_mkv, close_mkv};
