// AVI input: a RIFF parser of our own for uncompressed planar 4:2:0 video
// (YV12, I420/IYUV). Every offset and size is 64-bit and every chunk is
// checked against its list and the file before it is used, so damaged or
// hostile files end in a message, never in a read out of bounds or a hang.
#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/common.h"
#include "frontend/input.h"

// Opens an AVI file, builds a table of where each picture's chunk lies, and then serves pictures
// by number from that table. Opening walks the RIFF chunks to collect the stream headers, the
// 'movi' range and the index, checks format, size and rate, and fills the table from idx1 or,
// failing that, from a scan of 'movi'. The avi_input behind the handle carries table and geometry
// from open to close. Reading a picture leaves it unchanged and uses absolute file positions, so
// pictures can be fetched in any order, or repeatedly.
static constexpr uint32_t fourcc(char a, char b, char c, char d) {
    // The uint8_t step stops a negative char from sign-extending into the higher bytes.
    return (uint32_t)(uint8_t)a | (uint32_t)(uint8_t)b << 8 | (uint32_t)(uint8_t)c << 16 |
           (uint32_t)(uint8_t)d << 24;
}

// These values match what rd32 returns for the four bytes in file order, first character lowest:
// 'RIFF' is 0x46464952. Three-letter codes are padded with a space, which is part of the
// comparison.
static const uint32_t FCC_RIFF = fourcc('R', 'I', 'F', 'F');
static const uint32_t FCC_AVI = fourcc('A', 'V', 'I', ' ');
static const uint32_t FCC_AVIX = fourcc('A', 'V', 'I', 'X');
static const uint32_t FCC_LIST = fourcc('L', 'I', 'S', 'T');
static const uint32_t FCC_HDRL = fourcc('h', 'd', 'r', 'l');
static const uint32_t FCC_STRL = fourcc('s', 't', 'r', 'l');
static const uint32_t FCC_STRH = fourcc('s', 't', 'r', 'h');
static const uint32_t FCC_STRF = fourcc('s', 't', 'r', 'f');
static const uint32_t FCC_MOVI = fourcc('m', 'o', 'v', 'i');
static const uint32_t FCC_REC = fourcc('r', 'e', 'c', ' ');
static const uint32_t FCC_IDX1 = fourcc('i', 'd', 'x', '1');
static const uint32_t FCC_VIDS = fourcc('v', 'i', 'd', 's');

struct avi_frame {
    int64_t pos;  // position of the chunk header; the data follows 8 bytes later
    // Payload bytes as the chunk header states them, without the 8 header bytes or the pad byte;
    // read_avi compares it with the header again.
    uint32_t size;
};

struct avi_input {
    int fd;  // -1 when not open
    int width, height;
    int csp;
    // Bytes of one 4:2:0 picture; open_avi accepts a file only when every table entry has exactly
    // this size.
    int64_t frame_size;
    uint32_t id_db, id_dc;  // "NNdb" / "NNdc" of the video stream
    // Owned table in presentation order; add_frame replaces the block when it grows, so pointers
    // into it do not survive a call.
    avi_frame *frames;
    int frame_count;
    int frame_capacity;
};

// Only the top byte needs the cast: as a promoted int, a value of 128 or more shifted by 24 would
// not fit.
static uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static int16_t rd16s(const uint8_t *p) { return (int16_t)(p[0] | p[1] << 8); }

// Positioned reads straight from the descriptor: no stdio buffer can hand
// back bytes of a file that has changed since they were read.
static int read_at(int fd, int64_t pos, void *buf, size_t n) {
    // Succeeds only when all n bytes arrive. Short reads are continued, and reaching the end of
    // the file early counts as failure, so callers never see a partly filled buffer reported as
    // good.
    uint8_t *p = (uint8_t *)buf;
    while (n) {
        if (pos < 0) return -1;
        const ssize_t got = pread(fd, p, n, (off_t)pos);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        p += got;
        pos += got;
        n -= (size_t)got;
    }
    return 0;
}

