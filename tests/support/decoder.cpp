/*
 * Decodes H.264 streams with two outside decoders and compares the resulting I420 pictures sample
 * by sample. The libopenh264 path cuts the stream into access units and feeds them one at a time,
 * collecting pictures as they come out and flushing the rest. The browser path writes each stream
 * to a temporary file, runs a Python script once for the whole batch, then matches its status
 * lines and output files to the streams. Both report through a result whose ok flag stays false
 * until decoding has fully succeeded. The comparison functions turn the first mismatch into one
 * line of text.
 */
#include "tests/support/decoder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "tests/support/bitreader.h"

#ifdef VORQ_HAVE_OPENH264
#include <wels/codec_api.h>
#endif

// POSIX leaves this declaration to the program. The child process is started with it, so settings
// such as VORQ_CHROMIUM reach the script unchanged.
extern char **environ;

void yuv_picture::set_plane(int p, const uint8_t *src, int stride) {
    const int w = plane_width(p), h = plane_height(p);
    uint8_t *dst = plane(p);
    // The stride may exceed the plane width: w bytes of each source row are copied and the padding
    // is left behind, which keeps the destination tightly packed.
    for (int y = 0; y < h; y++) memcpy(dst + (size_t)y * w, src + (ptrdiff_t)y * stride, (size_t)w);
}

std::vector<yuv_picture> split_i420(const std::vector<uint8_t> &frames, int width, int height) {
    std::vector<yuv_picture> out;
    const size_t n = yuv_picture::frame_size(width, height);
    // The n > 0 test stops a zero-sized picture from looping forever, as off would not advance. An
    // incomplete picture at the end of the buffer is dropped, so callers that care must check the
    // size first.
    for (size_t off = 0; n > 0 && off + n <= frames.size(); off += n) {
        yuv_picture pic(width, height);
        memcpy(pic.data.data(), frames.data() + off, n);
        out.push_back(std::move(pic));
    }
    return out;
}

std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &s) {
    const std::vector<test_nal> nals = split_annexb(s);
    std::vector<size_t> starts;
    bool unit_has_slice = false;
    for (const test_nal &nal : nals) {
        const bool slice = nal.type >= 1 && nal.type <= 5;
        const bool opens_unit = nal.type == 6 || nal.type == 7 || nal.type == 8 || nal.type == 9 ||
                                (nal.type >= 14 && nal.type <= 18);
        bool first_mb_zero = false;
        if (slice) {
            bit_reader r(nal.rbsp);
            first_mb_zero = r.ue() == 0 && !r.error;
        }
        // A new unit needs a slice in the current one, so leading parameter sets and SEI stay with
        // the slice they precede. Example: SPS, PPS, an IDR slice at macroblock 0, then slices at
        // macroblocks 0 and 40 give two units. The first holds the SPS, PPS and IDR slice; the
        // second holds both later slices, because 40 does not open a picture.
        if (starts.empty() || (unit_has_slice && (opens_unit || (slice && first_mb_zero)))) {
            starts.push_back(nal.offset);
            unit_has_slice = false;
        }
        unit_has_slice |= slice;
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < starts.size(); i++) {
        // Each unit runs up to the start code of the next, so no byte is lost between units. Bytes
        // before the first start code belong to none.
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : s.size();
        units.emplace_back(s.begin() + (ptrdiff_t)starts[i], s.begin() + (ptrdiff_t)end);
    }
    return units;
}

// ---------------------------------------------------------------------------
// libopenh264

#ifdef VORQ_HAVE_OPENH264

