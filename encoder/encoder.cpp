// Encoder open, encode and close (placeholder).
#include "encoder/encoder.h"

vorq_encoder *vorq_encoder_open(const vorq_params *) { return nullptr; }
int vorq_encoder_encode(vorq_encoder *, vorq_nal **nal, int *nal_count, vorq_picture *, vorq_picture *) {
    *nal = nullptr;
    *nal_count = 0;
    return 0;
}
void vorq_encoder_close(vorq_encoder *) {}
const vorq_params *vorq_encoder_params(const vorq_encoder *h) { return &h->params; }