static void fourcc_text(uint32_t v, char out[5]) {
    for (int i = 0; i < 4; i++) {
        const int c = (int)(v >> (8 * i)) & 0xFF;
        // Unprintable bytes become '?', so a damaged code cannot send control characters to the
        // terminal.
        out[i] = isprint(c) ? (char)c : '?';
    }
    out[4] = 0;
}

// Euclid's algorithm; the result is nonzero when either argument is, which open_avi ensures before
// dividing by it. For 30000 and 1000 the first remainder is 0 and the result is 1000.
static uint32_t gcd32(uint32_t a, uint32_t b) {
    while (b) {
        uint32_t t = b;
        b = a % b;
        a = t;
    }
    return a;
}

static int add_frame(avi_input *a, int64_t pos, uint32_t size) {
    if (a->frame_count == a->frame_capacity) {
        // Keeps the doubling below within int. A failure here or in the allocation leaves the
        // existing table and count intact.
        if (a->frame_capacity >= INT_MAX / 2) return -1;
        const int cap = a->frame_capacity ? 2 * a->frame_capacity : 1024;
        avi_frame *p = (avi_frame *)vorq_malloc((size_t)cap * sizeof(avi_frame));
        if (!p) return -1;
        if (a->frame_count) memcpy(p, a->frames, (size_t)a->frame_count * sizeof(avi_frame));
        vorq_free(a->frames);
        a->frames = p;
        a->frame_capacity = cap;
    }
    // An empty chunk is a dropped frame: it repeats the picture before it.
    if (size == 0 && a->frame_count > 0) {
        // Copying the entry makes both numbers point at the same chunk. An empty chunk with no
        // predecessor is stored with size 0 instead, and the size check in open_avi then refuses
        // the file.
        a->frames[a->frame_count] = a->frames[a->frame_count - 1];
    } else {
        a->frames[a->frame_count].pos = pos;
        a->frames[a->frame_count].size = size;
    }
    a->frame_count++;
    return 0;
}

struct avi_stream_info {
    int found;
    // Position among all 'strl' lists, counting from 0; it supplies the two digits of the video
    // chunk ids.
    int number;
    uint8_t strh[56];
    // Size declared in the file, which may exceed the 56 bytes kept; open_avi uses it to tell
    // which fields were really present. strf_size works the same way.
    uint32_t strh_size;
    uint8_t strf[40];
    uint32_t strf_size;
};

// One LIST 'strl': keeps strh and strf when it describes the first video stream.
static int parse_strl(int f, int64_t pos, int64_t end, int number, avi_stream_info *info) {
    // Collected locally and copied out only once the type is known, so an audio stream leaves info
    // untouched. Zero filling covers the tail when the file's header is shorter than the buffer.
    uint8_t strh[56] = {0}, strf[40] = {0};
    uint32_t strh_size = 0, strf_size = 0;
    while (pos + 8 <= end) {
        uint8_t h[8];
        if (read_at(f, pos, h, 8)) return -1;
        const uint32_t id = rd32(h), size = rd32(h + 4);
        const int64_t data = pos + 8;
        // The sum is 64-bit, so a size near 4 GiB cannot wrap around and slip past the limit.
        if (data + size > end) return -1;
        if (id == FCC_STRH && !strh_size) {
            strh_size = size;
            if (read_at(f, data, strh, size < sizeof(strh) ? size : sizeof(strh))) return -1;
        } else if (id == FCC_STRF && !strf_size) {
            strf_size = size;
            if (read_at(f, data, strf, size < sizeof(strf) ? size : sizeof(strf))) return -1;
        }
        // Chunks are padded to even length and the size excludes the pad byte: a 5-byte chunk
        // advances 8 + 5 + 1 = 14 bytes.
        pos = data + size + (size & 1);
    }
    // Needs at least the four type bytes. Once a video stream is found, later ones are ignored.
    if (!info->found && strh_size >= 4 && rd32(strh) == FCC_VIDS) {
        info->found = 1;
        info->number = number;
        memcpy(info->strh, strh, sizeof(strh));
        info->strh_size = strh_size;
        memcpy(info->strf, strf, sizeof(strf));
        info->strf_size = strf_size;
    }
    return 0;
}

