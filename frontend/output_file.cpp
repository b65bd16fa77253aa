// Opening and finishing the output file. A regular file is written beside
// its final place and renamed onto it only when the run succeeds, so that a
// failed or refused run never destroys an existing file and leaves no
// partial stream behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/driver.h"
#include "frontend/options.h"

namespace {

char *copy_text(const std::string &s) {
    char *p = (char *)malloc(s.size() + 1);
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int open_direct(cli_options *opt, const char *name) {
    void *handle = nullptr;
    errno = 0;
    if (opt->output_ops->open_output(name, &handle)) {
        const int err = errno;
        fprintf(stderr, "cannot open output file `%s'", opt->output_name);
        if (err) fprintf(stderr, ": %s", strerror(err));
        fprintf(stderr, "\n");
        return -1;
    }
    opt->output = handle;
    return 0;
}

// Copies the file from over the content of the file to; 0, or -1 with errno
// and *touched telling whether the file to was changed. The room for the
// whole stream is taken before the first byte is written, so that a full
// disk leaves the file as it was where the reservation holds the blocks
// overwritten in place (ext4, xfs, tmpfs). On copy-on-write file systems
// (btrfs, ZFS) an overwrite needs new blocks all the same, so a full disk
// can still stop the copy part way; the caller then says the file holds a
// part of the stream.
int copy_into(const char *from, const char *to, bool *touched) {
    *touched = false;
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    const int out = open(to, O_WRONLY | O_CLOEXEC);
    struct stat st;
    int err = 0;
    if (out < 0 || fstat(in, &st)) err = errno;
    // Reserving keeps the old size and content; a file system that cannot
    // reserve is written all the same.
    else if (st.st_size > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, st.st_size) && errno != EOPNOTSUPP &&
             errno != ENOSYS)
        err = errno;
    if (err) {
        if (out >= 0) close(out);
        close(in);
        errno = err;
        return -1;
    }
    *touched = true;
    char buf[1 << 16];
    int ret = 0;
    for (ssize_t n; ret == 0 && (n = read(in, buf, sizeof(buf))) != 0;) {
        if (n < 0) {
            if (errno != EINTR) ret = -1;
            continue;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                ret = -1;
                break;
            }
            done += w;
        }
    }
    // The stream was written over the old content from its start: what
    // lies beyond its end goes.
    if (ret == 0 && ftruncate(out, st.st_size)) ret = -1;
    err = errno;
    if (close(out) && ret == 0) ret = -1;
    else errno = err;
    close(in);
    return ret;
}

}  // namespace

