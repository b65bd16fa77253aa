// Matroska writer and mkv_output, checked by parsing the files back with a
// small EBML reader of the test's own and with mkvtoolnix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/matroska.h"
#include "frontend/output.h"
#include "tests/support/bitreader.h"
#include "tests/support/decoder.h"
#include "tests/unit/frontend_util.h"
#include "tools/synth.h"

namespace {

// The process ID in the name keeps test processes that run at the same time apart. Within one
// process the same name gives the same path, so a later write replaces the earlier file, and tests
// remove their files at the end.
std::string temp_path(const std::string &name) {
    return testing::TempDir() + "vorq_mkv_" + std::to_string(getpid()) + "_" + name;
}

// ---- EBML reading -------------------------------------------------------

struct element {
    // The ID keeps its length marker bits, so it compares directly with the published form: the
    // bytes 1A 45 DF A3 give 0x1A45DFA3.
    uint32_t id = 0;
    int id_len = 0;
    uint64_t size = 0;
    int size_len = 0;
    // Set when the size field holds nothing but one bits. The size member then holds the distance
    // to the end of the parent, not a value from the file.
    bool unknown_size = false;
    size_t data = 0;  // payload offset in the file
};

// Holds the whole file in memory. Elements carry offsets into b and no data of their own, so they
// mean something only together with the ebml_file they were read from. Reading does not stop the
// test by itself: the first problem is kept in error, and the caller has to look at it.
struct ebml_file {
    std::vector<uint8_t> b;
    std::string error;

    // Returns false in two cases: at the end of the range, where error stays as it was, and on
    // malformed input, where error is set. After a failure e may be partly filled and must not be
    // used.
    bool read_element(size_t pos, size_t end, element &e) {
        if (pos >= end) return false;
        uint8_t first = b[pos];
        // The position of the highest set bit gives the length of the ID. 0xA0 starts with a one
        // bit, so one byte; 0x42 is 0100 0010, so two; 0x1A is 0001 1010, so four. A zero upper
        // half matches no length and is refused.
        int n = first & 0x80 ? 1 : first & 0x40 ? 2 : first & 0x20 ? 3 : first & 0x10 ? 4 : 0;
        if (!n || pos + n > end) return fail("bad element ID", pos);
        e.id = 0;
        for (int i = 0; i < n; i++) e.id = e.id << 8 | b[pos + i];
        e.id_len = n;
        pos += n;
        if (pos >= end) return fail("no size", pos);
        first = b[pos];
        // Counts the leading zero bits of the size field, plus one. 0x40 has one leading zero and
        // gives m = 2; 0x00 has no marker bit at all, runs on to m = 9 and is refused below.
        int m = 1;
        while (m <= 8 && !(first & (0x80 >> (m - 1)))) m++;
        if (m > 8 || pos + m > end) return fail("bad size", pos);
        // Removes the length marker and keeps the value bits of the first byte. For the field 41
        // 00, m is 2, the mask is 0x3F, s starts as 1 and ends as 0x100 = 256.
        uint64_t s = first & (0xFF >> m);
        // The test has to hold for the first byte and for each one after it. In an eight-byte
        // field the first byte is 0x01 and has no value bits, so 0 == 0 holds here and the seven
        // following bytes decide.
        bool all_ones = s == (0xFFu >> m);
        for (int i = 1; i < m; i++) {
            s = s << 8 | b[pos + i];
            all_ones = all_ones && b[pos + i] == 0xFF;
        }
        e.size_len = m;
        e.unknown_size = all_ones;
        e.data = pos + m;
        // An element of unknown size is taken to reach the end of its parent. That suits a segment
        // that is the last thing in its file; an unknown-size element with siblings after it would
        // swallow them.
        e.size = all_ones ? end - e.data : s;
        // A size has at most 56 value bits, so adding it to a file offset cannot wrap around and
        // slip past this comparison.
        if (e.data + e.size > end) return fail("element runs past its parent", pos);
        return true;
    }
    // Keeps only the first message, because later ones are usually consequences of it. The
    // constant false lets read_element report and return in one statement.
    bool fail(const char *what, size_t pos) {
        if (error.empty()) error = std::string(what) + " at " + std::to_string(pos);
        return false;
    }
    // Children of [pos, end); the children must fill the range exactly.
    std::vector<element> children(size_t pos, size_t end) {
        // Every element read moves pos forward by at least its header, even with an empty payload,
        // so the loop ends. If a read fails, pos stays short of end and the elements found so far
        // are still returned.
        std::vector<element> out;
        element e;
        while (pos < end && read_element(pos, end, e)) {
            out.push_back(e);
            pos = e.data + e.size;
        }
        // After a failed read this call changes nothing, since error already names the real cause.
        if (pos != end) fail("children do not fill their parent", pos);
        return out;
    }
    std::vector<element> children(const element &e) { return children(e.data, e.data + e.size); }
    // Big-endian, of whatever length the element has. An empty element reads as 0; beyond eight
    // bytes the upper ones would be shifted out.
    uint64_t uint(const element &e) {
        uint64_t v = 0;
        for (uint64_t i = 0; i < e.size; i++) v = v << 8 | b[e.data + i];
        return v;
    }
    int64_t sint(const element &e) {
        uint64_t v = uint(e);
        // Extends the sign from the top bit of the first payload byte. FF 7F reads as 0xFF7F, the
        // bits above 16 are filled with ones, and the result is -129. Eight-byte values need no
        // filling, and a shift by 64 would be undefined.
        if (e.size && e.size < 8 && (b[e.data] & 0x80)) v |= ~(uint64_t)0 << (8 * e.size);
        return (int64_t)v;
    }
    // Handles four-byte floats only: the integer's low 32 bits are copied into a float bit for
    // bit. The header test checks that the duration element really has four bytes.
    float flt(const element &e) {
        uint32_t u = (uint32_t)uint(e);
        float f;
        memcpy(&f, &u, 4);
        return f;
    }
    std::string str(const element &e) { return std::string(b.begin() + e.data, b.begin() + e.data + e.size); }
    std::vector<uint8_t> bytes(const element &e) {
        return std::vector<uint8_t>(b.begin() + e.data, b.begin() + e.data + e.size);
    }
};

// Returns the first match, or nullptr when there is none. The pointer leads into v, so it lasts
// only as long as that vector lives and is not changed.
const element *find(const std::vector<element> &v, uint32_t id) {
    for (const element &e : v)
        if (e.id == id) return &e;
    return nullptr;
}

// One BlockGroup with its single Block, as parse_mkv finds it. A group without a reference is a
// key frame, so has_reference == false is what the tests read as "key".
struct block {
    int64_t timecode;  // absolute, timecode units
    // The signed 16-bit offset stored in the block itself. It is negative when a frame lies before
    // the start of its cluster.
    int16_t delta;
    int size_len;      // length of the Block's size field
    // The frame alone, without the four bytes of track number, offset and flags that precede it in
    // the Block.
    std::vector<uint8_t> data;
    bool has_reference = false;
    int64_t reference = 0;
    // The raw payload of the reference, kept beside the decoded number so that a test can check
    // that the shortest encoding was chosen.
    std::vector<uint8_t> reference_bytes;
};

struct cue {
    uint64_t time;
    uint64_t cluster_position;  // relative to the segment's payload
};

// The result of parse_mkv, which appends to these vectors and never clears them. An object that is
// used again must first be reset with m = parsed_mkv(). The cluster vectors run in parallel, one
// entry per cluster, and block_cluster runs in parallel with blocks.
struct parsed_mkv {
    ebml_file f;
    element segment;
    std::vector<element> top, ebml, info, track;  // track: children of the TrackEntry
    std::vector<element> video;
    bool has_void = false;                         // the room kept for the SeekHead, still empty
    std::vector<std::pair<uint32_t, uint64_t>> seek_entries;  // ID, position
    std::vector<cue> cues;
    bool has_cues = false;
    std::vector<uint64_t> cluster_timecodes;
    std::vector<std::vector<uint8_t>> cluster_timecode_bytes;
    std::vector<size_t> blocks_per_cluster;
    std::vector<uint64_t> cluster_positions;       // relative to the segment's payload
    std::vector<block> blocks;
    std::vector<size_t> block_cluster;             // index of each block's cluster
};

// Parses the whole file; failures are test failures. The segment holds, in
// this order: the SeekHead (or, in a file that was never finished, the Void
// that keeps its room), Info, Tracks, the clusters, and the Cues; a file
// written to a pipe has no SeekHead, no Void and no Cues. Whatever SeekHead
// and Cues say is checked against what is really there.
void parse_mkv(const std::string &path, parsed_mkv &m) {
    // The ASSERT macros below return from this function only, so a caller has to check
    // HasFatalFailure() before it uses m; otherwise it would go on with half-filled vectors.
    m.f.b = read_file(path);
    ebml_file &f = m.f;
    m.top = f.children(0, f.b.size());
    ASSERT_EQ(f.error, "");
    // Exactly the EBML header and one segment. A segment of unknown size reaches to the end of the
    // file, so this count holds for streamed files too.
    ASSERT_EQ(m.top.size(), 2u);
    ASSERT_EQ(m.top[0].id, 0x1A45DFA3u);
    m.ebml = f.children(m.top[0]);
    const element &seg = m.top[1];
    m.segment = seg;
    ASSERT_EQ(seg.id, 0x18538067u);
    if (!seg.unknown_size) {
        EXPECT_EQ(seg.data + seg.size, f.b.size()) << "the segment ends the file";
    }
    std::vector<element> all = f.children(seg);
    ASSERT_EQ(f.error, "");
    std::vector<element> body;
    std::vector<element> seek_head;
    // What an element may be depends on its place. A Void counts only in first place, or in second
    // place after a SeekHead with entries, and Cues only in last place. Anything elsewhere lands
    // in body, where the ID checks for Info, Tracks and clusters refuse it.
    for (size_t i = 0; i < all.size(); i++) {
        if (i == 0 && all[i].id == 0xECu) {
            m.has_void = true;
        } else if (i == 1 && all[i].id == 0xECu && !m.seek_entries.empty()) {
            // The SeekHead's room not used by it
        } else if (i == 0 && all[i].id == 0x114D9B74u) {
            for (const element &seek : f.children(all[i])) {
                if (seek.id == 0xECu) continue;  // padding after the entries
                ASSERT_EQ(seek.id, 0x4DBBu);
                std::vector<element> kv = f.children(seek);
                ASSERT_EQ(kv.size(), 2u);
                ASSERT_EQ(kv[0].id, 0x53ABu);
                ASSERT_EQ(kv[1].id, 0x53ACu);
                // Entries are only collected here. They can be checked once all children of the
                // segment are known, because the SeekHead comes first and points forward.
                m.seek_entries.push_back({(uint32_t)f.uint(kv[0]), f.uint(kv[1])});
            }
        } else if (i + 1 == all.size() && all[i].id == 0x1C53BB6Bu) {
            // Cues in any other position fall through to body and fail the cluster check, so this
            // flag also means that they end the segment.
            m.has_cues = true;
            for (const element &point : f.children(all[i])) {
                ASSERT_EQ(point.id, 0xBBu);
                std::vector<element> pc = f.children(point);
                ASSERT_EQ(pc.size(), 2u);
                ASSERT_EQ(pc[0].id, 0xB3u);
                ASSERT_EQ(pc[1].id, 0xB7u);
                std::vector<element> tp = f.children(pc[1]);
                ASSERT_EQ(tp.size(), 2u);
                ASSERT_EQ(tp[0].id, 0xF7u);
                EXPECT_EQ(f.uint(tp[0]), 1u);
                ASSERT_EQ(tp[1].id, 0xF1u);
                m.cues.push_back({f.uint(pc[0]), f.uint(tp[1])});
            }
        } else {
            body.push_back(all[i]);
        }
    }
    // Each SeekHead entry points at an element with its ID.
    for (auto [id, pos] : m.seek_entries) {
        // Positions in a SeekHead count from the start of the segment's payload to the first byte
        // of the target's ID. Since data is where the payload begins, the lengths of both header
        // fields have to be taken off again.
        const auto at = std::find_if(all.begin(), all.end(), [&](const element &e) {
            return e.data - e.id_len - e.size_len - seg.data == pos;
        });
        ASSERT_NE(at, all.end()) << "no element starts at seek position " << pos;
        EXPECT_EQ(at->id, id) << "at seek position " << pos;
    }
    // The smallest valid body is Info and Tracks without a cluster, which lets a file with no
    // frames parse.
    ASSERT_GE(body.size(), 2u);
    ASSERT_EQ(body[0].id, 0x1549A966u);
    ASSERT_EQ(body[1].id, 0x1654AE6Bu);
    m.info = f.children(body[0]);
    std::vector<element> tracks = f.children(body[1]);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].id, 0xAEu);
    m.track = f.children(tracks[0]);
    const element *video = find(m.track, 0xE0);
    ASSERT_NE(video, nullptr);
    m.video = f.children(*video);
    for (size_t i = 2; i < body.size(); i++) {
        ASSERT_EQ(body[i].id, 0x1F43B675u) << "only clusters follow the tracks";
        std::vector<element> cl = f.children(body[i]);
        ASSERT_FALSE(cl.empty());
        ASSERT_EQ(cl[0].id, 0xE7u) << "a cluster starts with its timecode";
        const uint64_t tc = f.uint(cl[0]);
        m.cluster_timecodes.push_back(tc);
        m.cluster_timecode_bytes.push_back(f.bytes(cl[0]));
        // All children after the timecode are block groups, which the loop below asserts one by
        // one.
        m.blocks_per_cluster.push_back(cl.size() - 1);
        // The same measure as in the SeekHead, from the segment's payload to the cluster's ID, so
        // that cues can be compared with it directly.
        m.cluster_positions.push_back(body[i].data - body[i].id_len - body[i].size_len - seg.data);
        for (size_t j = 1; j < cl.size(); j++) {
            ASSERT_EQ(cl[j].id, 0xA0u);
            std::vector<element> g = f.children(cl[j]);
            ASSERT_GE(g.size(), 1u);
            ASSERT_EQ(g[0].id, 0xA1u);
            block bl;
            // A Block begins with the track number as a one-byte variable-length integer (0x81 is
            // 1), a big-endian 16-bit offset and a flags byte. The frame follows from the fifth
            // byte on.
            const uint8_t *p = &f.b[g[0].data];
            ASSERT_GE(g[0].size, 4u);
            EXPECT_EQ(p[0], 0x81) << "track 1";
            EXPECT_EQ(p[3], 0) << "no lacing, no flags";
            // The cast restores the sign: the bytes FF 80 give 0xFF80, which becomes -128.
            bl.delta = (int16_t)(p[1] << 8 | p[2]);
            bl.timecode = (int64_t)tc + bl.delta;
            bl.size_len = g[0].size_len;
            bl.data.assign(p + 4, p + g[0].size);
            // A second child can only be the reference to another frame. A group with anything
            // more fails here.
            if (g.size() > 1) {
                ASSERT_EQ(g.size(), 2u);
                ASSERT_EQ(g[1].id, 0xFBu);
                bl.has_reference = true;
                bl.reference = f.sint(g[1]);
                bl.reference_bytes = f.bytes(g[1]);
            }
            m.blocks.push_back(bl);
            // The position of the current cluster has already been appended, so the last index is
            // the one this block belongs to.
            m.block_cluster.push_back(m.cluster_positions.size() - 1);
        }
    }
    ASSERT_EQ(f.error, "");
    // One cue per key frame, in order, with its time and its cluster.
    if (m.has_cues) {
        // Both lists hold pairs of time and cluster position. Comparing them whole catches a
        // missing cue, an extra one, a wrong order and a cue that names the wrong cluster. Files
        // without cues skip this, and expect_seekable decides whether that was allowed.
        std::vector<std::pair<uint64_t, uint64_t>> keys, cues;
        for (size_t i = 0; i < m.blocks.size(); i++)
            if (!m.blocks[i].has_reference)
                keys.push_back({(uint64_t)m.blocks[i].timecode, m.cluster_positions[m.block_cluster[i]]});
        for (const cue &c : m.cues) cues.push_back({c.time, c.cluster_position});
        EXPECT_EQ(cues, keys);
    }
}

