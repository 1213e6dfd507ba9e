// The calls on descriptors that every part of the tool makes the same way.
#include "repair/descriptor.h"

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "repair/interrupt.h"

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = retry_interrupted([&] { return write(fd, data, size); });
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

namespace {

bool is_file_of(int fd, const struct stat& file_stat) {
    struct stat stream {};
    return fstat(fd, &stream) == 0 && same_file(stream, file_stat);
}

}  // namespace

bool is_standard_output(const struct stat& file_stat) {
    return is_file_of(STDOUT_FILENO, file_stat);
}

bool is_standard_error(const struct stat& file_stat) {
    return is_file_of(STDERR_FILENO, file_stat);
}
