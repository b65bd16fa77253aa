// The encode loop, its progress line and the interrupt handler.
#include "frontend/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Room of the escaping buffer before the first unit that needs more.
constexpr int nal_buffer_initial = 3000000;

void report_write_failure(encode_context *ctx, int err) {
    if (ctx->write_failed) return;
    ctx->write_failed = true;
    const char *name = ctx->output_name ? ctx->output_name : "-";
    if (!strcmp(name, "-")) fprintf(stderr, "error writing output to standard output");
    else fprintf(stderr, "error writing output file `%s'", name);
    if (err) fprintf(stderr, ": %s", strerror(err));
    fprintf(stderr, "\n");
}

// Escapes nal into the buffer, growing it when the unit needs more room.
// Returns the escaped size (0: nothing to write) or -1 after a message.
int escape_nal(encode_context *ctx, const vorq_nal *nal) {
    int size = (int)ctx->nal_buffer.size();
    int r = vorq_nal_encode(ctx->nal_buffer.data(), &size, 1, nal);
    if (r >= 0) return r;
    if (r == INT_MIN + 1) {
        // The escaped unit would not fit the int sizes of the interface.
        fprintf(stderr, "NAL unit too large to escape (%d payload bytes)\n", nal->payload_size);
        return -1;
    }
    const int need = -r;
    try {
        ctx->nal_buffer.resize((size_t)need);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "need to increase buffer size (size=%d)\n", need);
        return -1;
    }
    size = need;
    r = vorq_nal_encode(ctx->nal_buffer.data(), &size, 1, nal);
    if (r < 0) {
        fprintf(stderr, "need to increase buffer size (size=%d)\n", -r);
        return -1;
    }
    return r;
}

void print_progress(int64_t i, int64_t total, int64_t elapsed) {
    const double fps = elapsed > 0 ? (double)i * 1000000.0 / (double)elapsed : 0.0;
    if (total > 0) {
        // elapsed × frames left can pass 2^63 on absurdly long runs.
        const __int128 eta128 = (__int128)elapsed * (total - i) / ((__int128)i * 1000000);
        const int64_t eta = eta128 > INT_MAX ? INT_MAX : (int64_t)eta128;
        const int64_t permille = i * 1000 / total;
        fprintf(stderr, "encoded frames: %d/%d (%.1f%%), %.2f fps, eta %d:%02d:%02d  \r", (int)i, (int)total,
                (double)permille / 10.0, fps, (int)(eta / 3600), (int)(eta / 60 % 60), (int)(eta % 60));
    } else {
        fprintf(stderr, "encoded frames: %d, %.2f fps   \r", (int)i, fps);
    }
    fflush(stderr);
}

}  // namespace

volatile sig_atomic_t abort_requested = 0;
const char *volatile interrupt_unlink_path = nullptr;
const char *volatile interrupt_unlink_encoder_path = nullptr;

namespace {
volatile sig_atomic_t stop_signals_seen = 0;  // bit n: signal n arrived once
}

void on_interrupt(int sig) {
    const int bit = sig > 0 && sig < 31 ? 1 << sig : 0;
    if (!(stop_signals_seen & bit)) {
        stop_signals_seen = stop_signals_seen | bit;
        abort_requested = 1;
        return;
    }
    // The second request of a kind ends the process at once, the way that
    // signal ends it; the half-written stream beside the output goes with
    // it (unlink is safe in a handler), the output itself stays as it was.
    for (const char *path : {interrupt_unlink_path, interrupt_unlink_encoder_path})
        if (path) unlink(path);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_interrupt_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // The first stop request asks for a clean stop, a second one of the
    // same kind (say during a long flush) ends the process. A termination
    // request or a hang-up (a closed terminal, a service manager) stops as
    // cleanly as the keyboard's interrupt, so that the last NAL unit and the
    // container are complete.
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal ignored by whoever started us stays ignored (nohup).
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

bool standard_output_was_closed = false;

void protect_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) standard_output_was_closed = true;
        // The lowest free number is fd itself, the lower ones being open.
        const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

const encoder_ops library_encoder = {vorq_encoder_open, vorq_encoder_encode, vorq_encoder_close,
                                     vorq_encoder_params, vorq_encoder_input_complete, vorq_encoder_temp_file};