namespace {

struct openh264_log {
    std::string last_error;
};

void openh264_trace(void *ctx, int level, const char *text) {
    // Lower levels are more severe. Each message overwrites the one before, so a failure report
    // carries the most recent error.
    if (level <= WELS_LOG_ERROR && text) static_cast<openh264_log *>(ctx)->last_error = text;
}

// The state is a set of flags, so several names can apply: 0x6 becomes "decoding state 0x6:
// reference lost, bitstream error". The hex value comes first so that bits without a name in the
// table still show.
std::string describe_state(int state) {
    static const struct { int bit; const char *name; } names[] = {
        {dsFramePending, "frame pending"},        {dsRefLost, "reference lost"},
        {dsBitstreamError, "bitstream error"},    {dsDepLayerLost, "dependency layer lost"},
        {dsNoParamSets, "no parameter sets"},     {dsDataErrorConcealed, "data error concealed"},
        {dsRefListNullPtrs, "empty reference list"}, {dsInvalidArgument, "invalid argument"},
        {dsInitialOptExpected, "not initialised"}, {dsOutOfMemory, "out of memory"},
        {dsDstBufNeedExpan, "output buffer too small"},
    };
    char buf[32];
    snprintf(buf, sizeof(buf), "decoding state 0x%x", state);
    std::string out = buf;
    const char *sep = ": ";
    for (const auto &n : names) {
        if (!(state & n.bit)) continue;
        out += sep;
        out += n.name;
        sep = ", ";
    }
    return out;
}

bool take_openh264_picture(const SBufferInfo &info, unsigned char *const dst[3], decode_result &r) {
    // No picture is a normal outcome, not a failure: the decoder may hold one back for reordering.
    // Returning true lets the caller go on to the next unit.
    if (info.iBufferStatus != 1) return true;
    const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
    if (b.iWidth <= 0 || b.iHeight <= 0 || !dst[0] || !dst[1] || !dst[2]) {
        r.error = "openh264 returned a picture without planes";
        return false;
    }
    yuv_picture pic(b.iWidth, b.iHeight);
    // The planes are the decoder's own memory, so they are copied before the next decoder call can
    // reuse them. Both chroma planes share the second stride.
    pic.set_plane(0, dst[0], b.iStride[0]);
    pic.set_plane(1, dst[1], b.iStride[1]);
    pic.set_plane(2, dst[2], b.iStride[1]);
    r.pictures.push_back(std::move(pic));
    return true;
}

// One libopenh264 decoder with its error log.
struct openh264_decoder {
    ISVCDecoder *dec = nullptr;
    openh264_log log;
    void *log_ctx = &log;  // the option reads a void * from this address

    openh264_decoder() = default;
    // Copying is disabled because the decoder is given the address of this object's log pointer,
    // and because two owners would destroy the same decoder twice.
    openh264_decoder(const openh264_decoder &) = delete;
    openh264_decoder &operator=(const openh264_decoder &) = delete;
    ~openh264_decoder() {
        if (!dec) return;
        dec->Uninitialize();
        WelsDestroyDecoder(dec);
    }

    // "" or the reason it cannot decode.
    std::string open() {
        if (WelsCreateDecoder(&dec) != 0 || !dec) {
            dec = nullptr;
            return "openh264: cannot create a decoder";
        }
        // The trace options go in before Initialize, so errors logged during initialisation reach
        // the log as well.
        int trace_level = WELS_LOG_ERROR;
        WelsTraceCallback cb = openh264_trace;
        dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace_level);
        dec->SetOption(DECODER_OPTION_TRACE_CALLBACK, (void *)&cb);
        dec->SetOption(DECODER_OPTION_TRACE_CALLBACK_CONTEXT, (void *)&log_ctx);
        SDecodingParam param;
        memset(&param, 0, sizeof(param));
        param.sVideoProperty.size = sizeof(param.sVideoProperty);
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        // Concealment would turn a broken stream into plausible pictures; a
        // test wants the error.
        param.eEcActiveIdc = ERROR_CON_DISABLE;
        if (dec->Initialize(&param) != 0) {
            WelsDestroyDecoder(dec);
            // Cleared so that the destructor does not uninitialise and destroy a decoder that is
            // already gone.
            dec = nullptr;
            return "openh264: cannot initialise the decoder";
        }
        // Also set after Initialize, which resets the concealment choice.
        int ec = ERROR_CON_DISABLE;
        dec->SetOption(DECODER_OPTION_ERROR_CON_IDC, &ec);
        return std::string();
    }

    std::string describe(const std::string &what, int state) const {
        std::string e = "openh264: " + what + " (" + describe_state(state) + ")";
        if (!log.last_error.empty()) {
            // The library's message may end in a line break, which would split the one-line
            // report.
            std::string msg = log.last_error;
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
            e += ": " + msg;
        }
        return e;
    }

    // Decodes one access unit; a picture it completes goes to r.
    bool decode(const std::vector<uint8_t> &unit, size_t index, decode_result &r) {
        unsigned char *dst[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info;
        memset(&info, 0, sizeof(info));
        const DECODING_STATE st = dec->DecodeFrameNoDelay(unit.data(), (int)unit.size(), dst, &info);
        // Any state other than error-free fails the unit, even if a picture came out with it. A
        // test must not accept a picture the decoder itself has doubts about.
        if (st != dsErrorFree) {
            r.error = describe("access unit " + std::to_string(index) + " failed", st);
            return false;
        }
        return take_openh264_picture(info, dst, r);
    }

    // Hands out the pictures held for reordering; the decoder is done after it.
    bool flush(decode_result &r) {
        bool eos = true;
        dec->SetOption(DECODER_OPTION_END_OF_STREAM, &eos);
        int remaining = 0;
        dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
        // The count is read once, before the first flush call. The limit of 64 bounds the loop
        // whatever count the decoder reports.
        for (int k = 0; k < remaining && k < 64; k++) {
            unsigned char *dst[3] = {nullptr, nullptr, nullptr};
            SBufferInfo info;
            memset(&info, 0, sizeof(info));
            const DECODING_STATE st = dec->FlushFrame(dst, &info);
            if (st != dsErrorFree) {
                r.error = describe("flushing failed", st);
                return false;
            }
            if (!take_openh264_picture(info, dst, r)) return false;
        }
        return true;
    }
};

}  // namespace

