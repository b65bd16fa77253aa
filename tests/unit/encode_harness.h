// Shared by the encoder tests: runs the library on synthetic pictures,
// captures its messages, and reads the byte stream back with the independent
// test parsers.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/set.h"
#include "core/vorq.h"
#include "tests/support/bitreader.h"
#include "tests/support/h264_parse.h"
#include "tools/synth.h"

// Opening an encoder needs the level table and the parameter-set writers.
#define REQUIRE_PARAMETER_SETS()                                                         \
    do {                                                                                 \
        if (!vorq_level_find(51)) GTEST_SKIP() << "parameter sets are not built yet"; \
    } while (0)

struct log_capture {
    std::vector<std::pair<int, std::string>> lines;

    static void callback(void *priv, int level, const char *fmt, va_list args) {
        char buf[4096];
        vsnprintf(buf, sizeof(buf), fmt, args);
        static_cast<log_capture *>(priv)->lines.emplace_back(level, buf);
    }
    bool has(const std::string &text) const {
        for (auto &l : lines)
            if (l.second.find(text) != std::string::npos) return true;
        return false;
    }
    int count(int level) const {
        int n = 0;
        for (auto &l : lines) n += l.first == level;
        return n;
    }
    std::string all() const {
        std::string s;
        for (auto &l : lines) s += l.second;
        return s;
    }
};

// Defaults with CAVLC (complete, decodable streams), messages captured.
inline vorq_params harness_params(int width, int height, log_capture *log) {
    vorq_params p;
    vorq_param_default(&p);
    p.width = width;
    p.height = height;
    p.cabac = 0;
    p.log_callback = log_capture::callback;
    p.log_private = log;
    p.log_level = VORQ_LOG_DEBUG;
    return p;
}

struct coded_picture {
    int type = 0, qp_plus1 = 0;
    int64_t pts = 0;
    int slice_bytes = 0;                 // payload bytes of the slice NAL units
    std::vector<uint8_t> recon[3];       // the returned reconstruction, cropped
};

struct encode_run {
    bool opened = false;
    vorq_params params{};                // as validated by the encoder
    std::vector<uint8_t> stream;         // Annex B
    std::vector<coded_picture> pictures; // coding order
    std::vector<int> nal_counts;         // per call
    std::vector<uint8_t> source;         // the I420 input pictures, display order
    int failures = 0;                    // calls that returned -1
};

// Encodes `frames` pictures of `pattern` (or of `source`, I420 pictures in
// display order, when given); types[i] / qp_plus1[i] (when given) are
// requested for picture i. Drains the encoder and closes it.
inline encode_run encode_pictures(vorq_params p, int frames, const std::vector<int> &types = {},
                                  const std::vector<int> &qp_plus1 = {}, int pattern = SYNTH_MOVING,
                                  const std::vector<uint8_t> &source = {}) {
    encode_run run;
    const int w = p.width, h = p.height;
    synth_options opt;
    opt.pattern = pattern;
    run.source = source.empty() ? synth_clip(w, h, frames, opt) : source;
    vorq_encoder *enc = vorq_encoder_open(&p);
    if (!enc) return run;
    run.opened = true;
    run.params = *vorq_encoder_params(enc);
    const size_t luma = (size_t)w * h, chroma = luma / 4, fsize = luma + 2 * chroma;

    auto collect = [&](vorq_nal *nal, int n, const vorq_picture &out) {
        run.nal_counts.push_back(n);
        if (n == 0) return;
        coded_picture cp;
        cp.type = out.type;
        cp.qp_plus1 = out.qp_plus1;
        cp.pts = out.pts;
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> buf((size_t)nal[i].payload_size * 3 / 2 + 16);
            int size = (int)buf.size();
            EXPECT_GT(vorq_nal_encode(buf.data(), &size, 1, &nal[i]), 0);
            run.stream.insert(run.stream.end(), buf.begin(), buf.begin() + size);
            if (nal[i].type == 1 || nal[i].type == 5) cp.slice_bytes += nal[i].payload_size;
        }
        for (int i = 0; i < 3; i++) {
            const int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
            for (int y = 0; y < ph; y++) {
                const uint8_t *row = out.img.plane[i] + (ptrdiff_t)y * out.img.stride[i];
                cp.recon[i].insert(cp.recon[i].end(), row, row + pw);
            }
        }
        run.pictures.push_back(std::move(cp));
    };

    for (int f = 0; f < frames; f++) {
        vorq_picture pic{};
        pic.type = f < (int)types.size() ? types[f] : VORQ_TYPE_AUTO;
        pic.qp_plus1 = f < (int)qp_plus1.size() ? qp_plus1[f] : 0;
        pic.pts = f;
        pic.img.csp = VORQ_CSP_I420;
        pic.img.plane_count = 3;
        uint8_t *base = run.source.data() + fsize * (size_t)f;
        pic.img.plane[0] = base;
        pic.img.plane[1] = base + luma;
        pic.img.plane[2] = base + luma + chroma;
        pic.img.stride[0] = w;
        pic.img.stride[1] = pic.img.stride[2] = w / 2;
        vorq_nal *nal;
        int n;
        vorq_picture out{};
        if (vorq_encoder_encode(enc, &nal, &n, &pic, &out) < 0) run.failures++;
        collect(nal, n, out);
    }
    for (int guard = 0; guard < 64; guard++) {
        vorq_nal *nal;
        int n;
        vorq_picture out{};
        if (vorq_encoder_encode(enc, &nal, &n, nullptr, &out) < 0) run.failures++;
        collect(nal, n, out);
        if (n == 0) break;
    }
    vorq_encoder_close(enc);
    return run;
}

// The stream as the test parsers see it.
struct parsed_stream {
    std::vector<test_nal> nals;
    parsed_sps sps;
    parsed_pps pps;
    struct slice {
        size_t nal_index;
        parsed_slice_header sh;
    };
    std::vector<slice> slices;
};

inline parsed_stream parse_stream(const std::vector<uint8_t> &stream) {
    parsed_stream ps;
    ps.nals = split_annexb(stream);
    for (size_t i = 0; i < ps.nals.size(); i++) {
        const test_nal &n = ps.nals[i];
        if (n.type == 7) ps.sps = parse_sps(n.rbsp);
        else if (n.type == 8) ps.pps = parse_pps(n.rbsp, ps.sps);
        else if (n.type == 1 || n.type == 5) ps.slices.push_back({i, parse_slice_header(n, ps.sps, ps.pps)});
    }
    return ps;
}
