// YUV4MPEG2 input: the stream header gives size, rate and aspect ratio; each
// picture follows a "FRAME" line. Seekable files are read by index (every
// picture is assumed to sit behind a frame line as long as the first one,
// which is checked at each jump); pipes are read in order and skip forward by
// reading.
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/common.h"
#include "frontend/input.h"

// No writer produces header lines anywhere near this long; the bound keeps a
// file without line feeds from being read as one endless header.
static const int Y4M_LINE_MAX = 4096;

struct y4m_input {
    FILE *f;
    int is_stdin;
    int seekable;
    int uniform;  // every frame line seems as long as the first: picture positions are computed
    int width, height;
    int64_t picture_size;
    int64_t header_size;        // stream header with its line feed
    int64_t frame_header_size;  // the first frame line with its line feed
    int total;
    int next_index;  // the picture the stream is positioned at
};

enum { LINE_OK, LINE_EOF, LINE_TRUNCATED, LINE_BAD, LINE_IO };

static int64_t gcd64(int64_t a, int64_t b) {
    while (b) {
        int64_t t = b;
        b = a % b;
        a = t;
    }
    return a;
}

// A decimal number of at most INT_MAX; advances *s past it.
static bool parse_int(const char **s, int *out) {
    const char *p = *s;
    int64_t v = 0;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT_MAX) return false;
    }
    *out = (int)v;
    *s = p;
    return true;
}

static bool parse_ratio(const char *s, int *n, int *d) {
    return parse_int(&s, n) && *s++ == ':' && parse_int(&s, d) && *s == 0;
}

// Reads one "FRAME[ params]\n" line; *size gets its length.
static int read_frame_line(FILE *f, int64_t *size) {
    char m[5];
    const size_t got = fread(m, 1, 5, f);
    if (got == 0) return ferror(f) ? LINE_IO : LINE_EOF;
    if (got < 5) return ferror(f) ? LINE_IO : LINE_TRUNCATED;
    if (memcmp(m, "FRAME", 5)) return LINE_BAD;
    int c = getc(f);
    int64_t n = 6;
    if (c != '\n' && c != ' ') return c == EOF ? LINE_TRUNCATED : LINE_BAD;
    while (c != '\n') {
        if ((c = getc(f)) == EOF) return ferror(f) ? LINE_IO : LINE_TRUNCATED;
        if (++n > Y4M_LINE_MAX) return LINE_BAD;
    }
    *size = n;
    return LINE_OK;
}

static void y4m_free(y4m_input *y) {
    if (!y) return;
    if (y->f && !y->is_stdin) fclose(y->f);
    vorq_free(y);
}

// Standard input without a size is taken for YUV4MPEG2: say what else it
// could have been.
static void not_y4m(const y4m_input *y) {
    if (y->is_stdin)
        fprintf(stderr, "y4m [error]: standard input is not a YUV4MPEG2 stream (raw YUV input needs the picture "
                        "size)\n");
    else
        fprintf(stderr, "y4m [error]: not a YUV4MPEG2 stream\n");
}

