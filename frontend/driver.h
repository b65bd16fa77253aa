// The encode driver: reads pictures, runs the encoder and writes its NAL
// units, with progress, the result line and a clean stop on SIGINT.
#pragma once

#include <csignal>
#include <cstdint>
#include <vector>

#include "core/vorq.h"
#include "frontend/options.h"

// The encoder as the driver sees it. The library is one such table; tests
// plug in a scripted one.
struct encoder_ops {
    vorq_encoder *(*open)(const vorq_params *param);
    int (*encode)(vorq_encoder *h, vorq_nal **nal, int *nal_count, vorq_picture *pic_in,
                  vorq_picture *pic_out);
    int (*close)(vorq_encoder *h);  // -1: a file it finishes could not be written
    const vorq_params *(*params)(const vorq_encoder *h);
    // Before close: whether the run coded its whole input (may be null).
    void (*input_complete)(vorq_encoder *h, int complete);
    // The file the encoder writes and puts in place at close (may be null).
    const char *(*temp_file)(const vorq_encoder *h);
};

extern const encoder_ops library_encoder;

// Set to 1 by the stop handler (SIGINT, SIGTERM, SIGHUP); the loop reads it
// between pictures.
extern volatile sig_atomic_t abort_requested;
// The temporary stream that a second stop request removes before it ends the
// process (null: none); cli_open_output and cli_finish_output keep it.
extern const char *volatile interrupt_unlink_path;
// Likewise the encoder's own unfinished file (a first pass's statistics),
// which the encoder would have removed or put in place at close.
extern const char *volatile interrupt_unlink_encoder_path;
// The first SIGINT, SIGTERM or SIGHUP sets abort_requested; a second one of
// the same kind removes both files and ends the process the way that signal
// does by default.
void on_interrupt(int signal_number);
// Installs on_interrupt for SIGINT, SIGTERM and SIGHUP; a signal that was
// ignored when the program started stays ignored.
void install_interrupt_handler();

// Makes descriptors 0, 1 and 2 safe to use: any that is closed is opened on
// /dev/null, so that no file the program opens takes its number (log lines
// would land in the output).
void protect_standard_descriptors();
// Whether standard output was closed when the program started (it then
// leads to /dev/null, where a stream must not go).
extern bool standard_output_was_closed;

// What one run writes to: the encoder, the output and the escaping buffer.
struct encode_context {
    const encoder_ops *encoder;
    vorq_encoder *h;
    const cli_output_ops *output_ops;
    void *output;
    const char *output_name;
    std::vector<uint8_t> nal_buffer;  // grows when a unit needs more room
    int64_t bytes;                    // bytes taken by the writer so far
    bool write_failed;                // reported once
};

// Sets up ctx for a run (the escaping buffer at its initial size).
void encode_context_init(encode_context *ctx, const encoder_ops *encoder, vorq_encoder *h,
                         const cli_output_ops *output_ops, void *output, const char *output_name);

// One encoder call with pic (null drains a delayed picture): escapes and
// writes every NAL unit, then ends the output picture. Returns the number of
// NAL units, or -1 after a message (encoder, escaping or write failure).
int encode_picture(encode_context *ctx, vorq_picture *pic);

// The whole run on the input and output that opt holds (both are closed
// before it returns). 0 on success, also after a clean interrupt; -1 on any
// failure.
int encode_loop(vorq_params *param, cli_options *opt);
