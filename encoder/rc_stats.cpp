// The multipass statistics file: writing it safely and reading it back with
// every record checked.
#include "encoder/rc_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

char rc_stats_type_letter(int slice_type, bool idr_or_ref) {
    switch (slice_type) {
    case SLICE_TYPE_I: return idr_or_ref ? 'I' : 'i';
    case SLICE_TYPE_B: return idr_or_ref ? 'B' : 'b';
    default: return 'P';
    }
}

// Inverse of rc_stats_type_letter, except that 'P' always gives kept_as_ref 0, since its letter
// carries no flag. An unknown letter returns -1 and leaves kept_as_ref alone; kept_as_ref may be
// null when only the letter is to be checked, as parse_record does.
int rc_stats_slice_type(char letter, int *kept_as_ref) {
    int type, ref;
    switch (letter) {
    case 'I': type = SLICE_TYPE_I; ref = 1; break;
    case 'i': type = SLICE_TYPE_I; ref = 0; break;
    case 'P': type = SLICE_TYPE_P; ref = 0; break;
    case 'B': type = SLICE_TYPE_B; ref = 1; break;
    case 'b': type = SLICE_TYPE_B; ref = 0; break;
    default: return -1;
    }
    if (kept_as_ref) *kept_as_ref = ref;
    return type;
}