static int parse_header(y4m_input *y, vorq_params *param) {
    char line[Y4M_LINE_MAX + 1];
    int n = 0, c;
    while ((c = getc(y->f)) != '\n') {
        const bool signature = n >= 10 && !strncmp(line, "YUV4MPEG2 ", 10);
        if (c == EOF || c == 0 || n == Y4M_LINE_MAX) {
            if (!signature) not_y4m(y);
            else if (c == EOF) fprintf(stderr, "y4m [error]: the stream header is truncated\n");
            else fprintf(stderr, "y4m [error]: damaged stream header\n");
            return -1;
        }
        line[n++] = (char)c;
    }
    line[n] = 0;
    y->header_size = n + 1;
    if (strncmp(line, "YUV4MPEG2", 9) || (line[9] != ' ' && line[9] != 0)) {
        not_y4m(y);
        return -1;
    }
    int w = -1, h = -1, fn = 0, fd = 0, an = 0, ad = 0;
    bool have_rate = false, have_aspect = false;
    char interlace = 'p';
    const char *colour = "420";
    char *save = nullptr;
    for (char *tok = strtok_r(line + 9, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
        const char *v = tok + 1;
        switch (tok[0]) {
        case 'W':
        case 'H': {
            int x;
            if (!parse_int(&v, &x) || *v) {
                fprintf(stderr, "y4m [error]: invalid picture %s '%s'\n", tok[0] == 'W' ? "width" : "height", tok);
                return -1;
            }
            (tok[0] == 'W' ? w : h) = x;
            break;
        }
        case 'F':
            if (!parse_ratio(v, &fn, &fd)) {
                fprintf(stderr, "y4m [error]: invalid frame rate '%s'\n", tok);
                return -1;
            }
            have_rate = true;
            break;
        case 'A':
            if (!parse_ratio(v, &an, &ad)) {
                fprintf(stderr, "y4m [error]: invalid aspect ratio '%s'\n", tok);
                return -1;
            }
            have_aspect = true;
            break;
        case 'I':
            interlace = tok[1];
            break;
        case 'C':
            colour = v;
            break;
        default:  // X (comments and extensions) and tags of later versions
            break;
        }
    }
    if (w < 0 || h < 0) {
        fprintf(stderr, "y4m [error]: the stream header lacks the picture %s (%c)\n", w < 0 ? "width" : "height",
                w < 0 ? 'W' : 'H');
        return -1;
    }
    if (w < 1 || h < 1 || w > VORQ_MAX_DIMENSION || h > VORQ_MAX_DIMENSION) {
        fprintf(stderr, "y4m [error]: picture size %dx%d is out of range (1 to %d)\n", w, h, VORQ_MAX_DIMENSION);
        return -1;
    }
    if ((w | h) & 1) {
        fprintf(stderr, "y4m [error]: %dx%d: 4:2:0 input needs an even width and height\n", w, h);
        return -1;
    }
    // The 4:2:0 variants differ only in chroma siting, which the encoder
    // does not use; everything else has another plane layout or bit depth.
    if (strcmp(colour, "420") && strcmp(colour, "420jpeg") && strcmp(colour, "420paldv") &&
        strcmp(colour, "420mpeg2")) {
        fprintf(stderr, "y4m [error]: unsupported colour space C%s (only 8-bit 4:2:0 is read)\n", colour);
        return -1;
    }
    if (interlace != 'p')
        fprintf(stderr, "y4m [warning]: interlace mode I%c: the pictures are coded as progressive frames\n",
                interlace ? interlace : '?');
    if (have_rate) {
        if (fn > 0 && fd > 0) {
            const int g = (int)gcd64(fn, fd);
            param->fps_num = fn / g;
            param->fps_den = fd / g;
        } else {
            fprintf(stderr, "y4m [warning]: unknown frame rate F%d:%d, using %d/%d\n", fn, fd, param->fps_num,
                    param->fps_den);
        }
    }
    if (have_aspect && (an || ad)) {
        if (an > 0 && ad > 0) {
            const int g = (int)gcd64(an, ad);
            param->sar_width = an / g;
            param->sar_height = ad / g;
        } else {
            fprintf(stderr, "y4m [warning]: invalid aspect ratio A%d:%d ignored\n", an, ad);
        }
    }
    // The pictures are laid out in the header's size: a different size
    // from the command line cannot be used to read them.
    if ((param->width > 0 && param->width != w) || (param->height > 0 && param->height != h))
        fprintf(stderr, "y4m [warning]: the stream header gives %dx%d; the size %dx%d is ignored\n", w, h,
                param->width, param->height);
    y->width = w;
    y->height = h;
    y->picture_size = (int64_t)w * h * 3 / 2;
    param->width = w;
    param->height = h;
    return 0;
}

// On a regular file, measures the first frame line and checks that the
// last whole picture sits where lines of that length put it.
// A header whose pictures are larger than the whole file is refused here,
// before the caller allocates pictures of that size.
static int probe_frames(y4m_input *y) {
    struct stat st;
    if (fstat(fileno(y->f), &st) || !S_ISREG(st.st_mode)) return 0;
    const int64_t start = ftello(y->f);
    if (start < 0) return 0;
    y->seekable = 1;
    const int64_t data = (int64_t)st.st_size - y->header_size;
    int64_t line = 0;
    if (data <= 0 || read_frame_line(y->f, &line) != LINE_OK) {
        // Nothing, or damage that the first read reports.
        fseeko(y->f, (off_t)start, SEEK_SET);
        return 0;
    }
    const int64_t stride = line + y->picture_size;
    if (data < stride) {
        fprintf(stderr, "y4m [error]: the file ends inside its first picture (%dx%d needs %lld bytes, %lld left)\n",
                y->width, y->height, (long long)y->picture_size, (long long)(data - line));
        return -1;
    }
    const int64_t whole = data / stride;
    int64_t last = 0;
    bool ok = true;
    // Positions are computed only when every frame line where one is expected
    // has the first one's length: checking the last line alone lets a damaged
    // file whose sample bytes happen to spell a frame line pass, and pictures
    // would then be read from the wrong place. A line is a few bytes, so the
    // walk costs little even for long files.
    for (int64_t k = 1; ok && k < whole; k++)
        ok = !fseeko(y->f, (off_t)(y->header_size + k * stride), SEEK_SET) &&
             read_frame_line(y->f, &last) == LINE_OK && last == line;
    fseeko(y->f, (off_t)start, SEEK_SET);
    y->frame_header_size = line;
    y->uniform = ok;
    // A partial last picture is counted so that reading it reports the damage.
    const int64_t total = whole + (data % stride ? 1 : 0);
    if (ok && total <= INT_MAX) y->total = (int)total;
    return 0;
}

static int open_y4m(const char *name, void **handle, vorq_params *param) {
    *handle = nullptr;
    y4m_input *y = (y4m_input *)vorq_malloc(sizeof(*y));
    if (!y) return -1;
    memset(y, 0, sizeof(*y));
    if (!strcmp(name, "-")) {
        y->f = stdin;
        y->is_stdin = 1;
    } else if (!(y->f = fopen(name, "rb"))) {
        y4m_free(y);
        return -1;
    }
    // A directory opens, then fails every read: say what it is instead of
    // calling it a damaged stream.
    struct stat st;
    if (!fstat(fileno(y->f), &st) && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "y4m [error]: cannot read '%s': it is a directory\n", name);
        y4m_free(y);
        return -1;
    }
    if (parse_header(y, param)) {
        y4m_free(y);
        return -1;
    }
    if (probe_frames(y)) {
        y4m_free(y);
        return -1;
    }
    if (param->log_level >= VORQ_LOG_INFO) {
        if (y->total)
            fprintf(stderr, "y4m [info]: %dx%d @ %.2f fps (%d frames)\n", y->width, y->height,
                    (double)param->fps_num / param->fps_den, y->total);
        else
            fprintf(stderr, "y4m [info]: %dx%d @ %.2f fps\n", y->width, y->height,
                    (double)param->fps_num / param->fps_den);
    }
    *handle = y;
    return 0;
}