// A finished regular file: known segment size, a SeekHead naming Info,
// Tracks and (when there are key frames) the Cues.
void expect_seekable(const parsed_mkv &m) {
    // To be called on a result that parse_mkv filled without a fatal failure. That the positions
    // lead to the right elements was checked there; what remains is which entries exist and in
    // which order.
    EXPECT_FALSE(m.segment.unknown_size);
    EXPECT_FALSE(m.has_void);
    std::vector<uint32_t> ids;
    for (auto [id, pos] : m.seek_entries) ids.push_back(id);
    std::vector<uint32_t> want = {0x1549A966u, 0x1654AE6Bu};
    if (m.has_cues) want.push_back(0x1C53BB6Bu);
    EXPECT_EQ(ids, want);
    // Cues have to be present exactly when there is a key frame: an empty Cues element is as wrong
    // here as a missing one.
    bool any_key = false;
    for (const block &b : m.blocks) any_key = any_key || !b.has_reference;
    EXPECT_EQ(m.has_cues, any_key);
}

// Output that cannot seek back: the unknown-size segment, clusters only.
void expect_streamed(const parsed_mkv &m) {
    EXPECT_TRUE(m.segment.unknown_size);
    // The length tells the two unknown sizes apart: one byte in a stream, eight bytes in a regular
    // file that is not finished yet, where the room is needed for the real size.
    EXPECT_EQ(m.segment.size_len, 1);  // the single byte 0xFF
    EXPECT_FALSE(m.has_void);
    EXPECT_TRUE(m.seek_entries.empty());
    EXPECT_FALSE(m.has_cues);
    EXPECT_EQ(find(m.info, 0x4489), nullptr) << "no duration: it cannot be written at the end";
}

// ---- a small decodable H.264 stream ---------------------------------------

