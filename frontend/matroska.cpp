// Matroska writer: EBML elements built in nested in-memory contexts.
#include "frontend/matroska.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "core/vorq.h"

enum : uint32_t {
    ID_EBML = 0x1A45DFA3,
    ID_EBML_VERSION = 0x4286,
    ID_EBML_READ_VERSION = 0x42F7,
    ID_EBML_MAX_ID_LENGTH = 0x42F2,
    ID_EBML_MAX_SIZE_LENGTH = 0x42F3,
    ID_DOCTYPE = 0x4282,
    ID_DOCTYPE_VERSION = 0x4287,
    ID_DOCTYPE_READ_VERSION = 0x4285,
    ID_SEGMENT = 0x18538067,
    ID_INFO = 0x1549A966,
    ID_MUXING_APP = 0x4D80,
    ID_WRITING_APP = 0x5741,
    ID_TIMECODE_SCALE = 0x2AD7B1,
    ID_DURATION = 0x4489,
    ID_TRACKS = 0x1654AE6B,
    ID_TRACK_ENTRY = 0xAE,
    ID_TRACK_NUMBER = 0xD7,
    ID_TRACK_UID = 0x73C5,
    ID_TRACK_TYPE = 0x83,
    ID_FLAG_LACING = 0x9C,
    ID_CODEC_ID = 0x86,
    ID_CODEC_PRIVATE = 0x63A2,
    ID_DEFAULT_DURATION = 0x23E383,
    ID_VIDEO = 0xE0,
    ID_PIXEL_WIDTH = 0xB0,
    ID_PIXEL_HEIGHT = 0xBA,
    ID_DISPLAY_WIDTH = 0x54B0,
    ID_DISPLAY_HEIGHT = 0x54BA,
    ID_CLUSTER = 0x1F43B675,
    ID_TIMECODE = 0xE7,
    ID_BLOCK_GROUP = 0xA0,
    ID_BLOCK = 0xA1,
    ID_REFERENCE_BLOCK = 0xFB,
    ID_VOID = 0xEC,
    ID_SEEK_HEAD = 0x114D9B74,
    ID_SEEK = 0x4DBB,
    ID_SEEK_ID = 0x53AB,
    ID_SEEK_POSITION = 0x53AC,
    ID_CUES = 0x1C53BB6B,
    ID_CUE_POINT = 0xBB,
    ID_CUE_TIME = 0xB3,
    ID_CUE_TRACK_POSITIONS = 0xB7,
    ID_CUE_TRACK = 0xF7,
    ID_CUE_CLUSTER_POSITION = 0xF1,
};

// Room kept at the start of a seekable file's segment for the SeekHead
// written at close: three entries (Info, Tracks, Cues), each position in 8
// bytes so that the size never depends on the values.
static const int SEEK_ENTRY_BYTES = 21;  // Seek(2+1) SeekID(2+1+4) SeekPosition(2+1+8)
static const int SEEK_HEAD_RESERVED = 4 + 1 + 3 * SEEK_ENTRY_BYTES;
// A Duration element (2-byte ID, 1-byte size, 4-byte float), kept as a Void
// of the same length until close: a file whose encode never finished has no
// duration rather than a wrong one.
static const int DURATION_BYTES = 7;

// Block timecodes are 16-bit offsets from the cluster's timecode; a cluster
// is also closed once it holds this much, so that players can seek in steps.
static const int64_t CLUSTER_MAX_BYTES = 1 << 20;

struct ebml_context {
    ebml_context *next;
    ebml_context **prev_link;
    ebml_context *parent;
    mkv_writer *owner;
    uint32_t id;
    uint8_t *data;
    size_t size, capacity;
};

// A key frame: its time and the file position of its cluster (-1 until
// that cluster is written).
struct mkv_cue {
    int64_t timecode;
    int64_t cluster_pos;
};

