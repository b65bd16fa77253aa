/*
 * Finds the NAL units in an Annex B byte stream, removes the escape bytes from their payloads, and
 * reads those payloads bit by bit. The splitter calls the unescaper, so a reader built on a unit's
 * payload sees plain RBSP bits starting just after the one-byte header. The read methods share one
 * bit position and an error flag that stays set, so a caller can read several fields and check
 * once at the end.
 */
#include "tests/support/bitreader.h"

#include <cstdio>

std::vector<uint8_t> unescape_rbsp(const uint8_t *d, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros >= 2 && d[i] == 3) {
            // The count restarts after a dropped byte, so 00 00 03 00 00 03 loses both 03 bytes.
            zeros = 0;
            continue;
        }
        out.push_back(d[i]);
        zeros = d[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<test_nal> split_annexb(const std::vector<uint8_t> &s) {
    std::vector<test_nal> nals;
    size_t i = 0, n = s.size();
    auto is_start = [&](size_t k) { return k + 2 < n && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
    while (i < n && !is_start(i)) i++;
    while (i < n) {
        size_t sc = i;
        if (sc > 0 && s[sc - 1] == 0) sc--;
        i += 3;
        size_t start = i;
        while (i < n && !is_start(i)) i++;
        size_t end = i;
        // Trailing zero bytes belong to the next start code (or are padding).
        while (end > start && s[end - 1] == 0) end--;
        if (end > start) {
            test_nal nal;
            nal.offset = sc;
            nal.ref_idc = (s[start] >> 5) & 3;
            nal.type = s[start] & 31;
            nal.rbsp = unescape_rbsp(s.data() + start + 1, end - start - 1);
            nals.push_back(std::move(nal));
        }
    }
    return nals;
}

uint32_t bit_reader::u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        uint32_t bit = 0;
        if (pos < size * 8) {
            bit = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
        } else {
            error = true;
        }
        pos++;
        v = (v << 1) | bit;
    }
    return v;
}

uint32_t bit_reader::ue() {
    int zeros = 0;
    while (!error && u(1) == 0) {
        if (++zeros > 32) {
            error = true;
            return 0;
        }
    }
    // Example: bits 00101 give two zeros, a base of 3 and a suffix of 01, so the result is 4.
    if (zeros == 0) return 0;
    uint64_t v = ((uint64_t)1 << zeros) - 1;
    if (zeros == 32) {
        v += ((uint64_t)u(16) << 16);
        v += u(16);
    } else {
        v += u(zeros);
    }
    if (v > 0xFFFFFFFEull) error = true;
    return (uint32_t)v;
}

int32_t bit_reader::se() {
    uint32_t k = ue();
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

bool bit_reader::trailing_ok() {
    if (u(1) != 1) return false;
    while (pos & 7)
        if (u(1) != 0) return false;
    while (pos < size * 8)
        if (u(8) != 0) return false;
    return !error;
}

bool bit_reader::more_rbsp_data() const {
    // True while bits other than the trailing stop bit and its padding remain.
    size_t last = size;
    while (last > 0 && data[last - 1] == 0) last--;
    if (last == 0) return false;
    const uint8_t b = data[last - 1];
    int tz = __builtin_ctz(b);
    // A last non-zero byte of 0xA0 has five trailing zeros, so its stop bit is bit 2 counted from
    // the top.
    size_t stop = (last - 1) * 8 + (7 - tz);
    return pos < stop;
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}
