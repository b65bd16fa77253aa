// Luma PSNR of one plane against another, as the measurements report it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// 100 dB for identical planes and the cap for nearly identical ones.
inline double plane_psnr(const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int w, int h) {
    int64_t sse = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[(size_t)y * a_stride + x] - b[(size_t)y * b_stride + x];
            sse += d * d;
        }
    if (sse == 0) return 100.0;
    const double mse = (double)sse / ((double)w * h);
    return std::fmin(100.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}