static int parse_hdrl(int f, int64_t pos, int64_t end, avi_stream_info *info) {
    int streams = 0;
    while (pos + 8 <= end) {
        // Eight bytes for the chunk header, then four for the list type, which is read only when
        // the chunk is a list.
        uint8_t h[12];
        if (read_at(f, pos, h, 8)) return -1;
        const uint32_t id = rd32(h), size = rd32(h + 4);
        const int64_t data = pos + 8;
        if (data + size > end) return -1;
        if (id == FCC_LIST && size >= 4) {
            if (read_at(f, data, h + 8, 4)) return -1;
            // The counter advances for each 'strl', whatever its stream type, but not for other
            // lists, because the chunk ids number all streams. With audio first and video second,
            // the video stream gets number 1.
            if (rd32(h + 8) == FCC_STRL && parse_strl(f, data + 4, data + size, streams++, info)) return -1;
        }
        pos = data + size + (size & 1);
    }
    return 0;
}

// idx1 offsets point at chunk headers, counted from the 'movi' fourcc or,
// in some writers, from the start of the file. Falls back to a scan (-1)
// when the index does not match the file.
static int index_from_idx1(avi_input *a, int f, int64_t idx_pos, uint32_t idx_size, int64_t movi_base,
                           int64_t file_size) {
    // An entry is 16 bytes: id, flags, offset, size. The division drops an incomplete last entry.
    const int64_t entries = idx_size / 16;
    int64_t base = -1, last = -1;
    uint8_t buf[16 * 256];
    for (int64_t done = 0; done < entries;) {
        const int64_t n = entries - done < 256 ? entries - done : 256;
        if (read_at(f, idx_pos + done * 16, buf, (size_t)n * 16)) return -1;
        for (int64_t i = 0; i < n; i++) {
            const uint8_t *e = buf + 16 * i;
            const uint32_t id = rd32(e), off = rd32(e + 8), size = rd32(e + 12);
            // Entries of other streams are passed over unchecked, so only the video part of the
            // index has to match the file.
            if (id != a->id_db && id != a->id_dc) continue;
            if (base < 0) {
                // The first video entry settles the base for all later ones. With 'movi' at 4000
                // and a chunk at 4004, a relative index holds 4, found at 4000 + 4; an absolute
                // one holds 4004, which should miss at 8004 and then match with base 0.
                const int64_t bases[2] = {movi_base, 0};
                for (int64_t b : bases) {
                    uint8_t h[8];
                    if (!read_at(f, b + off, h, 8) && rd32(h) == id && rd32(h + 4) == size) {
                        base = b;
                        break;
                    }
                }
                if (base < 0) return -1;
            }
            // Every entry must name the chunk that is really there, in file
            // order; anything else means the index belongs to another file
            // state, and the scan is the safer source.
            const int64_t pos = base + off;
            uint8_t h[8];
            // Requiring increasing positions also refuses duplicate entries. The bounds test comes
            // before the read, and the header must repeat the id and size from the index.
            if (pos <= last || pos + 8 + size > file_size || read_at(f, pos, h, 8) || rd32(h) != id ||
                rd32(h + 4) != size)
                return -1;
            last = pos;
            if (add_frame(a, pos, size)) return -1;
        }
        done += n;
    }
    // An index without video entries counts as a failure too, so the scan gets its chance.
    return a->frame_count > 0 ? 0 : -1;
}

