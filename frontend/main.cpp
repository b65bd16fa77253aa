// Program entry of the vorq tool.
#include <csignal>

#include "frontend/driver.h"
#include "frontend/options.h"

int main(int argc, char **argv) {
    // Before anything is opened: a closed standard descriptor would be
    // taken by the output file, and every log line would go into it.
    protect_standard_descriptors();
    // POSIX streams have no text mode: standard input and output are binary
    // as they are. A closed pipe must fail a write with an error that the
    // writer reports, not end the process silently.
    signal(SIGPIPE, SIG_IGN);
    // Likewise a write past the file size limit (ulimit -f) fails with
    // EFBIG and is reported; the signal would end the process and leave
    // the half-written stream beside the output.
    signal(SIGXFSZ, SIG_IGN);
    vorq_params param;
    vorq_param_default(&param);
    cli_options opt;
    if (parse_command_line(&opt, argc, argv, &param) < 0) return -1;
    install_interrupt_handler();
    return encode_loop(&param, &opt) < 0 ? -1 : 0;
}