struct bit_writer {
    // Bits are filled in from the top of each byte downwards, and bits counts all of those written
    // so far.
    std::vector<uint8_t> out;
    int bits = 0;
    // Writes the lowest n bits of v, highest first. With n = 0 it writes nothing, which ue relies
    // on for the value 0.
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; i--) {
            // A new zero byte is added only when the first bit for it arrives, so out never ends
            // in an unused byte and out.back() is valid in the next line.
            if (bits % 8 == 0) out.push_back(0);
            out.back() |= (uint8_t)(((v >> i) & 1) << (7 - bits % 8));
            bits++;
        }
    }
    // Unsigned Exp-Golomb: v + 1 in binary, preceded by as many zeros as it has bits after the
    // first. For v = 3, v + 1 is 100 in binary, len becomes 2 and the output is 00100; v = 0 is
    // the single bit 1.
    void ue(uint32_t v) {
        int len = 0;
        while ((v + 1) >> (len + 1)) len++;
        u(len, 0);
        u(len + 1, v + 1);
    }
    // Signed values alternate around zero: 0, 1, -1, 2, -2 map to 0, 1, 2, 3, 4.
    void se(int v) { ue(v <= 0 ? (uint32_t)(-2 * v) : (uint32_t)(2 * v - 1)); }
    void align_zero() {
        while (bits % 8) u(1, 0);
    }
    // The stop bit is written even when the data already ends on a byte boundary, so a decoder can
    // find the end of the payload.
    void trailing() {
        u(1, 1);
        align_zero();
    }
};

// Header byte, then the payload with emulation prevention.
std::vector<uint8_t> nal_unit(int ref_idc, int type, const std::vector<uint8_t> &rbsp) {
    // The header byte holds the reference importance above the five type bits: 3 and 7 for an SPS
    // give 0x67. It stays outside the zero count because it is never zero for the units made here.
    std::vector<uint8_t> n = {(uint8_t)(ref_idc << 5 | type)};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zero bytes a value of 3 or less would look like a start code or an escape, so
        // a 3 goes in between: 00 00 01 becomes 00 00 03 01. The count starts again after it,
        // which turns four zeros into 00 00 03 00 00.
        if (zeros == 2 && b <= 3) {
            n.push_back(3);
            zeros = 0;
        }
        n.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return n;
}

// Baseline stream of `frames` pictures: an IDR of I_PCM macroblocks every
// `idr_every` pictures and all-skip P pictures between them.
struct h264_stream {
    // Width and height are in pixels and must be multiples of 16, because the SPS is written
    // without cropping.
    int width, height;
    std::vector<uint8_t> sps, pps, sei, aud;
    // One finished unit per picture, without a start code. The flags in idr have the same index.
    std::vector<std::vector<uint8_t>> slices;
    std::vector<bool> idr;
};

// The level goes into the SPS only, so two streams that differ in it have the same pictures but
// different parameter sets. idr_every must not be 0, since the picture number is divided by it; 1
// makes every picture an IDR.
h264_stream make_stream(int width, int height, int frames, int idr_every, int level = 10) {
    h264_stream s;
    s.width = width;
    s.height = height;
    // A picture of 48x32 has 3 * 2 = 6 macroblocks.
    const int mbs = (width / 16) * (height / 16);
    bit_writer w;
    // Profile, constraint flags and level take the first three bytes after the unit header. They
    // end up as sps[1] to sps[3], which the codec private data has to repeat.
    w.u(8, 66);
    w.u(8, 0xC0);
    w.u(8, (uint32_t)level);
    w.ue(0);  // sps id
    // A 0 here means four bits for the frame number. The slice headers below write exactly four,
    // so the two must be changed together.
    w.ue(0);  // log2_max_frame_num - 4
    // With type 2 the output order equals the decoding order, and slice headers carry no order
    // count at all.
    w.ue(2);  // poc type 2
    w.ue(1);  // reference frames
    w.u(1, 0);
    // Sizes are stored in macroblocks minus one: a width of 48 is written as 2, a height of 32 as
    // 1.
    w.ue((uint32_t)(width / 16 - 1));
    w.ue((uint32_t)(height / 16 - 1));
    w.u(1, 1);  // frame_mbs_only
    w.u(1, 1);  // direct_8x8_inference
    w.u(1, 0);  // cropping
    w.u(1, 0);  // vui
    w.trailing();
    s.sps = nal_unit(3, 7, w.out);

    // A fresh writer for each unit: leftover bytes or an old bit count would run into the next
    // one.
    w = bit_writer();
    w.ue(0);
    w.ue(0);
    w.u(1, 0);  // CAVLC
    w.u(1, 0);
    w.ue(0);    // one slice group
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(2, 0);
    w.se(0);
    w.se(0);
    w.se(0);
    // This flag obliges every slice header to carry the deblocking choice, which is the ue(1)
    // written after the quantiser difference below.
    w.u(1, 1);  // deblocking control present
    w.u(1, 0);
    w.u(1, 0);
    w.trailing();
    s.pps = nal_unit(3, 8, w.out);

    // user_data_unregistered SEI: 16-byte UUID and a short text.
    std::vector<uint8_t> sei = {5, 20};
    // The 20 in front of this counts the 16 identifier bytes and the four letters of the text.
    // Changing either means changing the size byte too.
    for (int i = 0; i < 16; i++) sei.push_back((uint8_t)(0x10 + i));
    for (char c : std::string("test")) sei.push_back((uint8_t)c);
    // The payload ends on a byte boundary, so the stop bit and its padding make up a byte of their
    // own.
    sei.push_back(0x80);
    s.sei = nal_unit(0, 6, sei);
    s.aud = nal_unit(0, 9, {0xF0});

    int idr_id = 0;
    for (int i = 0; i < frames; i++) {
        const bool is_idr = i % idr_every == 0;
        w = bit_writer();
        w.ue(0);                       // first_mb
        w.ue(is_idr ? 7 : 5);          // I or P, whole picture
        w.ue(0);                       // pps id
        // The frame number restarts at 0 with every IDR and wraps at 16, the range of its four
        // bits.
        w.u(4, (uint32_t)((i % idr_every) % 16));
        // Two IDR pictures in a row must carry different IDs so that a decoder can tell them
        // apart. Switching between 0 and 1 is enough, and matters when idr_every is 1.
        if (is_idr) w.ue((uint32_t)(idr_id++ & 1));
        if (!is_idr) {
            w.u(1, 0);  // num_ref_idx_active_override
            w.u(1, 0);  // ref_pic_list_modification_l0
        }
        // The reference marking differs by picture type: an IDR has two flags here, other
        // reference pictures have one.
        if (is_idr) {
            w.u(1, 0);
            w.u(1, 0);
        } else {
            w.u(1, 0);  // adaptive_ref_pic_marking
        }
        w.se(0);   // slice_qp_delta
        w.ue(1);   // deblocking off
        if (is_idr) {
            for (int m = 0; m < mbs; m++) {
                w.ue(25);  // I_PCM
                // Raw samples start on a byte boundary, and the bits up to it must be zero.
                w.align_zero();
                // 384 bytes are 256 luma and two times 64 chroma samples of a 4:2:0 macroblock.
                // The formula yields 1 to 254, so no sample is zero, and adding m and i makes
                // macroblocks and pictures differ.
                for (int k = 0; k < 384; k++) w.u(8, (uint32_t)(1 + (k * 7 + m * 31 + i) % 254));
            }
        } else {
            // The skip run covers the whole picture, so no macroblock data follows and the picture
            // repeats the one before it.
            w.ue((uint32_t)mbs);  // every macroblock skipped
        }
        w.trailing();
        // Types 5 and 1 mark IDR and other slices. The reference importance is not zero in either
        // case, because the next P picture predicts from this one.
        s.slices.push_back(nal_unit(is_idr ? 3 : 2, is_idr ? 5 : 1, w.out));
        s.idr.push_back(is_idr);
    }
    return s;
}

// The start code always takes four bytes here, which is why the tests expect write_nal to return
// the size of the unit plus 4.
std::vector<uint8_t> start_coded(const std::vector<uint8_t> &nal) {
    std::vector<uint8_t> v = {0, 0, 0, 1};
    v.insert(v.end(), nal.begin(), nal.end());
    return v;
}

// The form in which units are stored in Matroska frames: a big-endian 32-bit length in place of
// the start code. The tests build the expected block contents with it.
void append_length_prefixed(std::vector<uint8_t> &dst, const std::vector<uint8_t> &nal) {
    const uint32_t n = (uint32_t)nal.size();
    dst.push_back((uint8_t)(n >> 24));
    dst.push_back((uint8_t)(n >> 16));
    dst.push_back((uint8_t)(n >> 8));
    dst.push_back((uint8_t)n);
    dst.insert(dst.end(), nal.begin(), nal.end());
}

// Failures are counted and not asserted, so the same helper serves the tests in which writing has
// to fail.
struct mkv_run {
    int writes_failed = 0;
    int end_failed = 0;
    int close_result = 0;
    // The Annex B stream that went in, in the driver's order.
    std::vector<uint8_t> annexb;
};