// Walks the chunks of 'movi'; LIST 'rec ' groups are entered, other lists
// and foreign chunks skipped. Every step moves forward by at least 8 bytes.
static int index_from_scan(avi_input *a, int f, int64_t pos, int64_t end, int64_t file_size) {
    // Reading failures end the walk but keep the frames found so far; only a failed add_frame
    // makes the result -1.
    while (pos + 8 <= end) {
        uint8_t h[12];
        if (read_at(f, pos, h, 8)) break;
        const uint32_t id = rd32(h), size = rd32(h + 4);
        const int64_t data = pos + 8;
        if (id == FCC_LIST && size >= 4) {
            if (read_at(f, data, h + 8, 4)) break;
            if (rd32(h + 8) == FCC_REC) {
                // Steps over the 12-byte list header into the group. No group end has to be
                // remembered, since the chunk after the last member is simply the next one in the
                // walk.
                pos = data + 4;
                continue;
            }
        }
        // Compared with the file's end rather than the list's, so a final chunk that overruns a
        // wrong 'movi' size is still taken if its data is there.
        if (data + size > file_size) {
            fprintf(stderr, "avis [warning]: the file is truncated; reading the %d complete frames\n",
                    a->frame_count);
            break;
        }
        if ((id == a->id_db || id == a->id_dc) && add_frame(a, pos, size)) {
            fprintf(stderr, "avis [error]: out of memory for the frame index\n");
            return -1;
        }
        pos = data + size + (size & 1);
    }
    return 0;
}

static bool has_extension(const char *name, const char *ext) {
    const size_t n = strlen(name), e = strlen(ext);
    // The length test comes first because the pointer arithmetic would otherwise start before the
    // name.
    return n >= e && !strcasecmp(name + n - e, ext);
}

// Releases whatever open_avi has set up so far, so its failure paths and close_avi can share it.
static void avi_free(avi_input *a) {
    if (!a) return;
    if (a->fd >= 0) close(a->fd);
    vorq_free(a->frames);
    vorq_free(a);
}