bool openh264_available() { return true; }

decode_result decode_openh264(const std::vector<uint8_t> &annexb) {
    decode_result r;
    const std::vector<std::vector<uint8_t>> units = split_access_units(annexb);
    if (units.empty()) {
        r.error = "openh264: the stream holds no NAL unit";
        return r;
    }
    // Every IDR picture gets a fresh decoder, after the previous one has
    // handed out all its pictures. An IDR picture outputs every earlier
    // picture before itself and predicts from none of them, so this changes
    // nothing for a correct decoder; but libopenh264, when pictures wait for
    // reordering at an IDR picture, drops or misorders some of them, and
    // flushing it in mid-stream runs it out of picture buffers. Parameter sets
    // seen earlier are handed to a fresh decoder whose first unit lacks them.
    std::map<int, std::vector<uint8_t>> param_sets;  // the latest SPS and PPS, by NAL type
    std::unique_ptr<openh264_decoder> dec;
    bool good = true;
    for (size_t i = 0; good && i < units.size(); i++) {
        const std::vector<test_nal> nals = split_annexb(units[i]);
        bool idr = false, has_sps = false;
        for (const test_nal &n : nals) {
            idr |= n.type == 5;
            has_sps |= n.type == 7;
        }
        // A copy, because older parameter sets may be put in front of it. The unit itself must
        // stay unchanged, as the NAL offsets used further down refer to it.
        std::vector<uint8_t> feed = units[i];
        if (!dec || idr) {
            // The old decoder must be flushed before it is replaced, since destroying it would
            // lose the pictures it still holds. On failure, flush has already filled in the error
            // text.
            if (dec && !(good = dec->flush(r))) break;
            dec = std::make_unique<openh264_decoder>();
            if (std::string why = dec->open(); !why.empty()) {
                r.error = why;
                good = false;
                break;
            }
            if (!has_sps)
                for (auto it = param_sets.rbegin(); it != param_sets.rend(); ++it)  // PPS, then SPS in front
                    feed.insert(feed.begin(), it->second.begin(), it->second.end());
        }
        // Sets are recorded after the step above, so a fresh decoder is given those from earlier
        // units and then meets this unit's own in stream order. Each saved range includes its
        // start code, which makes it ready to be prepended as it is.
        for (size_t k = 0; k < nals.size(); k++)
            if (nals[k].type == 7 || nals[k].type == 8) {
                const size_t end = k + 1 < nals.size() ? nals[k + 1].offset : units[i].size();
                param_sets[nals[k].type].assign(units[i].begin() + (ptrdiff_t)nals[k].offset,
                                                units[i].begin() + (ptrdiff_t)end);
            }
        good = dec->decode(feed, i, r);
    }
    if (good) good = dec->flush(r);
    r.ok = good;
    // A failed decode hands out no pictures, so a partial sequence cannot be mistaken for a
    // result.
    if (!good) r.pictures.clear();
    return r;
}

#else

bool openh264_available() { return false; }

decode_result decode_openh264(const std::vector<uint8_t> &) {
    decode_result r;
    r.error = "built without libopenh264";
    return r;
}

#endif

// ---------------------------------------------------------------------------
// WebCodecs through headless Chromium

namespace {

bool is_executable(const std::string &path) {
    struct stat st;
    // Directories usually carry the execute bit too, hence the test for a regular file.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A name containing a slash is taken as a path and not searched for, as a shell does. An empty
// PATH entry means the current directory: "/usr/bin::/bin" tries ./name second. The loop runs
// while start <= size so that an empty entry after a final colon is tried too.
std::string find_on_path(const std::string &name) {
    if (name.find('/') != std::string::npos) return is_executable(name) ? name : std::string();
    const char *path = getenv("PATH");
    if (!path) return std::string();
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (is_executable(candidate)) return candidate;
        start = end + 1;
    }
    return std::string();
}

std::string find_chromium() {
    if (const char *env = getenv("VORQ_CHROMIUM"); env && *env) return find_on_path(env);  // no fallback: the user chose
    for (const char *name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
        std::string p = find_on_path(name);
        if (!p.empty()) return p;
    }
    return std::string();
}

std::string script_path() { return std::string(VORQ_SOURCE_DIR) + "/tests/conformance/webcodecs_decode.py"; }

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // because buffered data may only reach the disk, and fail, at that point.
    return fclose(f) == 0 && ok;
}

