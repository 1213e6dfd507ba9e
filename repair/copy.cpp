// The copy engine: splice through a pipe where the kernel can, a read/write loop where it cannot.
#include "repair/copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair/interrupt.h"

namespace {

// Large blocks keep the number of system calls low; memory stays the same whatever the input's
// size. The kernel copies into and out of a page-aligned buffer about twice as fast.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
alignas(4096) char block[BLOCK_SIZE];

ssize_t read_some(int fd, char* data, std::size_t size) {
    return retry_interrupted([&] { return read(fd, data, size); });
}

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

#if TRIMLEAD_HAVE_SPLICE

// The kernel refuses splice for some pairs of files (a /proc file, /dev/full); nothing has moved
// then, and the buffer takes over.
bool splice_refused(int error) {
    return error == EINVAL || error == ENOSYS;
}

ssize_t splice_some(int from, int to, std::size_t size) {
    return retry_interrupted(
        [&] { return splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE); });
}

#endif

}  // namespace

Copy::Copy(int input, const struct stat& input_id)
    : input_(input), regular_(S_ISREG(input_id.st_mode)), input_size_(input_id.st_size) {
    if (regular_ && input_size_ > 0) {
        total_ = input_size_ - 1;
    }
}

Copy::~Copy() {
    close_pipe();
}

void Copy::close_pipe() {
    if (uses_pipe()) {
        (void)close(pipe_read_);
        (void)close(pipe_write_);
    }
    pipe_read_ = -1;
    pipe_write_ = -1;
}

// Reads the next block into the buffer, once the pipe is no longer used.
CopyStatus Copy::read_block() {
    const ssize_t got = read_some(input_, block, BLOCK_SIZE);
    if (got < 0) {
        return CopyStatus::read_failed;
    }
    data_ = block;
    pending_ = static_cast<std::size_t>(got);
    return got == 0 ? CopyStatus::empty : CopyStatus::done;
}

#if TRIMLEAD_HAVE_SPLICE

// A pipe of one block where the system grants it, of its default size otherwise.
bool Copy::open_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    int size = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(BLOCK_SIZE));
    if (size <= 0) {
        size = fcntl(ends[1], F_GETPIPE_SZ);
    }
    pipe_read_ = ends[0];
    pipe_write_ = ends[1];
    if (size <= 0) {
        close_pipe();
        return false;
    }
    pipe_size_ = static_cast<std::size_t>(size);
    return true;
}

// Moves the next block of the input into the pipe. Should the kernel refuse, the pipe is empty
// (it is drained before each refill), so it is closed and the buffer reads on from the same
// input offset.
CopyStatus Copy::fill_pipe() {
    const ssize_t moved = splice_some(input_, pipe_write_, pipe_size_);
    if (moved < 0 && splice_refused(errno)) {
        close_pipe();
        return read_block();
    }
    if (moved < 0) {
        return CopyStatus::read_failed;
    }
    pending_ = static_cast<std::size_t>(moved);
    return moved == 0 ? CopyStatus::empty : CopyStatus::done;
}

// For an output that refuses splice: the bytes already in the pipe go out through the buffer, in
// order, and the copy goes on without the pipe.
CopyStatus Copy::drain_through_buffer(int output) {
    while (pending_ > 0) {
        const ssize_t got = read_some(pipe_read_, block, std::min(pending_, BLOCK_SIZE));
        if (got <= 0) {
            return CopyStatus::read_failed;
        }
        if (!write_all(output, block, static_cast<std::size_t>(got))) {
            return CopyStatus::write_failed;
        }
        pending_ -= static_cast<std::size_t>(got);
    }
    close_pipe();
    return CopyStatus::done;
}

// Writes what waits in the pipe.
CopyStatus Copy::drain_pipe(int output) {
    while (pending_ > 0) {
        const ssize_t moved = splice_some(pipe_read_, output, pending_);
        if (moved < 0 && splice_refused(errno)) {
            return drain_through_buffer(output);
        }
        if (moved <= 0) {
            return CopyStatus::write_failed;
        }
        pending_ -= static_cast<std::size_t>(moved);
    }
    return CopyStatus::done;
}

#else

bool Copy::open_pipe() {
    return false;
}
CopyStatus Copy::fill_pipe() {
    return read_block();
}
CopyStatus Copy::drain_pipe(int) {
    return CopyStatus::done;
}
CopyStatus Copy::drain_through_buffer(int) {
    return CopyStatus::done;
}

#endif

// Reserving the whole copy's blocks at once spares ext4 the same work done page by page, about a
// quarter of a large copy's time. Only a hint: the size stays as it is, so a copy cut short holds
// no stray zeros, and where the system cannot reserve (another file system, a FIFO), or there is
// no room, the writes go on and report the failure themselves, if it is one. Says whether it
// reserved.
bool Copy::reserve_space(int output) const {
#if TRIMLEAD_HAVE_FALLOCATE
    if (uses_pipe() && total_ > 0) {
        return retry_interrupted(
                   [&] { return fallocate(output, FALLOC_FL_KEEP_SIZE, 0, total_); }) == 0;
    }
#else
    (void)output;
#endif
    return false;
}

CopyStatus Copy::take_first_block() {
    // A file that fits one block takes one read and one write, not worth a pipe; /proc and /sys
    // files say 0 whatever they hold, so they try the pipe (and mostly get refused).
    CopyStatus status = CopyStatus::read_failed;
    if (regular_ && (input_size_ == 0 || input_size_ > off_t{BLOCK_SIZE}) && open_pipe()) {
        status = fill_pipe();
    } else {
        status = read_block();
    }
    if (status != CopyStatus::done) {
        return status;
    }
    // The first byte is dropped whatever it holds: the tool is only run on files known to carry
    // it. In the pipe it is read out on its own; in the buffer it is stepped over.
    if (uses_pipe()) {
        char stray = 0;
        if (read_some(pipe_read_, &stray, 1) != 1) {
            return CopyStatus::read_failed;
        }
    } else {
        ++data_;
    }
    --pending_;
    return CopyStatus::done;
}

CopyStatus Copy::copy_rest(int output, void (*written)(unsigned long long bytes)) {
    const bool reserved = reserve_space(output);
    unsigned long long done = 0;
    for (;;) {
        const std::size_t size = pending_;
        if (uses_pipe()) {
            const CopyStatus status = drain_pipe(output);
            if (status != CopyStatus::done) {
                return status;
            }
        } else if (!write_all(output, data_, pending_)) {
            return CopyStatus::write_failed;
        }
        done += size;
        written(done);
        const CopyStatus status = uses_pipe() ? fill_pipe() : read_block();
        if (status == CopyStatus::empty) {
            // An input that shrank while it was read would leave the rest of the reserve past the
            // copy's end, taking disk (or, on tmpfs, memory). Truncating to its own size frees it.
            if (reserved && done < static_cast<unsigned long long>(total_)) {
                (void)ftruncate(output, static_cast<off_t>(done));
            }
            return CopyStatus::done;
        }
        if (status != CopyStatus::done) {
            return status;
        }
    }
}
