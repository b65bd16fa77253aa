// Helpers of the front-end tests: scratch directories, files, argument
// vectors and running the vorq binary.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/vorq.h"

// A directory removed with its contents at the end of the test.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/vorq_test_XXXXXX";
        path = mkdtemp(templ.data()) ? templ : "";
    }
    ~scratch_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)data.data(), (std::streamsize)data.size());
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string &path) {
    const std::vector<uint8_t> d = read_file(path);
    return std::string(d.begin(), d.end());
}

// Mutable argument words for getopt, alive as long as the record (the
// parser keeps pointers into them).
struct arg_list {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit arg_list(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "vorq");
        for (std::string &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
    char **argv() { return ptrs.data(); }
};

// Splits on blanks; "$NAME" words are replaced from vars.
inline std::vector<std::string> split_words(const std::string &line,
                                            const std::map<std::string, std::string> &vars = {}) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        for (const auto &[k, v] : vars) {
            for (size_t pos; (pos = w.find(k)) != std::string::npos;) w.replace(pos, k.size(), v);
        }
        out.push_back(w);
    }
    return out;
}

struct cli_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// In a forked child: becomes vorq with words, ended by SIGALRM after
// `seconds` (a hang fails the test instead of the whole run).
[[noreturn]] inline void exec_vorq(const std::vector<std::string> &words, unsigned seconds) {
    std::vector<std::string> all(words);
    all.insert(all.begin(), VORQ_BINARY);
    std::vector<char *> argv;
    for (std::string &s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    alarm(seconds);
    execv(VORQ_BINARY, argv.data());
    _exit(127);
}

// Runs the vorq binary with words; standard input from stdin_path (or the
// given bytes through a pipe), standard output and error captured.
inline cli_result run_vorq(const std::vector<std::string> &words, const std::string &scratch,
                           const std::string &stdin_path = "/dev/null",
                           const std::vector<uint8_t> *stdin_bytes = nullptr,
                           const std::map<std::string, std::string> &env = {}) {
    cli_result r;
    const std::string out_path = scratch + "/.stdout", err_path = scratch + "/.stderr";
    int fds[2] = {-1, -1};
    if (stdin_bytes && pipe(fds)) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = stdin_bytes ? fds[0] : open(stdin_path.c_str(), O_RDONLY);
        if (stdin_bytes) close(fds[1]);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        exec_vorq(words, 120);
    }
    if (stdin_bytes) {
        close(fds[0]);
        // The child may stop reading early: that must not kill the test.
        signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < stdin_bytes->size()) {
            const ssize_t n = write(fds[1], stdin_bytes->data() + done, stdin_bytes->size() - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        close(fds[1]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
}

// Ctrl-C in the middle of a run over standard input: vorq runs with words,
// its input a pipe that receives `input` and then stays open; once standard
// error shows `ready` (a progress line, say) it gets SIGINT, and then the end
// of its input.
inline cli_result run_vorq_interrupted(const std::vector<std::string> &words, const std::string &scratch,
                                       const std::vector<uint8_t> &input, const std::string &ready) {
    cli_result r;
    const std::string err_path = scratch + "/.stderr";
    int fds[2];
    if (pipe(fds)) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[1]);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        exec_vorq(words, 60);
    }
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    for (int t = 0; t < 600 && read_text(err_path).find(ready) == std::string::npos; t++) usleep(50000);
    kill(pid, SIGINT);
    usleep(300000);
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = read_text(err_path);
    return r;
}

// True when the library can open an encoder (not yet in every tree).
inline bool library_encoder_available() {
    vorq_params p;
    vorq_param_default(&p);
    p.width = p.height = 64;
    p.log_level = VORQ_LOG_NONE;
    vorq_encoder *h = vorq_encoder_open(&p);
    if (!h) return false;
    vorq_encoder_close(h);
    return true;
}
