// The write that every part of the tool makes the same way.
#include "repair/descriptor.h"

#include <cstddef>

#include <sys/types.h>

#include "repair/file_io.h"

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write_some(fd, data, size);
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}