static int open_avi(const char *name, void **handle, vorq_params *param) {
    *handle = nullptr;
    if (has_extension(name, ".avs")) {
        fprintf(stderr, "avis [error]: AviSynth scripts are not supported on this platform\n");
        return -1;
    }
    avi_input *a = (avi_input *)vorq_malloc(sizeof(*a));
    if (!a) return -1;
    memset(a, 0, sizeof(*a));
    // The result is stored even on failure: memset left fd at 0, and avi_free would close
    // descriptor 0 if the -1 did not replace it.
    const int f = a->fd = open(name, O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        avi_free(a);
        return -1;
    }
    struct stat st;
    // The checks below rely on a meaningful file size and on positioned reads, which a pipe does
    // not offer.
    if (fstat(f, &st) || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "avis [error]: AVI input must be a regular file\n");
        avi_free(a);
        return -1;
    }
    const int64_t file_size = (int64_t)st.st_size;
    avi_stream_info info = {};
    uint8_t h[12];
    // Declared ahead of the first goto, because C++ does not allow a jump to fail past an
    // initialised variable in the same scope.
    int64_t movi_base = -1, movi_end = 0, idx_pos = -1, riff_size, riff_end, pos;
    uint32_t idx_size = 0;
    uint32_t rate, scale, compression;
    int64_t w, ht;
    char fcc[5];

    if (read_at(f, 0, h, 12) || rd32(h) != FCC_RIFF || rd32(h + 8) != FCC_AVI) {
        fprintf(stderr, "avis [error]: not an AVI file\n");
        goto fail;
    }
    // A writer that died before finishing leaves the RIFF size at 0.
    riff_size = rd32(h + 4);
    // The RIFF size excludes its own 8-byte header. A size beyond the real end, as in a truncated
    // file, is cut back to it.
    riff_end = riff_size ? 8 + riff_size : file_size;
    if (riff_end > file_size) riff_end = file_size;

    for (pos = 12; pos + 8 <= riff_end;) {
        // A failed read only ends the walk; the checks after it decide whether enough was found.
        if (read_at(f, pos, h, 8)) break;
        const uint32_t id = rd32(h), size = rd32(h + 4);
        const int64_t data = pos + 8;
        // An unfinished file's 'movi' size is as unreliable as its RIFF size.
        if (id == FCC_LIST && (size >= 4 || !riff_size)) {
            if (read_at(f, data, h + 8, 4)) break;
            const uint32_t type = rd32(h + 8);
            if (type == FCC_MOVI && movi_base < 0 && !riff_size) {
                // The base is the position of the 'movi' fourcc itself, which idx1 offsets count
                // from; the first chunk follows 4 bytes later. In an unfinished file the walk ends
                // here, so the header list must have come before.
                movi_base = data;
                movi_end = file_size;
                break;
            }
            if (size < 4) break;
            if (type == FCC_HDRL) {
                if (data + size > file_size || parse_hdrl(f, data + 4, data + size, &info)) {
                    fprintf(stderr, "avis [error]: damaged header list\n");
                    goto fail;
                }
            } else if (type == FCC_MOVI && movi_base < 0) {
                movi_base = data;
                movi_end = data + size < file_size ? data + size : file_size;
            }
        } else if (id == FCC_IDX1 && idx_pos < 0 && data + size <= file_size) {
            idx_pos = data;
            idx_size = size;
        }
        if (data + size >= riff_end) break;
        pos = data + size + (size & 1);
    }
    // OpenDML files go on in further RIFF 'AVIX' chunks that this reader
    // does not follow: refuse rather than silently drop pictures.
    if (riff_size) {
        // The next RIFF chunk starts at an even position: a size of 1001 puts it at 8 + 1001 + 1 =
        // 1010.
        const int64_t next = 8 + riff_size + (riff_size & 1);
        uint8_t x[12];
        if (next + 12 <= file_size && !read_at(f, next, x, 12) && rd32(x) == FCC_RIFF && rd32(x + 8) == FCC_AVIX) {
            fprintf(stderr, "avis [error]: OpenDML AVI files with 'AVIX' extensions are not supported\n");
            goto fail;
        }
    }

    if (!info.found) {
        fprintf(stderr, "avis [error]: no video stream found\n");
        goto fail;
    }
    // These minimums cover the fixed fields read below, up to the rate at offset 24 of strh and
    // the picture size at offset 20 of strf. The frame rectangle ends at byte 56 and has its own
    // check.
    if (info.strh_size < 48 || info.strf_size < 40) {
        fprintf(stderr, "avis [error]: damaged video stream header\n");
        goto fail;
    }
    compression = rd32(info.strf + 16);
    if (compression == fourcc('Y', 'V', '1', '2') || compression == fourcc('y', 'v', '1', '2')) {
        a->csp = VORQ_CSP_YV12;
    } else if (compression == fourcc('I', '4', '2', '0') || compression == fourcc('i', '4', '2', '0') ||
               compression == fourcc('I', 'Y', 'U', 'V') || compression == fourcc('i', 'y', 'u', 'v')) {
        a->csp = VORQ_CSP_I420;
    } else if (compression <= 3) {
        // BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS
        fprintf(stderr, "avis [error]: unsupported input format (RGB, %d bits per pixel)\n",
                info.strf[14] | info.strf[15] << 8);
        goto fail;
    } else {
        fourcc_text(compression, fcc);
        fprintf(stderr, "avis [error]: unsupported input format (%c%c%c%c)\n", fcc[0], fcc[1], fcc[2], fcc[3]);
        goto fail;
    }

    // Read as signed, because a top-down picture has a negative height; in 64 bits even the
    // smallest 32-bit value can be negated.
    w = (int32_t)rd32(info.strf + 4);
    ht = (int32_t)rd32(info.strf + 8);
    if (ht < 0) ht = -ht;  // top-down flag; planar YUV is always top-down
    if (info.strh_size >= 56) {
        const int64_t rw = rd16s(info.strh + 52) - rd16s(info.strh + 48);
        const int64_t rh = rd16s(info.strh + 54) - rd16s(info.strh + 50);
        // If either header dimension is unusable, both come from the rectangle, right minus left
        // and bottom minus top. Otherwise the header wins and a difference only causes a warning.
        if (w <= 0 || ht <= 0) {
            w = rw;
            ht = rh;
        } else if (rw > 0 && rh > 0 && (rw != w || rh != ht)) {
            fprintf(stderr, "avis [warning]: frame rectangle %lldx%lld differs from the picture size %lldx%lld\n",
                    (long long)rw, (long long)rh, (long long)w, (long long)ht);
        }
    }
    if (w <= 0 || ht <= 0 || w > VORQ_MAX_DIMENSION || ht > VORQ_MAX_DIMENSION) {
        fprintf(stderr, "avis [error]: picture size %lldx%lld is out of range (1 to %d)\n", (long long)w,
                (long long)ht, VORQ_MAX_DIMENSION);
        goto fail;
    }
    // The OR has its lowest bit set when either dimension is odd; halving such a size would lose a
    // chroma column or row.
    if ((w | ht) & 1) {
        fprintf(stderr, "avis [error]: %lldx%lld: 4:2:0 input needs an even width and height\n", (long long)w,
                (long long)ht);
        goto fail;
    }
    a->width = (int)w;
    a->height = (int)ht;
    // Full-size luma plus two quarter-size chroma planes: 320x240 gives 76800 * 3 / 2 = 115200
    // bytes.
    a->frame_size = w * ht * 3 / 2;
    // Zero means the writer left the field unset, so only a nonzero value is compared.
    if (rd32(info.strf + 20) && rd32(info.strf + 20) != a->frame_size) {
        fprintf(stderr, "avis [error]: the header gives %u bytes per picture, but a %dx%d 4:2:0 picture has %lld\n",
                rd32(info.strf + 20), a->width, a->height, (long long)a->frame_size);
        goto fail;
    }

    scale = rd32(info.strh + 20);
    rate = rd32(info.strh + 24);
    if (!rate || !scale) {
        fprintf(stderr, "avis [error]: invalid frame rate (rate %u, scale %u)\n", rate, scale);
        goto fail;
    }
    {
        // Reduced before the range test, so large values with a common factor still fit the int
        // fields: 25000000/1000000 becomes 25/1. The braces keep g out of the scope that goto fail
        // jumps across.
        const uint32_t g = gcd32(rate, scale);
        if (rate / g > INT_MAX || scale / g > INT_MAX) {
            fprintf(stderr, "avis [error]: frame rate %u/%u is out of range\n", rate, scale);
            goto fail;
        }
        rate /= g;
        scale /= g;
    }

    // Two decimal digits and a suffix: stream 0 gives "00db", stream 12 gives "12db". Numbers
    // above 99 do not fit and are refused just below.
    a->id_db = fourcc((char)('0' + info.number / 10 % 10), (char)('0' + info.number % 10), 'd', 'b');
    a->id_dc = fourcc((char)('0' + info.number / 10 % 10), (char)('0' + info.number % 10), 'd', 'c');
    if (info.number > 99) {
        fprintf(stderr, "avis [error]: damaged header list (too many streams)\n");
        goto fail;
    }
    if (movi_base < 0) {
        fprintf(stderr, "avis [error]: no 'movi' list: the file holds no pictures\n");
        goto fail;
    }
    if (idx_pos < 0 || index_from_idx1(a, f, idx_pos, idx_size, movi_base, file_size)) {
        if (idx_pos >= 0) fprintf(stderr, "avis [warning]: the index (idx1) does not match the file; scanning\n");
        // A mismatch may appear after some entries were already added; without the reset the scan
        // would append the same frames again.
        a->frame_count = 0;
        if (index_from_scan(a, f, movi_base + 4, movi_end, file_size)) goto fail;
    }
    if (!a->frame_count) {
        fprintf(stderr, "avis [error]: the file holds no video frames\n");
        goto fail;
    }
    // Checked for the whole table at open, so read_avi can derive the plane positions from the
    // picture size alone.
    for (int i = 0; i < a->frame_count; i++) {
        if (a->frames[i].size < a->frame_size) {
            fprintf(stderr, "avis [error]: frame %d holds %u bytes, but a %dx%d 4:2:0 picture needs %lld\n", i,
                    a->frames[i].size, a->width, a->height, (long long)a->frame_size);
            goto fail;
        }
        // A larger chunk means the header's size is not the pictures' size:
        // reading it as declared would scramble every picture.
        if (a->frames[i].size > a->frame_size) {
            fprintf(stderr,
                    "avis [error]: frame %d holds %u bytes, more than a %dx%d 4:2:0 picture (%lld): the header's "
                    "picture size is wrong\n",
                    i, a->frames[i].size, a->width, a->height, (long long)a->frame_size);
            goto fail;
        }
    }

    // param is filled in only after every check has passed, so a refused file leaves the caller's
    // values alone.
    param->width = a->width;
    param->height = a->height;
    param->fps_num = (int)rate;
    param->fps_den = (int)scale;
    fprintf(stderr, "avis [info]: %dx%d @ %.2f fps (%d frames)\n", a->width, a->height, (double)rate / scale,
            a->frame_count);
    *handle = a;
    return 0;