// Feeds the stream through mkv_output as the driver does: AUD, the SEI
// before the first picture, SPS and PPS before every IDR, then the slice.
mkv_run write_through_mkv_output(const std::string &path, const h264_stream &s, vorq_params p) {
    // The parameters arrive by value, so this function has a copy of its own to hand to
    // set_output_param as a pointer.
    mkv_run run;
    void *h = nullptr;
    EXPECT_EQ(mkv_output.open_output(path.c_str(), &h), 0);
    // Without a handle there is nothing to write to and nothing to close. The failed open has
    // already been recorded.
    if (!h) return run;
    EXPECT_EQ(mkv_output.set_output_param(h, &p), 0);
    auto put = [&](const std::vector<uint8_t> &nal) {
        std::vector<uint8_t> u = start_coded(nal);
        // Units are recorded before they are written, so annexb holds everything that was offered,
        // including units that were refused.
        run.annexb.insert(run.annexb.end(), u.begin(), u.end());
        const int r = mkv_output.write_nal(h, u.data(), (int)u.size());
        // Success is the full byte count with the start code; the one accepted failure value is
        // -1.
        if (r != (int)u.size()) {
            EXPECT_EQ(r, -1);
            run.writes_failed++;
        }
    };
    for (size_t i = 0; i < s.slices.size(); i++) {
        put(s.aud);
        if (i == 0) put(s.sei);
        if (s.idr[i]) {
            put(s.sps);
            put(s.pps);
        }
        put(s.slices[i]);
        vorq_picture pic = {};
        pic.type = s.idr[i] ? VORQ_TYPE_IDR : VORQ_TYPE_P;
        // Presentation numbers advance by the denominator, so one second has fps_num of them. At
        // 30000/1001 picture 1 has the number 1001, which is 1001/30000 s or 33 366 666 ns.
        pic.pts = (int64_t)i * p.fps_den;
        if (mkv_output.end_output_picture(h, &pic)) run.end_failed++;
    }
    run.close_result = mkv_output.close_output(h);
    return run;
}

// Defaults come first and are then overwritten, so fields not named here keep the library's
// values. A SAR of 0:0 stands for "not given".
vorq_params stream_params(const h264_stream &s, int fps_num, int fps_den, int sar_w = 0, int sar_h = 0) {
    vorq_params p;
    vorq_param_default(&p);
    p.width = s.width;
    p.height = s.height;
    p.fps_num = fps_num;
    p.fps_den = fps_den;
    p.sar_width = sar_w;
    p.sar_height = sar_h;
    return p;
}

