// The calls that move a file's bytes, as POSIX makes them.
#include "repair/file_io.h"

#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

#include "repair/interrupt.h"

ssize_t read_some(int fd, char* data, std::size_t size) {
    return retry_interrupted([&] { return read(fd, data, size); });
}

// Leaves the descriptor's own offset where it was, unlike read_some; a pipe or FIFO fails with
// ESPIPE.
ssize_t read_some_at(int fd, char* data, std::size_t size, off_t offset) {
    return retry_interrupted([&] { return pread(fd, data, size, offset); });
}

// May take only part, say 4096 of 10000 bytes: the caller must then write the rest.
ssize_t write_some(int fd, const char* data, std::size_t size) {
    return retry_interrupted([&] { return write(fd, data, size); });
}

off_t seek(int fd, off_t offset, int whence) {
    return retry_interrupted([&] { return lseek(fd, offset, whence); });
}

// The offset stays put, so writing past a cut leaves zeros between.
bool set_size(int fd, off_t size) {
    return retry_interrupted([&] { return ftruncate(fd, size); }) == 0;
}
