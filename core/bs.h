// Bit writer: appends bits most-significant first into a byte buffer.
//
// Writing past the end never happens: once the buffer is full, further bits
// are dropped and `overflow` is set, so that the caller can grow its buffer and
// code the unit again instead of emitting a truncated NAL unit.
#pragma once

#include <cstdint>
#include <cstring>

struct vorq_bs {
    uint8_t *start;
    uint8_t *cur;
    uint8_t *end;
    int bits_left;  // free bits in *cur, 1..8 (8: empty)
    int overflow;   // set when bits were dropped for lack of room
};

static inline void bits_init(vorq_bs *s, void *buf, int size) {
    s->start = s->cur = (uint8_t *)buf;
    s->end = s->start + size;
    s->bits_left = 8;
    s->overflow = 0;
}

static inline int64_t bits_position(const vorq_bs *s) {
    return 8 * (int64_t)(s->cur - s->start) + 8 - s->bits_left;
}

// The byte-at-a-time form: used near the end of the buffer, where it writes
// what fits and reports the rest.
static inline void bits_put_bytewise(vorq_bs *s, int n, uint32_t value) {
    while (n > 0) {
        if (n < s->bits_left) {
            *s->cur = (uint8_t)((*s->cur << n) | value);
            s->bits_left -= n;
            return;
        }
        *s->cur = (uint8_t)((*s->cur << s->bits_left) | (value >> (n - s->bits_left)));
        n -= s->bits_left;
        if (n < 32) value &= (1u << n) - 1;
        s->cur++;
        s->bits_left = 8;
        if (s->cur >= s->end) {
            if (n > 0) s->overflow = 1;
            return;
        }
    }
}

// Appends the low n bits of value (n = 0 ... 32). The pending bits of the
// byte at `cur` and the new ones meet in a 64-bit accumulator (at most 7 + 32
// bits), and every completed byte goes out in one 8-byte big-endian store
// while 8 bytes of room remain; the partial byte is left at `cur` as the
// byte-wise form leaves it, so the two forms mix freely.
static inline void bits_put(vorq_bs *s, int n, uint32_t value) {
    if (s->cur >= s->end) {
        s->overflow = 1;
        return;
    }
    if (n <= 0) return;
    if (n < 32) value &= (1u << n) - 1;
    if (s->end - s->cur < 8) {
        bits_put_bytewise(s, n, value);
        return;
    }
    const int used = 8 - s->bits_left;
    const int total = used + n;
    const uint64_t acc = ((uint64_t)(*s->cur & ((1u << used) - 1)) << n) | value;
    const int rem = total & 7;
    if (total >= 8) {
        const int bytes = total >> 3;
        uint64_t w = (acc >> rem) << (64 - 8 * bytes);
        uint8_t be[8];
        for (int i = 0; i < 8; i++) be[i] = (uint8_t)(w >> (56 - 8 * i));
        memcpy(s->cur, be, 8);
        s->cur += bytes;
    }
    *s->cur = (uint8_t)(acc & ((1u << rem) - 1));
    s->bits_left = 8 - rem;
}

static inline void bits_put1(vorq_bs *s, uint32_t bit) {
    if (s->cur >= s->end) {
        s->overflow = 1;
        return;
    }
    *s->cur = (uint8_t)((*s->cur << 1) | (bit & 1));
    if (--s->bits_left == 0) {
        s->cur++;
        s->bits_left = 8;
    }
}

// Number of significant bits of v (0 for v = 0).
static inline int bits_length(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// ue(v) of H.264 clause 9.1. v + 1 may need 33 bits for v = 2^32 - 1, so the
// leading zeros are written separately from the value.
static inline void bits_put_ue(vorq_bs *s, uint32_t v) {
    uint64_t t = (uint64_t)v + 1;
    int size = 64 - __builtin_clzll(t);
    if (size <= 16) {
        // The leading zeros are the high bits of a 2 size - 1 bit field.
        bits_put(s, 2 * size - 1, (uint32_t)t);
        return;
    }
    int zeros = size - 1;
    while (zeros > 0) {
        int n = zeros > 24 ? 24 : zeros;
        bits_put(s, n, 0);
        zeros -= n;
    }
    if (size > 32) {
        bits_put(s, size - 32, (uint32_t)(t >> 32));
        bits_put(s, 32, (uint32_t)t);
    } else {
        bits_put(s, size, (uint32_t)t);
    }
}

static inline void bits_put_se(vorq_bs *s, int v) {
    bits_put_ue(s, v > 0 ? 2u * (uint32_t)v - 1 : 2u * (uint32_t)(-(int64_t)v));
}

static inline int bits_size_ue(uint32_t v) {
    uint64_t t = (uint64_t)v + 1;
    return 2 * (64 - __builtin_clzll(t)) - 1;
}

static inline int bits_size_se(int v) {
    return bits_size_ue(v > 0 ? 2u * (uint32_t)v - 1 : 2u * (uint32_t)(-(int64_t)v));
}

static inline void bits_align_zero(vorq_bs *s) {
    if (s->bits_left != 8) bits_put(s, s->bits_left, 0);
}

static inline void bits_align_one(vorq_bs *s) {
    if (s->bits_left != 8) bits_put(s, s->bits_left, (1u << s->bits_left) - 1);
}

static inline void bits_put_trailing(vorq_bs *s) {
    bits_put1(s, 1);
    bits_align_zero(s);
}