struct mkv_writer {
    FILE *file;
    int64_t file_pos;         // bytes handed to the file so far
    int64_t duration_offset;  // file offset of the reserved Duration element
    // A regular file gets a segment size, a SeekHead and Cues at close; a
    // pipe (or any output that cannot seek back) keeps an unknown-size
    // segment with clusters only.
    int seekable;
    int64_t segment_size_offset;  // file offset of the 8-byte segment size
    int64_t segment_data;         // file offset of the segment's payload
    int64_t info_pos, tracks_pos; // file offsets of Info and Tracks
    mkv_cue *cues;
    size_t cue_count, cue_capacity;
    ebml_context *root;
    ebml_context *cluster;
    ebml_context *frame;
    ebml_context *free_list;
    ebml_context *active_list;
    int64_t default_duration;
    int64_t timescale;
    int64_t cluster_timecode;
    int64_t frame_timestamp;
    int64_t previous_timecode;
    int64_t max_timestamp;
    int header_written;
    int in_frame;
    int keyframe;
    int failed;  // sticky: a write or allocation failed, the file is damaged
};

static void list_unlink(ebml_context *c) {
    *c->prev_link = c->next;
    if (c->next) c->next->prev_link = c->prev_link;
}

static void list_push(ebml_context **head, ebml_context *c) {
    c->next = *head;
    c->prev_link = head;
    if (*head) (*head)->prev_link = &c->next;
    *head = c;
}

static ebml_context *ctx_create(mkv_writer *w, ebml_context *parent, uint32_t id) {
    ebml_context *c = w->free_list;
    if (c) {
        list_unlink(c);
    } else {
        c = (ebml_context *)vorq_malloc(sizeof(*c));
        if (!c) {
            w->failed = 1;
            return nullptr;
        }
        memset(c, 0, sizeof(*c));
    }
    c->parent = parent;
    c->owner = w;
    c->id = id;
    c->size = 0;
    list_push(&w->active_list, c);
    return c;
}

static void ctx_release(ebml_context *c) {
    c->size = 0;
    list_unlink(c);
    list_push(&c->owner->free_list, c);
}

static int ctx_reserve(ebml_context *c, size_t extra) {
    if (extra > SIZE_MAX - c->size) goto fail;
    {
        const size_t need = c->size + extra;
        if (need <= c->capacity) return 0;
        size_t cap = c->capacity ? c->capacity : 16;
        while (cap < need) {
            if (cap > SIZE_MAX / 2) goto fail;
            cap *= 2;
        }
        uint8_t *p = (uint8_t *)vorq_malloc(cap);
        if (!p) goto fail;
        if (c->size) memcpy(p, c->data, c->size);
        vorq_free(c->data);
        c->data = p;
        c->capacity = cap;
        return 0;
    }
fail:
    c->owner->failed = 1;
    return -1;
}

static int ctx_append(ebml_context *c, const void *data, size_t n) {
    if (ctx_reserve(c, n)) return -1;
    if (n) memcpy(c->data + c->size, data, n);
    c->size += n;
    return 0;
}

static int put_byte(ebml_context *c, uint8_t b) { return ctx_append(c, &b, 1); }

static int put_id(ebml_context *c, uint32_t id) {
    uint8_t b[4];
    int n = id > 0xFFFFFF ? 4 : id & 0xFF0000 ? 3 : id & 0xFF00 ? 2 : 1;
    for (int i = 0; i < n; i++) b[i] = (uint8_t)(id >> (8 * (n - 1 - i)));
    return ctx_append(c, b, (size_t)n);
}

// Bytes of the EBML variable-length size. The all-ones value of each length
// means "unknown size", so each length holds one value less than its bits
// allow (126, not 127, in one byte).
static int size_length(uint64_t s) {
    for (int n = 1; n <= 8; n++)
        if (s < (((uint64_t)1 << (7 * n)) - 1)) return n;
    return 0;  // not representable
}

static int put_size(ebml_context *c, uint64_t s) {
    const int n = size_length(s);
    if (!n) {
        c->owner->failed = 1;
        return -1;
    }
    uint8_t b[8];
    for (int i = 0; i < n; i++) b[i] = (uint8_t)(s >> (8 * (n - 1 - i)));
    b[0] |= (uint8_t)(0x80 >> (n - 1));
    return ctx_append(c, b, (size_t)n);
}

static int put_element(ebml_context *c, uint32_t id, const void *data, size_t n) {
    if (put_id(c, id) || put_size(c, n)) return -1;
    return ctx_append(c, data, n);
}