// Asks the shell whether it finds the name, without running the tool. The name goes into the
// command unquoted, so it has to be a plain word.
bool have_tool(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Error output is merged into the result so that messages can be searched and printed. The status
// is the raw value from pclose, which is 0 only for an exit with code 0, or -1 when no process
// could be started. Callers quote paths themselves.
std::string run_command(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// ---- the writer itself ----------------------------------------------------

struct frame_in {
    // Presentation time, which the writer divides by the timescale: 40 000 000 ns at 50 000 ns per
    // unit is 800 units.
    int64_t timestamp;  // ns
    bool key;
    size_t size;
};

// Writes a complete file with one fixed header of 255x256 pixels and a 4:3 display size. A failed
// ASSERT leaves only this function, but the HasFatalFailure() check after parse_mkv sees it too.
void write_frames(const std::string &path, const std::vector<frame_in> &frames, int64_t timescale = 50000,
                  int64_t default_duration = 40000000) {
    mkv_writer *w = mkv_writer_create(path.c_str());
    ASSERT_NE(w, nullptr);
    const uint8_t priv[3] = {1, 2, 3};
    ASSERT_EQ(mkv_write_header(w, "vorq", "V_MPEG4/ISO/AVC", priv, sizeof(priv), default_duration, timescale, 255,
                               256, 4, 3),
              0);
    for (size_t i = 0; i < frames.size(); i++) {
        std::vector<uint8_t> data(frames[i].size);
        // The content depends on the frame number, so exchanged or repeated frames show up in a
        // comparison.
        for (size_t k = 0; k < data.size(); k++) data[k] = (uint8_t)(k * 3 + i);
        ASSERT_EQ(mkv_start_frame(w), 0);
        // Two pieces: the frame is the concatenation.
        const size_t half = data.size() / 2;
        // For an odd size the second piece is one byte longer.
        ASSERT_EQ(mkv_add_frame_data(w, data.data(), half), 0);
        ASSERT_EQ(mkv_add_frame_data(w, data.data() + half, data.size() - half), 0);
        ASSERT_EQ(mkv_set_frame_flags(w, frames[i].timestamp, frames[i].key), 0);
    }
    ASSERT_EQ(mkv_close(w), 0);
}

TEST(MatroskaWriter, HeaderAndDurationParseBack) {
    const std::string path = temp_path("header.mkv");
    std::vector<frame_in> frames;
    // Four seconds at 25 frames per second, with key frames at 0, 25, 50 and 75.
    for (int i = 0; i < 100; i++) frames.push_back({(int64_t)i * 40000000, i % 25 == 0, 10});
    write_frames(path, frames);
    parsed_mkv m;
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    ebml_file &f = m.f;

    const std::vector<std::pair<uint32_t, uint64_t>> ebml_uints = {
        {0x4286, 1}, {0x42F7, 1}, {0x42F2, 4}, {0x42F3, 8}, {0x4287, 1}, {0x4285, 1}};
    for (auto [id, v] : ebml_uints) {
        const element *e = find(m.ebml, id);
        ASSERT_NE(e, nullptr) << std::hex << id;
        EXPECT_EQ(f.uint(*e), v) << std::hex << id;
    }
    ASSERT_NE(find(m.ebml, 0x4282), nullptr);
    EXPECT_EQ(f.str(*find(m.ebml, 0x4282)), "matroska");

    // The count is exact: an additional element in Info would move the positions used below.
    ASSERT_EQ(m.info.size(), 4u);
    EXPECT_EQ(f.str(m.info[0]), "Brusk Matroska Writer b0");
    EXPECT_EQ(f.str(m.info[1]), "vorq");
    EXPECT_EQ(m.info[2].id, 0x2AD7B1u);
    EXPECT_EQ(f.uint(m.info[2]), 50000u);
    EXPECT_EQ(m.info[3].id, 0x4489u);
    EXPECT_EQ(m.info[3].size, 4u);
    // (3 960 000 000 + 40 000 000) / 50 000
    EXPECT_EQ(f.flt(m.info[3]), 80000.0f);

    // The order of the elements is checked along with their presence, and the positions used below
    // follow from it.
    const std::vector<uint32_t> order = {0xD7, 0x73C5, 0x83, 0x9C, 0x86, 0x63A2, 0x23E383, 0xE0};
    ASSERT_EQ(m.track.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(m.track[i].id, order[i]) << i;
    EXPECT_EQ(f.uint(m.track[0]), 1u);
    EXPECT_EQ(f.uint(m.track[2]), 1u);
    EXPECT_EQ(f.uint(m.track[3]), 0u);
    EXPECT_EQ(f.str(m.track[4]), "V_MPEG4/ISO/AVC");
    EXPECT_EQ(f.bytes(m.track[5]), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(f.uint(m.track[6]), 40000000u);

    // Unsigned values take their shortest form: 255 one byte, 256 two; the
    // first cluster's timecode 0 is the single byte 0x00.
    ASSERT_EQ(m.video.size(), 4u);
    EXPECT_EQ(f.bytes(m.video[0]), (std::vector<uint8_t>{0xFF}));
    EXPECT_EQ(f.bytes(m.video[1]), (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(m.video[2].id, 0x54B0u);
    EXPECT_EQ(f.uint(m.video[2]), 4u);
    EXPECT_EQ(f.uint(m.video[3]), 3u);
    ASSERT_FALSE(m.cluster_timecode_bytes.empty());
    EXPECT_EQ(m.cluster_timecode_bytes[0], (std::vector<uint8_t>{0x00}));

    ASSERT_EQ(m.blocks.size(), 100u);
    for (int i = 0; i < 100; i++) {
        // One frame lasts 40 000 000 / 50 000 = 800 units. The sum of cluster timecode and offset
        // must give this even though the 100 frames spread over several clusters.
        EXPECT_EQ(m.blocks[i].timecode, i * 800) << i;
        EXPECT_EQ(m.blocks[i].has_reference, i % 25 != 0) << i;
        if (m.blocks[i].has_reference) {
            EXPECT_EQ(m.blocks[i].reference, -800) << i;
        }
        std::vector<uint8_t> want(10);
        for (size_t k = 0; k < 10; k++) want[k] = (uint8_t)(k * 3 + i);
        EXPECT_EQ(m.blocks[i].data, want) << i;
    }
    remove(path.c_str());
}

TEST(MatroskaWriter, SizeFieldsNeverUseTheReservedPattern) {
    // Block payload = frame + 4: 126 fits one size byte, 127 (all ones in
    // one byte) needs two, and so on at each length.
    const struct {
        size_t block_size;
        int size_len;
    } rows[] = {{126, 1}, {127, 2}, {16382, 2}, {16383, 3}, {0x1FFFFE, 3}, {0x1FFFFF, 4}};
    const std::string path = temp_path("sizes.mkv");
    std::vector<frame_in> frames;
    // The four bytes of the Block header are subtracted, because the table gives the size of the
    // whole Block.
    for (size_t i = 0; i < std::size(rows); i++) frames.push_back({(int64_t)i * 40000000, true, rows[i].block_size - 4});
    write_frames(path, frames);
    parsed_mkv m;
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    ASSERT_EQ(m.blocks.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        // With n size bytes there are 7n value bits, and the highest usable value is 2^(7n) - 2.
        // Two bytes therefore reach 16382; 16383 would be fourteen ones, the pattern for an
        // unknown size, and moves on to three bytes.
        EXPECT_EQ(m.blocks[i].size_len, rows[i].size_len) << rows[i].block_size;
        EXPECT_EQ(m.blocks[i].data.size() + 4, rows[i].block_size);
    }
    remove(path.c_str());
}

// The reference is the previous frame's time minus the current one, in the fewest bytes that keep
// the sign. The value +128 needs 00 80, since a lone 80 would read as -128.
TEST(MatroskaWriter, ReferenceBlockIsShortestSignedRelativeTimecode) {
    const struct {
        int64_t first, second;  // timecode units of a key frame, then of a non-key frame
        std::vector<uint8_t> bytes;
        int16_t second_delta;
    } rows[] = {
        {0, 1, {0xFF}, 1},                // previous lies one unit earlier: -1
        {128, 0, {0x00, 0x80}, -128},     // previous is 128 units later: +128
        {0, 129, {0xFF, 0x7F}, 129},      // -129
        {5, 5, {0x00}, 0},                // same time: 0
    };
    for (const auto &row : rows) {
        const std::string path = temp_path("ref.mkv");
        // Multiplying by the timescale turns the units of the table into nanoseconds, and the
        // writer's division gives exactly the same units back.
        write_frames(path, {{row.first * 50000, true, 4}, {row.second * 50000, false, 4}});
        parsed_mkv m;
        parse_mkv(path, m);
        if (HasFatalFailure()) return;
        ASSERT_EQ(m.blocks.size(), 2u);
        EXPECT_FALSE(m.blocks[0].has_reference);
        EXPECT_EQ(m.blocks[0].delta, 0) << "the first frame of a cluster";
        ASSERT_TRUE(m.blocks[1].has_reference);
        EXPECT_EQ(m.blocks[1].reference_bytes, row.bytes) << row.first << " -> " << row.second;
        EXPECT_EQ(m.blocks[1].delta, row.second_delta);
        EXPECT_EQ(m.blocks[1].timecode, row.second);
        remove(path.c_str());
    }
}

TEST(MatroskaWriter, ClustersSplitOnTimecodeRangeAndSize) {
    const std::string path = temp_path("clusters.mkv");
    // 40 ms apart at 50 000 ns per unit: 800 units per frame. Frame 41 lies
    // 32 800 units after the cluster start, beyond the 16-bit block offset.
    std::vector<frame_in> frames;
    // Frame 40 lies 40 * 800 = 32 000 units after the start and still fits below 32 767, so the
    // first cluster holds frames 0 to 40, which are 41, and four remain.
    for (int i = 0; i < 45; i++) frames.push_back({(int64_t)i * 40000000, i == 0, 16});
    write_frames(path, frames);
    parsed_mkv m;
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    EXPECT_EQ(m.cluster_timecodes, (std::vector<uint64_t>{0, 32800}));
    EXPECT_EQ(m.blocks_per_cluster, (std::vector<size_t>{41, 4}));
    ASSERT_EQ(m.blocks.size(), 45u);
    EXPECT_EQ(m.blocks[40].delta, 32000);
    EXPECT_EQ(m.blocks[41].delta, 0);
    // The reference of the first block of the new cluster reaches back into
    // the previous one.
    EXPECT_EQ(m.blocks[41].reference, -800);

    // A cluster is closed once it holds more than 1 MiB.
    frames.clear();
    // Three frames make 900 000 bytes, still under the limit; the fourth takes the cluster to 1
    // 200 000, so the fifth opens a new one. Four frames of 800 units put the next cluster at
    // 3200.
    for (int i = 0; i < 10; i++) frames.push_back({(int64_t)i * 40000000, true, 300000});
    write_frames(path, frames);
    // parse_mkv only appends, so the results of the first file have to go.
    m = parsed_mkv();
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    EXPECT_EQ(m.blocks_per_cluster, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(m.cluster_timecodes, (std::vector<uint64_t>{0, 3200, 6400}));
    remove(path.c_str());
}

TEST(MatroskaWriter, FailuresAreReported) {
    EXPECT_EQ(mkv_writer_create("/nonexistent-dir/out.mkv"), nullptr);

    // A full disk: buffered bytes fail at the latest when the file is closed.
    mkv_writer *w = mkv_writer_create("/dev/full");
    ASSERT_NE(w, nullptr);
    const uint8_t priv[1] = {1};
    // A failure here is counted and not required, since the bytes may still sit in a buffer.
    int failures = mkv_write_header(w, "vorq", "V_MPEG4/ISO/AVC", priv, 1, 40000000, 50000, 16, 16, 1, 1) != 0;
    // Two such frames exceed the 1 MiB at which a cluster is closed, so data has to reach the
    // device within the loop. Only the results of the header and of mkv_start_frame are counted.
    std::vector<uint8_t> data(600000, 7);
    for (int i = 0; i < 4; i++) {
        failures += mkv_start_frame(w) != 0;
        mkv_add_frame_data(w, data.data(), data.size());
        mkv_set_frame_flags(w, i * 40000000LL, 1);
    }
    EXPECT_GT(failures, 0) << "1.8 MB cannot have gone unnoticed before close";
    EXPECT_EQ(mkv_close(w), -1);

    // Frame data without a header would be written in front of it.
    const std::string path = temp_path("noheader.mkv");
    w = mkv_writer_create(path.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mkv_add_frame_data(w, data.data(), 4), -1) << "no frame started";
    EXPECT_EQ(mkv_set_frame_flags(w, 0, 1), -1) << "no frame started";
    // The refused calls are remembered: closing reports them even though nothing else went wrong.
    EXPECT_EQ(mkv_close(w), -1) << "a timestamp without its frame is a lost frame";
    w = mkv_writer_create(path.c_str());
    ASSERT_NE(w, nullptr);
    // The calls for this frame succeed although no header was written, and the mistake shows only
    // when the file is closed.
    ASSERT_EQ(mkv_start_frame(w), 0);
    ASSERT_EQ(mkv_add_frame_data(w, data.data(), 4), 0);
    ASSERT_EQ(mkv_set_frame_flags(w, 0, 1), 0);
    EXPECT_EQ(mkv_close(w), -1);

    // Bad header arguments and a second header.
    w = mkv_writer_create(path.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mkv_write_header(w, "vorq", "V_MPEG4/ISO/AVC", priv, 1, 0, 0, 16, 16, 1, 1), -1) << "timescale 0";
    EXPECT_EQ(mkv_close(w), -1);
    w = mkv_writer_create(path.c_str());
    ASSERT_NE(w, nullptr);
    // A default duration of 0 is accepted, unlike a timescale of 0.
    EXPECT_EQ(mkv_write_header(w, "vorq", "V_MPEG4/ISO/AVC", priv, 1, 0, 50000, 16, 16, 1, 1), 0);
    EXPECT_EQ(mkv_write_header(w, "vorq", "V_MPEG4/ISO/AVC", priv, 1, 0, 50000, 16, 16, 1, 1), -1);
    ASSERT_EQ(mkv_start_frame(w), 0);
    EXPECT_EQ(mkv_set_frame_flags(w, -1, 1), -1) << "negative timestamp";
    // Closing reports the earlier refusals, here the second header and the negative timestamp.
    EXPECT_EQ(mkv_close(w), -1);
    remove(path.c_str());
}

// ---- mkv_output -----------------------------------------------------------

TEST(MkvOutput, StreamRoundTripsThroughMkvtoolnix) {
    const struct {
        int num, den, sar_w, sar_h;
        // 10^9 * den / num, cut off and not rounded: 30000/1001 gives 33 366 666.67 and is stored
        // as 33 366 666.
        int64_t frame_duration;
        uint64_t display_w, display_h;
    } rows[] = {
        {25, 1, 0, 0, 40000000, 3, 2},         // 48x32 reduced to 3:2
        {30000, 1001, 4, 3, 33366666, 2, 1},   // 192x96 reduced
        {60, 1, -1, 5, 16666666, 3, 2},        // a negative SAR is not applied
    };
    // Thirty pictures with IDRs at 0, 12 and 24, so both kinds of blocks occur. The stream does
    // not depend on the row and is shared.
    const h264_stream s = make_stream(48, 32, 30, 12);
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.num) + "/" + std::to_string(row.den));
        const std::string path = temp_path("stream.mkv");
        mkv_run run = write_through_mkv_output(path, s, stream_params(s, row.num, row.den, row.sar_w, row.sar_h));
        EXPECT_EQ(run.writes_failed, 0);
        EXPECT_EQ(run.end_failed, 0);
        EXPECT_EQ(run.close_result, 0);
        parsed_mkv m;
        parse_mkv(path, m);
        if (HasFatalFailure()) return;
        ebml_file &f = m.f;

        const element *priv = find(m.track, 0x63A2);
        ASSERT_NE(priv, nullptr);
        // The AVC decoder configuration: version, the three profile and level bytes of the SPS,
        // 0xFF for lengths of four bytes, 0xE1 for one SPS, and its 16-bit size. The high size
        // byte is written as 0, which holds for sets below 256 bytes.
        std::vector<uint8_t> avcc = {1, s.sps[1], s.sps[2], s.sps[3], 0xFF, 0xE1, 0, (uint8_t)s.sps.size()};
        avcc.insert(avcc.end(), s.sps.begin(), s.sps.end());
        avcc.insert(avcc.end(), {1, 0, (uint8_t)s.pps.size()});
        avcc.insert(avcc.end(), s.pps.begin(), s.pps.end());
        EXPECT_EQ(f.bytes(*priv), avcc);
        EXPECT_EQ(f.uint(*find(m.track, 0x23E383)), (uint64_t)row.frame_duration);
        EXPECT_EQ(f.uint(*find(m.video, 0xB0)), 48u);
        EXPECT_EQ(f.uint(*find(m.video, 0xBA)), 32u);
        EXPECT_EQ(f.uint(*find(m.video, 0x54B0)), row.display_w);
        EXPECT_EQ(f.uint(*find(m.video, 0x54BA)), row.display_h);
        EXPECT_EQ(f.uint(*find(m.info, 0x2AD7B1)), 50000u);
        // The last of the 30 pictures has index 29 and its own duration is added. At 25 per second
        // that is 1.16 s + 0.04 s = 1.2 s, or 24 000 units.
        const double last_ns = std::floor(29.0L * row.den * 1e9L / row.num);
        EXPECT_NEAR(f.flt(*find(m.info, 0x4489)), (last_ns + row.frame_duration) / 50000, 0.01);

        ASSERT_EQ(m.blocks.size(), s.slices.size());
        for (size_t i = 0; i < s.slices.size(); i++) {
            // Cut off twice, first to whole nanoseconds and then to units, in this order: picture
            // 1 at 30000/1001 is 33 366 666 ns and becomes unit 667.
            const int64_t ns = (int64_t)((long double)i * row.den * 1e9L / row.num);
            EXPECT_EQ(m.blocks[i].timecode, ns / 50000) << i;
            EXPECT_EQ(m.blocks[i].has_reference, !s.idr[i]) << i;
            // Each frame: its units with 4-byte lengths; AUD, SPS and PPS
            // are not in frames, the SEI belongs to the first.
            std::vector<uint8_t> want;
            if (i == 0) append_length_prefixed(want, s.sei);
            append_length_prefixed(want, s.slices[i]);
            EXPECT_EQ(m.blocks[i].data, want) << i;
        }

        // The structure has been checked by now without any tool. The file is removed first
        // because the skip leaves the test at once.
        if (!have_tool("mkvinfo") || !have_tool("mkvextract")) {
            remove(path.c_str());
            GTEST_SKIP() << "mkvtoolnix is not installed";
        }
        int status;
        std::string out = run_command("mkvinfo '" + path + "'", &status);
        EXPECT_EQ(status, 0) << out;
        // Leaving out the first letter finds the word with a capital and without.
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
        EXPECT_NE(out.find("V_MPEG4/ISO/AVC"), std::string::npos) << out;

        const std::string track = temp_path("track.h264");
        // mkvextract counts tracks from 0, while the track number stored in the file is 1.
        out = run_command("mkvextract '" + path + "' tracks 0:'" + track + "'", &status);
        ASSERT_EQ(status, 0) << out;
        std::vector<test_nal> got = split_annexb(read_file(track));
        std::vector<test_nal> sent = split_annexb(run.annexb);
        // mkvextract writes the parameter sets from the codec private data
        // and drops nothing else that was stored: compare the units that
        // went into frames, in order.
        auto frame_units = [](const std::vector<test_nal> &v) {
            std::vector<std::pair<int, std::vector<uint8_t>>> out;
            for (const test_nal &n : v)
                if (n.type == 1 || n.type == 5 || n.type == 6) out.push_back({n.type, n.rbsp});
            return out;
        };
        EXPECT_EQ(frame_units(got), frame_units(sent));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].type, 7) << "the track starts with the SPS";
        remove(track.c_str());
        remove(path.c_str());
    }
}

TEST(MkvOutput, DisplaySizeAndFrameDurationFromTheParameters) {
    const struct {
        int width, height, sar_w, sar_h, fps_num, fps_den;
        uint64_t display_w, display_h;
        int64_t frame_duration;  // -1: no DefaultDuration element
    } rows[] = {
        {720, 576, 4, 3, 25, 1, 5, 3, 40000000},          // 2880x1728 reduced by 576
        {720, 576, 0, 3, 30, 1, 5, 4, 33333333},          // SAR not applied; duration truncated
        {720, 576, -4, 3, 30000, 1001, 5, 4, 33366666},   // a negative SAR is not applied either
        {16384, 16, 1000000, 3, 24, 1, 1024000000, 3, 41666666},  // 16 384 000 000 needs 64 bits
        {64, 48, 1, 1, 0, 1, 4, 3, -1},                   // no rate: no default duration
        {64, 48, 1, 1, 25, 0, 4, 3, -1},                  // a zero denominator neither
    };
    // The coded pictures are 16x16 in each row. Only the parameters change below, so matching
    // sizes in the header show that they come from there and not from the SPS.
    const h264_stream s = make_stream(16, 16, 2, 2);
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " sar " +
                     std::to_string(row.sar_w) + ":" + std::to_string(row.sar_h) + " fps " +
                     std::to_string(row.fps_num) + "/" + std::to_string(row.fps_den));
        vorq_params p = stream_params(s, row.fps_num, row.fps_den, row.sar_w, row.sar_h);
        p.width = row.width;
        p.height = row.height;
        const std::string path = temp_path("display.mkv");
        const mkv_run run = write_through_mkv_output(path, s, p);
        EXPECT_EQ(run.close_result, 0);
        parsed_mkv m;
        parse_mkv(path, m);
        if (HasFatalFailure()) return;
        EXPECT_EQ(m.f.uint(*find(m.video, 0xB0)), (uint64_t)row.width);
        EXPECT_EQ(m.f.uint(*find(m.video, 0xBA)), (uint64_t)row.height);
        EXPECT_EQ(m.f.uint(*find(m.video, 0x54B0)), row.display_w);
        EXPECT_EQ(m.f.uint(*find(m.video, 0x54BA)), row.display_h);
        const element *dd = find(m.track, 0x23E383);
        if (row.frame_duration < 0) {
            EXPECT_EQ(dd, nullptr);
            // Timestamps count whole presentation numbers in seconds.
            ASSERT_EQ(m.blocks.size(), 2u);
            // For 0/1 the second picture has the number 1 and lies at one second, or 20 000 units.
            // For 25/0 its number is 1 * 0, so both pictures lie at 0.
            EXPECT_EQ(m.blocks[1].timecode, (int64_t)row.fps_den * 1000000000 / 50000);
        } else {
            ASSERT_NE(dd, nullptr);
            EXPECT_EQ(m.f.uint(*dd), (uint64_t)row.frame_duration);
        }
        remove(path.c_str());
    }
}

