// Frame store: allocation and geometry, colour-space conversion into the
// internal 4:2:0 layout, border replication and the frame lists.
#include "core/frame.h"
#include <cstdlib>


namespace {

// Picture borders: motion vectors may reach this far outside the picture.
constexpr int LUMA_BORDER = 32;
constexpr int CHROMA_BORDER = 16;

void *zalloc(int64_t size) {
    if (size <= 0 || (uint64_t)size > SIZE_MAX) return nullptr;
    void *p = vorq_malloc((size_t)size);
    if (p) memset(p, 0, (size_t)size);
    return p;
}

// A zeroed picture buffer, 32-byte aligned, whose block (for free) goes to
// *block; null for a size of nothing or when memory is short. calloc rather
// than an aligned allocation and a memset: a large block comes fresh from
// the system, already zero, so its pages are touched only when a picture
// first writes them (often on the worker threads), and opening an encoder
// does not fill the whole frame store on one thread.
void *plane_zalloc(int64_t size, void **block) {
    *block = nullptr;
    if (size <= 0 || (uint64_t)size > SIZE_MAX - 32) return nullptr;
    void *p = calloc(1, (size_t)size + 32);
    if (!p) return nullptr;
    *block = p;
    return (void *)(((uintptr_t)p + 31) & ~(uintptr_t)31);
}

}  // namespace

vorq_frame *vorq_frame_new(const vorq_frame_format *format) {
    const int width16 = (format->width + 15) & ~15;
    const int height16 = (format->height + 15) & ~15;
    const int64_t mb_count = (int64_t)(width16 / 16) * (height16 / 16);

    vorq_frame *f = (vorq_frame *)zalloc(sizeof(vorq_frame));
    if (!f) return nullptr;
    f->width = format->width;
    f->height = format->height;
    f->plane_count = 3;

    for (int i = 0; i < 3; i++) {
        const int shift = i ? 1 : 0;
        const int border = i ? CHROMA_BORDER : LUMA_BORDER;
        f->stride[i] = (width16 + 2 * LUMA_BORDER) >> shift;
        f->lines[i] = height16 >> shift;
        const int64_t size = (int64_t)f->stride[i] * (f->lines[i] + 2 * border);
        f->buffer[i] = plane_zalloc(size, &f->block[i]);
        if (!f->buffer[i]) goto fail;
        f->plane[i] = (uint8_t *)f->buffer[i] + (int64_t)f->stride[i] * border + border;
    }
    f->filtered[0] = f->plane[0];

    for (int i = 0; i < 3; i++) {
        const int64_t size = (int64_t)f->stride[0] * (f->lines[0] + 2 * LUMA_BORDER);
        f->buffer[4 + i] = plane_zalloc(size, &f->block[4 + i]);
        if (!f->buffer[4 + i]) goto fail;
        f->filtered[1 + i] = (uint8_t *)f->buffer[4 + i] + (int64_t)f->stride[0] * LUMA_BORDER + LUMA_BORDER;
    }

    if (format->lowres) {
        f->stride_lowres = f->stride[0] / 2 + LUMA_BORDER;
        f->lines_lowres = f->lines[0] / 2;
        for (int i = 0; i < 4; i++) {
            const int64_t size = (int64_t)f->stride_lowres * (f->lines_lowres + 2 * LUMA_BORDER);
            f->buffer[7 + i] = plane_zalloc(size, &f->block[7 + i]);
            if (!f->buffer[7 + i]) goto fail;
            f->lowres[i] = (uint8_t *)f->buffer[7 + i] + (int64_t)f->stride_lowres * LUMA_BORDER + LUMA_BORDER;
        }
    }

    if (format->integral) {
        const int64_t size = 2 * (int64_t)f->stride[0] * (f->lines[0] + 2 * LUMA_BORDER);
        f->buffer[11] = plane_zalloc(size, &f->block[11]);
        if (!f->buffer[11]) goto fail;
        f->integral = (uint16_t *)f->buffer[11] + (int64_t)f->stride[0] * LUMA_BORDER + LUMA_BORDER;
    }

    f->poc = -1;
    f->type = VORQ_TYPE_AUTO;
    f->qp_plus1 = 0;
    f->pts = -1;
    f->frame_number = -1;
    f->frame_num = -1;

    f->mb_type = (int8_t *)zalloc(mb_count);
    f->mv[0] = (int16_t(*)[2])zalloc(64 * mb_count);
    f->ref[0] = (int8_t *)zalloc(4 * mb_count);
    if (!f->mb_type || !f->mv[0] || !f->ref[0]) goto fail;
    if (format->list1_motion) {
        f->mv[1] = (int16_t(*)[2])zalloc(64 * mb_count);
        f->ref[1] = (int8_t *)zalloc(4 * mb_count);
        if (!f->mv[1] || !f->ref[1]) goto fail;
    }
    f->qp = (int8_t *)zalloc(mb_count);
    f->cbp = (int16_t *)zalloc(2 * mb_count);
    f->intra4x4_pred_mode = (int8_t(*)[7])zalloc(7 * mb_count);
    f->non_zero_count = (uint8_t(*)[24])zalloc(24 * mb_count);
    f->transform_size = (int8_t *)zalloc(mb_count);
    f->direct_flags = (int8_t *)zalloc(mb_count);
    if (!f->qp || !f->cbp || !f->intra4x4_pred_mode || !f->non_zero_count || !f->transform_size || !f->direct_flags)
        goto fail;
    if (format->cabac) {
        f->chroma_pred_mode = (int8_t *)zalloc(mb_count);
        f->mvd[0] = (int16_t(*)[2])zalloc(64 * mb_count);
        f->mvd[1] = (int16_t(*)[2])zalloc(64 * mb_count);
        if (!f->chroma_pred_mode || !f->mvd[0] || !f->mvd[1]) goto fail;
    }
    return f;

fail:
    vorq_frame_delete(f);
    return nullptr;
}