static int put_uint(ebml_context *c, uint32_t id, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * (7 - i)));
    int skip = 0;
    while (skip < 7 && b[skip] == 0) skip++;
    return put_element(c, id, b + skip, (size_t)(8 - skip));
}

// Bytes of the shortest two's-complement form of v.
static int sint_bytes(int64_t v, uint8_t b[8]) {
    const uint64_t u = (uint64_t)v;
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(u >> (8 * (7 - i)));
    int skip = 0;
    if (v < 0)
        while (skip < 7 && b[skip] == 0xFF && (b[skip + 1] & 0x80)) skip++;
    else
        while (skip < 7 && b[skip] == 0x00 && !(b[skip + 1] & 0x80)) skip++;
    return skip;
}

static int put_sint(ebml_context *c, uint32_t id, int64_t v) {
    uint8_t b[8];
    const int skip = sint_bytes(v, b);
    return put_element(c, id, b + skip, (size_t)(8 - skip));
}

static void float_bytes(float f, uint8_t b[4]) {
    uint32_t u;
    memcpy(&u, &f, 4);
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(u >> (8 * (3 - i)));
}

static int put_string(ebml_context *c, uint32_t id, const char *s) {
    return put_element(c, id, s, strlen(s));
}

static int file_write(mkv_writer *w, const void *data, size_t n) {
    if (w->failed) return -1;
    if (n && fwrite(data, 1, n, w->file) != n) {
        w->failed = 1;
        return -1;
    }
    w->file_pos += (int64_t)n;
    return 0;
}

static int root_flush(mkv_writer *w) {
    ebml_context *r = w->root;
    const int ret = file_write(w, r->data, r->size);
    r->size = 0;
    return ret;
}

// Moves a finished element into its parent (ID, size, payload) and recycles
// the context.
// Position in the file that the next byte put into the root will take.
static int64_t root_pos(const mkv_writer *w) { return w->file_pos + (int64_t)w->root->size; }

static int ctx_close(ebml_context *c) {
    int ret = 0;
    ebml_context *p = c->parent;
    if (c->id && (put_id(p, c->id) || put_size(p, c->size))) ret = -1;
    if (!ret) ret = ctx_append(p, c->data, c->size);
    ctx_release(c);
    return ret;
}

mkv_writer *mkv_writer_create(const char *filename) {
    mkv_writer *w = (mkv_writer *)vorq_malloc(sizeof(*w));
    if (!w) return nullptr;
    memset(w, 0, sizeof(*w));
    w->timescale = 1000000;
    w->root = ctx_create(w, nullptr, 0);
    if (w->root) w->file = fopen(filename, "wb");
    struct stat st;
    if (w->file) w->seekable = fstat(fileno(w->file), &st) == 0 && S_ISREG(st.st_mode);
    if (!w->file) {
        if (w->root) {
            vorq_free(w->root->data);
            vorq_free(w->root);
        }
        vorq_free(w);
        return nullptr;
    }
    return w;
}

