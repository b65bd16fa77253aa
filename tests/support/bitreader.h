// Test-side H.264 bitstream reading, written independently of the encoder:
// Annex B splitting, emulation-prevention removal, and an RBSP bit reader with
// Exp-Golomb codes. Reading past the end sets `error` and returns zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_nal {
    int ref_idc = 0;
    int type = 0;
    std::vector<uint8_t> rbsp;  // payload after the header, escapes removed
    size_t offset = 0;          // position of the start code in the stream
};

// Splits an Annex B stream at 3- or 4-byte start codes.
std::vector<test_nal> split_annexb(const std::vector<uint8_t> &stream);

// Removes emulation_prevention_three_byte (00 00 03 -> 00 00).
std::vector<uint8_t> unescape_rbsp(const uint8_t *data, size_t size);

struct bit_reader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;  // in bits
    bool error = false;

    bit_reader(const uint8_t *d, size_t n) : data(d), size(n) {}
    explicit bit_reader(const std::vector<uint8_t> &v) : data(v.data()), size(v.size()) {}

    uint32_t u(int n);       // n <= 32
    uint32_t ue();           // up to 2^32 - 2
    int32_t se();
    bool flag() { return u(1) != 0; }
    size_t bits_left() const { return size * 8 > pos ? size * 8 - pos : 0; }
    bool byte_aligned() const { return (pos & 7) == 0; }
    // rbsp_trailing_bits: a 1 then zeros to the byte boundary, and nothing
    // after it but zero bytes (cabac_zero_words).
    bool trailing_ok();
    bool more_rbsp_data() const;
};

std::vector<uint8_t> read_file(const std::string &path);