void vorq_frame_delete(vorq_frame *f) {
    if (!f) return;
    for (int i = 0; i < 12; i++) free(f->block[i]);
    vorq_free(f->mb_type);
    vorq_free(f->mv[0]);
    vorq_free(f->mv[1]);
    vorq_free(f->ref[0]);
    vorq_free(f->ref[1]);
    vorq_free(f->qp);
    vorq_free(f->cbp);
    vorq_free(f->intra4x4_pred_mode);
    vorq_free(f->non_zero_count);
    vorq_free(f->transform_size);
    vorq_free(f->direct_flags);
    vorq_free(f->chroma_pred_mode);
    vorq_free(f->mvd[0]);
    vorq_free(f->mvd[1]);
    vorq_free(f);
}

// Colour-space conversion ---------------------------------------------------

namespace {

// A source plane as the conversion reads it: rows top-down, whatever the
// storage order.
struct src_plane {
    const uint8_t *p;
    int64_t stride;
};

src_plane source_plane(const vorq_image *img, int i, int rows, bool vflip) {
    src_plane s{img->plane[i], img->stride[i]};
    if (vflip) {
        s.p += (int64_t)(rows - 1) * s.stride;
        s.stride = -s.stride;
    }
    return s;
}

bool vflip_of(const vorq_image *img) { return (img->csp & VORQ_CSP_VFLIP) != 0; }

// Each conversion makes the luma lines first .. end - 1 (both even) and the
// chroma lines of that half: a picture can be converted in bands, on
// several threads, with the same result as at once.
void copy_plane(uint8_t *dst, int dst_stride, src_plane s, int width, int first, int end) {
    for (int y = first; y < end; y++) memcpy(dst + (int64_t)y * dst_stride, s.p + y * s.stride, (size_t)width);
}

void convert_planar420(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end, bool swap_uv) {
    const bool flip = vflip_of(img);
    copy_plane(f->plane[0], f->stride[0], source_plane(img, 0, h, flip), w, first, end);
    copy_plane(f->plane[swap_uv ? 2 : 1], f->stride[1], source_plane(img, 1, h / 2, flip), w / 2, first / 2,
               end / 2);
    copy_plane(f->plane[swap_uv ? 1 : 2], f->stride[2], source_plane(img, 2, h / 2, flip), w / 2, first / 2,
               end / 2);
}

void convert_i420(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    convert_planar420(f, img, w, h, first, end, false);
}
void convert_yv12(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    convert_planar420(f, img, w, h, first, end, true);
}

void convert_i422(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    const bool flip = vflip_of(img);
    copy_plane(f->plane[0], f->stride[0], source_plane(img, 0, h, flip), w, first, end);
    for (int i = 1; i < 3; i++) {
        const src_plane s = source_plane(img, i, h, flip);
        for (int y = first / 2; y < end / 2; y++) {
            const uint8_t *a = s.p + 2 * y * s.stride, *b = a + s.stride;
            uint8_t *d = f->plane[i] + (int64_t)y * f->stride[i];
            for (int x = 0; x < w / 2; x++) d[x] = (uint8_t)((a[x] + b[x] + 1) >> 1);
        }
    }
}

void convert_i444(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    const bool flip = vflip_of(img);
    copy_plane(f->plane[0], f->stride[0], source_plane(img, 0, h, flip), w, first, end);
    for (int i = 1; i < 3; i++) {
        const src_plane s = source_plane(img, i, h, flip);
        for (int y = first / 2; y < end / 2; y++) {
            const uint8_t *a = s.p + 2 * y * s.stride, *b = a + s.stride;
            uint8_t *d = f->plane[i] + (int64_t)y * f->stride[i];
            // The rounding term 1 (not 2) is how the conversion has always
            // been defined; changing it would change every coded 4:4:4 input.
            for (int x = 0; x < w / 2; x++)
                d[x] = (uint8_t)((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 1) >> 2);
        }
    }
}

void convert_yuyv(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    const src_plane s = source_plane(img, 0, h, vflip_of(img));
    for (int y = first; y < end; y += 2) {
        const uint8_t *a = s.p + y * s.stride, *b = a + s.stride;
        uint8_t *ya = f->plane[0] + (int64_t)y * f->stride[0], *yb = ya + f->stride[0];
        uint8_t *u = f->plane[1] + (int64_t)(y / 2) * f->stride[1];
        uint8_t *v = f->plane[2] + (int64_t)(y / 2) * f->stride[2];
        for (int x = 0; x < w / 2; x++) {
            ya[2 * x] = a[4 * x];
            ya[2 * x + 1] = a[4 * x + 2];
            yb[2 * x] = b[4 * x];
            yb[2 * x + 1] = b[4 * x + 2];
            u[x] = (uint8_t)((a[4 * x + 1] + b[4 * x + 1] + 1) >> 1);
            v[x] = (uint8_t)((a[4 * x + 3] + b[4 * x + 3] + 1) >> 1);
        }
    }
}

// Packed RGB: byte offsets of R, G and B inside a pixel of `bpp` bytes.
void convert_rgb_any(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end, int bpp, int ro, int go,
                     int bo) {
    const src_plane s = source_plane(img, 0, h, vflip_of(img));
    for (int y = first; y < end; y += 2) {
        const uint8_t *rows[2] = {s.p + y * s.stride, s.p + (y + 1) * s.stride};
        uint8_t *luma[2] = {f->plane[0] + (int64_t)y * f->stride[0], f->plane[0] + (int64_t)(y + 1) * f->stride[0]};
        uint8_t *u = f->plane[1] + (int64_t)(y / 2) * f->stride[1];
        uint8_t *v = f->plane[2] + (int64_t)(y / 2) * f->stride[2];
        for (int x = 0; x < w / 2; x++) {
            int sr = 0, sg = 0, sb = 0;
            for (int j = 0; j < 2; j++) {
                for (int i = 0; i < 2; i++) {
                    const uint8_t *px = rows[j] + (2 * x + i) * bpp;
                    const int r = px[ro], g = px[go], b = px[bo];
                    luma[j][2 * x + i] = (uint8_t)(((66 * r + 129 * g + 25 * b) >> 8) + 16);
                    sr += r;
                    sg += g;
                    sb += b;
                }
            }
            // Arithmetic shifts of signed sums: the results stay in 16..240.
            u[x] = (uint8_t)(((112 * sb - 74 * sg - 38 * sr) >> 10) + 128);
            v[x] = (uint8_t)(((112 * sr - 94 * sg - 18 * sb) >> 10) + 128);
        }
    }
}

void convert_rgb(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    convert_rgb_any(f, img, w, h, first, end, 3, 0, 1, 2);
}
void convert_bgr(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    convert_rgb_any(f, img, w, h, first, end, 3, 2, 1, 0);
}
void convert_bgra(vorq_frame *f, const vorq_image *img, int w, int h, int first, int end) {
    convert_rgb_any(f, img, w, h, first, end, 4, 2, 1, 0);
}

// Planes a colour space needs and the bytes of one of their rows.
int csp_planes(int csp, int width, int row_bytes[3]) {
    switch (csp) {
    case VORQ_CSP_I420:
    case VORQ_CSP_YV12:
    case VORQ_CSP_I422:
        row_bytes[0] = width; row_bytes[1] = row_bytes[2] = width / 2;
        return 3;
    case VORQ_CSP_I444:
        row_bytes[0] = row_bytes[1] = row_bytes[2] = width;
        return 3;
    case VORQ_CSP_YUYV: row_bytes[0] = 2 * width; return 1;
    case VORQ_CSP_RGB:
    case VORQ_CSP_BGR: row_bytes[0] = 3 * width; return 1;
    case VORQ_CSP_BGRA: row_bytes[0] = 4 * width; return 1;
    default: return 0;
    }
}

}  // namespace

