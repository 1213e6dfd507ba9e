// The copy engine: splice through a pipe where the kernel can, a read/write loop where it cannot.
#include "repair/copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair/progress.h"

namespace {

// Large blocks keep the number of system calls low; memory stays the same whatever the input's
// size. The kernel copies into and out of a page-aligned buffer about twice as fast.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
alignas(4096) char block[BLOCK_SIZE];

ssize_t read_some(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

void close_pipe(Copy& copy) {
    if (copy.pipe_read >= 0) {
        (void)close(copy.pipe_read);
        (void)close(copy.pipe_write);
    }
    copy.pipe_read = -1;
    copy.pipe_write = -1;
}

// Reads the next block into the buffer, once the pipe is no longer used.
CopyStatus read_block(Copy& copy) {
    const ssize_t got = read_some(copy.input, block, BLOCK_SIZE);
    if (got < 0) {
        return CopyStatus::read_failed;
    }
    copy.data = block;
    copy.pending = static_cast<std::size_t>(got);
    return got == 0 ? CopyStatus::empty : CopyStatus::done;
}

#if TRIMLEAD_HAVE_SPLICE

// The kernel refuses splice for some pairs of files (a /proc file, /dev/full); nothing has moved
// then, and the buffer takes over.
bool splice_refused(int error) {
    return error == EINVAL || error == ENOSYS;
}

ssize_t splice_some(int from, int to, std::size_t size) {
    for (;;) {
        const ssize_t moved = splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE);
        if (moved >= 0 || errno != EINTR) {
            return moved;
        }
    }
}

// A pipe of one block where the system grants it, of its default size otherwise.
bool open_pipe(Copy& copy) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    int size = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(BLOCK_SIZE));
    if (size <= 0) {
        size = fcntl(ends[1], F_GETPIPE_SZ);
    }
    copy.pipe_read = ends[0];
    copy.pipe_write = ends[1];
    if (size <= 0) {
        close_pipe(copy);
        return false;
    }
    copy.pipe_size = static_cast<std::size_t>(size);
    return true;
}

// Moves the next block of the input into the pipe. Should the kernel refuse, the pipe is empty
// (it is drained before each refill), so it is closed and the buffer reads on from the same
// input offset.
CopyStatus fill_pipe(Copy& copy) {
    const ssize_t moved = splice_some(copy.input, copy.pipe_write, copy.pipe_size);
    if (moved < 0 && splice_refused(errno)) {
        close_pipe(copy);
        return read_block(copy);
    }
    if (moved < 0) {
        return CopyStatus::read_failed;
    }
    copy.pending = static_cast<std::size_t>(moved);
    return moved == 0 ? CopyStatus::empty : CopyStatus::done;
}

// For an output that refuses splice: the bytes already in the pipe go out through the buffer, in
// order, and the copy goes on without the pipe.
CopyStatus drain_through_buffer(Copy& copy, int output) {
    while (copy.pending > 0) {
        const ssize_t got = read_some(copy.pipe_read, block, std::min(copy.pending, BLOCK_SIZE));
        if (got <= 0) {
            return CopyStatus::read_failed;
        }
        if (!write_all(output, block, static_cast<std::size_t>(got))) {
            return CopyStatus::write_failed;
        }
        copy.pending -= static_cast<std::size_t>(got);
    }
    close_pipe(copy);
    return CopyStatus::done;
}

// Writes what waits in the pipe.
CopyStatus drain_pipe(Copy& copy, int output) {
    while (copy.pending > 0) {
        const ssize_t moved = splice_some(copy.pipe_read, output, copy.pending);
        if (moved < 0 && splice_refused(errno)) {
            return drain_through_buffer(copy, output);
        }
        if (moved <= 0) {
            return CopyStatus::write_failed;
        }
        copy.pending -= static_cast<std::size_t>(moved);
    }
    return CopyStatus::done;
}

#else

bool open_pipe(Copy&) {
    return false;
}
CopyStatus fill_pipe(Copy& copy) {
    return read_block(copy);
}
CopyStatus drain_pipe(Copy&, int) {
    return CopyStatus::done;
}

#endif

// Reserving the whole copy's blocks at once spares ext4 the same work done page by page, about a
// quarter of a large copy's time. Only a hint: the size stays as it is, so a copy cut short holds
// no stray zeros, and where the system cannot reserve (another file system, a FIFO), or there is
// no room, the writes go on and report the failure themselves, if it is one. Says whether it
// reserved.
bool reserve_space(const Copy& copy, int output) {
#if TRIMLEAD_HAVE_FALLOCATE
    if (copy.pipe_read >= 0 && copy.total > 0) {
        for (;;) {
            if (fallocate(output, FALLOC_FL_KEEP_SIZE, 0, copy.total) == 0) {
                return true;
            }
            if (errno != EINTR) {
                return false;
            }
        }
    }
#else
    (void)copy;
    (void)output;
#endif
    return false;
}

}  // namespace

CopyStatus take_first_block(Copy& copy, int input, const struct stat& input_id) {
    copy.input = input;
    const bool regular = S_ISREG(input_id.st_mode);
    if (regular && input_id.st_size > 0) {
        copy.total = input_id.st_size - 1;
    }
    // A file that fits one block takes one read and one write, not worth a pipe; /proc and /sys
    // files say 0 whatever they hold, so they try the pipe (and mostly get refused).
    CopyStatus status = CopyStatus::read_failed;
    if (regular && (input_id.st_size == 0 || input_id.st_size > off_t{BLOCK_SIZE}) &&
        open_pipe(copy)) {
        status = fill_pipe(copy);
    } else {
        status = read_block(copy);
    }
    if (status != CopyStatus::done) {
        return status;
    }
    // The first byte is dropped whatever it holds: the tool is only run on files known to carry
    // it. In the pipe it is read out on its own; in the buffer it is stepped over.
    if (copy.pipe_read >= 0) {
        char stray = 0;
        if (read_some(copy.pipe_read, &stray, 1) != 1) {
            return CopyStatus::read_failed;
        }
    } else {
        ++copy.data;
    }
    --copy.pending;
    return CopyStatus::done;
}

CopyStatus copy_rest(Copy& copy, int output) {
    const bool reserved = reserve_space(copy, output);
    progress_start(copy.total);
    unsigned long long written = 0;
    for (;;) {
        const std::size_t size = copy.pending;
        if (copy.pipe_read >= 0) {
            const CopyStatus status = drain_pipe(copy, output);
            if (status != CopyStatus::done) {
                return status;
            }
        } else if (!write_all(output, copy.data, copy.pending)) {
            return CopyStatus::write_failed;
        }
        written += size;
        progress_update(written);
        const CopyStatus status = copy.pipe_read >= 0 ? fill_pipe(copy) : read_block(copy);
        if (status == CopyStatus::empty) {
            // An input that shrank while it was read would leave the rest of the reserve past the
            // copy's end, taking disk (or, on tmpfs, memory). Truncating to its own size frees it.
            if (reserved && written < static_cast<unsigned long long>(copy.total)) {
                (void)ftruncate(output, static_cast<off_t>(written));
            }
            return CopyStatus::done;
        }
        if (status != CopyStatus::done) {
            return status;
        }
    }
}

void end_copy(Copy& copy) {
    close_pipe(copy);
}
