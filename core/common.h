// Internal declarations shared by the whole library.
#pragma once

#include "core/vorq.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

typedef uint8_t pixel;

#define COST_MAX (1 << 28)
#define ALIGNED_16(decl) alignas(16) decl
#define ALIGNED_32(decl) alignas(32) decl

// Hard limit on the picture size in luma samples per dimension: beyond this
// the per-frame arrays and the level tables stop making sense.
#define VORQ_MAX_DIMENSION 16384

static inline int clip3(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
static inline float clip3f(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
static inline double clip3d(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }
static inline int vmin(int a, int b) { return a < b ? a : b; }
static inline int vmax(int a, int b) { return a > b ? a : b; }
static inline int median3(int a, int b, int c) {
    int lo = vmin(a, b), hi = vmax(a, b);
    return c < lo ? lo : c > hi ? hi : c;
}
static inline uint8_t clip_pixel(int v) { return (uint8_t)(v & ~255 ? (-v) >> 31 & 255 : v); }

// Logging through the callback and level of a parameter record (p may be
// null: the default sink, errors, warnings and information only). vorq_log
// is this with the encoder's parameters; code that is handed the parameters
// alone logs with them.
void vorq_log_v(const vorq_params *p, int level, const char *fmt, va_list args);
void vorq_log_params(const vorq_params *p, int level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Slice types as coded (slice_type % 5).
enum { SLICE_TYPE_P = 0, SLICE_TYPE_B = 1, SLICE_TYPE_I = 2, SLICE_TYPE_SP = 3, SLICE_TYPE_SI = 4 };

// NAL unit types and priorities.
enum {
    NAL_UNKNOWN = 0, NAL_SLICE = 1, NAL_SLICE_DPA = 2, NAL_SLICE_DPB = 3, NAL_SLICE_DPC = 4,
    NAL_SLICE_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9,
};
enum { NAL_PRIORITY_DISPOSABLE = 0, NAL_PRIORITY_LOW = 1, NAL_PRIORITY_HIGH = 2, NAL_PRIORITY_HIGHEST = 3 };
