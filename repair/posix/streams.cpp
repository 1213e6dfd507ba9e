// Which file is which: the same-file question, and the files the standard streams are.
#include "repair/streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include "repair/device_files.h"

namespace {

bool is_file_of(int fd, const struct stat& file) {
    struct stat stream {};
    return fstat(fd, &stream) == 0 && same_file(stream, file);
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
