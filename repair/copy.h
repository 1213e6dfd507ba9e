// The copy engine: moves an input, less its first byte, to an output, through a pipe with splice
// where the kernel allows it and through one buffer where it does not.
#ifndef TRIMLEAD_REPAIR_COPY_H
#define TRIMLEAD_REPAIR_COPY_H

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

enum class CopyStatus { done, empty, read_failed, write_failed };

// A copy under way. The bytes taken from the input and not yet written wait either in the pipe
// (while one is open) or in the buffer, at data.
struct Copy {
    int input = -1;
    int pipe_read = -1;
    int pipe_write = -1;
    std::size_t pipe_size = 0;
    const char* data = nullptr;
    std::size_t pending = 0;
    off_t total = -1;  // the bytes the output will hold, when the input's size is known
};

// Takes the input's first block, less its first byte, before the output is opened: an empty or
// unreadable input is then known while the output is still untouched.
CopyStatus take_first_block(Copy& copy, int input, const struct stat& input_id);

// Writes what take_first_block took, then the rest of the input, to output.
CopyStatus copy_rest(Copy& copy, int output);

// Closes the pipe, if one is open.
void end_copy(Copy& copy);

#endif