std::string read_text(const std::string &path) {
    const std::vector<uint8_t> d = read_file(path);
    return std::string(d.begin(), d.end());
}

// Runs argv with stdout and stderr sent to files; returns the exit status, or
// -1 with *why set when the program could not run or died from a signal.
int run_program(const std::vector<std::string> &args, const std::string &out, const std::string &err,
                std::string *why) {
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
    // parent just waits for it. Standard input is /dev/null, so a read there ends at once.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] must already be a usable path. It returns the
    // error number directly, which is why rc and not errno goes into the message. The argv
    // pointers borrow from args, which outlives the call.
    const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        *why = "cannot run " + args[0] + ": " + strerror(rc);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled by the parent can interrupt the wait; the child is still running then,
        // so the wait is repeated.
        if (errno != EINTR) {
            *why = std::string("waitpid: ") + strerror(errno);
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    *why = args[0] + " died from signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}

// Owns the directory for the length of one run: the destructor removes it with all streams,
// pictures and logs inside. An empty path means creation failed, and nothing is removed then.
struct temp_dir {
    std::string path;
    temp_dir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorq-webcodecs-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~temp_dir() {
        if (path.empty()) return;
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

std::string webcodecs_unavailable_reason() {
    if (find_on_path("python3").empty()) return "python3 is not on PATH";
    if (find_chromium().empty()) {
        const char *env = getenv("VORQ_CHROMIUM");
        return env && *env ? std::string("VORQ_CHROMIUM=") + env + " is not an executable"
                           : "chromium is not installed (install it, or set VORQ_CHROMIUM)";
    }
    if (access(script_path().c_str(), R_OK) != 0) return "cannot read " + script_path();
    return std::string();
}

std::vector<decode_result> decode_webcodecs(const std::vector<std::vector<uint8_t>> &streams,
                                            const webcodecs_options &options) {
    // One result per stream, in the same order, whatever happens. Failures that concern the whole
    // run go through fail_all, which gives every stream the same error; later failures touch one
    // entry each.
    std::vector<decode_result> results(streams.size());
    auto fail_all = [&](const std::string &why) {
        for (decode_result &r : results) {
            r.ok = false;
            r.error = "webcodecs: " + why;
            r.pictures.clear();
        }
        return results;
    };
    if (streams.empty()) return results;
    const std::string reason = webcodecs_unavailable_reason();
    if (!reason.empty()) return fail_all(reason);
    temp_dir dir;
    if (dir.path.empty()) return fail_all(std::string("cannot create a temporary directory: ") + strerror(errno));

    std::vector<std::string> args = {find_on_path("python3"), script_path(), "--timeout",
                                     std::to_string(options.timeout_seconds)};
    if (options.page_bytes) {
        args.push_back("--page-bytes");
        args.push_back(std::to_string(options.page_bytes));
    }
    std::vector<std::string> outs;
    for (size_t i = 0; i < streams.size(); i++) {
        const std::string in = dir.path + "/s" + std::to_string(i) + ".264";
        // The output path doubles as the key by which the stream's status line is found later.
        // Stream 0 adds the pair s0.264 and s0.yuv to the arguments.
        outs.push_back(dir.path + "/s" + std::to_string(i) + ".yuv");
        if (!write_file(in, streams[i])) return fail_all("cannot write " + in);
        args.push_back(in);
        args.push_back(outs.back());
    }
    const std::string out_log = dir.path + "/stdout.txt", err_log = dir.path + "/stderr.txt";
    std::string why;
    const int status = run_program(args, out_log, err_log, &why);
    std::string err_text = read_text(err_log);
    while (!err_text.empty() && err_text.back() == '\n') err_text.pop_back();
    // A negative status means the script did not start, was killed or could not be waited for. A
    // plain non-zero exit goes on, so streams that were decoded keep their pictures.
    if (status < 0) return fail_all(why + (err_text.empty() ? "" : ": " + err_text));
    // The script's timing line tells where a slow run spends its time.
    if (size_t t = err_text.find("webcodecs_decode: browser start"); t != std::string::npos)
        fprintf(stderr, "%s\n", err_text.substr(t, err_text.find('\n', t) - t).c_str());

    // One status line per stream: "<out>: decoded N pictures of WxH" or
    // "<out>: error: <message>".
    std::map<std::string, std::string> status_of;
    const std::string out_text = read_text(out_log);
    size_t pos = 0;
    while (pos < out_text.size()) {
        size_t end = out_text.find('\n', pos);
        if (end == std::string::npos) end = out_text.size();
        const std::string line = out_text.substr(pos, end - pos);
        pos = end + 1;
        // The first ": " ends the path, and later ones stay in the message: "<out>: error: a: b"
        // is stored as "error: a: b".
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) status_of[line.substr(0, colon)] = line.substr(colon + 2);
    }
    for (size_t i = 0; i < streams.size(); i++) {
        decode_result &r = results[i];
        auto it = status_of.find(outs[i]);
        if (it == status_of.end()) {
            r.error = "webcodecs: no result (exit status " + std::to_string(status) + ")" +
                      (err_text.empty() ? "" : ": " + err_text);
            continue;
        }
        int n = 0, w = 0, h = 0;
        // An error line does not match the format, so its own text becomes the stream's error.
        if (sscanf(it->second.c_str(), "decoded %d pictures of %dx%d", &n, &w, &h) != 3) {
            r.error = "webcodecs: " + it->second;
            continue;
        }
        const std::vector<uint8_t> data = read_file(outs[i]);
        // Two pictures of 32x16 need 2 * (512 + 2 * 128) = 1536 bytes. The exact match matters
        // because split_i420 would silently drop an incomplete last picture. Negative numbers are
        // ruled out before they are converted to size_t.
        if (n < 0 || w < 0 || h < 0 || data.size() != yuv_picture::frame_size(w, h) * (size_t)n) {
            r.error = "webcodecs: " + outs[i] + " does not hold " + std::to_string(n) + " pictures of " +
                      std::to_string(w) + "x" + std::to_string(h);
            continue;
        }
        r.pictures = split_i420(data, w, h);
        r.ok = true;
    }
    return results;
}

// ---------------------------------------------------------------------------

std::string compare_picture(const yuv_picture &e, const yuv_picture &d) {
    static const char *const plane_names[3] = {"Y", "U", "V"};
    char buf[160];
    // The buffer sizes are checked along with the dimensions, because the fields are public and
    // the row comparisons below rely on both buffers holding full planes.
    if (e.width != d.width || e.height != d.height || d.data.size() != yuv_picture::frame_size(d.width, d.height) ||
        e.data.size() != yuv_picture::frame_size(e.width, e.height)) {
        snprintf(buf, sizeof(buf), "size %dx%d decoded, %dx%d expected", d.width, d.height, e.width, e.height);
        return buf;
    }
    for (int p = 0; p < 3; p++) {
        const int w = e.plane_width(p), h = e.plane_height(p);
        const uint8_t *a = e.plane(p), *b = d.plane(p);
        for (int y = 0; y < h; y++) {
            // Whole rows are compared first, and single samples only in a row known to differ.
            // That is why the scan for x needs no bound.
            if (memcmp(a + (size_t)y * w, b + (size_t)y * w, (size_t)w) == 0) continue;
            int x = 0;
            while (a[(size_t)y * w + x] == b[(size_t)y * w + x]) x++;
            snprintf(buf, sizeof(buf), "plane %s differs at (%d, %d): expected %d, decoded %d", plane_names[p], x, y,
                     a[(size_t)y * w + x], b[(size_t)y * w + x]);
            return buf;
        }
    }
    return std::string();
}

std::string compare_pictures(const std::string &row, const std::string &decoder,
                             const std::vector<yuv_picture> &expected,
                             const std::vector<yuv_picture> &decoded) {
    const std::string prefix = "row " + row + ", decoder " + decoder + ": ";
    std::string count;
    // A wrong count does not end the comparison. The pictures both sides have are still compared,
    // so the line can read "3 pictures decoded, 4 expected; first difference: picture 1: ...",
    // which helps to tell a picture lost midway from one missing at the end.
    if (expected.size() != decoded.size())
        count = std::to_string(decoded.size()) + " pictures decoded, " + std::to_string(expected.size()) +
                " expected";
    const size_t n = std::min(expected.size(), decoded.size());
    for (size_t i = 0; i < n; i++) {
        const std::string diff = compare_picture(expected[i], decoded[i]);
        if (diff.empty()) continue;
        const std::string where = "picture " + std::to_string(i) + ": " + diff;
        return prefix + (count.empty() ? where : count + "; first difference: " + where);
    }
    return count.empty() ? std::string() : prefix + count;
}
