// Residual transforms: plain definitions and the table set-up.
//
// Every named intermediate is held in a dctcoef. For 8-bit input nothing
// overflows; for out-of-range coefficients each intermediate wraps to 16 bits
// exactly where 16-bit vector code wraps, so that every variant computes the
// same result for every input (the shifts then see the same 16-bit value).
#include "core/dct.h"

#include "core/cpu.h"
#include "core/tables.h"

#if VORQ_X86
#include "core/x86/dct_x86.h"
#endif

// Turns the difference between source and predicted pixels into frequency coefficients, and adds
// the inverse transform of coefficients back onto pixels. The 4x4 and 8x8 routines do the work as
// a row pass followed by a column pass; the larger sizes only walk their blocks, and forward and
// inverse walk them in the same order, so an index names the same block both ways. Separate
// Hadamard routines transform arrays of DC values in place. Callers reach all of this through the
// function table that dct_init fills, first with the plain versions and then with vector ones the
// processor supports.
static inline pixel *row_at(pixel *p, int stride, int y) { return p + (intptr_t)stride * y; }
// The stride is widened before the multiplication, so the offset is formed in pointer width and a
// negative stride steps backwards correctly.
static inline const pixel *row_at(const pixel *p, int stride, int y) { return p + (intptr_t)stride * y; }

static inline void diff4x4(dctcoef d[16], const pixel *src, int src_stride, const pixel *pred, int pred_stride) {
    for (int y = 0; y < 4; y++) {
        const pixel *s = row_at(src, src_stride, y);
        const pixel *p = row_at(pred, pred_stride, y);
        // Each difference lies between -255 and 255, the input range for which the transforms stay
        // within 16 bits.
        for (int x = 0; x < 4; x++) d[4 * y + x] = (dctcoef)(s[x] - p[x]);
    }
}

// y0 = s03 + s12, y1 = 2 d03 + d12, y2 = s03 - s12, y3 = d03 - 2 d12
static inline void fdct4_1d(dctcoef &y0, dctcoef &y1, dctcoef &y2, dctcoef &y3,
                            int x0, int x1, int x2, int x3) {
    // The inputs are folded into sums and differences of mirrored pairs. For 0, 1, 2, 3: s03 = 3,
    // s12 = 3, d03 = -3, d12 = -1, giving 6, -7, 0, -1.
    dctcoef s03 = (dctcoef)(x0 + x3), s12 = (dctcoef)(x1 + x2);
    dctcoef d03 = (dctcoef)(x0 - x3), d12 = (dctcoef)(x1 - x2);
    y0 = (dctcoef)(s03 + s12);
    y1 = (dctcoef)(2 * d03 + d12);
    y2 = (dctcoef)(s03 - s12);
    y3 = (dctcoef)(d03 - 2 * d12);
}

// Rows go into t, then columns of t into dct, so dct[4 * v + h] holds vertical frequency v and
// horizontal frequency h. One pass grows a value at most 6 times (weights 1, 2, 2, 1), so pixel
// differences reach at most 255 * 36 = 9180.
void residual_dct4x4_c(dctcoef dct[16], const pixel *src, int src_stride, const pixel *pred, int pred_stride) {
    dctcoef d[16], t[16];
    diff4x4(d, src, src_stride, pred, pred_stride);
    for (int y = 0; y < 4; y++)
        fdct4_1d(t[4 * y + 0], t[4 * y + 1], t[4 * y + 2], t[4 * y + 3],
                 d[4 * y + 0], d[4 * y + 1], d[4 * y + 2], d[4 * y + 3]);
    for (int x = 0; x < 4; x++)
        fdct4_1d(dct[x], dct[4 + x], dct[8 + x], dct[12 + x], t[x], t[4 + x], t[8 + x], t[12 + x]);
}