void vorq_csp_init(unsigned int, int, vorq_csp_table *table) {
    // Only I420 is coded; encoder set-up has refused anything else, so the
    // internal space needs no check here.
    table->convert[VORQ_CSP_I420 - 1] = convert_i420;
    table->convert[VORQ_CSP_I422 - 1] = convert_i422;
    table->convert[VORQ_CSP_I444 - 1] = convert_i444;
    table->convert[VORQ_CSP_YV12 - 1] = convert_yv12;
    table->convert[VORQ_CSP_YUYV - 1] = convert_yuyv;
    table->convert[VORQ_CSP_RGB - 1] = convert_rgb;
    table->convert[VORQ_CSP_BGR - 1] = convert_bgr;
    table->convert[VORQ_CSP_BGRA - 1] = convert_bgra;
}

int vorq_frame_check_picture(vorq_frame *dst, const vorq_picture *src, const vorq_params *log) {
    const int csp = src->img.csp & VORQ_CSP_MASK;
    dst->type = src->type;
    dst->qp_plus1 = src->qp_plus1;
    dst->pts = src->pts;
    int row_bytes[3];
    const int planes = csp_planes(csp, dst->width, row_bytes);
    if (!planes) {
        vorq_log_params(log, VORQ_LOG_ERROR, "Arg invalid CSP\n");
        return -1;
    }
    // A picture whose planes cannot hold the declared layout would make the
    // conversion read outside the caller's memory.
    for (int i = 0; i < planes; i++) {
        if (!src->img.plane[i]) {
            vorq_log_params(log, VORQ_LOG_ERROR, "invalid picture: plane %d is NULL\n", i);
            return -1;
        }
        if (src->img.stride[i] < row_bytes[i]) {
            vorq_log_params(log, VORQ_LOG_ERROR, "invalid picture: the stride of plane %d (%d) is below %d\n", i,
                            src->img.stride[i], row_bytes[i]);
            return -1;
        }
    }
    return 0;
}

