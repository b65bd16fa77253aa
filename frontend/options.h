// Command-line parsing and the help text of the vorq tool.
#pragma once

#include <string>

#include "core/vorq.h"
#include "frontend/input.h"
#include "frontend/output.h"

struct encoder_ops;

// The front end's own settings and the open input and output. The parser
// zeroes the record before it reads the command line.
struct cli_options {
    int skip_probe;  // -x: raw YUV, no size from the file name, no kind detection
    int progress;    // --progress
    int seek;        // --seek: first input picture to encode
    void *input;
    void *output;
    const cli_input_ops *input_ops;
    const cli_output_ops *output_ops;
    // The encoder the driver runs; null means the library itself. Tests put
    // a scripted encoder here to drive the loop without the real one.
    const encoder_ops *encoder;
    const char *input_name;
    const char *output_name;
    // While a regular file is written: the stream beside it and the file it
    // replaces on success (both malloc'd), or, when the file is written in
    // place, whether this run created it. output_copy: the stream is in the
    // temporary directory (the file's own cannot take it) and is copied
    // into the file on success.
    char *output_temp;
    char *output_target;
    int output_created;
    int output_copy;
};

// Applies the command line to param and opt, chooses the output writer and
// opens the input (the output is opened later, by cli_open_output). Returns
// 0 when ready to encode, -1 (after a message or the help text) to stop. On
// failure nothing is left open.
int parse_command_line(cli_options *opt, int argc, char **argv, vorq_params *param);

// The options alone, as parse_command_line reads them, applied to param:
// argv[0] is the program name and every other word must belong to an option
// (no input, size or output). Strings that param keeps (zones, statistics
// file) point into argv. Returns 0, or -1 after a message on standard error.
int parse_encoder_options(int argc, char **argv, vorq_params *param);

// Opens the chosen output: standard output and devices directly, a regular
// file as a new file beside it that cli_finish_output puts in its place.
// 0, or -1 after a message.
int cli_open_output(cli_options *opt);

// Closes the output. With keep, the new stream replaces the file named;
// without it (a failed run) whatever this run created is removed and an
// existing file stays as it was. 0; -1 when closing failed (errno says why,
// nothing is kept); -2 when the stream could not be put in place (after a
// message).
int cli_finish_output(cli_options *opt, bool keep);

// Closes whatever input and output opt holds, as for a failed run.
int cli_close(cli_options *opt);

// The reader for an input name: AVI and YUV4MPEG2 by extension (and
// YUV4MPEG2 for standard input without a size), raw YUV otherwise or with -x.
const cli_input_ops *choose_reader(const char *name, bool size_given, bool skip_probe);

// Strict number parsing shared by the option handlers: the whole text must
// be one number (leading blanks and a sign allowed, nothing after it) that
// lies in lo..hi. *out is written only on success. Integers are decimal;
// reals are what strtod reads, finite.
bool parse_int_arg(const char *text, long long lo, long long hi, int *out);
bool parse_real_arg(const char *text, double lo, double hi, double *out);

// The help text with the values of defaults filled in.
std::string help_text(const vorq_params *defaults);