void residual_dct4_8x8_c(dctcoef dct[4][16], const pixel *src, int src_stride, const pixel *pred, int pred_stride) {
    for (int i = 0; i < 4; i++) {
        // Bit 0 of i picks the column and bit 1 the row: block 2 lies at x = 0, y = 4.
        int x = 4 * (i & 1), y = 4 * (i >> 1);
        residual_dct4x4_c(dct[i], row_at(src, src_stride, y) + x, src_stride,
                          row_at(pred, pred_stride, y) + x, pred_stride);
    }
}

void residual_dct4_16x16_c(dctcoef dct[16][16], const pixel *src, int src_stride, const pixel *pred,
                           int pred_stride) {
    for (int i = 0; i < 16; i++) {
        // The tables hold positions in units of 4 pixels. add_idct4_16x16_c reads the same ones,
        // so both must change together.
        int x = 4 * block_idx_x[i], y = 4 * block_idx_y[i];
        residual_dct4x4_c(dct[i], row_at(src, src_stride, y) + x, src_stride,
                          row_at(pred, pred_stride, y) + x, pred_stride);
    }
}

// Clause 8.5.12.2: e = x0 + x2, f = x0 - x2, g = (x1 >> 1) - x3, h = x1 + (x3 >> 1).
static inline void idct4_1d(dctcoef &y0, dctcoef &y1, dctcoef &y2, dctcoef &y3,
                            dctcoef x0, dctcoef x1, dctcoef x2, dctcoef x3) {
    dctcoef e = (dctcoef)(x0 + x2), f = (dctcoef)(x0 - x2);
    // The right shifts drop the low bit, so these steps are not exactly linear; regrouping them
    // would change results and break agreement with a standard decoder.
    dctcoef g = (dctcoef)((x1 >> 1) - x3), h = (dctcoef)(x1 + (x3 >> 1));
    y0 = (dctcoef)(e + h);
    y1 = (dctcoef)(f + g);
    y2 = (dctcoef)(f - g);
    y3 = (dctcoef)(e - h);
}

// Does not undo residual_dct4x4_c alone: a constant difference of 10 gives a DC of 160, which adds
// only (160 + 32) >> 6 = 3 here. Quantisation and dequantisation carry the missing scale.
void add_idct4x4_c(pixel *dst, int stride, const dctcoef dct[16]) {
    dctcoef t[16], r[16];
    for (int v = 0; v < 4; v++)  // rows first, as the standard orders it
        idct4_1d(t[4 * v + 0], t[4 * v + 1], t[4 * v + 2], t[4 * v + 3],
                 dct[4 * v + 0], dct[4 * v + 1], dct[4 * v + 2], dct[4 * v + 3]);
    for (int x = 0; x < 4; x++)
        idct4_1d(r[x], r[4 + x], r[8 + x], r[12 + x], t[x], t[4 + x], t[8 + x], t[12 + x]);
    for (int y = 0; y < 4; y++) {
        pixel *d = row_at(dst, stride, y);
        // The sum with 32 is formed in int, so it cannot wrap, and it rounds to nearest: 31 adds 0
        // and 32 adds 1. clip_pixel then holds the pixel within 0 to 255.
        for (int x = 0; x < 4; x++) d[x] = clip_pixel(d[x] + ((r[4 * y + x] + 32) >> 6));
    }
}

void add_idct4_8x8_c(pixel *dst, int stride, const dctcoef dct[4][16]) {
    for (int i = 0; i < 4; i++)
        add_idct4x4_c(row_at(dst, stride, 4 * (i >> 1)) + 4 * (i & 1), stride, dct[i]);
}

void add_idct4_16x16_c(pixel *dst, int stride, const dctcoef dct[16][16]) {
    for (int i = 0; i < 16; i++)
        add_idct4x4_c(row_at(dst, stride, 4 * block_idx_y[i]) + 4 * block_idx_x[i], stride, dct[i]);
}