void vorq_frame_convert_rows(const vorq_csp_table *csp_table, vorq_frame *dst, const vorq_picture *src, int first,
                             int end) {
    const int csp = src->img.csp & VORQ_CSP_MASK;
    // Lines are converted in pairs, so both bounds are rounded down to an
    // even line (the last band still ends at the picture's end): bands that
    // meet at an odd line stay disjoint and may run on two threads at once.
    first = vmax(first & ~1, 0);
    end = end >= dst->height ? dst->height : end & ~1;
    if (first < end) csp_table->convert[csp - 1](dst, &src->img, dst->width, dst->height, first, end);
}

int vorq_frame_copy_picture(const vorq_csp_table *csp_table, vorq_frame *dst, const vorq_picture *src,
                            const vorq_params *log) {
    if (vorq_frame_check_picture(dst, src, log) < 0) return -1;
    vorq_frame_convert_rows(csp_table, dst, src, 0, dst->height);
    return 0;
}

// Borders ---------------------------------------------------------------------

namespace {

// plane_expand_border in pieces: the left and right border of lines first ..
// end - 1, the lines above the picture (copies of its first line, borders
// included) and those below (of its last).
void plane_expand_border_sides(uint8_t *pix, int stride, int first, int end, int border) {
    const int width = stride - 2 * border;
    for (int y = first; y < end; y++) {
        uint8_t *row = pix + (int64_t)y * stride;
        memset(row - border, row[0], (size_t)border);
        memset(row + width, row[width - 1], (size_t)border);
    }
}

void plane_expand_border_top(uint8_t *pix, int stride, int border) {
    const uint8_t *top = pix - border;
    for (int y = 1; y <= border; y++) memcpy(pix - border - (int64_t)y * stride, top, (size_t)stride);
}

void plane_expand_border_bottom(uint8_t *pix, int stride, int height, int border) {
    const uint8_t *bottom = pix + (int64_t)(height - 1) * stride - border;
    for (int y = 0; y < border; y++) memcpy(pix - border + (int64_t)(height + y) * stride, bottom, (size_t)stride);
}

}  // namespace

void plane_expand_border(uint8_t *pix, int stride, int height, int border) {
    plane_expand_border_sides(pix, stride, 0, height, border);
    plane_expand_border_top(pix, stride, border);
    plane_expand_border_bottom(pix, stride, height, border);
}

