// Synthetic test pictures: deterministic, generated in code, no media files.
#pragma once

#include <cstdint>
#include <vector>

enum synth_pattern {
    SYNTH_MOVING = 0,     // gradients and shapes moving at different speeds, mild texture
    SYNTH_NOISE = 1,      // uniform noise (worst case for every coder)
    SYNTH_FLAT = 2,       // one flat colour per picture
    SYNTH_SCENE_CUT = 3,  // SYNTH_MOVING up to the cut picture, unrelated content after it
    SYNTH_EDGE8 = 4,      // vertical edge between x = 7 and x = 8, static
    SYNTH_CHECKER = 5,    // macroblock checkerboard of 0 and 255 that flips every picture (the largest residuals)
    SYNTH_UNEVEN = 6,     // flat and still in the upper two thirds, SYNTH_MOVING below (uneven coding work)
};

struct synth_options {
    int pattern = SYNTH_MOVING;
    int cut_frame = 30;     // first picture of the new scene (SYNTH_SCENE_CUT)
    uint32_t seed = 1;
};

// Writes one I420 picture (planes back to back, chroma (w/2)x(h/2)).
void synth_picture(uint8_t *y, uint8_t *u, uint8_t *v, int width, int height, int frame,
                   const synth_options &opt = synth_options());

// A whole clip as consecutive I420 pictures.
std::vector<uint8_t> synth_clip(int width, int height, int frames,
                                const synth_options &opt = synth_options());