// Forward 8-point transform; x are the inputs in order, y the outputs.
static inline void fdct8_1d(dctcoef y[8], const dctcoef x[8]) {
    // Sums of mirrored inputs feed the even outputs through a0 to a3, differences feed the odd
    // ones through a4 to a7. Eight equal inputs of 1 leave every difference zero and give y[0] =
    // 8.
    dctcoef s07 = (dctcoef)(x[0] + x[7]), s16 = (dctcoef)(x[1] + x[6]);
    dctcoef s25 = (dctcoef)(x[2] + x[5]), s34 = (dctcoef)(x[3] + x[4]);
    dctcoef d07 = (dctcoef)(x[0] - x[7]), d16 = (dctcoef)(x[1] - x[6]);
    dctcoef d25 = (dctcoef)(x[2] - x[5]), d34 = (dctcoef)(x[3] - x[4]);
    dctcoef a0 = (dctcoef)(s07 + s34), a1 = (dctcoef)(s16 + s25);
    dctcoef a2 = (dctcoef)(s07 - s34), a3 = (dctcoef)(s16 - s25);
    // d + (d >> 1) stands for 1.5 * d, rounded down: 3 gives 4 and -3 gives -5.
    dctcoef a4 = (dctcoef)(d16 + d25 + d07 + (d07 >> 1));
    dctcoef a5 = (dctcoef)(d07 - d34 - d25 - (d25 >> 1));
    dctcoef a6 = (dctcoef)(d07 + d34 - d16 - (d16 >> 1));
    dctcoef a7 = (dctcoef)(d16 - d25 + d34 + (d34 >> 1));
    y[0] = (dctcoef)(a0 + a1);
    y[4] = (dctcoef)(a0 - a1);
    y[2] = (dctcoef)(a2 + (a3 >> 1));
    y[6] = (dctcoef)((a2 >> 1) - a3);
    y[1] = (dctcoef)(a4 + (a7 >> 2));
    y[3] = (dctcoef)(a5 + (a6 >> 2));
    y[5] = (dctcoef)(a6 - (a5 >> 2));
    y[7] = (dctcoef)((a4 >> 2) - a7);
}

// The DC grows most, 8 times in each pass, so pixel differences reach at most 255 * 64 = 16320 and
// fit 16 bits.
void residual_dct8_8x8_c(dctcoef dct[64], const pixel *src, int src_stride, const pixel *pred, int pred_stride) {
    dctcoef t[64];
    for (int y = 0; y < 8; y++) {
        const pixel *s = row_at(src, src_stride, y);
        const pixel *p = row_at(pred, pred_stride, y);
        dctcoef d[8];
        for (int x = 0; x < 8; x++) d[x] = (dctcoef)(s[x] - p[x]);
        fdct8_1d(&t[8 * y], d);
    }
    for (int h = 0; h < 8; h++) {
        dctcoef col[8], out[8];
        // The 1-D transform takes eight adjacent values, so each column is gathered into col and
        // its result scattered back.
        for (int y = 0; y < 8; y++) col[y] = t[8 * y + h];
        fdct8_1d(out, col);
        for (int v = 0; v < 8; v++) dct[8 * v + h] = out[v];
    }
}

void residual_dct8_16x16_c(dctcoef dct[4][64], const pixel *src, int src_stride, const pixel *pred,
                           int pred_stride) {
    for (int i = 0; i < 4; i++) {
        int x = 8 * (i & 1), y = 8 * (i >> 1);
        residual_dct8_8x8_c(dct[i], row_at(src, src_stride, y) + x, src_stride,
                            row_at(pred, pred_stride, y) + x, pred_stride);
    }
}