TEST(MkvOutput, KeepsFirstParameterSetsAndWaitsForSizes) {
    // Both pictures of this stream are IDRs, so the second one can be written after a foreign SPS
    // without referring back to anything.
    const h264_stream a = make_stream(32, 32, 2, 1, 10);
    const h264_stream b = make_stream(32, 32, 1, 1, 30);  // another level: another SPS
    const std::string path = temp_path("units.mkv");
    void *h = nullptr;
    ASSERT_EQ(mkv_output.open_output(path.c_str(), &h), 0);
    auto put = [&](const std::vector<uint8_t> &nal) {
        std::vector<uint8_t> u = start_coded(nal);
        return mkv_output.write_nal(h, u.data(), (int)u.size());
    };
    // Before the sizes are known the header cannot be written: the unit
    // that completes the parameter sets fails, and the next one retries.
    EXPECT_EQ(put(a.sps), (int)a.sps.size() + 4);
    EXPECT_EQ(put(a.pps), -1);
    vorq_params p = stream_params(a, 25, 1);
    ASSERT_EQ(mkv_output.set_output_param(h, &p), 0);
    // This slice triggers the second attempt: the sizes are known now and both parameter sets were
    // kept, so the header goes out before the frame. The refused PPS need not be sent again.
    EXPECT_EQ(put(a.slices[0]), (int)a.slices[0].size() + 4);
    vorq_picture pic = {};
    pic.type = VORQ_TYPE_IDR;
    ASSERT_EQ(mkv_output.end_output_picture(h, &pic), 0);
    // A later SPS is accepted with its full length, but the checks below show that the header
    // still holds the first one.
    EXPECT_EQ(put(b.sps), (int)b.sps.size() + 4);
    EXPECT_EQ(put(a.slices[1]), (int)a.slices[1].size() + 4);
    pic.pts = 1;
    ASSERT_EQ(mkv_output.end_output_picture(h, &pic), 0);
    const uint8_t tiny[4] = {0, 0, 0, 1};
    EXPECT_EQ(mkv_output.write_nal(h, tiny, 4), -1) << "a start code without a unit";
    // Unlike the refused calls of the bare writer, the two refused units above do not make closing
    // fail: the header was written on the second attempt, and the bare start code left the file as
    // it was.
    ASSERT_EQ(mkv_output.close_output(h), 0);

    parsed_mkv m;
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> priv = m.f.bytes(*find(m.track, 0x63A2));
    // Six fixed bytes and the 16-bit length come before the SPS, so it starts at offset 8.
    ASSERT_GT(priv.size(), 8 + a.sps.size());
    EXPECT_EQ(priv[3], 10) << "level of the first SPS";
    EXPECT_EQ(std::vector<uint8_t>(priv.begin() + 8, priv.begin() + 8 + a.sps.size()), a.sps);
    EXPECT_EQ(m.blocks.size(), 2u);
    remove(path.c_str());
}