void encode_context_init(encode_context *ctx, const encoder_ops *encoder, vorq_encoder *h,
                         const cli_output_ops *output_ops, void *output, const char *output_name) {
    ctx->encoder = encoder;
    ctx->h = h;
    ctx->output_ops = output_ops;
    ctx->output = output;
    ctx->output_name = output_name;
    ctx->nal_buffer.assign(nal_buffer_initial, 0);
    ctx->bytes = 0;
    ctx->write_failed = false;
}

int encode_picture(encode_context *ctx, vorq_picture *pic) {
    // The driver never forces picture types or quantisers.
    if (pic) {
        pic->type = VORQ_TYPE_AUTO;
        pic->qp_plus1 = 0;
    }
    vorq_nal *nal = nullptr;
    int count = 0;
    vorq_picture out;
    memset(&out, 0, sizeof(out));
    if (ctx->encoder->encode(ctx->h, &nal, &count, pic, &out) < 0 || count < 0 || (count > 0 && !nal)) {
        fprintf(stderr, "vorq_encoder_encode failed\n");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const int size = escape_nal(ctx, &nal[i]);
        if (size < 0) return -1;
        if (size == 0) continue;
        errno = 0;
        const int taken = ctx->output_ops->write_nal(ctx->output, ctx->nal_buffer.data(), size);
        if (taken < 0) {
            report_write_failure(ctx, errno);
            return -1;
        }
        ctx->bytes += taken;
    }
    if (count > 0) {
        errno = 0;
        if (ctx->output_ops->end_output_picture(ctx->output, &out) < 0) {
            report_write_failure(ctx, errno);
            return -1;
        }
    }
    return count;
}

namespace {

int close_encoder(const encoder_ops *enc, vorq_encoder *h) {
    interrupt_unlink_encoder_path = nullptr;
    return enc->close(h);
}

}  // namespace