void vorq_frame_expand_border(vorq_frame *f) {
    for (int i = 0; i < f->plane_count; i++)
        plane_expand_border(f->plane[i], f->stride[i], f->lines[i], i ? CHROMA_BORDER : LUMA_BORDER);
}

void vorq_frame_expand_border_rows(vorq_frame *f, int first, int end) {
    const int rows = f->lines[0] / 16;
    first = vmax(first, 0);
    end = vmin(end, rows);
    if (end <= first) return;
    for (int i = 0; i < f->plane_count; i++) {
        const int size = i ? 8 : 16, border = i ? CHROMA_BORDER : LUMA_BORDER;
        plane_expand_border_sides(f->plane[i], f->stride[i], first * size, end * size, border);
        if (first == 0) plane_expand_border_top(f->plane[i], f->stride[i], border);
        if (end == rows) plane_expand_border_bottom(f->plane[i], f->stride[i], f->lines[i], border);
    }
}

void vorq_frame_expand_border_filtered(vorq_frame *f) {
    vorq_frame_expand_border_filtered_rows(f, -HPEL_MARGIN, f->lines[0] + HPEL_MARGIN);
}

void vorq_frame_expand_border_filtered_rows(vorq_frame *f, int first, int end) {
    const int margin = HPEL_MARGIN, lines = f->lines[0] + 2 * margin;
    // Line y of the half-sample planes is line y + margin from where their
    // real samples begin.
    first = vmax(first + margin, 0);
    end = vmin(end + margin, lines);
    if (end <= first) return;
    for (int i = 1; i < 4; i++) {
        uint8_t *pix = f->filtered[i] - (int64_t)margin * f->stride[0] - margin;
        plane_expand_border_sides(pix, f->stride[0], first, end, LUMA_BORDER - margin);
        if (first == 0) plane_expand_border_top(pix, f->stride[0], LUMA_BORDER - margin);
        if (end == lines) plane_expand_border_bottom(pix, f->stride[0], lines, LUMA_BORDER - margin);
    }
}

void vorq_frame_expand_border_lowres(vorq_frame *f) {
    for (int i = 0; i < 4; i++) plane_expand_border(f->lowres[i], f->stride_lowres, f->lines_lowres, LUMA_BORDER);
}

void vorq_frame_expand_border_mod16(vorq_frame *f) {
    const int width = f->width, height = f->height;
    const int width16 = (width + 15) & ~15, height16 = (height + 15) & ~15;
    for (int i = 0; i < 3; i++) {
        const int s = i ? 1 : 0;
        const int w = width >> s, hh = height >> s;
        const int padx = (width16 - width) >> s, pady = (height16 - height) >> s;
        uint8_t *p = f->plane[i];
        const int64_t stride = f->stride[i];
        if (padx)
            for (int y = 0; y < hh; y++) memset(p + y * stride + w, p[y * stride + w - 1], (size_t)padx);
        for (int y = hh; y < hh + pady; y++) memcpy(p + y * stride, p + (hh - 1) * stride, (size_t)(w + padx));
    }
}

// Frame lists -----------------------------------------------------------------

void vorq_frame_put(vorq_frame **list, vorq_frame *frame) {
    int i = 0;
    while (list[i]) i++;
    // The pool never holds more frames than a list has slots; never write
    // the terminator's slot.
    if (i < FRAME_LIST_SIZE) list[i] = frame;
}

vorq_frame *vorq_frame_shift(vorq_frame **list) {
    vorq_frame *first = list[0];
    if (!first) return nullptr;
    int i = 0;
    for (; list[i]; i++) list[i] = list[i + 1];
    return first;
}

namespace {
bool frame_after(const vorq_frame *a, const vorq_frame *b, int by_type) {
    if (by_type && a->type != b->type) return a->type > b->type;
    return a->frame_number > b->frame_number;
}
}  // namespace

void vorq_frame_sort(vorq_frame **list, int by_type) {
    bool swapped;
    do {
        swapped = false;
        for (int i = 0; list[i] && list[i + 1]; i++) {
            if (frame_after(list[i], list[i + 1], by_type)) {
                vorq_frame *t = list[i];
                list[i] = list[i + 1];
                list[i + 1] = t;
                swapped = true;
            }
        }
    } while (swapped);
}

int vorq_frame_list_count(vorq_frame *const *list) {
    int n = 0;
    while (list[n]) n++;
    return n;
}
