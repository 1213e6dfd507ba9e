// The calls that move a file's bytes: reading, writing, moving the offset, setting the size.
#ifndef TRIMLEAD_REPAIR_FILE_IO_H
#define TRIMLEAD_REPAIR_FILE_IO_H

#include <cstddef>

#include <sys/types.h>

// Each works on a descriptor (on Windows, the C library's number for a handle) and returns as the
// POSIX call of the same kind does: -1 on failure, the read's or write's count otherwise (0 at the
// end of the input). A call a signal interrupts is made again.
ssize_t read_some(int fd, char* data, std::size_t size);
ssize_t read_some_at(int fd, char* data, std::size_t size, off_t offset);
ssize_t write_some(int fd, const char* data, std::size_t size);
// whence is SEEK_SET, SEEK_CUR or SEEK_END (or, where the system has them, SEEK_DATA, SEEK_HOLE).
off_t seek(int fd, off_t offset, int whence);
// Sets the file's size, leaving its offset where it was; false on failure.
bool set_size(int fd, off_t size);

#endif