int cli_open_output(cli_options *opt) {
    const char *name = opt->output_name;
    opt->output_temp = opt->output_target = nullptr;
    opt->output_created = opt->output_copy = 0;
    if (!name) {
        fprintf(stderr, "no output file given (-o outfile)\n");
        return -1;
    }
    if (!strcmp(name, "-")) {
        if (standard_output_was_closed) {
            fprintf(stderr, "standard output is closed: nowhere to write the stream\n");
            return -1;
        }
        return open_direct(opt, name);
    }

    struct stat st, lst;
    const bool exists = stat(name, &st) == 0;
    const bool is_link = lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode);
    // Devices and pipes (/dev/null, a FIFO) have no content to keep; a
    // dangling link is followed as it always was.
    if ((exists && !S_ISREG(st.st_mode)) || (!exists && is_link)) return open_direct(opt, name);

    // The file the name leads to: a symbolic link stays a link to the new
    // stream.
    std::string target = name;
    if (exists && is_link) {
        char *real = realpath(name, nullptr);
        if (real) {
            target = real;
            free(real);
        }
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary name must fit where the name itself fits.
    const std::string stem = base.substr(0, 200);
    std::string temp = dir + "/." + stem + ".vorq-XXXXXX";
    int fd = mkstemp(temp.data());
    // In a sticky directory (/tmp) a file of another user cannot be
    // replaced, only written: the stream made beside it is copied over it.
    struct stat dir_st;
    bool copy = fd >= 0 && exists && geteuid() != 0 && st.st_uid != geteuid() && !stat(dir.c_str(), &dir_st) &&
                (dir_st.st_mode & S_ISVTX) && dir_st.st_uid != geteuid();
    if (copy && access(name, W_OK)) {
        // Neither replaced nor written: say so now, not after the encode.
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        fprintf(stderr, "cannot open output file `%s': %s\n", opt->output_name, strerror(err));
        return -1;
    }
    if (fd < 0 && exists && access(name, W_OK) == 0) {
        // A directory we cannot create files in may still hold a file we
        // can write. The stream is written in the temporary directory and
        // copied into the file only when the run succeeds, so that a failed
        // run leaves the file as it was.
        const int beside_errno = errno;
        const char *tmp = getenv("TMPDIR");
        const std::string tmp_dir = tmp && *tmp ? tmp : "/tmp";
        temp = tmp_dir + "/." + stem + ".vorq-XXXXXX";
        fd = mkstemp(temp.data());
        copy = fd >= 0;
        if (fd < 0) {
            // Writing in place would destroy the file on any failure (a
            // read error, a full disk, a stop before the first picture).
            fprintf(stderr,
                    "cannot write the stream beside `%s' (%s) nor in `%s' (%s): refusing to overwrite it in place; "
                    "set TMPDIR to a writable directory\n",
                    opt->output_name, strerror(beside_errno), tmp_dir.c_str(), strerror(errno));
            return -1;
        }
    }
    if (fd < 0) {
        // Nowhere to write a temporary file, and no file to lose: a failed
        // run removes what it wrote.
        if (!exists) opt->output_created = 1;
        if (open_direct(opt, name)) {
            opt->output_created = 0;
            return -1;
        }
        return 0;
    }
    // The new file gets the old one's permissions, or those a newly created
    // file would get.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (!copy) fchmod(fd, mode);
    close(fd);
    opt->output_copy = copy;
    opt->output_temp = copy_text(temp);
    opt->output_target = copy_text(target);
    if (!opt->output_temp || !opt->output_target || open_direct(opt, temp.c_str())) {
        unlink(temp.c_str());
        free(opt->output_temp);
        free(opt->output_target);
        opt->output_temp = opt->output_target = nullptr;
        if (!opt->output) return -1;
    }
    // A second stop request, which ends the process at once, removes it.
    interrupt_unlink_path = opt->output_temp;
    return 0;
}

int cli_finish_output(cli_options *opt, bool keep) {
    int ret = 0;
    if (opt->output) {
        errno = 0;
        if (opt->output_ops->close_output(opt->output)) ret = -1;
        opt->output = nullptr;
    }
    const int close_errno = errno;
    if (ret < 0) keep = false;
    if (opt->output_temp) {
        interrupt_unlink_path = nullptr;
        bool touched = false;
        if (keep && opt->output_copy && copy_into(opt->output_temp, opt->output_target, &touched)) {
            fprintf(stderr, "cannot copy the stream into `%s': %s (%s)\n", opt->output_name, strerror(errno),
                    touched ? "the file now holds a part of it" : "the file is left as it was");
            ret = -2;
        } else if (keep && !opt->output_copy && rename(opt->output_temp, opt->output_target)) {
            fprintf(stderr, "cannot move the stream into `%s': %s\n", opt->output_name, strerror(errno));
            ret = -2;
        }
        // A copied stream's temporary file is left over whatever happened.
        if (opt->output_copy || !keep || ret < 0) unlink(opt->output_temp);
        free(opt->output_temp);
        free(opt->output_target);
        opt->output_temp = opt->output_target = nullptr;
    } else if (opt->output_created && !keep) {
        unlink(opt->output_name);
    }
    opt->output_created = opt->output_copy = 0;
    if (ret == -1) errno = close_errno;
    return ret;
}