static int total_y4m(void *handle, int, int) { return ((y4m_input *)handle)->total; }

static int read_frame_marker(y4m_input *y, int index) {
    int64_t size;
    switch (read_frame_line(y->f, &size)) {
    case LINE_OK: return INPUT_OK;
    case LINE_EOF: return INPUT_END;
    case LINE_TRUNCATED: fprintf(stderr, "y4m [error]: picture %d is truncated\n", index); break;
    case LINE_BAD: fprintf(stderr, "y4m [error]: picture %d: missing FRAME marker\n", index); break;
    default: fprintf(stderr, "y4m [error]: read error at picture %d\n", index); break;
    }
    return INPUT_ERROR;
}

static int read_bytes(y4m_input *y, uint8_t *dst, size_t n, int index) {
    if (fread(dst, 1, n, y->f) == n) return 0;
    fprintf(stderr, ferror(y->f) ? "y4m [error]: read error at picture %d\n" : "y4m [error]: picture %d is truncated\n",
            index);
    return -1;
}

// Moves past one picture without keeping it (pipes cannot seek).
static int skip_picture(y4m_input *y, int index) {
    const int r = read_frame_marker(y, index);
    if (r != INPUT_OK) return r;
    uint8_t buf[65536];
    for (int64_t left = y->picture_size; left > 0;) {
        const size_t n = left < (int64_t)sizeof(buf) ? (size_t)left : sizeof(buf);
        if (read_bytes(y, buf, n, index)) return INPUT_ERROR;
        left -= (int64_t)n;
    }
    return INPUT_OK;
}