int mkv_write_header(mkv_writer *w, const char *writing_app, const char *codec_id,
                     const void *codec_private, size_t codec_private_size,
                     int64_t default_duration, int64_t timescale,
                     uint64_t pixel_width, uint64_t pixel_height,
                     uint64_t display_width, uint64_t display_height) {
    if (w->header_written || w->failed) return -1;
    if (timescale <= 0 || default_duration < 0) {
        w->failed = 1;
        return -1;
    }
    w->timescale = timescale;
    w->default_duration = default_duration;
    ebml_context *root = w->root;

    ebml_context *c = ctx_create(w, root, ID_EBML);
    if (!c) return -1;
    if (put_uint(c, ID_EBML_VERSION, 1) || put_uint(c, ID_EBML_READ_VERSION, 1) ||
        put_uint(c, ID_EBML_MAX_ID_LENGTH, 4) || put_uint(c, ID_EBML_MAX_SIZE_LENGTH, 8) ||
        put_string(c, ID_DOCTYPE, "matroska") || put_uint(c, ID_DOCTYPE_VERSION, 1) ||
        put_uint(c, ID_DOCTYPE_READ_VERSION, 1) || ctx_close(c))
        return -1;

    if (put_id(root, ID_SEGMENT)) return -1;
    if (w->seekable) {
        // Eight bytes of "unknown size" until close writes the real one: an
        // encode that never gets there still leaves a readable file.
        static const uint8_t unknown[8] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        w->segment_size_offset = root_pos(w);
        if (ctx_append(root, unknown, 8)) return -1;
        w->segment_data = root_pos(w);
        uint8_t pad[SEEK_HEAD_RESERVED] = {};
        if (put_id(root, ID_VOID) || put_size(root, SEEK_HEAD_RESERVED - 2) ||
            ctx_append(root, pad, SEEK_HEAD_RESERVED - 2))
            return -1;
    } else {
        if (put_byte(root, 0xFF)) return -1;
        w->segment_data = root_pos(w);
    }

    if (!(c = ctx_create(w, root, ID_INFO))) return -1;
    if (put_string(c, ID_MUXING_APP, "Brusk Matroska Writer b0") ||
        put_string(c, ID_WRITING_APP, writing_app) || put_uint(c, ID_TIMECODE_SCALE, (uint64_t)timescale))
        return -1;
    if (w->seekable) {
        // The Duration's place; its value is only known at close. Output
        // that cannot seek back has no Duration at all.
        uint8_t pad[DURATION_BYTES - 2] = {};
        if (put_id(c, ID_VOID) || put_size(c, DURATION_BYTES - 2) || ctx_append(c, pad, DURATION_BYTES - 2))
            return -1;
    }
    w->info_pos = root_pos(w);
    if (ctx_close(c)) return -1;
    // The reserved Duration is the last child of Info, so it ends the root
    // buffer at this point.
    w->duration_offset = root_pos(w) - DURATION_BYTES;

    w->tracks_pos = root_pos(w);
    if (!(c = ctx_create(w, root, ID_TRACKS))) return -1;
    ebml_context *entry = ctx_create(w, c, ID_TRACK_ENTRY);
    if (!entry) return -1;
    if (put_uint(entry, ID_TRACK_NUMBER, 1) || put_uint(entry, ID_TRACK_UID, 1) ||
        put_uint(entry, ID_TRACK_TYPE, 1) || put_uint(entry, ID_FLAG_LACING, 0) ||
        put_string(entry, ID_CODEC_ID, codec_id))
        return -1;
    if (codec_private_size && put_element(entry, ID_CODEC_PRIVATE, codec_private, codec_private_size)) return -1;
    if (default_duration && put_uint(entry, ID_DEFAULT_DURATION, (uint64_t)default_duration)) return -1;
    ebml_context *video = ctx_create(w, entry, ID_VIDEO);
    if (!video) return -1;
    if (put_uint(video, ID_PIXEL_WIDTH, pixel_width) || put_uint(video, ID_PIXEL_HEIGHT, pixel_height) ||
        put_uint(video, ID_DISPLAY_WIDTH, display_width) || put_uint(video, ID_DISPLAY_HEIGHT, display_height) ||
        ctx_close(video) || ctx_close(entry) || ctx_close(c))
        return -1;

    if (root_flush(w)) return -1;
    w->header_written = 1;
    return 0;
}

// Each closed cluster reaches the file at once: a process that is killed
// leaves every cluster before the open one complete on disk.
static int cluster_close(mkv_writer *w) {
    ebml_context *c = w->cluster;
    w->cluster = nullptr;
    const int64_t pos = root_pos(w);
    for (size_t i = w->cue_count; i > 0 && w->cues[i - 1].cluster_pos < 0; i--) w->cues[i - 1].cluster_pos = pos;
    if (ctx_close(c) || root_flush(w)) return -1;
    if (fflush(w->file)) {
        w->failed = 1;
        return -1;
    }
    return 0;
}

static int add_cue(mkv_writer *w, int64_t timecode) {
    if (w->cue_count == w->cue_capacity) {
        const size_t cap = w->cue_capacity ? 2 * w->cue_capacity : 64;
        mkv_cue *p = cap <= SIZE_MAX / sizeof(mkv_cue) ? (mkv_cue *)vorq_malloc(cap * sizeof(mkv_cue)) : nullptr;
        if (!p) {
            w->failed = 1;
            return -1;
        }
        if (w->cue_count) memcpy(p, w->cues, w->cue_count * sizeof(mkv_cue));
        vorq_free(w->cues);
        w->cues = p;
        w->cue_capacity = cap;
    }
    w->cues[w->cue_count++] = {timecode, -1};
    return 0;
}