namespace {

// Copies the terminator too, hence the + 1. Returns null when the allocation fails; writer_clear
// frees the result.
char *copy_string(const std::string &s) {
    char *c = (char *)vorq_malloc(s.size() + 1);
    if (c) memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// Drops w->f without closing it, so the stream must be closed before this call. The names are
// freed first, so the structure has to be initialised before its first use.
void writer_clear(rc_stats_writer *w) {
    vorq_free(w->final_name);
    vorq_free(w->temp_name);
    *w = rc_stats_writer{};
}

// The rename replaces whatever has the final name: only a regular file (or
// nothing) may be replaced, never a device, a directory or a pipe.
bool replaceable(vorq_encoder *h, const char *path) {
    struct stat st;
    // stat follows links, so a link to a device is refused as well. A failing stat counts as
    // nothing being there.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        vorq_log(h, VORQ_LOG_ERROR, "stats file \"%s\" exists and is not a regular file\n", path);
        return false;
    }
    return true;
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing. The
// answer only picks the wording of messages.
bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

}  // namespace

// Creates a temporary file next to the final one and writes the options line into it. The final
// name stays untouched until rc_stats_writer_finish renames over it. On failure the temporary file
// is removed, the writer is left cleared and -1 is returned.
int rc_stats_writer_open(vorq_encoder *h, rc_stats_writer *w, const char *path, const char *options) {
    writer_clear(w);
    if (!path || !*path) {
        vorq_log(h, VORQ_LOG_ERROR, "no stats file name\n");
        vorq_log(h, VORQ_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    if (!replaceable(h, path)) {
        vorq_log(h, VORQ_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    // A name of its own for every writer of every process: two passes
    // running at once never write into one temporary file, and O_EXCL never
    // follows a link planted under that name.
    static std::atomic<unsigned> serial{0};
    int fd = -1;
    std::string temp;
    // Only a name that is already taken is worth another try, with the next serial; any other
    // error, such as a directory that does not exist, would hit every name and ends the loop.
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        // For path "a.stats", process 123 and serial 0 the name is "a.stats.123.0.temp". Keeping
        // it in the directory of the final file matters because rename cannot move a file across
        // file systems.
        temp = std::string(path) + "." + std::to_string((long)getpid()) + "." + std::to_string(serial++) + ".temp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot create \"%s\": %s\n", temp.c_str(), strerror(errno));
        vorq_log(h, VORQ_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    w->f = fdopen(fd, "wb");
    w->final_name = copy_string(path);
    w->temp_name = copy_string(temp);
    // The three results are checked together for one cleanup. Once fdopen succeeds the stream owns
    // the descriptor, so exactly one of fclose and close may run.
    if (!w->f || !w->final_name || !w->temp_name) {
        if (w->f)
            fclose(w->f);
        else
            close(fd);
        // Uses the local string because w->temp_name may be the copy that failed.
        unlink(temp.c_str());
        writer_clear(w);
        vorq_log(h, VORQ_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    // The options line is one line: the reader splits it off at its end.
    std::string line = options ? options : "";
    // An embedded line break would end the options early and push their rest into the record area:
    // "a\nb" is written as "a b".
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';
    // The text must start with "#options:", which rc_stats_parse demands at the very first byte.
    // Output is buffered, so a full disk may not show here but only in a later write or in
    // rc_stats_writer_finish.
    if (fprintf(w->f, "#options: %s\n", line.c_str()) < 0) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot write \"%s\": %s\n", w->temp_name, strerror(errno));
        vorq_log(h, VORQ_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        // Comes after the messages, because it frees the name they print.
        rc_stats_writer_abort(w);
        return -1;
    }
    return 0;
}

// Appends one record. A failure sticks: later calls return -1 without writing or logging again,
// and rc_stats_writer_finish then refuses to replace the final file.
int rc_stats_writer_put(vorq_encoder *h, rc_stats_writer *w, const rc_stats_record *r) {
    if (!w->f) return -1;
    if (w->failed) return -1;
    // Field names and their order must match what parse_record expects, and the ';' is what
    // separates records when reading. The QP keeps two decimals, so 23.456 reads back as 23.46.
    if (fprintf(w->f,
                "in:%d out:%d type:%c q:%.2f itex:%" PRId64 " ptex:%" PRId64 " mv:%" PRId64 " misc:%" PRId64
                " imb:%d pmb:%d smb:%d;\n",
                r->in, r->out, r->type, r->qp, r->itex_bits, r->ptex_bits, r->mv_bits, r->misc_bits, r->i_count,
                r->p_count, r->s_count) < 0) {
        vorq_log(h, VORQ_LOG_ERROR, "error writing stats file \"%s\": %s\n", w->temp_name, strerror(errno));
        w->failed = 1;
        return -1;
    }
    // Lets rc_stats_writer_finish tell a pass that coded nothing from a real one.
    w->records++;
    return 0;
}

// Throws the temporary file away and leaves the final one alone. The result of fclose does not
// matter as the file is deleted anyway. A second call finds null pointers and has nothing to close
// or delete.
void rc_stats_writer_abort(rc_stats_writer *w) {
    if (w->f) fclose(w->f);
    if (w->temp_name) unlink(w->temp_name);
    writer_clear(w);
}

// Ends the writer on every path. Returns 0 when the file was put in place, when no file was open,
// or when an incomplete or empty pass was dropped on purpose; returns -1 when writing or replacing
// failed.
int rc_stats_writer_finish(vorq_encoder *h, rc_stats_writer *w, bool complete) {
    if (!w->f) {
        writer_clear(w);
        return 0;
    }
    // A writer that has failed skips this branch even if the pass stopped short, so that its write
    // error is still returned as -1.
    if (!w->failed && (!complete || w->records == 0)) {
        vorq_log(h, VORQ_LOG_WARNING, "%s: stats file \"%s\" %s\n",
                 w->records ? "the pass did not code its whole input" : "no picture was coded", w->final_name,
                 exists(w->final_name) ? "is left unchanged" : "is not written");
        rc_stats_writer_abort(w);
        return 0;
    }
    // Every byte must be on disk before the rename makes the file the
    // final one: a full disk shows up in the flush, the sync or the close.
    bool ok = !w->failed;
    // The order counts: fflush hands the buffered text to the system, ferror catches an error left
    // by an earlier write, and only then can fsync cover all the bytes.
    if (ok && (fflush(w->f) || ferror(w->f) || fsync(fileno(w->f)))) {
        vorq_log(h, VORQ_LOG_ERROR, "error writing stats file \"%s\": %s\n", w->temp_name, strerror(errno));
        ok = false;
    }
    // Runs even after an error, as the stream would otherwise leak.
    const int close_ret = fclose(w->f);
    w->f = nullptr;
    if (ok && close_ret) {
        vorq_log(h, VORQ_LOG_ERROR, "error closing stats file \"%s\": %s\n", w->temp_name, strerror(errno));
        ok = false;
    }
    // Checked again because something else may have taken the final name while the pass was
    // running.
    if (ok && !replaceable(h, w->final_name)) ok = false;
    // Rename swaps the file in one step, so a reader sees either the whole old file or the whole
    // new one.
    if (ok && rename(w->temp_name, w->final_name)) {
        vorq_log(h, VORQ_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", w->temp_name, w->final_name);
        ok = false;
    }
    if (!ok) {
        unlink(w->temp_name);
        vorq_log(h, VORQ_LOG_ERROR, "stats file \"%s\" %s\n", w->final_name,
                 exists(w->final_name) ? "is left unchanged" : "is not written");
    }
    writer_clear(w);
    return ok ? 0 : -1;
}

namespace {

// The settings of the writing pass, from its options line.
struct pass_options {
    // The have_ flags tell a word that was absent or unreadable from a real value. The frame rate
    // needs no flag, since check_options refuses the initial zeros.
    bool have_geometry = false;
    int width = 0, height = 0;
    // 64 bits wide so that the cross products in check_options cannot overflow.
    int64_t fps_num = 0, fps_den = 0;
    bool have_bframes = false;
    int bframes = 0;
    bool b_pyramid = false;
    bool have_keyint = false;
    int keyint = 0;
    bool lossless = false;
};

// Accepts the text only if all of it is one number that fits an int; *v is written only on
// success.
bool parse_int(const std::string &s, int *v) {
    // Eleven characters hold the longest int, "-2147483648".
    if (s.empty() || s.size() > 11) return false;
    char *end;
    errno = 0;
    const long x = strtol(s.c_str(), &end, 10);
    if (*end || errno || x < INT_MIN || x > INT_MAX) return false;
    *v = (int)x;
    return true;
}

// Splits the options line into words; the rate equation is quoted and may
// hold spaces, so a word that opens a quote runs to the word that closes it.
pass_options parse_options(const std::string &line) {
    pass_options o;
    std::vector<std::string> words;
    // Each round takes one word, from its first non-space character at i up to j, and goes on from
    // j.
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') i++;
        if (i >= line.size()) break;
        size_t j = i;
        const size_t eq = line.find('=', i);
        const size_t sp = line.find(' ', i);
        // The quote counts only if the '=' belongs to this word, that is, comes before the next
        // space, and the quote follows it directly. In "x='a b' y=1" the '=' is at 1, the space at
        // 4 and the closing quote at 6, so the first word is "x='a b'".
        if (eq != std::string::npos && (sp == std::string::npos || eq < sp) && eq + 1 < line.size() &&
            line[eq + 1] == '\'') {
            const size_t close = line.find('\'', eq + 2);
            // A quote that is never closed takes the rest of the line.
            j = close == std::string::npos ? line.size() : close + 1;
            while (j < line.size() && line[j] != ' ') j++;
        } else {
            while (j < line.size() && line[j] != ' ') j++;
        }
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    for (size_t k = 0; k < words.size(); k++) {
        const std::string &w = words[k];
        const size_t eq = w.find('=');
        // Only the first word can give the picture size, in the form "1280x720". If it does not
        // parse, have_geometry stays false and check_options refuses the file.
        if (k == 0 && eq == std::string::npos) {
            const size_t x = w.find('x');
            int wd, ht;
            if (x != std::string::npos && parse_int(w.substr(0, x), &wd) && parse_int(w.substr(x + 1), &ht)) {
                o.have_geometry = true;
                o.width = wd;
                o.height = ht;
            }
            continue;
        }
        if (eq == std::string::npos) continue;
        const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        int v;
        if (key == "fps") {
            // The rate is a fraction such as "30000/1001"; without a slash both parts stay as they
            // were.
            const size_t slash = value.find('/');
            int n, d;
            if (slash != std::string::npos && parse_int(value.substr(0, slash), &n) &&
                parse_int(value.substr(slash + 1), &d)) {
                o.fps_num = n;
                o.fps_den = d;
            }
        } else if (key == "bframes" && parse_int(value, &v)) {
            o.have_bframes = true;
            o.bframes = v;
        } else if (key == "b_pyramid") {
            o.b_pyramid = value == "1";
        } else if (key == "keyint" && parse_int(value, &v)) {
            o.have_keyint = true;
            o.keyint = v;
        } else if (key == "qp") {
            // Only the exact text "0" counts as lossless. If a key is repeated, its last readable
            // value wins.
            o.lossless = value == "0";
        }
    }
    return o;
}

// Compares the writing pass with this one. Picture size and frame rate must be given and must
// match, and a B-frame count must match if it is given; these return -1. Differences in B-pyramid,
// keyint or lossless coding only log a warning.
int check_options(vorq_encoder *h, const std::string &line, const vorq_params *p) {
    const pass_options o = parse_options(line);
    if (!o.have_geometry || o.fps_num <= 0 || o.fps_den <= 0) {
        vorq_log(h, VORQ_LOG_ERROR, "stats file options give no picture size and frame rate\n");
        return -1;
    }
    if (o.width != p->width || o.height != p->height) {
        vorq_log(h, VORQ_LOG_ERROR, "stats file was written for %dx%d pictures, this pass codes %dx%d\n", o.width,
                 o.height, p->width, p->height);
        return -1;
    }
    // Cross-multiplying compares the two rates exactly and without reducing them: 30/1 equals 60/2
    // because 30 x 2 = 60 x 1.
    if (p->fps_num <= 0 || p->fps_den <= 0 || o.fps_num * p->fps_den != (int64_t)p->fps_num * o.fps_den) {
        vorq_log(h, VORQ_LOG_ERROR, "stats file was written at %d/%d pictures per second, this pass has %d/%d\n",
                 (int)o.fps_num, (int)o.fps_den, p->fps_num, p->fps_den);
        return -1;
    }
    if (o.have_bframes && o.bframes != p->bframes) {
        vorq_log(h, VORQ_LOG_ERROR, "different number of B-frames than 1st pass (%d vs %d)\n", p->bframes,
                 o.bframes);
        return -1;
    }
    if (o.b_pyramid && !p->b_pyramid) vorq_log(h, VORQ_LOG_WARNING, "1st pass used B-pyramid, 2nd doesn't\n");
    if (o.have_keyint && o.keyint != p->keyint)
        vorq_log(h, VORQ_LOG_WARNING, "different keyint than 1st pass (%d vs %d)\n", p->keyint, o.keyint);
    if (o.lossless && p->use_bitrate)
        vorq_log(h, VORQ_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
    return 0;
}

// A cursor over one record, [s, end), without a terminator: every number is
// read by hand, bounded to the record and checked for overflow.
struct record_cursor {
    // The next unread character; end is one past the last. A failed read leaves s in place, apart
    // from white space that key has already skipped.
    const char *s;
    const char *end;
    void skip_space() {
        while (s < end && isspace((unsigned char)*s)) s++;
    }
    // Skips white space, then consumes k if the text starts with it. The length is compared first
    // so that memcmp stays inside the record.
    bool key(const char *k) {
        skip_space();
        const size_t n = strlen(k);
        if ((size_t)(end - s) < n || memcmp(s, k, n)) return false;
        s += n;
        return true;
    }
    // An optional sign and decimal digits, within [lo, hi].
    bool integer(int64_t *v, int64_t lo, int64_t hi) {
        // Works on a copy of the position, so s moves only once the value is accepted.
        const char *p = s;
        bool neg = false;
        if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
        if (p >= end || !isdigit((unsigned char)*p)) return false;
        uint64_t x = 0;
        for (; p < end && isdigit((unsigned char)*p); p++) {
            // Tested before multiplying: any x that passes still fits after x * 10 + 9.
            if (x > (UINT64_MAX - 9) / 10) return false;
            x = x * 10 + (uint64_t)(*p - '0');
        }
        // With x at most INT64_MAX the negation below cannot overflow; INT64_MIN itself is
        // therefore refused.
        if (x > (uint64_t)INT64_MAX) return false;
        const int64_t sx = neg ? -(int64_t)x : (int64_t)x;
        if (sx < lo || sx > hi) return false;
        *v = sx;
        s = p;
        return true;
    }
    // Moves s only past what strtod consumed, so in "23.5x" the 'x' remains and makes the next key
    // fail. strtod also takes "nan" and "inf"; parse_record rejects those.
    bool real(double *v) {
        // strtod needs a terminated text: a short copy of what can be a number.
        const char *p = s;
        while (p < end && p - s < 64 && !isspace((unsigned char)*p) && *p != ';') p++;
        const std::string text(s, p);
        char *stop;
        const double d = strtod(text.c_str(), &stop);
        if (stop == text.c_str()) return false;
        *v = d;
        s += stop - text.c_str();
        return true;
    }
};

}  // namespace

namespace {

// Reads and checks record k of n, [rec, semi). Returns 0, or -1 after a
// message.
int parse_record(vorq_encoder *h, const char *rec, const char *semi, int k, int n, int64_t mb_total,
                 rc_stats_record *r) {
    record_cursor c{rec, semi};
    // Used only in the damage message: a record that breaks at "ptex:" reports 4, for in, type, q
    // and itex.
    int fields = 0;
    int64_t in = 0, out = 0, itex = 0, ptex = 0, mv = 0, misc = 0, imb = 0, pmb = 0, smb = 0;
    double q = 0;
    char type = 0;
    // Fields are counted as converted values, "out" aside.
    bool ok = c.key("in:") && c.integer(&in, INT_MIN, INT_MAX);
    if (ok) fields++;
    ok = ok && c.key("out:") && c.integer(&out, INT_MIN, INT_MAX);
    ok = ok && c.key("type:") && c.s < c.end;
    if (ok) {
        type = *c.s++;
        fields++;
    }
    ok = ok && c.key("q:") && c.real(&q);
    if (ok) fields++;
    // Runs parallel to keys, in the order of the file. The first four are bit counts, the last
    // three macroblock counts, and the limits below depend on that split.
    int64_t *const counts[] = {&itex, &ptex, &mv, &misc, &imb, &pmb, &smb};
    static const char *const keys[] = {"itex:", "ptex:", "mv:", "misc:", "imb:", "pmb:", "smb:"};
    for (int i = 0; i < 7 && ok; i++) {
        // The lower limit lets negative values through so that they get a message of their own
        // further down. The INT_MAX limit keeps the sum of the macroblock counts from overflowing
        // and lets them be stored as int.
        ok = c.key(keys[i]) && c.integer(counts[i], INT64_MIN / 2, i < 4 ? INT64_MAX / 2 : INT_MAX);
        if (ok) fields++;
    }
    c.skip_space();
    // Anything left before the ';' other than white space makes the record damaged.
    if (ok && c.s != c.end) ok = false;
    if (!ok) {
        vorq_log(h, VORQ_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", k, fields);
        return -1;
    }
    // Also keeps in a valid index for the tables of n elements in rc_stats_parse.
    if (in < 0 || in >= n) {
        vorq_log(h, VORQ_LOG_ERROR, "bad frame number (%d) at stats line %d\n", (int)in, k);
        return -1;
    }
    if (rc_stats_slice_type(type, nullptr) < 0) {
        vorq_log(h, VORQ_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", k, -1);
        return -1;
    }
    // Records stand in coding order, so out has to equal the record's position, counted from 0.
    // The in numbers may jump: with a B picture, in can run 0, 2, 1 while out runs 0, 1, 2.
    if (out != k) {
        vorq_log(h, VORQ_LOG_ERROR, "stats line %d is out of order (out:%d, expected %d)\n", k, (int)out, k);
        return -1;
    }
    // The finite test is needed because a NaN compares false with both limits and would pass them.
    if (!std::isfinite(q) || q < 0 || q > 51) {
        vorq_log(h, VORQ_LOG_ERROR, "bad QP (%.2f) at stats line %d\n", q, k);
        return -1;
    }
    for (int i = 0; i < 7; i++)
        if (*counts[i] < 0) {
            vorq_log(h, VORQ_LOG_ERROR, "negative count (%s%" PRId64 ") at stats line %d\n", keys[i], *counts[i], k);
            return -1;
        }
    // Relies on the check for negative counts above, as a negative one could hide an excess in the
    // others. A sum below the picture's total is accepted.
    if (imb + pmb + smb > mb_total) {
        vorq_log(h, VORQ_LOG_ERROR,
                 "macroblock counts at stats line %d add up to %" PRId64 ", more than the %" PRId64 " of a picture\n",
                 k, imb + pmb + smb, mb_total);
        return -1;
    }
    // Stored only after every check, so r is unchanged on failure.
    r->in = (int)in;
    r->out = (int)out;
    r->type = type;
    r->qp = q;
    r->itex_bits = itex;
    r->ptex_bits = ptex;
    r->mv_bits = mv;
    r->misc_bits = misc;
    r->i_count = (int)imb;
    r->p_count = (int)pmb;
    r->s_count = (int)smb;
    return 0;
}

}  // namespace

// Returns the number of records n and in *records a table that the caller must free. The file is
// in coding order, but the table is indexed by the in number. On failure it returns -1 and
// *records stays null. The text needs no terminator.
int rc_stats_parse(vorq_encoder *h, const char *text, size_t size, const vorq_params *p,
                   rc_stats_record **records) {
    *records = nullptr;
    if (size == 0) {
        vorq_log(h, VORQ_LOG_ERROR, "empty stats file\n");
        return -1;
    }
    static const char options_key[] = "#options:";
    const size_t key_len = sizeof(options_key) - 1;
    if (size < key_len || memcmp(text, options_key, key_len)) {
        vorq_log(h, VORQ_LOG_ERROR, "stats file does not begin with an \"#options:\" line\n");
        return -1;
    }
    const char *nl = (const char *)memchr(text, '\n', size);
    if (!nl) {
        vorq_log(h, VORQ_LOG_ERROR, "stats file ends inside its \"#options:\" line\n");
        return -1;
    }
    if (check_options(h, std::string(text + key_len, nl), p)) return -1;

    // Every ";" after the options line ends a record, the first one included.
    const char *body = nl + 1, *end = text + size;
    int64_t n64 = 0;
    // Counts in 64 bits, so that the limit check below sees the true number before it is narrowed
    // to int.
    for (const char *c = body; c < end; c++) n64 += *c == ';';
    if (n64 == 0) {
        vorq_log(h, VORQ_LOG_ERROR, "empty stats file\n");
        return -1;
    }
    if (n64 > INT_MAX / 2) {
        vorq_log(h, VORQ_LOG_ERROR, "stats file holds too many records\n");
        return -1;
    }
    const int n = (int)n64;
    if (p->frame_total > 0 && p->frame_total < n)
        vorq_log(h, VORQ_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n", p->frame_total, n);
    // This pass may have up to bframes more pictures than there are records: with 100 records and
    // 3 B-frames, 103 pictures are accepted and 104 refused. A frame_total of 0 or less skips both
    // this check and the warning above.
    if (p->frame_total > 0 && (int64_t)n + p->bframes < p->frame_total) {
        vorq_log(h, VORQ_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", p->frame_total, n);
        return -1;
    }

    // Two passes: the first checks every record without storing any, so
    // that the table is allocated only for a file that holds n real records
    // (a file of semicolons alone must not allocate a table for each).
    const int64_t mb_total = (int64_t)((p->width + 15) / 16) * ((p->height + 15) / 16);
    rc_stats_record scratch;
    const char *rec = body;
    for (int k = 0; k < n; k++) {
        // Cannot be null: n is the number of ';' after the options line, and each round uses up
        // one.
        const char *semi = (const char *)memchr(rec, ';', (size_t)(end - rec));
        if (parse_record(h, rec, semi, k, n, mb_total, &scratch)) return -1;
        rec = semi + 1;
    }
    // A record cut off before its ';' was not counted in n, so it shows up only here, as text
    // after the last one.
    for (const char *c = rec; c < end; c++)
        if (!isspace((unsigned char)*c)) {
            vorq_log(h, VORQ_LOG_ERROR, "stats file ends inside a record (after line %d)\n", n - 1);
            return -1;
        }

    rc_stats_record *table = (rc_stats_record *)vorq_malloc((size_t)n * sizeof(rc_stats_record));
    // One mark per frame number, to find duplicates.
    uint8_t *seen = (uint8_t *)vorq_malloc((size_t)n);
    if (!table || !seen) {
        vorq_free(table);
        vorq_free(seen);
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the statistics\n");
        return -1;
    }
    memset(seen, 0, (size_t)n);
    rec = body;
    for (int k = 0; k < n; k++) {
        const char *semi = (const char *)memchr(rec, ';', (size_t)(end - rec));
        // The result can be ignored, since the first loop has already accepted this same text; the
        // call only fills scratch again.
        parse_record(h, rec, semi, k, n, mb_total, &scratch);
        rec = semi + 1;
        // n records, none outside 0..n-1 and none twice: none is missing.
        if (seen[scratch.in]) {
            vorq_log(h, VORQ_LOG_ERROR, "duplicate frame number (%d) at stats line %d\n", scratch.in, k);
            vorq_free(table);
            vorq_free(seen);
            return -1;
        }
        seen[scratch.in] = 1;
        table[scratch.in] = scratch;
    }
    vorq_free(seen);
    *records = table;
    return n;
}

// Reads the whole file into memory and passes it to rc_stats_parse, whose result it returns. The
// steps record their first failure in why, so that closing, freeing and logging happen in one
// place.
int rc_stats_read(vorq_encoder *h, const char *path, const vorq_params *p, rc_stats_record **records) {
    *records = nullptr;
    // Without blocking: opening a pipe nobody writes would wait for ever,
    // and a pipe is refused below anyway.
    const int fd = path && *path ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    // Filled from the open descriptor, so the type and size checked belong to the very file that
    // is read.
    struct stat st;
    const char *why = nullptr;
    if (fd < 0)
        why = path && *path ? strerror(errno) : "no file name";
    else if (fstat(fd, &st) || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size > (off_t)1 << 30)
        why = "larger than 1 GiB";
    char *text = nullptr;
    size_t done = 0;
    if (!why) {
        // The extra byte keeps the request above zero for an empty file, which then reaches
        // rc_stats_parse and is reported as empty there.
        text = (char *)vorq_malloc((size_t)st.st_size + 1);
        if (!text) why = "out of memory";
    }
    if (!why) {
        // read may return less than asked for, so it repeats until st_size bytes are in, retrying
        // after a signal. An end of file before that, as when the file has shrunk, leaves done
        // short and counts as a read error.
        while (done < (size_t)st.st_size) {
            const ssize_t got = read(fd, text + done, (size_t)st.st_size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += (size_t)got;
        }
        if (done != (size_t)st.st_size) why = "read error";
    }
    if (fd >= 0) close(fd);
    if (why) {
        vorq_free(text);
        vorq_log(h, VORQ_LOG_ERROR, "stats file \"%s\": %s\n", path ? path : "", why);
        vorq_log(h, VORQ_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    const int n = rc_stats_parse(h, text, done, p, records);
    // The table holds converted values and no pointers into the text, so the buffer can go at
    // once.
    vorq_free(text);
    return n;
}
