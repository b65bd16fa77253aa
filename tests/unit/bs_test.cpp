// Bit writer against the independent test reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/bs.h"
#include "tests/support/bitreader.h"

// Checks the bit writer in two ways: codes are written and read back by a separate reader, and
// random runs are compared with bit_model, a slow writer that places one bit at a time. Code
// lengths are also checked against known values. The buffer-end tests keep guard bytes behind the
// size given to bits_init, so a write past the end shows as a changed byte.
TEST(BitWriter, ExpGolombRoundTripIncludingLargeValues) {
    const uint32_t values[] = {0, 1, 2, 3, 254, 255, 65534, 65535, 65536, 1u << 20,
                               (1u << 31) - 1, 1u << 31, 0xFFFFFFFEu};
    std::vector<uint8_t> buf(1024);
    vorq_bs s;
    bits_init(&s, buf.data(), (int)buf.size());
    for (uint32_t v : values) {
        bits_put_ue(&s, v);
        // Masking keeps the value within int, and odd values turn negative: 255 is written as
        // -255, and 2^31 - 1 as -2147483647, whose code number 2^32 - 2 still fits 32 bits.
        bits_put_se(&s, (int)(v & 0x7FFFFFFF) * ((v & 1) ? -1 : 1));
    }
    // Ends the data on a byte boundary, so cur - start covers all the codes when the reader is set
    // up.
    bits_put_trailing(&s);
    ASSERT_FALSE(s.overflow);
    bit_reader r(buf.data(), (size_t)(s.cur - s.start));
    for (uint32_t v : values) {
        EXPECT_EQ(r.ue(), v);
        EXPECT_EQ(r.se(), (int)(v & 0x7FFFFFFF) * ((v & 1) ? -1 : 1));
    }
    EXPECT_TRUE(r.trailing_ok());
    EXPECT_FALSE(r.error);
}

TEST(BitWriter, KnownCodesAndSizes) {
    // A code takes 2n - 1 bits, where n is the bit length of v + 1: 254 gives 255, 8 bits, so 15;
    // 65535 gives 65536, 17 bits, so 33.
    struct { uint32_t v; int bits; } rows[] = {{0, 1}, {1, 3}, {2, 3}, {3, 5}, {254, 15}, {65535, 33}};
    for (auto row : rows) EXPECT_EQ(bits_size_ue(row.v), row.bits) << row.v;
    EXPECT_EQ(bits_size_se(1), 3);
    EXPECT_EQ(bits_size_se(-1), 3);
    EXPECT_EQ(bits_size_se(0), 1);
}

TEST(BitWriter, FullBufferSetsOverflowAndNeverWritesPastEnd) {
    std::vector<uint8_t> buf(8, 0xAA);
    vorq_bs s;
    // The writer is told of 4 of the 8 bytes. The first put fills them, and the value written
    // contains no 0xAA byte, so a stray write cannot pass for the guard.
    bits_init(&s, buf.data(), 4);
    for (int i = 0; i < 10; i++) bits_put(&s, 32, 0x12345678);
    EXPECT_TRUE(s.overflow);
    for (int i = 4; i < 8; i++) EXPECT_EQ(buf[i], 0xAA);
}

namespace {

// Bit-at-a-time writer: the bytes any writer must produce, and the overflow
// it must report, for a buffer of `size` bytes.
struct bit_model {
    std::vector<uint8_t> bytes;
    int64_t bits = 0;
    size_t size;
    bool overflow = false;
    explicit bit_model(size_t n) : bytes(n, 0), size(n) {}
    void put(int n, uint32_t v) {
        // Tested before the loop so that a put of zero bits at a full buffer also counts as
        // overflow.
        if ((size_t)(bits >> 3) >= size) overflow = true;
        for (int i = n - 1; i >= 0; i--) {
            if ((size_t)(bits >> 3) >= size) {
                overflow = true;
                return;
            }
            const int bit = (v >> i) & 1;
            uint8_t &b = bytes[bits >> 3];
            // The highest bit goes first. At position 10 the bit lands in byte 1 under mask 0x20,
            // that is, shifted left by 5.
            b = (uint8_t)((b & ~(0x80 >> (bits & 7))) | bit << (7 - (bits & 7)));
            bits++;
        }
    }
};

}  // namespace

// Random runs of every field width 0..32, single bits and Exp-Golomb codes,
// into buffers that hold garbage, from roomy to a few bytes: the same whole
// bytes, position and overflow as the model, and never a byte past the end.
TEST(BitWriter, MatchesABitAtATimeWriterUpToTheBufferEnd) {
    std::mt19937 rng(5);
    for (int size : {1, 3, 7, 8, 9, 15, 64, 4096}) {
        for (int run = 0; run < 20; run++) {
            std::vector<uint8_t> buf(size + 16);
            for (auto &b : buf) b = (uint8_t)rng();
            const std::vector<uint8_t> tail(buf.begin() + size, buf.end());
            vorq_bs s;
            bits_init(&s, buf.data(), size);
            bit_model m((size_t)size);
            // At most 65 bits per step make 13000 bits, or 1625 bytes, so the 4096-byte buffer
            // never fills while the smallest ones soon do.
            for (int op = 0; op < 200; op++) {
                const uint32_t v = (uint32_t)rng();
                switch (rng() % 4) {
                case 0: {
                    const int n = (int)(rng() % 33);
                    bits_put(&s, n, v);
                    // The writer gets v with its upper bits still set and must ignore them; the
                    // model gets it masked. Width 32 is separate because shifting a 32-bit value
                    // by 32 is undefined.
                    m.put(n, n == 32 ? v : v & ((1u << n) - 1));
                    break;
                }
                case 1:
                    bits_put1(&s, v & 1);
                    m.put(1, v & 1);
                    break;
                default: {
                    // The random shift yields short codes as well as long ones.
                    const uint32_t u = v >> (rng() % 32);
                    bits_put_ue(&s, u);
                    // In 64 bits, so that 0xFFFFFFFF + 1 does not wrap; its 33 bits need two puts.
                    // For u = 4, t is 5 and len 3: two zeros, then 101.
                    const uint64_t t = (uint64_t)u + 1;
                    const int len = 64 - __builtin_clzll(t);
                    m.put(len - 1, 0);
                    if (len > 32) m.put(len - 32, (uint32_t)(t >> 32));
                    m.put(len > 32 ? 32 : len, (uint32_t)t);
                    break;
                }
                }
                if (m.overflow) break;
                ASSERT_EQ(bits_position(&s), m.bits) << "size " << size << " run " << run << " op " << op;
            }
            EXPECT_EQ(s.overflow != 0, m.overflow) << "size " << size << " run " << run;
            // Nothing is flushed, so only whole bytes are compared; bits_position has already
            // covered the remainder.
            const size_t whole = (size_t)(s.cur - s.start);
            ASSERT_LE(whole, (size_t)size);
            for (size_t i = 0; i < whole; i++) ASSERT_EQ(buf[i], m.bytes[i]) << "size " << size << " byte " << i;
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), buf.begin() + size)) << "written past the end";
        }
    }
}
