// Quantisation matrices (placeholder).
#include "core/cqm.h"

int cqm_parse_file(vorq_encoder *, const char *) { return -1; }
void cqm_init(vorq_encoder *) {}