fail:
    avi_free(a);
    return -1;
}

// Known exactly since open, with dropped frames counted as the pictures they repeat.
static int total_avi(void *handle, int, int) { return ((avi_input *)handle)->frame_count; }

// Reads a w x h plane stored at *pos and moves *pos past it.
static int read_plane(int fd, int64_t *pos, uint8_t *dst, int stride, int w, int h) {
    const int64_t size = (int64_t)w * h;
    // Rows without padding are contiguous in memory and need one read. Otherwise each row is read
    // separately, leaving the padding bytes at its end untouched.
    if (stride == w) {
        if (read_at(fd, *pos, dst, (size_t)size)) return -1;
    } else {
        for (int y = 0; y < h; y++)
            if (read_at(fd, *pos + (int64_t)y * w, dst + (size_t)y * stride, (size_t)w)) return -1;
    }
    *pos += size;
    return 0;
}

static int read_avi(vorq_picture *pic, void *handle, int index, int width, int height) {
    avi_input *a = (avi_input *)handle;
    if (index < 0) {
        fprintf(stderr, "avis [error]: invalid frame number %d\n", index);
        return INPUT_ERROR;
    }
    if (index >= a->frame_count) return INPUT_END;
    vorq_image *img = &pic->img;
    // The strides must hold a full row of each plane, since read_plane writes that many bytes per
    // row; chroma rows are half as wide.
    if (width != a->width || height != a->height || img->plane_count < 3 || img->stride[0] < a->width ||
        img->stride[1] < a->width / 2 || img->stride[2] < a->width / 2) {
        fprintf(stderr, "avis [error]: the picture does not match the file's %dx%d\n", a->width, a->height);
        return INPUT_ERROR;
    }
    const avi_frame fr = a->frames[index];
    uint8_t h[8];
    // The chunk header is read again for each picture, so a file changed since opening is reported
    // when the header no longer matches the table.
    if (read_at(a->fd, fr.pos, h, 8) || (rd32(h) != a->id_db && rd32(h) != a->id_dc) || rd32(h + 4) != fr.size) {
        fprintf(stderr, "avis [error]: frame %d: no matching chunk at offset %lld\n", index, (long long)fr.pos);
        return INPUT_ERROR;
    }
    // The file's plane order (Y V U for YV12, Y U V for I420) is kept; the
    // colour space tells the encoder which chroma plane is which.
    img->csp = a->csp;
    const int cw = a->width / 2, ch = a->height / 2;
    // read_plane moves pos on from plane to plane. For 320x240 the planes start 8, 76808 and 96008
    // bytes after the chunk's position.
    int64_t pos = fr.pos + 8;
    if (read_plane(a->fd, &pos, img->plane[0], img->stride[0], a->width, a->height) ||
        read_plane(a->fd, &pos, img->plane[1], img->stride[1], cw, ch) ||
        read_plane(a->fd, &pos, img->plane[2], img->stride[2], cw, ch)) {
        fprintf(stderr, "avis [error]: frame %d is truncated\n", index);
        return INPUT_ERROR;
    }
    return INPUT_OK;
}

// Ends the life of the handle along with its descriptor and frame table.
static int close_avi(void *handle) {
    avi_free((avi_input *)handle);
    return 0;
}

// Initialised by position, so the order must follow the members of cli_input_ops.
const cli_input_ops avi_reader = {open_avi, total_avi, read_avi, close_avi};