// Clause 8.5.13.2, one 8-point inverse transform.
static inline void idct8_1d(dctcoef y[8], const dctcoef x[8]) {
    // Even inputs build b0, b2, b4 and b6, odd inputs b1, b3, b5 and b7. Outputs y[i] and y[7 - i]
    // are then the sum and difference of one pair.
    dctcoef a0 = (dctcoef)(x[0] + x[4]);
    dctcoef a4 = (dctcoef)(x[0] - x[4]);
    dctcoef a2 = (dctcoef)((x[2] >> 1) - x[6]);
    dctcoef a6 = (dctcoef)(x[2] + (x[6] >> 1));
    dctcoef b0 = (dctcoef)(a0 + a6);
    dctcoef b2 = (dctcoef)(a4 + a2);
    dctcoef b4 = (dctcoef)(a4 - a2);
    dctcoef b6 = (dctcoef)(a0 - a6);
    // The shift comes before the negation, and that order matters: for 3, -(3 >> 1) is -1 while
    // (-3) >> 1 is -2.
    dctcoef a1 = (dctcoef)(-x[3] + x[5] - x[7] - (x[7] >> 1));
    dctcoef a3 = (dctcoef)(x[1] + x[7] - x[3] - (x[3] >> 1));
    dctcoef a5 = (dctcoef)(-x[1] + x[7] + x[5] + (x[5] >> 1));
    dctcoef a7 = (dctcoef)(x[3] + x[5] + x[1] + (x[1] >> 1));
    dctcoef b1 = (dctcoef)(a1 + (a7 >> 2));
    dctcoef b7 = (dctcoef)(a7 - (a1 >> 2));
    dctcoef b3 = (dctcoef)(a3 + (a5 >> 2));
    dctcoef b5 = (dctcoef)((a3 >> 2) - a5);
    y[0] = (dctcoef)(b0 + b7);
    y[1] = (dctcoef)(b2 + b5);
    y[2] = (dctcoef)(b4 + b3);
    y[3] = (dctcoef)(b6 + b1);
    y[4] = (dctcoef)(b6 - b1);
    y[5] = (dctcoef)(b4 - b3);
    y[6] = (dctcoef)(b2 - b5);
    y[7] = (dctcoef)(b0 - b7);
}

// x[0] enters both a0 and a4 unshifted, which is why one offset of 32 on the DC can replace a
// rounding term on all 64 results. A lone DC of 64 becomes 96 everywhere, and 96 >> 6 adds 1 to
// each pixel.
void add_idct8_8x8_c(pixel *dst, int stride, const dctcoef dct[64]) {
    dctcoef t[64];
    for (int v = 0; v < 8; v++) {
        dctcoef row[8];
        for (int h = 0; h < 8; h++) row[h] = dct[8 * v + h];
        // The rounding offset reaches every output with weight 1 through the DC.
        if (v == 0) row[0] = (dctcoef)(row[0] + 32);
        idct8_1d(&t[8 * v], row);
    }
    for (int x = 0; x < 8; x++) {
        dctcoef col[8], out[8];
        for (int v = 0; v < 8; v++) col[v] = t[8 * v + x];
        idct8_1d(out, col);
        for (int y = 0; y < 8; y++) {
            pixel *d = row_at(dst, stride, y);
            d[x] = clip_pixel(d[x] + (out[y] >> 6));
        }
    }
}

void add_idct8_16x16_c(pixel *dst, int stride, const dctcoef dct[4][64]) {
    for (int i = 0; i < 4; i++) add_idct8_8x8_c(row_at(dst, stride, 8 * (i >> 1)) + 8 * (i & 1), stride, dct[i]);
}

// 4-point Hadamard with the frequency order ++++, ++--, +--+, +-+-.
static inline void hadamard4_1d(int y[4], int x0, int x1, int x2, int x3) {
    // Works in int because sixteen 16-bit values can sum to 2^19 in magnitude; narrowing is left
    // to the callers. Inputs 1, 2, 3, 4 give 10, -4, 0, -2.
    int s01 = x0 + x1, s23 = x2 + x3, d01 = x0 - x1, d23 = x2 - x3;
    y[0] = s01 + s23;
    y[1] = s01 - s23;
    y[2] = d01 - d23;
    y[3] = d01 + d23;
}

