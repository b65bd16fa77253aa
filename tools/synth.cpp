/*
 * Computes I420 test pictures from the picture index, size and options alone, keeping no state
 * between pictures, so any picture can be made on its own and comes out the same each time.
 * synth_picture selects the pattern: the moving, scene-cut and uneven ones go through draw_moving,
 * which paints a background and then shapes over it, while the others fill the planes directly.
 * synth_clip calls synth_picture for each index and lays the results back to back. Width and
 * height are expected to be even, since chroma is halved both ways.
 */
#include "tools/synth.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Mixes the bits so that neighbouring inputs give unrelated-looking values. Unsigned arithmetic
// makes the overflow in the products well defined.
uint32_t hash32(uint32_t x) {
    x ^= x >> 16; x *= 0x7feb352d;
    x ^= x >> 15; x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

struct shape {
    int kind;        // 0 rectangle, 1 disc, 2 ring
    int x0, y0;      // start position (per mille of the picture)
    int dx, dy;      // speed (samples per picture, in 1/4)
    int size;        // per mille of the smaller dimension
    uint8_t y, u, v;
};

// Drawn in this order, so a later shape covers an earlier one where they overlap.
const shape kShapes[] = {
    {0, 100, 200, 9, 3, 180, 90, 200, 120},
    {1, 600, 300, -6, 5, 220, 60, 60, 200},
    {2, 300, 650, 4, -7, 250, 200, 160, 90},
    {0, 750, 700, -3, -2, 140, 40, 150, 150},
};

void draw_moving(uint8_t *yp, uint8_t *up, uint8_t *vp, int w, int h, int f, uint32_t seed,
                 int scene) {
    const int cw = w / 2, ch = h / 2;
    const int m = w < h ? w : h;
    // Background: two gradients drifting at different speeds, a fine texture
    // band and low-amplitude noise so that prediction never becomes exact.
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            int g = ((x + f * 2) * 160 / (w + 1)) + ((y + f) * 60 / (h + 1));
            // The masked sum halves to 0..127, so the second scene's background is a diagonal
            // sawtooth between 128 and 255.
            if (scene) g = 255 - ((x * 3 + y * 5 + f * 7) & 255) / 2;
            // One band of 8 rows in every 48, moving up a row every two pictures. Inside it, pairs
            // of samples alternate between +24 and -24, and the pairs swap on each row.
            if (((y + f / 2) / 8) % 6 == 0) g += ((x / 2 + y) & 1) ? 24 : -24;
            // The low three bits less 3 give noise from -3 to 4. The picture index enters the
            // hash, so the noise differs from picture to picture.
            int n = (int)(hash32((uint32_t)(x + y * 7919 + f * 104729) ^ seed) & 7) - 3;
            yp[y * w + x] = clamp8(g + n + 20);
        }
    }
    for (int y = 0; y < ch; y++) {
        for (int x = 0; x < cw; x++) {
            up[y * cw + x] = clamp8(128 + (x - cw / 2) * 40 / (cw + 1) + (scene ? 40 : 0));
            // V falls by one level per picture and jumps back every 32 pictures, while U stays
            // still within a scene.
            vp[y * cw + x] = clamp8(128 + (y - ch / 2) * 40 / (ch + 1) - (f % 32));
        }
    }
    for (const shape &s : kShapes) {
        // Half of the per-mille size, hence 2000: size 180 in a picture whose smaller side is 240
        // gives 21 + 2 = 23. The added 2 keeps shapes visible in tiny pictures.
        const int r = s.size * m / 2000 + 2;
        // A new scene moves the shapes elsewhere and inverts their shading, so
        // that nothing of the old picture predicts the new one.
        const int x0 = scene ? 1000 - s.x0 : s.x0, y0 = scene ? 1000 - s.y0 : s.y0;
        // Wrapping over w + 2r lets a shape leave fully before it returns on the other side. With
        // w = 320 and r = 23 the remainder is 0..365, and the centre ends up in -23..342. Speeds
        // are quarter samples, so 9 moves 2.25 samples per picture.
        int cx = (x0 * w / 1000 + s.dx * f / 4) % (w + 2 * r);
        int cy = (y0 * h / 1000 + s.dy * f / 4) % (h + 2 * r);
        // The remainder of a negative number is negative in C++, as happens with negative speeds,
        // so it is brought back into range.
        if (cx < 0) cx += w + 2 * r;
        if (cy < 0) cy += h + 2 * r;
        cx -= r;
        cy -= r;
        for (int y = cy - r; y <= cy + r; y++) {
            if (y < 0 || y >= h) continue;
            for (int x = cx - r; x <= cx + r; x++) {
                if (x < 0 || x >= w) continue;
                const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                // The ring's hole has a squared radius of r * r / 3, so its radius is about 0.58
                // r.
                bool in = s.kind == 0 || (s.kind == 1 && d2 <= r * r) ||
                          (s.kind == 2 && d2 <= r * r && d2 >= r * r / 3);
                if (!in) continue;
                const int shade = scene ? 255 - s.y : s.y;
                // A horizontal ramp of up to 19 levels either side of the shade, which travels
                // with the shape.
                yp[y * w + x] = clamp8(shade + ((x - cx) * 20) / (r + 1));
                // Each chroma sample covers 2x2 luma samples and is written once, from the
                // even-even one.
                if (!(x & 1) && !(y & 1)) {
                    up[(y / 2) * cw + x / 2] = s.u;
                    vp[(y / 2) * cw + x / 2] = s.v;
                }
            }
        }
    }
}

}  // namespace

