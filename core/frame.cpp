// Frame store (placeholder).
#include "core/frame.h"

vorq_frame *vorq_frame_new(vorq_encoder *) { return nullptr; }
void vorq_frame_delete(vorq_frame *) {}
