// Quantisation matrices: the matrix file reader and the derived tables.
#pragma once

#include "core/common.h"

struct vorq_cqm_tables {
    int quant4_mf[4][6][16];    // lists: intra Y, inter Y, intra C, inter C
    int dequant4_mf[4][6][16];
    int quant8_mf[2][6][64];    // intra Y, inter Y
    // The same multipliers in 16 bits (saturated at 65535), the form the
    // vector quantisers read; they are installed only where every
    // multiplier fits.
    uint16_t quant4_mf16[4][6][16];
    uint16_t quant8_mf16[2][6][64];
    int dequant8_mf[2][6][64];
    int unquant4_mf[4][52][16];
    int unquant8_mf[2][52][64];
};

extern const uint8_t cqm_flat16[64];
extern const uint8_t cqm_jvt4i[16];  // raster order
extern const uint8_t cqm_jvt4p[16];
extern const uint8_t cqm_jvt8i[64];
extern const uint8_t cqm_jvt8p[64];

// Reads the six lists of a matrix file into p->cqm_* and sets p->cqm to the
// custom matrices; -1 (each bad list reported through the callback of `p`)
// when the file cannot be read or a list is bad.
int cqm_parse_file(vorq_params *p, const char *filename);
// The quantiser and dequantiser multipliers of the six scaling lists in table
// slot order (4x4 intra Y, inter Y, intra C, inter C, 8x8 intra Y, inter Y);
// a null list, or a null array, means flat.
void cqm_init(vorq_cqm_tables *t, const uint8_t *const scaling_list[6]);