static int frame_flush(mkv_writer *w) {
    if (!w->in_frame) return 0;
    w->in_frame = 0;
    // Frame bytes that arrive before the header would land in front of the
    // EBML header: the file would be unreadable.
    if (!w->header_written || w->failed) {
        w->failed = 1;
        return -1;
    }
    const int64_t t = w->frame_timestamp / w->timescale;
    int64_t delta = t - w->cluster_timecode;
    if (w->cluster && (delta > 32767 || delta < -32768) && cluster_close(w)) return -1;
    if (!w->cluster) {
        w->cluster_timecode = t;
        if (!(w->cluster = ctx_create(w, w->root, ID_CLUSTER))) return -1;
        if (put_uint(w->cluster, ID_TIMECODE, (uint64_t)t)) return -1;
        delta = 0;
    }

    ebml_context *c = w->cluster;
    const uint8_t *data = w->frame ? w->frame->data : nullptr;
    const uint64_t n = w->frame ? w->frame->size : 0;
    const uint64_t block_size = n + 4;
    const int block_size_len = size_length(block_size);
    if (!block_size_len) {
        w->failed = 1;
        return -1;
    }
    uint64_t group_size = n + 5 + (uint64_t)block_size_len;
    const int64_t r = w->previous_timecode - w->cluster_timecode - delta;
    if (!w->keyframe) {
        uint8_t b[8];
        group_size += 2 + (uint64_t)(8 - sint_bytes(r, b));
    }
    const uint8_t block_head[4] = {0x81, (uint8_t)((uint64_t)delta >> 8), (uint8_t)delta, 0};
    if (put_id(c, ID_BLOCK_GROUP) || put_size(c, group_size) || put_id(c, ID_BLOCK) ||
        put_size(c, block_size) || ctx_append(c, block_head, 4) || ctx_append(c, data, n))
        return -1;
    if (w->frame) w->frame->size = 0;
    if (!w->keyframe && put_sint(c, ID_REFERENCE_BLOCK, r)) return -1;
    if (w->keyframe && w->seekable && add_cue(w, w->cluster_timecode + delta)) return -1;

    w->previous_timecode = w->cluster_timecode + delta;
    if ((int64_t)c->size > CLUSTER_MAX_BYTES && cluster_close(w)) return -1;
    return 0;
}

int mkv_start_frame(mkv_writer *w) {
    if (frame_flush(w)) return -1;
    w->in_frame = 1;
    w->keyframe = 0;
    return 0;
}

int mkv_add_frame_data(mkv_writer *w, const void *data, size_t size) {
    if (!w->in_frame) return -1;
    if (!w->frame && !(w->frame = ctx_create(w, nullptr, 0))) return -1;
    return ctx_append(w->frame, data, size);
}

int mkv_set_frame_flags(mkv_writer *w, int64_t timestamp, int keyframe) {
    // A frame without its timestamp would be written at a wrong time.
    if (!w->in_frame || timestamp < 0) {
        w->failed = 1;
        return -1;
    }
    w->frame_timestamp = timestamp;
    w->keyframe = keyframe;
    if (timestamp > w->max_timestamp) w->max_timestamp = timestamp;
    return 0;
}

static void free_list_all(ebml_context *c) {
    while (c) {
        ebml_context *next = c->next;
        vorq_free(c->data);
        vorq_free(c);
        c = next;
    }
}

// Overwrites bytes already in the file.
static int patch(mkv_writer *w, int64_t offset, const uint8_t *data, size_t n) {
    if (fseeko(w->file, (off_t)offset, SEEK_SET) || fwrite(data, 1, n, w->file) != n) {
        w->failed = 1;
        return -1;
    }
    return 0;
}

// An unsigned integer element in exactly 8 value bytes.
static int put_uint8(ebml_context *c, uint32_t id, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * (7 - i)));
    return put_element(c, id, b, 8);
}