TEST(MkvOutput, OutputFailuresAreReported) {
    // Starts as a non-null value, so the check for nullptr proves that a failed open sets the
    // handle itself.
    void *h = reinterpret_cast<void *>(1);
    EXPECT_NE(mkv_output.open_output("/nonexistent-dir/out.mkv", &h), 0);
    EXPECT_EQ(h, nullptr);

    const h264_stream s = make_stream(48, 32, 40, 10);
    // Which call notices the full device depends on buffering, so only the result of closing is
    // required.
    mkv_run run = write_through_mkv_output("/dev/full", s, stream_params(s, 25, 1));
    EXPECT_EQ(run.close_result, -1);

    // Pictures whose parameter sets never came: nothing playable was written.
    const std::string path = temp_path("nosps.mkv");
    ASSERT_EQ(mkv_output.open_output(path.c_str(), &h), 0);
    vorq_params p = stream_params(s, 25, 1);
    ASSERT_EQ(mkv_output.set_output_param(h, &p), 0);
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> u = start_coded(s.slices[i]);
        // The results of the single calls are left open on purpose of the check: what has to
        // report the loss is close_output.
        mkv_output.write_nal(h, u.data(), (int)u.size());
        vorq_picture pic = {};
        pic.pts = i;
        mkv_output.end_output_picture(h, &pic);
    }
    EXPECT_EQ(mkv_output.close_output(h), -1);

    // A picture end without any slice data.
    ASSERT_EQ(mkv_output.open_output(path.c_str(), &h), 0);
    ASSERT_EQ(mkv_output.set_output_param(h, &p), 0);
    vorq_picture pic = {};
    // The failed picture end is remembered, and closing the file reports it again.
    EXPECT_EQ(mkv_output.end_output_picture(h, &pic), -1);
    EXPECT_EQ(mkv_output.close_output(h), -1);
    remove(path.c_str());
}

// The real encoder through the command line: the same pictures into a
// byte stream and into Matroska. The Matroska header carries the encoder's
// validated settings (an over-long SAR is reduced by the encoder before it
// reaches the display size), the blocks carry the driver's timestamps, and
// the track that mkvextract gives back decodes to the same pictures as the
// byte stream.
TEST(MkvOutput, EncodedClipsRoundTripAtCommonRates) {
    // Both checks come before any file is created, so a skip leaves nothing behind.
    if (!have_tool("mkvinfo") || !have_tool("mkvextract")) GTEST_SKIP() << "mkvtoolnix is not installed";
    if (!openh264_available()) GTEST_SKIP() << "libopenh264 is not available";
    const int width = 64, height = 48, frames = 12;
    const struct {
        int num, den;
        const char *options;
        int64_t frame_duration;
        uint64_t display_w, display_h;
    } rows[] = {
        {25, 1, "", 40000000, 4, 3},
        {30000, 1001, "--sar 16:11", 33366666, 64, 33},     // 1024:528 reduced
        {60, 1, "--sar 100000:3", 16666666, 200000, 3},     // the encoder's 50000:1, not 100000:3
        {25, 1, "--bframes 2", 40000000, 4, 3},             // blocks in coding order
    };
    const std::string clip = temp_path("clip.yuv");
    {
        const std::vector<uint8_t> pixels = synth_clip(width, height, frames);
        FILE *f = fopen(clip.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(pixels.data(), 1, pixels.size(), f), pixels.size());
        // Closing flushes the clip to disk, which has to happen before the encoder opens it.
        fclose(f);
    }
    for (const auto &row : rows) {
        const std::string rate = std::to_string(row.num) + "/" + std::to_string(row.den);
        SCOPED_TRACE(rate);
        const std::string mkv = temp_path("enc.mkv"), h264 = temp_path("enc.264"), track = temp_path("enc_track.h264");
        // Both runs get the same options and the same input, since the slices of the two outputs
        // are compared byte for byte further down.
        const std::string opts = " --no-cabac --keyint 5 --fps " + rate + " " + row.options;
        const std::string input = " '" + clip + "' " + std::to_string(width) + "x" + std::to_string(height);
        int status;
        std::string out = run_command(std::string(VORQ_BINARY) + opts + " -o '" + mkv + "'" + input, &status);
        ASSERT_EQ(status, 0) << out;
        out = run_command(std::string(VORQ_BINARY) + opts + " -o '" + h264 + "'" + input, &status);
        ASSERT_EQ(status, 0) << out;

        parsed_mkv m;
        parse_mkv(mkv, m);
        if (HasFatalFailure()) return;
        ebml_file &f = m.f;
        EXPECT_EQ(f.uint(*find(m.track, 0x23E383)), (uint64_t)row.frame_duration);
        EXPECT_EQ(f.uint(*find(m.video, 0xB0)), (uint64_t)width);
        EXPECT_EQ(f.uint(*find(m.video, 0xBA)), (uint64_t)height);
        EXPECT_EQ(f.uint(*find(m.video, 0x54B0)), row.display_w);
        EXPECT_EQ(f.uint(*find(m.video, 0x54BA)), row.display_h);
        ASSERT_EQ(m.blocks.size(), (size_t)frames);
        // Blocks come in coding order, each at its presentation time.
        std::vector<int64_t> want_timecodes, timecodes;
        int64_t last_ns = 0;
        for (int i = 0; i < frames; i++) {
            // After the loop this holds the time of the last picture in presentation order, from
            // which the expected duration is computed.
            last_ns = (int64_t)((long double)i * row.den * 1e9L / row.num);
            want_timecodes.push_back(last_ns / 50000);
        }
        int idr_count = 0;
        for (int i = 0; i < frames; i++) {
            const block &b = m.blocks[i];
            timecodes.push_back(b.timecode);
            bool idr = false;
            // Walks the length-prefixed units of one block. The condition leaves room for the four
            // length bytes and at least the header byte that is read after them.
            for (size_t at = 0; at + 4 < b.data.size();) {
                // The first byte is widened before the shift so that a value of 0x80 or more
                // cannot run into the sign bit of an int.
                const size_t n = (size_t)b.data[at] << 24 | b.data[at + 1] << 16 | b.data[at + 2] << 8 | b.data[at + 3];
                idr = idr || (b.data[at + 4] & 0x1F) == 5;
                at += 4 + n;
            }
            EXPECT_EQ(b.has_reference, !idr) << i << ": exactly the IDR pictures are key frames";
            idr_count += idr;
        }
        EXPECT_GE(idr_count, 2) << "keyint 5";
        // With B pictures the blocks are not stored in order of time. Sorting reduces the
        // comparison to the question whether each presentation time occurs exactly once.
        std::sort(timecodes.begin(), timecodes.end());
        EXPECT_EQ(timecodes, want_timecodes);
        EXPECT_NEAR(f.flt(*find(m.info, 0x4489)), (double)(last_ns + row.frame_duration) / 50000, 0.01);

        out = run_command("mkvinfo '" + mkv + "'", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
        out = run_command("mkvextract '" + mkv + "' tracks 0:'" + track + "'", &status);
        ASSERT_EQ(status, 0) << out;

        const std::vector<uint8_t> extracted = read_file(track), direct = read_file(h264);
        // Only the coded pictures are compared here; parameter sets, delimiters and SEI units may
        // be arranged differently in the two streams.
        auto slices = [](const std::vector<uint8_t> &stream) {
            std::vector<std::vector<uint8_t>> v;
            for (const test_nal &n : split_annexb(stream))
                if (n.type == 1 || n.type == 5) v.push_back(n.rbsp);
            return v;
        };
        EXPECT_EQ(slices(extracted), slices(direct));
        // Equal slices alone do not show that the extracted parameter sets fit them, so both
        // streams are decoded as well.
        const decode_result from_mkv = decode_openh264(extracted), from_h264 = decode_openh264(direct);
        ASSERT_TRUE(from_h264.ok) << from_h264.error;
        ASSERT_TRUE(from_mkv.ok) << from_mkv.error;
        EXPECT_EQ(from_mkv.pictures.size(), (size_t)frames);
        EXPECT_EQ(compare_pictures(rate, "openh264", from_h264.pictures, from_mkv.pictures), "");
        remove(mkv.c_str());
        remove(h264.c_str());
        remove(track.c_str());
    }
    remove(clip.c_str());
}

// ---- seeking: segment size, SeekHead and Cues ------------------------------

// What mkvtoolnix says about a file: "" when mkvinfo and mkvmerge -J read it
// without an error or a warning; "skip" when they are not installed.
std::string mkvtoolnix_complaints(const std::string &path) {
    // The caller has to treat "skip" as no result, neither as clean nor as a complaint.
    if (!have_tool("mkvinfo") || !have_tool("mkvmerge")) return "skip";
    int status;
    std::string out = run_command("mkvinfo '" + path + "'", &status);
    // The text is searched in addition to the status, so a message counts even when the tool ends
    // with 0.
    if (status != 0 || out.find("rror") != std::string::npos || out.find("arning") != std::string::npos)
        return "mkvinfo: " + out;
    out = run_command("mkvmerge -J '" + path + "'", &status);
    // Spaces and line breaks are removed, so the searches below do not depend on how the JSON is
    // laid out.
    std::string flat;
    for (char c : out)
        if (c != ' ' && c != '\n') flat += c;
    if (status != 0 || flat.find("\"errors\":[]") == std::string::npos ||
        flat.find("\"warnings\":[]") == std::string::npos || flat.find("\"recognized\":true") == std::string::npos)
        return "mkvmerge -J: " + out;
    return "";
}

// As a macro it reports failures at the line of the test that uses it, and the do-while makes it a
// single statement. The argument is evaluated again when a failure is printed, so it should be a
// plain variable.
#define EXPECT_MKVTOOLNIX_CLEAN(path)                                  \
    do {                                                               \
        const std::string complaints_ = mkvtoolnix_complaints(path);  \
        if (complaints_ != "skip") {                                   \
            EXPECT_EQ(complaints_, "") << path;                        \
        }                                                              \
    } while (0)

std::vector<frame_in> clip_frames(int count, int key_every) {
    std::vector<frame_in> frames;
    // With key_every = 0 no frame is a key frame; the first operand of && then also prevents the
    // division by zero.
    for (int i = 0; i < count; i++) frames.push_back({(int64_t)i * 40000000, key_every && i % key_every == 0, 16});
    return frames;
}

TEST(MatroskaWriter, RegularFileGetsSizeSeekHeadAndCues) {
    const std::string path = temp_path("seek.mkv");
    // 41 frames per cluster (the 16-bit block offset): clusters at frames 0,
    // 41 and 82; key frames every 25.
    write_frames(path, clip_frames(100, 25));
    parsed_mkv m;
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    expect_seekable(m);
    ASSERT_EQ(m.cluster_positions.size(), 3u);
    ASSERT_EQ(m.cues.size(), 4u);
    // Indices of clusters, one per cue: key frames 0 and 25 lie in the first cluster (0 to 40), 50
    // and 75 in the second (41 to 81). The third has no key frame and no cue.
    const uint64_t want_clusters[] = {0, 0, 1, 1};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(m.cues[i].time, i * 25 * 800) << i;
        EXPECT_EQ(m.cues[i].cluster_position, m.cluster_positions[want_clusters[i]]) << i;
    }
    EXPECT_EQ(m.f.flt(*find(m.info, 0x4489)), 80000.0f);
    EXPECT_MKVTOOLNIX_CLEAN(path);

    // Without a single key frame there are no Cues; a Void fills the rest of
    // the SeekHead's room.
    write_frames(path, clip_frames(10, 0));
    m = parsed_mkv();
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    expect_seekable(m);
    // Info and Tracks only, as there are no Cues to point to.
    EXPECT_EQ(m.seek_entries.size(), 2u);
    EXPECT_MKVTOOLNIX_CLEAN(path);
    remove(path.c_str());
}

