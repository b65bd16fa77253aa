// NAL units: header byte, emulation prevention, bounded output, and the
// begin/finish bookkeeping inside the output buffer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/unit/bitstream_fixtures.h"

namespace {

std::vector<uint8_t> encode(const std::vector<uint8_t> &payload, int annexb, int ref_idc = 3, int type = 7) {
    vorq_nal nal{ref_idc, type, (int)payload.size(), const_cast<uint8_t *>(payload.data())};
    std::vector<uint8_t> out(payload.size() * 2 + 8);
    int size = (int)out.size();
    int ret = vorq_nal_encode(out.data(), &size, annexb, &nal);
    EXPECT_EQ(ret, size);
    out.resize((size_t)(ret > 0 ? ret : 0));
    return out;
}

}  // namespace

TEST(NalEncode, EmulationPrevention) {
    struct { std::vector<uint8_t> in, out; } rows[] = {
        {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x01}},
        {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
        {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
        {{0x00, 0x00}, {0x00, 0x00}},  // nothing appended after a final zero pair
        {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
        {{0x00, 0x00, 0x02, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x01}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
        {{0x00, 0x01, 0x00, 0x00, 0x05, 0x00}, {0x00, 0x01, 0x00, 0x00, 0x05, 0x00}},
        {{}, {}},
    };
    for (const auto &r : rows) {
        auto got = encode(r.in, 0);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), r.out);
    }
}

TEST(NalEncode, HeaderByteAndStartCode) {
    struct { int ref_idc, type; uint8_t header; } rows[] = {
        {3, 7, 0x67}, {0, 1, 0x01}, {3, 5, 0x65}, {3, 8, 0x68}, {0, 6, 0x06}, {2, 1, 0x41},
    };
    for (auto r : rows) {
        auto got = encode({0x80}, 1, r.ref_idc, r.type);
        EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 1, r.header, 0x80}));
        EXPECT_EQ(encode({0x80}, 0, r.ref_idc, r.type), (std::vector<uint8_t>{r.header, 0x80}));
    }
}

TEST(NalEncode, RandomPayloadsRoundTripThroughTheTestUnescape) {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 200; iter++) {
        // Mostly zeros and small values: the bytes that need escaping.
        std::vector<uint8_t> payload(1 + rng() % 300);
        for (auto &b : payload) b = (rng() % 4) ? (uint8_t)(rng() % 4) : (uint8_t)rng();
        if (payload.back() == 0) payload.back() = 0x80;  // an RBSP ends in its stop bit
        auto out = encode(payload, 1);
        // No start code prefix may appear inside the escaped unit.
        for (size_t i = 4; i + 2 < out.size(); i++)
            ASSERT_FALSE(out[i] == 0 && out[i + 1] == 0 && out[i + 2] <= 2) << "iteration " << iter << " at " << i;
        auto nals = split_annexb(out);
        ASSERT_EQ(nals.size(), 1u);
        EXPECT_EQ(nals[0].rbsp, payload) << "iteration " << iter;
    }
}

TEST(NalEncode, TooSmallDestinationReturnsTheNeededSizeAndWritesNothing) {
    // 00 00 00 needs one escape byte: 4 start code + 1 header + 3 + 1 = 9.
    std::vector<uint8_t> payload = {0x00, 0x00, 0x00, 0x80};
    vorq_nal nal{3, 7, (int)payload.size(), payload.data()};
    for (int room : {0, 1, 8}) {
        std::vector<uint8_t> dst(16, 0xee);
        int size = room;
        EXPECT_EQ(vorq_nal_encode(dst.data(), &size, 1, &nal), -10);
        EXPECT_EQ(size, 0);
        for (uint8_t b : dst) EXPECT_EQ(b, 0xee);
    }
    // The exact size fits, even though the worst-case estimate does not.
    std::vector<uint8_t> dst(10, 0xee);
    int size = 10;
    EXPECT_EQ(vorq_nal_encode(dst.data(), &size, 1, &nal), 10);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0, 0, 3, 0, 0x80}));
}

TEST(NalUnits, BeginFinishDescribeConsecutivePayloads) {
    test_encoder t;
    std::vector<uint8_t> buf(256, 0xff);
    bits_init(&t.h->out.bs, buf.data(), (int)buf.size());
    vorq_nal table[8];
    t.h->out.nal = table;
    t.h->out.nal_max = 8;
    vorq_bs *bs = &t.h->out.bs;

    ASSERT_EQ(nal_begin(t.h.get(), NAL_SPS, NAL_PRIORITY_HIGHEST), 0);
    bits_put(bs, 16, 0x1234);
    bits_put_trailing(bs);
    nal_finish(t.h.get());
    ASSERT_EQ(nal_begin(t.h.get(), NAL_SLICE, NAL_PRIORITY_DISPOSABLE), 0);
    bits_put(bs, 3, 5);  // an unaligned end is padded with zero bits
    nal_finish(t.h.get());

    ASSERT_EQ(t.h->out.nal_count, 2);
    const vorq_nal *n = t.h->out.nal;
    EXPECT_EQ(n[0].type, NAL_SPS);
    EXPECT_EQ(n[0].ref_idc, 3);
    EXPECT_EQ(n[0].payload, buf.data());
    EXPECT_EQ(n[0].payload_size, 3);
    EXPECT_EQ(n[1].type, NAL_SLICE);
    EXPECT_EQ(n[1].ref_idc, 0);
    EXPECT_EQ(n[1].payload, buf.data() + 3);
    EXPECT_EQ(n[1].payload_size, 1);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[2], 0x80);
    EXPECT_EQ(buf[3], 0xa0);

    // A table of eight units refuses a ninth, which changes nothing.
    for (int i = 2; i < 8; i++) {
        ASSERT_EQ(nal_begin(t.h.get(), NAL_SLICE, 0), 0);
        nal_finish(t.h.get());
    }
    EXPECT_EQ(nal_begin(t.h.get(), NAL_SLICE, 0), -1);
    nal_finish(t.h.get());
    EXPECT_EQ(t.h->out.nal_count, 8);
}