static int put_seek(ebml_context *head, uint32_t id, int64_t pos) {
    ebml_context *seek = ctx_create(head->owner, head, ID_SEEK);
    if (!seek) return -1;
    const uint8_t idb[4] = {(uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
    if (put_element(seek, ID_SEEK_ID, idb, 4) || put_uint8(seek, ID_SEEK_POSITION, (uint64_t)pos)) return -1;
    return ctx_close(seek);
}

// After the last cluster: the Cues, then the segment size, the SeekHead in
// its reserved room and the Duration, each written over its placeholder.
static int finish_seekable(mkv_writer *w) {
    const int64_t cues_pos = root_pos(w);
    if (w->cue_count) {
        ebml_context *cues = ctx_create(w, w->root, ID_CUES);
        if (!cues) return -1;
        for (size_t i = 0; i < w->cue_count; i++) {
            ebml_context *point = ctx_create(w, cues, ID_CUE_POINT);
            if (!point || put_uint(point, ID_CUE_TIME, (uint64_t)w->cues[i].timecode)) return -1;
            ebml_context *track = ctx_create(w, point, ID_CUE_TRACK_POSITIONS);
            if (!track || put_uint(track, ID_CUE_TRACK, 1) ||
                put_uint(track, ID_CUE_CLUSTER_POSITION, (uint64_t)(w->cues[i].cluster_pos - w->segment_data)) ||
                ctx_close(track) || ctx_close(point))
                return -1;
        }
        if (ctx_close(cues) || root_flush(w)) return -1;
    }
    const uint64_t segment_size = (uint64_t)(w->file_pos - w->segment_data);
    uint8_t size[8];
    for (int i = 0; i < 8; i++) size[i] = (uint8_t)(segment_size >> (8 * (7 - i)));
    size[0] = 0x01;  // an 8-byte size below 2^56
    if (segment_size >> 56) {
        w->failed = 1;
        return -1;
    }

    ebml_context *buf = ctx_create(w, nullptr, 0);
    ebml_context *head = buf ? ctx_create(w, buf, ID_SEEK_HEAD) : nullptr;
    if (!head || put_seek(head, ID_INFO, w->info_pos - w->segment_data) ||
        put_seek(head, ID_TRACKS, w->tracks_pos - w->segment_data) ||
        (w->cue_count && put_seek(head, ID_CUES, cues_pos - w->segment_data)) || ctx_close(head))
        return -1;
    // Without Cues a Void fills the rest of the room (never a single byte:
    // an entry is far longer than that).
    const size_t rest = (size_t)SEEK_HEAD_RESERVED - buf->size;
    if (rest) {
        uint8_t pad[SEEK_HEAD_RESERVED] = {};
        if (rest < 2 || put_id(buf, ID_VOID) || put_size(buf, rest - 2) || ctx_append(buf, pad, rest - 2)) {
            w->failed = 1;
            return -1;
        }
    }
    if (buf->size != (size_t)SEEK_HEAD_RESERVED) {
        w->failed = 1;
        return -1;
    }

    // In double: the sum of two large timestamps may pass 2^63.
    const double duration = ((double)w->max_timestamp + (double)w->default_duration) / (double)w->timescale;
    uint8_t d[DURATION_BYTES] = {(uint8_t)(ID_DURATION >> 8), (uint8_t)ID_DURATION, 0x84};
    float_bytes((float)duration, d + 3);

    const int ret = patch(w, w->segment_size_offset, size, 8) || patch(w, w->segment_data, buf->data, buf->size) ||
                    patch(w, w->duration_offset, d, DURATION_BYTES);
    ctx_release(buf);
    return ret ? -1 : 0;
}

int mkv_close(mkv_writer *w) {
    int ret = 0;
    if (frame_flush(w))
        ret = -1;
    else if (w->cluster && cluster_close(w))
        ret = -1;
    if (w->header_written && !w->failed && w->seekable && finish_seekable(w)) ret = -1;
    // Buffered bytes only meet a full disk here.
    if (fflush(w->file) || ferror(w->file)) ret = -1;
    if (fclose(w->file)) ret = -1;
    if (w->failed) ret = -1;
    free_list_all(w->active_list);
    free_list_all(w->free_list);
    vorq_free(w->cues);
    vorq_free(w);
    return ret;
}
