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
};

// Applies the command line to param and opt, opens the output and the input.
// Returns 0 when ready to encode, -1 (after a message or the help text) to
// stop. On failure nothing is left open.
int parse_command_line(cli_options *opt, int argc, char **argv, vorq_params *param);

// Closes whatever input and output opt holds. Returns -1 when closing the
// output failed (its buffered bytes may be lost).
int cli_close(cli_options *opt);

// The reader for an input name: AVI and YUV4MPEG2 by extension (and
// YUV4MPEG2 for standard input without a size), raw YUV otherwise or with -x.
const cli_input_ops *choose_reader(const char *name, bool size_given, bool skip_probe);

// The help text with the values of defaults filled in.
std::string help_text(const vorq_params *defaults);
