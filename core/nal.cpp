// NAL units: begin/finish inside the output buffer, and Annex B escaping.
#include "core/nal.h"

void nal_start(vorq_bs *bs, vorq_nal *nal, int type, int ref_idc) {
    nal->ref_idc = ref_idc;
    nal->type = type;
    bits_align_zero(bs);
    nal->payload_size = 0;
    nal->payload = bs->start + bits_position(bs) / 8;
}

void nal_end(vorq_bs *bs, vorq_nal *nal) {
    bits_align_zero(bs);
    nal->payload_size = (int)(bs->start + bits_position(bs) / 8 - nal->payload);
}

int vorq_nal_encode(void *dst, int *size, int annexb, const vorq_nal *nal) {
    if (!size || !nal) {
        vorq_log(nullptr, VORQ_LOG_ERROR, "vorq_nal_encode: %s is NULL\n", !size ? "the size pointer" : "the unit");
        if (size) *size = 0;
        return 0;
    }
    // Without a destination only the size needed is returned.
    if (!dst) *size = 0;
    const int payload_size = nal->payload && nal->payload_size > 0 ? nal->payload_size : 0;
    // Escaping adds at most one byte per two payload bytes; check the worst
    // case first so that the copy loop needs no bound test.
    const int64_t worst = (annexb ? 4 : 0) + 1 + (int64_t)payload_size * 3 / 2 + 1;
    uint8_t *d = (uint8_t *)dst;
    const int room = *size;
    if (worst > room) {
        // Count exactly: the unit may still fit.
        int64_t need = (annexb ? 4 : 0) + 1;
        int zeros = 0;
        for (int i = 0; i < payload_size; i++) {
            uint8_t b = nal->payload[i];
            if (zeros == 2 && b <= 3) {
                need++;
                zeros = 0;
            }
            need++;
            zeros = b == 0 ? zeros + 1 : 0;
        }
        if (need > room) {
            *size = 0;
            return need > INT32_MAX ? INT32_MIN + 1 : -(int)need;
        }
    }
    if (annexb) {
        *d++ = 0x00;
        *d++ = 0x00;
        *d++ = 0x00;
        *d++ = 0x01;
    }
    // forbidden_zero_bit 0, two bits of nal_ref_idc, five of nal_unit_type.
    *d++ = (uint8_t)(((nal->ref_idc & 3) << 5) | (nal->type & 31));
    int zeros = 0;
    for (int i = 0; i < payload_size; i++) {
        uint8_t b = nal->payload[i];
        if (zeros == 2 && b <= 3) {
            *d++ = 0x03;
            zeros = 0;
        }
        *d++ = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    *size = (int)(d - (uint8_t *)dst);
    return *size;
}
