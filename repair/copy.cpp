// The copy engine: splice through a pipe where the kernel can, a read/write loop where it cannot.
#include "repair/copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair/descriptor.h"
#include "repair/interrupt.h"

namespace {

// Large blocks keep the number of system calls low; memory stays the same whatever the input's
// size. The kernel copies into and out of a page-aligned buffer about twice as fast.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
alignas(4096) char block[BLOCK_SIZE];
constexpr off_t RESERVE_WINDOW = off_t{64} << 20;

ssize_t read_some(int fd, char* data, std::size_t size) {
    return retry_interrupted([&] { return read(fd, data, size); });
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

Copy::Copy(int input, const struct stat& input_stat)
    : input_(input), regular_(S_ISREG(input_stat.st_mode)), input_size_(input_stat.st_size) {
    if (regular_ && input_size_ > 0) {
        total_ = input_size_ - 1;
    }
}

bool Copy::takes_more_than_one_read() const {
    return regular_ && input_size_ > off_t{BLOCK_SIZE};
}

void Copy::close_pipe() {
    pipe_read_.reset();
    pipe_write_.reset();
}

// Reads the next block into the buffer, once the pipe is no longer used.
CopyStatus Copy::read_block() {
    const ssize_t got = read_some(input_, block, BLOCK_SIZE);
    if (got < 0) {
        return CopyStatus::read_failed;
    }
    data_ = block;
    pending_ = static_cast<std::size_t>(got);
    return got == 0 ? CopyStatus::end_of_input : CopyStatus::done;
}

CopyStatus Copy::write_block(int output) {
    if (!write_all(output, data_, pending_)) {
        return CopyStatus::write_failed;
    }
    written_ += static_cast<off_t>(pending_);
    pending_ = 0;
    return CopyStatus::done;
}

#if TRIMLEAD_HAVE_SPLICE

// A pipe of one block where the system grants it, of its default size otherwise. Without one
// (no descriptor left), the buffer does the whole copy.
bool Copy::open_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    pipe_read_.reset(ends[0]);
    pipe_write_.reset(ends[1]);
    int size = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(BLOCK_SIZE));
    if (size <= 0) {
        size = fcntl(ends[1], F_GETPIPE_SZ);
    }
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
    const ssize_t moved = splice_some(input_, pipe_write_.get(), pipe_size_);
    if (moved < 0 && splice_refused(errno)) {
        close_pipe();
        return read_block();
    }
    if (moved < 0) {
        return CopyStatus::read_failed;
    }
    pending_ = static_cast<std::size_t>(moved);
    return moved == 0 ? CopyStatus::end_of_input : CopyStatus::done;
}

// For an output that refuses splice: the bytes already in the pipe go out through the buffer, in
// order, and the copy goes on without the pipe.
CopyStatus Copy::drain_through_buffer(int output) {
    while (pending_ > 0) {
        const ssize_t got = read_some(pipe_read_.get(), block, std::min(pending_, BLOCK_SIZE));
        if (got <= 0) {
            return CopyStatus::read_failed;
        }
        if (!write_all(output, block, static_cast<std::size_t>(got))) {
            return CopyStatus::write_failed;
        }
        written_ += got;
        pending_ -= static_cast<std::size_t>(got);
    }
    close_pipe();
    return CopyStatus::done;
}

// Writes what waits in the pipe.
CopyStatus Copy::drain_pipe(int output) {
    while (pending_ > 0) {
        const ssize_t moved = splice_some(pipe_read_.get(), output, pending_);
        if (moved < 0 && splice_refused(errno)) {
            return drain_through_buffer(output);
        }
        if (moved <= 0) {
            return CopyStatus::write_failed;
        }
        written_ += moved;
        pending_ -= static_cast<std::size_t>(moved);
    }
    return CopyStatus::done;
}

#endif

// The next block: through the pipe while one is open, through the buffer otherwise.
CopyStatus Copy::read_next() {
#if TRIMLEAD_HAVE_SPLICE
    if (uses_pipe()) {
        return fill_pipe();
    }
#endif
    return read_block();
}

CopyStatus Copy::write_next(int output) {
#if TRIMLEAD_HAVE_SPLICE
    if (uses_pipe()) {
        return drain_pipe(output);
    }
#endif
    return write_block(output);
}

// Reserving the copy's blocks ahead of the writes spares ext4 the same work done page by page,
// about a quarter of a large copy's time. Only a hint: the size stays as it is, so a copy cut
// short holds no stray zeros, and where the system cannot reserve (another file system, a FIFO),
// or there is no room, the writes go on and report the failure themselves, if it is one. A window
// at a time, never the whole copy at once: a run killed where it cannot clean up (SIGKILL, the OOM
// killer) leaves a partial copy that holds its own bytes and at most one window more.
void Copy::reserve_ahead(int output) {
#if TRIMLEAD_HAVE_FALLOCATE
    if (!reserving_ || reserved_ >= total_ || reserved_ - written_ > RESERVE_WINDOW / 2) {
        return;
    }
    const off_t end = std::min(total_, written_ + RESERVE_WINDOW);
    if (retry_interrupted([&] {
            return fallocate(output, FALLOC_FL_KEEP_SIZE, reserved_, end - reserved_);
        }) == 0) {
        reserved_ = end;
    } else {
        reserving_ = false;
    }
#else
    (void)output;
#endif
}

// What was reserved past the copy's end (an input that shrank, a copy cut short) would go on
// taking disk, or on tmpfs memory. Truncating the file to its own size frees it.
bool Copy::release_reserve(int output) const {
    return reserved_ <= written_ ||
           retry_interrupted([&] { return ftruncate(output, written_); }) == 0;
}

CopyStatus Copy::take_first_block() {
    const CopyStatus status = read_block();
    if (status != CopyStatus::done) {
        return status == CopyStatus::end_of_input ? CopyStatus::empty_input : status;
    }
    // The first byte is dropped whatever it holds: the tool is only run on files known to carry
    // it.
    ++data_;
    --pending_;
    return CopyStatus::done;
}

CopyStatus Copy::copy_rest(int output, WrittenReport written) {
    // Only a copy of more than one block is worth reserving ahead for.
    reserving_ = total_ > off_t{BLOCK_SIZE};
    reserve_ahead(output);
    CopyStatus status = write_block(output);
#if TRIMLEAD_HAVE_SPLICE
    // A regular file larger than one block moves on through a pipe; /proc and /sys files say 0
    // whatever they hold, so they try it (and are mostly refused).
    if (status == CopyStatus::done && regular_ &&
        (input_size_ == 0 || input_size_ > off_t{BLOCK_SIZE})) {
        (void)open_pipe();
    }
#endif
    while (status == CopyStatus::done) {
        written(static_cast<unsigned long long>(written_));
        status = read_next();
        if (status == CopyStatus::done) {
            reserve_ahead(output);
            status = write_next(output);
        }
    }
    // The end of the input: every byte it gave is written.
    if (status == CopyStatus::end_of_input) {
        status = CopyStatus::done;
    }
    if (!release_reserve(output) && status == CopyStatus::done) {
        status = CopyStatus::write_failed;
    }
    return status;
}