// A file read while the writer is still open is what a killed encode
// leaves: every closed cluster is on disk and the file reads to the last
// of them.
TEST(MatroskaWriter, UnfinishedFileReadsToItsLastCluster) {
    const std::string path = temp_path("unfinished.mkv"), copy = temp_path("unfinished_copy.mkv");
    mkv_writer *w = mkv_writer_create(path.c_str());
    ASSERT_NE(w, nullptr);
    const uint8_t priv[3] = {1, 2, 3};
    ASSERT_EQ(mkv_write_header(w, "vorq", "V_MPEG4/ISO/AVC", priv, 3, 40000000, 50000, 16, 16, 1, 1), 0);
    const std::vector<uint8_t> data(16, 9);
    for (const frame_in &fr : clip_frames(100, 25)) {
        ASSERT_EQ(mkv_start_frame(w), 0);
        ASSERT_EQ(mkv_add_frame_data(w, data.data(), data.size()), 0);
        ASSERT_EQ(mkv_set_frame_flags(w, fr.timestamp, fr.key), 0);
    }
    {
        // The copy is taken before mkv_close, so it shows what is on disk at that moment, without
        // whatever the writer still holds in memory.
        std::ofstream out(copy, std::ios::binary);
        const std::vector<uint8_t> bytes = read_file(path);
        out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    }
    ASSERT_EQ(mkv_close(w), 0);

    parsed_mkv m;
    parse_mkv(copy, m);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(m.segment.unknown_size);
    // Eight bytes leave room for any later size to be written in place, without moving the data
    // behind it.
    EXPECT_EQ(m.segment.size_len, 8);
    EXPECT_TRUE(m.has_void) << "the SeekHead's room";
    EXPECT_FALSE(m.has_cues);
    EXPECT_EQ(find(m.info, 0x4489), nullptr) << "no duration before the end is known";
    // Two clusters of 41 frames. The 18 frames of the open cluster are not in the file yet.
    EXPECT_EQ(m.blocks.size(), 82u) << "the two closed clusters";
    EXPECT_MKVTOOLNIX_CLEAN(copy);

    m = parsed_mkv();
    parse_mkv(path, m);
    if (HasFatalFailure()) return;
    expect_seekable(m);
    EXPECT_EQ(m.blocks.size(), 100u);
    remove(path.c_str());
    remove(copy.c_str());
}

TEST(MatroskaWriter, PipeKeepsTheUnknownSizeSegment) {
    const std::string fifo = temp_path("pipe.mkv"), saved = temp_path("piped.mkv");
    // mkfifo fails if the name exists, for instance after an aborted run.
    remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> got;
    // The reader has to run beside the writer: opening a FIFO for writing normally waits until
    // someone opens it for reading, and its buffer is limited.
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    write_frames(fifo, clip_frames(100, 25));
    // The reader sees the end of the data when the writer closes the pipe. Only after the join may
    // got be used, because the thread fills it without a lock.
    reader.join();
    remove(fifo.c_str());
    {
        std::ofstream out(saved, std::ios::binary);
        out.write((const char *)got.data(), (std::streamsize)got.size());
    }
    parsed_mkv m;
    parse_mkv(saved, m);
    if (HasFatalFailure()) return;
    expect_streamed(m);
    EXPECT_EQ(m.blocks.size(), 100u);
    EXPECT_MKVTOOLNIX_CLEAN(saved);
    remove(saved.c_str());
}

// The Cues and the header patches are written at close: a file that cannot
// grow any more makes close fail, not succeed with a broken file.
TEST(MatroskaWriter, FailedWritesAtCloseAreErrors) {
    const std::string path = temp_path("limit.mkv");
    write_frames(path, clip_frames(100, 25));
    // The size of an undisturbed file is the measure for the limits below, so the loop has to
    // write the same header and frames as write_frames.
    const off_t full = (off_t)read_file(path).size();
    // Exceeding the limit raises this signal, which ends the process by default. Ignored, it lets
    // the write fail with an error that the writer can report. The setting stays in force for the
    // rest of the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // One limit cuts off just the last byte, the other the last 40. Both have to lie in what is
    // written at close, which the check of failed at the end of the loop confirms.
    for (off_t cut : {full - 1, full - 40}) {
        struct rlimit lim = old;
        // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
        // without privileges.
        lim.rlim_cur = (rlim_t)cut;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        mkv_writer *w = mkv_writer_create(path.c_str());
        ASSERT_NE(w, nullptr);
        const uint8_t priv[3] = {1, 2, 3};
        int failed = mkv_write_header(w, "vorq", "V_MPEG4/ISO/AVC", priv, 3, 40000000, 50000, 255, 256, 4, 3) != 0;
        std::vector<uint8_t> data(16);
        const std::vector<frame_in> frames = clip_frames(100, 25);
        for (size_t i = 0; i < frames.size(); i++) {
            for (size_t k = 0; k < data.size(); k++) data[k] = (uint8_t)(k * 3 + i);
            failed += mkv_start_frame(w) != 0;
            failed += mkv_add_frame_data(w, data.data(), data.size()) != 0;
            failed += mkv_set_frame_flags(w, frames[i].timestamp, frames[i].key) != 0;
        }
        EXPECT_EQ(mkv_close(w), -1) << "file limited to " << cut << " of " << full << " bytes";
        // Restored before the next check, so that no other file written by this process is
        // affected.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_EQ(failed, 0) << "everything before close fits";
    }
    remove(path.c_str());
}

// Ctrl-C in the middle of an encode into Matroska: the encoder stops
// cleanly and the file is finished, seekable and clean for mkvtoolnix.
TEST(MkvOutput, InterruptedEncodeLeavesAFinishedFile) {
    if (!have_tool("mkvinfo")) GTEST_SKIP() << "mkvtoolnix is not installed";
    const std::string out = temp_path("interrupt.mkv");
    scratch_dir d;
    const cli_result r = run_vorq_interrupted({"--progress", "--keyint", "10", "-o", out, "-", "64x48"}, d.path,
                                              synth_clip(64, 48, 60), "encoded frames: 60,");
    EXPECT_EQ(r.status, 0) << r.err;
    parsed_mkv m;
    parse_mkv(out, m);
    if (HasFatalFailure()) return;
    expect_seekable(m);
    EXPECT_EQ(m.blocks.size(), 60u);
    // Sixty pictures with a key frame at least every ten give six or more; the encoder may add
    // others.
    EXPECT_GE(m.cues.size(), 6u) << "keyint 10";
    EXPECT_MKVTOOLNIX_CLEAN(out);
    remove(out.c_str());
}

}  // namespace