void synth_picture(uint8_t *y, uint8_t *u, uint8_t *v, int w, int h, int f, const synth_options &opt) {
    const int cw = w / 2, ch = h / 2;
    switch (opt.pattern) {
    case SYNTH_NOISE:
        for (int i = 0; i < w * h; i++) y[i] = (uint8_t)hash32((uint32_t)i * 31 + (uint32_t)f * 7777 + opt.seed);
        for (int i = 0; i < cw * ch; i++) {
            u[i] = (uint8_t)hash32((uint32_t)i * 17 + (uint32_t)f * 999 + opt.seed + 1);
            v[i] = (uint8_t)hash32((uint32_t)i * 13 + (uint32_t)f * 555 + opt.seed + 2);
        }
        break;
    case SYNTH_FLAT: {
        // Steps by 37 within 40..219: pictures 0, 1 and 5 get 40, 77 and 45. As 37 and 180 share
        // no factor, 180 pictures pass before a level repeats.
        const uint8_t c = (uint8_t)(40 + (f * 37) % 180);
        for (int i = 0; i < w * h; i++) y[i] = c;
        for (int i = 0; i < cw * ch; i++) { u[i] = (uint8_t)(255 - c); v[i] = (uint8_t)(c / 2 + 64); }
        break;
    }
    case SYNTH_EDGE8:
        for (int yy = 0; yy < h; yy++)
            for (int x = 0; x < w; x++)
                y[yy * w + x] = (uint8_t)((x % 16) < 8 ? 40 + yy % 5 : 210 - yy % 7);
        for (int i = 0; i < cw * ch; i++) { u[i] = 100; v[i] = 150; }
        break;
    case SYNTH_SCENE_CUT:
        draw_moving(y, u, v, w, h, f, opt.seed, f >= opt.cut_frame);
        break;
    case SYNTH_CHECKER: {
        uint8_t *planes[3] = {y, u, v};
        for (int p = 0; p < 3; p++) {
            const int pw = p ? cw : w, ph = p ? ch : h, size = p ? 8 : 16;
            // Chroma squares of 8 cover the same area as luma squares of 16. Adding f inverts the
            // board on each picture, and adding p makes U opposite to luma and V.
            for (int yy = 0; yy < ph; yy++)
                for (int x = 0; x < pw; x++) planes[p][yy * pw + x] = ((x / size + yy / size + f + p) & 1) ? 255 : 0;
        }
        break;
    }
    case SYNTH_UNEVEN: {
        // The whole picture is drawn first, then the top is overwritten with grey, so this must
        // precede the memset calls. For h = 240 that is 160 luma rows and 80 chroma rows.
        draw_moving(y, u, v, w, h, f, opt.seed, 0);
        const int flat = h * 2 / 3;
        memset(y, 128, (size_t)w * flat);
        memset(u, 128, (size_t)cw * (flat / 2));
        memset(v, 128, (size_t)cw * (flat / 2));
        break;
    }
    default:
        draw_moving(y, u, v, w, h, f, opt.seed, 0);
        break;
    }
}

std::vector<uint8_t> synth_clip(int w, int h, int frames, const synth_options &opt) {
    const size_t luma = (size_t)w * h, chroma = (size_t)(w / 2) * (h / 2);
    const size_t fsize = luma + 2 * chroma;
    std::vector<uint8_t> out(fsize * (size_t)frames);
    for (int f = 0; f < frames; f++) {
        uint8_t *p = out.data() + fsize * (size_t)f;
        synth_picture(p, p + luma, p + luma + chroma, w, h, f, opt);
    }
    return out;
}
