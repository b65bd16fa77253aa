// Bit writer against the independent test reader.
#include <gtest/gtest.h>

#include <vector>

#include "core/bs.h"
#include "tests/support/bitreader.h"

TEST(BitWriter, ExpGolombRoundTripIncludingLargeValues) {
    const uint32_t values[] = {0, 1, 2, 3, 254, 255, 65534, 65535, 65536, 1u << 20,
                               (1u << 31) - 1, 1u << 31, 0xFFFFFFFEu};
    std::vector<uint8_t> buf(1024);
    vorq_bs s;
    bits_init(&s, buf.data(), (int)buf.size());
    for (uint32_t v : values) {
        bits_put_ue(&s, v);
        bits_put_se(&s, (int)(v & 0x7FFFFFFF) * ((v & 1) ? -1 : 1));
    }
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
    struct { uint32_t v; int bits; } rows[] = {{0, 1}, {1, 3}, {2, 3}, {3, 5}, {254, 15}, {65535, 33}};
    for (auto row : rows) EXPECT_EQ(bits_size_ue(row.v), row.bits) << row.v;
    EXPECT_EQ(bits_size_se(1), 3);
    EXPECT_EQ(bits_size_se(-1), 3);
    EXPECT_EQ(bits_size_se(0), 1);
}

TEST(BitWriter, FullBufferSetsOverflowAndNeverWritesPastEnd) {
    std::vector<uint8_t> buf(8, 0xAA);
    vorq_bs s;
    bits_init(&s, buf.data(), 4);
    for (int i = 0; i < 10; i++) bits_put(&s, 32, 0x12345678);
    EXPECT_TRUE(s.overflow);
    for (int i = 4; i < 8; i++) EXPECT_EQ(buf[i], 0xAA);
}