// The sign matrix is symmetric, so the same code serves both directions: applied twice it returns
// the input times 16.
static inline void hadamard4x4(int out[16], const dctcoef in[16]) {
    int t[16];
    for (int y = 0; y < 4; y++) hadamard4_1d(&t[4 * y], in[4 * y], in[4 * y + 1], in[4 * y + 2], in[4 * y + 3]);
    for (int x = 0; x < 4; x++) {
        int c[4];
        hadamard4_1d(c, t[x], t[4 + x], t[8 + x], t[12 + x]);
        for (int v = 0; v < 4; v++) out[4 * v + x] = c[v];
    }
}

void hadamard4x4_dc_c(dctcoef dct[16]) {
    int r[16];
    hadamard4x4(r, dct);
    // Halving keeps real DC values in range: sixteen of 4080 sum to 65280, which becomes 32640.
    // The clip acts only on larger inputs. Rounding takes 3 to 2 and -3 to -1.
    for (int i = 0; i < 16; i++) dct[i] = (dctcoef)clip3((r[i] + 1) >> 1, -32768, 32767);
}

void ihadamard4x4_dc_c(dctcoef dct[16]) {
    int r[16];
    hadamard4x4(r, dct);
    // No halving here, and an excess wraps instead of saturating. After the halved forward pass
    // the round trip multiplies by 8: sixteen values of 2 give a DC of 16, then 16 in every place.
    for (int i = 0; i < 16; i++) dct[i] = (dctcoef)r[i];
}

void hadamard2x2_dc_c(dctcoef dct[4]) {
    // All four values are read before any is written, since the result replaces the input. 1, 2,
    // 3, 4 becomes 10, -2, -4, 0, and a second pass gives 4, 8, 12, 16, four times the input.
    int w = dct[0], x = dct[1], y = dct[2], z = dct[3];
    dct[0] = (dctcoef)(w + x + y + z);
    dct[1] = (dctcoef)(w - x + y - z);
    dct[2] = (dctcoef)(w + x - y - z);
    dct[3] = (dctcoef)(w - x - y + z);
}

void dct_init(unsigned int cpu, dct_table *t) {
    // Every slot gets a plain version first, so the table is complete even when cpu is 0 or a
    // vector set-up replaces only some entries.
    t->residual_dct4x4 = residual_dct4x4_c;
    t->add_idct4x4 = add_idct4x4_c;
    t->residual_dct4_8x8 = residual_dct4_8x8_c;
    t->add_idct4_8x8 = add_idct4_8x8_c;
    t->residual_dct4_16x16 = residual_dct4_16x16_c;
    t->add_idct4_16x16 = add_idct4_16x16_c;
    t->residual_dct8_8x8 = residual_dct8_8x8_c;
    t->add_idct8_8x8 = add_idct8_8x8_c;
    t->residual_dct8_16x16 = residual_dct8_16x16_c;
    t->add_idct8_16x16 = add_idct8_16x16_c;
    t->hadamard4x4_dc = hadamard4x4_dc_c;
    t->ihadamard4x4_dc = ihadamard4x4_dc_c;
    t->hadamard2x2_dc = hadamard2x2_dc_c;
    // The 2x2 transform is its own inverse up to a factor of 4, so both slots share one function.
    t->ihadamard2x2_dc = hadamard2x2_dc_c;

#if VORQ_X86
    // Must precede the tests below: it removes flags the processor lacks.
    cpu = cpu_usable(cpu);
    // The 2x2 chroma DC transform is four additions: it stays plain.
    if (cpu & VORQ_CPU_SSE2) dct_init_sse2(cpu, t);
    // Runs after the SSE2 set-up, so where both fill a slot the AVX2 version stays.
    if (cpu & VORQ_CPU_AVX2) dct_init_avx2(cpu, t);
#else
    (void)cpu;
#endif
}
