// Builds AVI files in memory: a RIFF 'AVI ' with one video stream (and
// optionally an audio stream before it) of uncompressed frames whose bytes
// follow pixel(), with knobs for the variations and damage that readers meet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace avi_fixture {

struct riff_writer {
    std::vector<uint8_t> b;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
    }
    void u16(uint16_t v) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
    }
    void fcc(const std::string &s) {
        for (int i = 0; i < 4; i++) b.push_back(i < (int)s.size() ? (uint8_t)s[i] : ' ');
    }
    void patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
    }
    // Returns the position of the size field.
    size_t begin(const std::string &id, const std::string &type) {
        fcc(id);
        const size_t at = b.size();
        u32(0);
        fcc(type);
        return at;
    }
    void end(size_t at) { patch32(at, (uint32_t)(b.size() - at - 4)); }
    size_t chunk(const std::string &id, const std::vector<uint8_t> &data) {
        const size_t at = b.size();
        fcc(id);
        u32((uint32_t)data.size());
        b.insert(b.end(), data.begin(), data.end());
        if (data.size() & 1) b.push_back(0);
        return at;
    }
};

struct avi_options {
    std::string compression = "YV12";
    int32_t width = 32, height = 16;
    int16_t rect[4] = {0, 0, 0, 0};  // rcFrame left, top, right, bottom
    uint32_t rate = 25, scale = 1;
    int frames = 3;
    bool idx1 = true;
    bool idx1_absolute = false;  // offsets from the file start instead of 'movi'
    bool audio_first = false;    // stream 0 is audio with odd-sized chunks; video is stream 1
    bool rec_lists = false;      // every frame inside LIST 'rec '
    bool odd_junk = false;       // an odd-sized JUNK chunk (with its pad byte) before 'movi'
    std::vector<int> empty_frames;  // written as 0-byte chunks ("drop frames")
    int64_t size_image = -1;        // biSizeImage; -1: the true size
    std::string stream_type = "vids";
    uint32_t strh_size = 56;
    // The frames' bytes as stored (planes in the order of the fourcc);
    // pixel() fills them when this is empty.
    std::vector<std::vector<uint8_t>> pictures;
};

struct avi_file {
    std::vector<uint8_t> bytes;
    size_t riff_size_at = 0, hdrl_size_at = 0, movi_size_at = 0, idx1_at = 0;
    std::vector<size_t> frame_at;  // chunk header positions
};

inline uint8_t pixel(int frame, size_t i) { return (uint8_t)(frame * 37 + i * 11 + (i >> 8)); }

// The format block's size, or the frame rectangle's when the block has none.
inline size_t picture_bytes(const avi_options &o) {
    const int64_t w = o.width ? o.width : o.rect[2] - o.rect[0];
    const int64_t h = o.height ? std::abs((int64_t)o.height) : o.rect[3] - o.rect[1];
    return (size_t)(w * h * 3 / 2);
}

inline avi_file make_avi(const avi_options &o) {
    avi_file out;
    riff_writer w;
    out.riff_size_at = w.begin("RIFF", "AVI ");
    out.hdrl_size_at = w.begin("LIST", "hdrl");
    {
        riff_writer avih;
        avih.u32(1000000 * o.scale / (o.rate ? o.rate : 1));
        for (int i = 0; i < 3; i++) avih.u32(0);
        avih.u32((uint32_t)o.frames);
        for (int i = 0; i < 3; i++) avih.u32(0);
        avih.u32((uint32_t)o.width);
        avih.u32((uint32_t)o.height);
        for (int i = 0; i < 4; i++) avih.u32(0);
        w.chunk("avih", avih.b);
    }
    auto strl = [&](bool video) {
        size_t at = w.begin("LIST", "strl");
        riff_writer strh;
        strh.fcc(video ? o.stream_type : "auds");
        strh.fcc(video ? o.compression : std::string(4, '\0'));
        strh.u32(0);
        strh.u32(0);  // priority, language
        strh.u32(0);
        strh.u32(video ? o.scale : 1);
        strh.u32(video ? o.rate : 8000);
        strh.u32(0);
        strh.u32((uint32_t)o.frames);
        strh.u32(0);
        strh.u32(0);
        strh.u32(0);
        for (int v : o.rect) strh.u16((uint16_t)v);
        strh.b.resize(o.strh_size);
        w.chunk("strh", strh.b);
        riff_writer strf;
        if (video) {
            strf.u32(40);
            strf.u32((uint32_t)o.width);
            strf.u32((uint32_t)o.height);
            strf.u16(1);
            strf.u16(12);
            if (o.compression == "RGB")
                strf.u32(0);
            else
                strf.fcc(o.compression);
            strf.u32(o.size_image >= 0 ? (uint32_t)o.size_image : (uint32_t)picture_bytes(o));
            for (int i = 0; i < 4; i++) strf.u32(0);
        } else {
            strf.b.assign(18, 0);
        }
        w.chunk("strf", strf.b);
        w.end(at);
    };
    if (o.audio_first) strl(false);
    strl(true);
    w.end(out.hdrl_size_at);
    if (o.odd_junk) w.chunk("JUNK", {1, 2, 3});

    const std::string vid = o.audio_first ? "01dc" : "00dc";
    out.movi_size_at = w.begin("LIST", "movi");
    const size_t movi_fcc = out.movi_size_at + 4;
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> index;  // id, (pos, size)
    for (int k = 0; k < o.frames; k++) {
        size_t rec = 0;
        if (o.rec_lists) rec = w.begin("LIST", "rec ");
        if (o.audio_first) {
            const size_t at = w.chunk("00wb", std::vector<uint8_t>(7, 0x55));
            index.push_back({"00wb", {at, 7}});
        }
        std::vector<uint8_t> pic;
        const bool empty = std::find(o.empty_frames.begin(), o.empty_frames.end(), k) != o.empty_frames.end();
        if (!empty && k < (int)o.pictures.size())
            pic = o.pictures[k];
        else if (!empty)
            for (size_t i = 0; i < picture_bytes(o); i++) pic.push_back(pixel(k, i));
        const size_t at = w.chunk(vid, pic);
        out.frame_at.push_back(at);
        index.push_back({vid, {at, pic.size()}});
        if (o.rec_lists) w.end(rec);
    }
    w.end(out.movi_size_at);
    if (o.idx1) {
        riff_writer idx;
        for (auto &[id, e] : index) {
            idx.fcc(id);
            idx.u32(0x10);
            idx.u32((uint32_t)(o.idx1_absolute ? e.first : e.first - movi_fcc));
            idx.u32((uint32_t)e.second);
        }
        out.idx1_at = w.chunk("idx1", idx.b);
    }
    w.end(out.riff_size_at);
    out.bytes = w.b;
    return out;
}

}  // namespace avi_fixture