int encode_loop(vorq_params *p, cli_options *o) {
    const encoder_ops *enc = o->encoder ? o->encoder : &library_encoder;

    const int input_total = o->input_ops->input_frame_total(o->input, p->width, p->height);
    if (input_total < 0) {
        fprintf(stderr, "could not read the length of input '%s'\n", o->input_name ? o->input_name : "-");
        cli_close(o);
        return -1;
    }
    if (input_total > 0 && o->seek >= input_total) {
        fprintf(stderr, "cannot seek to frame %d: the input has %d frames\n", o->seek, input_total);
        cli_close(o);
        return -1;
    }
    // --frames caps the count, and supplies it when the input cannot tell.
    int total = input_total > 0 ? input_total - o->seek : 0;
    if ((total == 0 || p->frame_total < total) && p->frame_total > 0) total = p->frame_total;
    p->frame_total = total;

    vorq_encoder *h = enc->open(p);
    if (!h) {
        fprintf(stderr, "vorq_encoder_open failed\n");
        cli_close(o);
        return -1;
    }
    // The encoder's name stays valid until it closes; every close below
    // goes through close_encoder, which stops the handler using it first.
    interrupt_unlink_encoder_path = enc->temp_file ? enc->temp_file(h) : nullptr;
    // Only now, with the input open and the settings accepted, is the
    // output file touched.
    if (!o->output && cli_open_output(o)) {
        close_encoder(enc, h);
        cli_close(o);
        return -1;
    }
    // The writer gets the settings the encoder really runs with.
    if (o->output_ops->set_output_param(o->output, enc->params(h))) {
        fprintf(stderr, "can't set outfile param\n");
        close_encoder(enc, h);
        cli_close(o);
        return -1;
    }
    vorq_picture pic;
    memset(&pic, 0, sizeof(pic));
    if (vorq_picture_alloc(&pic, VORQ_CSP_I420, p->width, p->height) < 0) {
        close_encoder(enc, h);
        cli_close(o);
        return -1;
    }

    encode_context ctx;
    try {
        encode_context_init(&ctx, enc, h, o->output_ops, o->output, o->output_name);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "cannot allocate the NAL buffer\n");
        vorq_picture_clean(&pic);
        close_encoder(enc, h);
        cli_close(o);
        return -1;
    }

    const int64_t start = vorq_mdate();
    int64_t i = 0;
    int64_t progress = 0;
    bool failed = false;          // the run fails (input, encoder or output)
    bool encoder_failed = false;  // no further encoder calls or writes
    bool input_ended = false;     // the reader found the end of the input
    while (!abort_requested && (i < total || total == 0)) {
        if (i + o->seek > INT_MAX) break;  // no reader can index further
        const int r = o->input_ops->read_input_frame(&pic, o->input, (int)(i + o->seek), p->width, p->height);
        if (r != INPUT_OK) {
            // The reader has said what went wrong; an error is not an end.
            // An interrupt that breaks a blocked read is the clean stop.
            if (r < 0 && !abort_requested) failed = true;
            input_ended = r == INPUT_END;
            break;
        }
        // Presentations count in units of 1/fps_num seconds.
        pic.pts = i * p->fps_den;
        if (encode_picture(&ctx, &pic) < 0) {
            failed = encoder_failed = true;
            break;
        }
        i++;
        if (o->progress && p->log_level < VORQ_LOG_DEBUG) {
            bool due;
            if (total > 0) {
                due = i * 1000 / total > progress;
                if (due) progress = i * 1000 / total;
            } else {
                due = i % 10 == 0;
            }
            if (due) print_progress(i, total, vorq_mdate() - start);
        }
        if (abort_requested) break;
    }

    // Drain the pictures held back for reordering and look-ahead; this runs
    // after an interrupt too, so that the stream ends cleanly. It ends when a
    // call returns no units (a writer may take 0 bytes of a unit). Nothing
    // more is encoded once the encoder or the output has failed.
    if (!encoder_failed) {
        int64_t calls = 0;
        for (;;) {
            const int n = encode_picture(&ctx, nullptr);
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            // The encoder holds at most the pictures it was given.
            if (++calls > i + 64) {
                fprintf(stderr, "the encoder does not finish its delayed pictures\n");
                failed = true;
                break;
            }
        }
    }

    const int64_t end = vorq_mdate();
    vorq_picture_clean(&pic);
    // A stream without a picture is no result: an empty input (or one
    // shorter than a picture) fails, and so does a stop before the first.
    const bool no_picture = i == 0 && !failed;
    if (no_picture) failed = true;
    o->input_ops->close_input(o->input);
    o->input = nullptr;
    // The output is finished before the encoder closes: a pass that stopped
    // short or failed anywhere, the last write included, must not leave
    // its statistics as those of the whole input. An input of unknown
    // length that ends before --frames has simply ended (--frames is a
    // cap); one whose length was known and that ends before it is cut.
    const int finished = cli_finish_output(o, !failed && !ctx.write_failed);
    const int finish_errno = errno;
    if (finished < 0) failed = true;
    const bool cut = input_ended && total > 0 && i < total && input_total > 0;
    if (enc->input_complete) enc->input_complete(h, !(failed || ctx.write_failed || abort_requested || cut));
    // The statistics of a first pass are written last; the encoder says why
    // they could not be.
    if (close_encoder(enc, h) < 0) failed = true;
    fprintf(stderr, "\n");
    if (abort_requested) fprintf(stderr, "aborted at input frame %d\n", (int)(o->seek + i));
    if (no_picture) {
        if (abort_requested) fprintf(stderr, "no picture was encoded\n");
        else fprintf(stderr, "no picture could be read from input '%s'\n", o->input_name ? o->input_name : "-");
    }
    // The input said how many pictures it holds but ended before them.
    if (!failed && input_ended && total > 0 && i < total && input_total > 0)
        fprintf(stderr, "vorq [warning]: the input ended after %d of %d frames\n", (int)i, (int)total);
    if (finished == -1) report_write_failure(&ctx, finish_errno);
    if (failed || ctx.write_failed) return -1;

    if (i > 0) {
        const double fps = end > start ? (double)i * 1000000.0 / (double)(end - start) : 0.0;
        const double kbps = p->fps_den > 0
                                ? (double)ctx.bytes * 8 * p->fps_num / ((double)p->fps_den * (double)i * 1000)
                                : 0.0;
        fprintf(stderr, "encoded %d frames, %.2f fps, %.2f kb/s\n", (int)i, fps, kbps);
    }
    return 0;
}