static int read_plane(y4m_input *y, uint8_t *dst, int stride, int w, int h, int index) {
    if (stride == w) return read_bytes(y, dst, (size_t)w * h, index);
    for (int r = 0; r < h; r++)
        if (read_bytes(y, dst + (size_t)r * stride, (size_t)w, index)) return -1;
    return 0;
}

static int read_y4m(vorq_picture *pic, void *handle, int index, int width, int height) {
    y4m_input *y = (y4m_input *)handle;
    vorq_image *img = &pic->img;
    if (index < 0 || width != y->width || height != y->height || img->plane_count < 3 ||
        img->stride[0] < y->width || img->stride[1] < y->width / 2 || img->stride[2] < y->width / 2) {
        fprintf(stderr, "y4m [error]: picture %d of %dx%d cannot be read into this picture\n", index, y->width,
                y->height);
        return INPUT_ERROR;
    }
    if (index != y->next_index) {
        if (y->seekable && y->uniform) {
            if (y->total && index >= y->total) return INPUT_END;
            const int64_t pos = y->header_size + (int64_t)index * (y->frame_header_size + y->picture_size);
            if (fseeko(y->f, (off_t)pos, SEEK_SET)) {
                fprintf(stderr, "y4m [error]: cannot seek to picture %d\n", index);
                return INPUT_ERROR;
            }
            y->next_index = index;
        } else if (index < y->next_index || y->next_index < 0) {
            if (!y->seekable || fseeko(y->f, (off_t)y->header_size, SEEK_SET)) {
                fprintf(stderr, "y4m [error]: cannot go back to picture %d on a stream that cannot seek\n", index);
                return INPUT_ERROR;
            }
            y->next_index = 0;
        }
        while (y->next_index < index) {
            const int r = skip_picture(y, y->next_index);
            if (r != INPUT_OK) {
                // The skip stopped somewhere inside the stream.
                y->next_index = -1;
                return r;
            }
            y->next_index++;
        }
    }
    // Any failure leaves the position unknown: force a fresh jump next time.
    y->next_index = -1;
    const int r = read_frame_marker(y, index);
    if (r != INPUT_OK) return r;
    const int cw = y->width / 2, ch = y->height / 2;
    if (read_plane(y, img->plane[0], img->stride[0], y->width, y->height, index) ||
        read_plane(y, img->plane[1], img->stride[1], cw, ch, index) ||
        read_plane(y, img->plane[2], img->stride[2], cw, ch, index))
        return INPUT_ERROR;
    img->csp = VORQ_CSP_I420;
    y->next_index = index + 1;
    return INPUT_OK;
}

static int close_y4m(void *handle) {
    y4m_input *y = (y4m_input *)handle;
    if (!y) return 0;
    y4m_free(y);
    return 0;
}

const cli_input_ops y4m_reader = {open_y4m, total_y4m, read_y4m, close_y4m};
