// Parameter sets, SEI and levels (placeholder).
#include "core/set.h"

const vorq_level vorq_levels[] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
const vorq_level *vorq_level_find(int) { return nullptr; }
void sps_init(vorq_sps *, int, const vorq_params *) {}
void sps_write(vorq_bs *, const vorq_sps *) {}
void pps_init(vorq_pps *, int, const vorq_params *, const vorq_sps *) {}
void pps_write(vorq_bs *, const vorq_pps *) {}
void sei_version_write(vorq_encoder *, vorq_bs *) {}
void validate_levels(vorq_encoder *) {}
