// Quantisation matrices: the matrix file reader and the tables derived from
// the six lists the PPS chose.
#include "core/cqm.h"

#include <cstdio>


const uint8_t cqm_flat16[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// H.264 Table 7-3 (Default_4x4_Intra, Default_4x4_Inter), raster order.
const uint8_t cqm_jvt4i[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const uint8_t cqm_jvt4p[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};

// H.264 Table 7-4 (Default_8x8_Intra, Default_8x8_Inter), raster order.
const uint8_t cqm_jvt8i[64] = {6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29,
                               13, 16, 18, 23, 25, 27, 29, 31, 16, 18, 23, 25, 27, 29, 31, 33,
                               18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29, 31, 33, 36, 38,
                               25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint8_t cqm_jvt8p[64] = {9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25,
                               15, 17, 19, 21, 22, 24, 25, 27, 17, 19, 21, 22, 24, 25, 27, 28,
                               19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25, 27, 28, 30, 32,
                               22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};

namespace {

// Dequantisation bases (normAdjust of clause 8.5.9), columns by position
// class: 4x4 both coordinates even, one odd, both odd.
const int dequant4_base[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                 {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
const int quant4_base[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                               {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893}};
const int dequant8_base[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                 {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
const int quant8_base[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                               {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                               {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
// 8x8 position class by 4 * (row mod 4) + (column mod 4).
const int class8[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one list. The text is NUL-terminated, and every scan stops at the
// NUL, so nothing past the file is read whatever it holds.
int parse_list(const vorq_params *log, const char *text, const char *name, uint8_t *target, const uint8_t *def,
               int n) {
    const char *p = strstr(text, name);
    if (!p) {
        memset(target, 16, (size_t)n);
        return 0;
    }
    p += strlen(name);
    if (*p == 'U' || *p == 'V') p++;
    const char *next_name = strstr(p, "INT");
    int i;
    for (i = 0; i < n; i++) {
        while (*p && !is_separator(*p)) p++;
        while (*p && !is_digit(*p)) p++;
        if (!*p) break;
        // Saturate instead of overflowing: any value of 256 or more is bad.
        int value = 0;
        for (; is_digit(*p); p++)
            if (value < 256) value = value * 10 + (*p - '0');
        if (i == 0 && value == 0) {
            memcpy(target, def, (size_t)n);
            return 0;
        }
        if (value <= 0 || value >= 256) {
            vorq_log_params(log, VORQ_LOG_ERROR, "bad coefficient in list '%s'\n", name);
            return -1;
        }
        target[i] = (uint8_t)value;
    }
    // Running into the next list's numbers means this one was short.
    if (i < n || (next_name && p > next_name)) {
        vorq_log_params(log, VORQ_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
        return -1;
    }
    return 0;
}

}  // namespace

int cqm_parse_file(vorq_params *p, const char *filename) {
    p->cqm = 2;
    char *text = vorq_slurp_file(filename);
    if (!text) {
        vorq_log_params(p, VORQ_LOG_ERROR, "can't open file '%s'\n", filename);
        return -1;
    }
    for (char *c = strchr(text, '#'); c; c = strchr(c, '#'))
        while (*c && *c != '\n') *c++ = ' ';

    // Every list is read even after a failure, so that each bad one is named.
    int fail = 0;
    fail |= parse_list(p, text, "INTRA4X4_LUMA", p->cqm_4iy, cqm_jvt4i, 16);
    fail |= parse_list(p, text, "INTRA4X4_CHROMA", p->cqm_4ic, cqm_jvt4i, 16);
    fail |= parse_list(p, text, "INTER4X4_LUMA", p->cqm_4py, cqm_jvt4p, 16);
    fail |= parse_list(p, text, "INTER4X4_CHROMA", p->cqm_4pc, cqm_jvt4p, 16);
    fail |= parse_list(p, text, "INTRA8X8_LUMA", p->cqm_8iy, cqm_jvt8i, 64);
    fail |= parse_list(p, text, "INTER8X8_LUMA", p->cqm_8py, cqm_jvt8p, 64);
    vorq_free(text);
    return fail ? -1 : 0;
}

void cqm_init(vorq_cqm_tables *t, const uint8_t *const scaling_list[6]) {
    // PPS list index of each table slot: 4x4 intra Y, inter Y, intra C, inter C; 8x8 intra Y, inter Y.
    const uint8_t *lists[6];
    for (int k = 0; k < 6; k++) lists[k] = scaling_list && scaling_list[k] ? scaling_list[k] : cqm_flat16;
    // A 0 weight never reaches here through the PPS; treat one as 1 rather
    // than divide by it.
    auto weight = [](uint8_t w) { return w ? (int)w : 1; };

    for (int m = 0; m < 6; m++) {
        for (int i = 0; i < 16; i++) {
            const int j = (i & 1) + ((i >> 2) & 1);
            for (int k = 0; k < 4; k++) {
                const int w = weight(lists[k][i]);
                t->dequant4_mf[k][m][i] = dequant4_base[m][j] * w;
                t->quant4_mf[k][m][i] = quant4_base[m][j] * 16 / w;
                t->quant4_mf16[k][m][i] = (uint16_t)vmin(t->quant4_mf[k][m][i], 0xffff);
            }
        }
        for (int i = 0; i < 64; i++) {
            const int j = class8[4 * ((i >> 3) & 3) + (i & 3)];
            for (int k = 0; k < 2; k++) {
                const int w = weight(lists[4 + k][i]);
                t->dequant8_mf[k][m][i] = dequant8_base[m][j] * w;
                t->quant8_mf[k][m][i] = quant8_base[m][j] * 16 / w;
                t->quant8_mf16[k][m][i] = (uint16_t)vmin(t->quant8_mf[k][m][i], 0xffff);
            }
        }
    }
    // Reconstruction factors: at QP 51 the numerators reach 2^31 (4x4) and
    // 2^32 (8x8), so they are formed in 64 bits; the quotients fit in 32.
    for (int q = 0; q < 52; q++) {
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 16; i++)
                t->unquant4_mf[k][q][i] = (int)(((int64_t)1 << (q / 6 + 23)) / t->quant4_mf[k][q % 6][i]);
        for (int k = 0; k < 2; k++)
            for (int i = 0; i < 64; i++)
                t->unquant8_mf[k][q][i] = (int)(((int64_t)1 << (q / 6 + 24)) / t->quant8_mf[k][q % 6][i]);
    }
}
