// Small fixtures shared by the parameter-set, matrix and rendering tests: a
// zeroed encoder record whose messages are captured, and the round trip of
// one RBSP writer through escaping and the independent test parsers.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "tests/support/bitreader.h"

struct captured_log {
    std::vector<std::pair<int, std::string>> messages;

    static void callback(void *priv, int level, const char *fmt, va_list args) {
        char text[2048];
        vsnprintf(text, sizeof(text), fmt, args);
        static_cast<captured_log *>(priv)->messages.emplace_back(level, text);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto &m : messages) out.push_back(m.second);
        return out;
    }
};

// The encoder is a plain record: value-initialisation zeroes it.
struct test_encoder {
    std::unique_ptr<vorq_encoder> h{new vorq_encoder()};
    captured_log log;

    // Defaults as validation would leave them for a 352x288 picture at the
    // default level (mv_range resolved from level 5.1).
    test_encoder() {
        vorq_param_default(&h->params);
        h->params.width = 352;
        h->params.height = 288;
        h->params.mv_range = 512;
        h->params.log_callback = captured_log::callback;
        h->params.log_private = &log;
        h->params.log_level = VORQ_LOG_DEBUG;
    }
    vorq_params &p() { return h->params; }
    // sps_init and pps_init on the current parameters, as open does.
    void derive() {
        sps_init(&h->sps, 0, &h->params);
        pps_init(&h->pps, 0, &h->params, &h->sps);
    }
};

// Runs one RBSP writer into a buffer, escapes the unit as Annex B and splits
// it again with the test-side reader: the RBSP a decoder would see.
template <typename Writer>
test_nal write_and_split(int type, Writer &&write) {
    std::vector<uint8_t> rbsp(16384);
    vorq_bs bs;
    bits_init(&bs, rbsp.data(), (int)rbsp.size());
    write(&bs);
    EXPECT_FALSE(bs.overflow);
    vorq_nal nal{3, type, (int)(bs.cur - bs.start), rbsp.data()};
    std::vector<uint8_t> out(rbsp.size() * 2);
    int size = (int)out.size();
    EXPECT_GT(vorq_nal_encode(out.data(), &size, 1, &nal), 0);
    out.resize((size_t)size);
    auto nals = split_annexb(out);
    EXPECT_EQ(nals.size(), 1u);
    return nals.empty() ? test_nal() : nals[0];
}

// Bits of an RBSP up to and including its stop bit.
inline size_t rbsp_bits(const std::vector<uint8_t> &rbsp) {
    size_t last = rbsp.size();
    while (last > 0 && rbsp[last - 1] == 0) last--;
    if (last == 0) return 0;
    return (last - 1) * 8 + (size_t)(8 - __builtin_ctz(rbsp[last - 1]));
}
