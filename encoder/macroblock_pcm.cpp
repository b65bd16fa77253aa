// Stand-in macroblock coder: I_PCM for every macroblock.
#include "encoder/macroblock_pcm.h"

#include "encoder/cabac_mb.h"

namespace {

// Offsets of the I_PCM mb_type in each slice type's mb_type table
// (Tables 7-11, 7-13, 7-14: intra types follow the P and B types).
int pcm_mb_type(int slice_type) {
    switch (slice_type) {
    case SLICE_TYPE_P: return 5 + 25;
    case SLICE_TYPE_B: return 23 + 25;
    default: return 25;
    }
}

// Writes `n` bytes starting at src; byte-aligned writer assumed.
void put_bytes(vorq_bs *s, const uint8_t *src, int n) {
    if (s->end - s->cur >= n) {
        memcpy(s->cur, src, (size_t)n);
        s->cur += n;
        return;
    }
    // Not enough room: write what fits and let the writer flag the overflow.
    for (int i = 0; i < n; i++) bits_put(s, 8, src[i]);
}

}  // namespace

int mb_placeholder_init(vorq_encoder *h) {
    if (h->mb.cbp_array) return 0;  // the macroblock context owns one
    h->pcm_cbp_array = (int16_t *)vorq_malloc(sizeof(int16_t) * (size_t)h->mb_count);
    if (!h->pcm_cbp_array) return -1;
    // The value an I_PCM macroblock stands for: every block coded.
    for (int i = 0; i < h->mb_count; i++) h->pcm_cbp_array[i] = 0x2f;
    h->mb.cbp_array = h->pcm_cbp_array;
    return 0;
}

void mb_placeholder_end(vorq_encoder *h) {
    if (h->mb.cbp_array == h->pcm_cbp_array) h->mb.cbp_array = nullptr;
    vorq_free(h->pcm_cbp_array);
    h->pcm_cbp_array = nullptr;
}

int mb_code_placeholder(vorq_encoder *h, int mb_x, int mb_y) {
    vorq_frame *src = h->fenc, *dst = h->fdec;
    for (int i = 0; i < 3; i++) {
        const int size = i ? 8 : 16;
        const int64_t so = (int64_t)mb_y * size * src->stride[i] + mb_x * size;
        const int64_t d0 = (int64_t)mb_y * size * dst->stride[i] + mb_x * size;
        for (int y = 0; y < size; y++)
            memcpy(dst->plane[i] + d0 + (int64_t)y * dst->stride[i], src->plane[i] + so + (int64_t)y * src->stride[i],
                   (size_t)size);
    }

    // Later pictures (direct prediction) and the loop filter read these.
    const int mb_xy = mb_x + mb_y * h->mb_width;
    const int b8_stride = 2 * h->mb_width, b4_stride = 4 * h->mb_width;
    const int64_t b8_xy = 2 * ((int64_t)mb_x + (int64_t)mb_y * b8_stride);
    const int64_t b4_xy = 4 * ((int64_t)mb_x + (int64_t)mb_y * b4_stride);
    dst->mb_type[mb_xy] = MB_IPCM;

    // What the entropy writers read of the macroblock and its neighbours:
    // only macroblocks of the same slice are available.
    vorq_mb &m = h->mb;
    m.mb_x = mb_x;
    m.mb_y = mb_y;
    m.mb_xy = mb_xy;
    m.mb_width = m.mb_stride = h->mb_width;
    m.mb_height = h->mb_height;
    m.slice_first_mb = h->sh.first_mb;
    m.neighbour = 0;
    if (mb_x > 0 && mb_xy - 1 >= h->sh.first_mb) m.neighbour |= NEIGHBOUR_LEFT;
    if (mb_y > 0 && mb_xy - h->mb_width >= h->sh.first_mb) m.neighbour |= NEIGHBOUR_TOP;
    m.type_left = m.neighbour & NEIGHBOUR_LEFT ? dst->mb_type[mb_xy - 1] : -1;
    m.type_top = m.neighbour & NEIGHBOUR_TOP ? dst->mb_type[mb_xy - h->mb_width] : -1;
    m.type = MB_IPCM;
    m.partition = PART_16x16;
    m.qp = m.last_qp = h->sh.qp;
    for (int l = 0; l < 2; l++) {
        if (!dst->ref[l]) continue;
        for (int y = 0; y < 2; y++) dst->ref[l][b8_xy + y * b8_stride] = dst->ref[l][b8_xy + y * b8_stride + 1] = -1;
        for (int y = 0; y < 4; y++) memset(dst->mv[l][b4_xy + y * b4_stride], 0, 4 * sizeof(dst->mv[l][0]));
    }
    return MB_IPCM;
}

void mb_write_placeholder_cavlc(vorq_encoder *h, vorq_bs *s, int mb_x, int mb_y) {
    const int64_t start = bits_position(s);
    bits_put_ue(s, (uint32_t)pcm_mb_type(h->sh.slice_type));
    bits_align_zero(s);  // pcm_alignment_zero_bit
    const int64_t samples = bits_position(s);
    const vorq_frame *f = h->fenc;
    for (int i = 0; i < 3; i++) {
        const int size = i ? 8 : 16;
        const uint8_t *p = f->plane[i] + (int64_t)mb_y * size * f->stride[i] + mb_x * size;
        for (int y = 0; y < size; y++) put_bytes(s, p + (int64_t)y * f->stride[i], size);
    }
    h->frame_stats.header_bits += samples - start;
    h->frame_stats.intra_texture_bits += bits_position(s) - samples;
}

void mb_write_placeholder_cabac(vorq_encoder *h) { cabac_write_macroblock(h, &h->cabac); }

bool mb_placeholder_writes_cabac() { return true; }
