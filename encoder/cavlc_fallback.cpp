// Weak stand-ins for the neighbour-cache addressing and predictions the CAVLC
// writer reads, so that it builds and is tested before the macroblock context
// code lands; the definitions in core/macroblock.cpp replace them at link time.
#include "encoder/encoder.h"

// Predicts non-zero counts, intra modes and motion vectors from a cache laid out eight cells to a
// row. scan8 turns a block index into its cell, so i - 1 is the left neighbour and i - 8 the one
// above: block 0 at 12 reads 11 and 4. The predictors only read the cache, so the neighbour cells
// must be filled before a call.
extern const int scan8[24] __attribute__((weak)) = {
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39,
    9, 10, 17, 18, 33, 34, 41, 42,
};

__attribute__((weak)) int mb_predict_non_zero_code(const vorq_encoder *h, int idx) {
    const int i = scan8[idx];
    const int s = h->mb.cache.non_zero_count[i - 1] + h->mb.cache.non_zero_count[i - 8];
    // Counts 3 and 4 average to 4; a 0x80 mark skips the averaging and is masked off, so 0x80 and
    // 5 give 5.
    return (s < 0x80 ? (s + 1) >> 1 : s) & 0x7f;
}

__attribute__((weak)) int mb_predict_intra4x4_mode(const vorq_encoder *h, int idx) {
    const int i = scan8[idx];
    int left = h->mb.cache.intra4x4_pred_mode[i - 1];
    int top = h->mb.cache.intra4x4_pred_mode[i - 8];
    // Folding must precede the minimum: modes 9 and 5 predict 2, not 5.
    if (left > 8) left = 2;
    if (top > 8) top = 2;
    const int m = vmin(left, top);
    // One negative neighbour is enough to force mode 2.
    return m < 0 ? 2 : m;
}

__attribute__((weak)) void mb_predict_mv(const vorq_encoder *h, int list, int idx, int width, int16_t mvp[2]) {
    const vorq_mb *mb = &h->mb;
    const int i = scan8[idx];
    const int8_t *refs = mb->cache.ref[list];
    const int16_t (*mvs)[2] = mb->cache.mv[list];
    const int ref = refs[i];
    int a = i - 1, b = i - 8, c = i - 8 + width;
    // These blocks precede their above-right neighbour in coding order, so the above-left cell
    // replaces it, as it does where the reference is -2.
    if ((idx & 3) == 3 || (width == 2 && (idx & 3) == 2) || refs[c] == -2) c = i - 9;
    auto take = [&](int n) { mvp[0] = mvs[n][0]; mvp[1] = mvs[n][1]; };
    if (mb->partition == PART_16x8) {
        // A directional neighbour with another reference falls through to the general rule below.
        if (idx == 0 && refs[b] == ref) return take(b);
        if (idx != 0 && refs[a] == ref) return take(a);
    } else if (mb->partition == PART_8x16) {
        if (idx == 0 && refs[a] == ref) return take(a);
        if (idx != 0 && refs[c] == ref) return take(c);
    }
    const int matches = (refs[a] == ref) + (refs[b] == ref) + (refs[c] == ref);
    // A single neighbour sharing the reference overrides the median.
    if (matches == 1) return take(refs[a] == ref ? a : refs[b] == ref ? b : c);
    if (matches == 0 && refs[b] == -2 && refs[c] == -2 && refs[a] != -2) return take(a);
    mvp[0] = (int16_t)median3(mvs[a][0], mvs[b][0], mvs[c][0]);
    mvp[1] = (int16_t)median3(mvs[a][1], mvs[b][1], mvs[c][1]);
}
