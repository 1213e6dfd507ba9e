// Which file is which: the same-file question, and the files the standard streams are.
#include "repair/streams.h"

#include <climits>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool is_file_of(int fd, const struct stat& file) {
    struct stat stream {};
    return fstat(fd, &stream) == 0 && same_file(stream, file);
}

// /dev/tty is the controlling terminal under a name of its own, with numbers of its own: it is
// standard output's terminal when that is the controlling one.
bool is_standard_outputs_terminal(const struct stat& file) {
    struct stat controlling {};
    return S_ISCHR(file.st_mode) && stat("/dev/tty", &controlling) == 0 &&
           S_ISCHR(controlling.st_mode) && controlling.st_rdev == file.st_rdev &&
           isatty(STDOUT_FILENO) == 1 && tcgetsid(STDOUT_FILENO) == getsid(0);
}

// Whether output is the file a loop device input reads from: a copy written there would empty the
// very bytes the device hands over, and then be removed as a failed copy.
bool is_backing_file_of(const struct stat& input, const struct stat& output) {
    if (!S_ISBLK(input.st_mode) || !S_ISREG(output.st_mode)) {
        return false;
    }
    char name[64];
    const int length = std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file",
                                     major(input.st_rdev), minor(input.st_rdev));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
        return false;
    }
    char path[PATH_MAX];
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t size = read(fd, path, sizeof path - 1);
    (void)close(fd);
    if (size <= 1) {
        return false;
    }
    path[size - 1] = '\0';  // the line's end
    struct stat backing {};
    return stat(path, &backing) == 0 && backing.st_dev == output.st_dev &&
           backing.st_ino == output.st_ino;
}

bool is_null_device(const struct stat& file) {
    struct stat null_device {};
    return S_ISCHR(file.st_mode) && stat("/dev/null", &null_device) == 0 &&
           S_ISCHR(null_device.st_mode) && null_device.st_rdev == file.st_rdev;
}

}  // namespace

std::optional<Outcome> input_refusal(const struct stat& input) {
    if (!(S_ISREG(input.st_mode) || S_ISFIFO(input.st_mode)) || !is_file_of(STDOUT_FILENO, input)) {
        return std::nullopt;
    }
    // Standard error is the one other stream a person reads, unless it is the damaged file too
    // (`>> in.zip 2>&1`).
    return is_file_of(STDERR_FILENO, input) ? Outcome::input_on_both_streams
                                            : Outcome::input_on_standard_output;
}

std::optional<Outcome> input_name_refusal(const char* input_name) {
    struct stat input {};
    if (stat(input_name, &input) != 0) {
        return std::nullopt;
    }
    return input_refusal(input);
}

std::optional<Outcome> output_refusal(const struct stat& input, const struct stat& output) {
    if (same_file(input, output) || is_backing_file_of(input, output)) {
        return Outcome::same_file;
    }
    if ((is_file_of(STDOUT_FILENO, output) && !is_null_device(output)) ||
        is_standard_outputs_terminal(output)) {
        return Outcome::output_on_standard_output;
    }
    // A regular file that is standard input takes the copy as any other file: nothing reads it
    // through that descriptor.
    if (S_ISFIFO(output.st_mode) && is_file_of(STDIN_FILENO, output)) {
        return Outcome::output_on_standard_input;
    }
    return std::nullopt;
}
