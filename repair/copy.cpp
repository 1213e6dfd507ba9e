// The copy engine: a read/write loop through one buffer, its writes on page boundaries.
#include "repair/copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include "repair/descriptor.h"
#include "repair/input_check.h"
#include "repair/interrupt.h"

namespace {

// Large blocks keep the number of system calls low; memory stays the same whatever the input's
// size. The kernel copies into and out of a page-aligned buffer faster.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
constexpr std::size_t PAGE = 4096;
// One page more than a block: the first read takes a block and the byte dropped, and lands that
// byte at the end of the first page, so that the block it leaves starts on a page boundary.
alignas(PAGE) char buffer[PAGE + BLOCK_SIZE];
char* const block = buffer + PAGE;
constexpr off_t RESERVE_WINDOW = off_t{64} << 20;

ssize_t read_some(int fd, char* data, std::size_t size) {
    return retry_interrupted([&] { return read(fd, data, size); });
}

// Whether reserving ahead spares the file system work. tmpfs has no blocks to lay out: there a
// reservation only takes and zeroes the pages that the writes then fill.
bool reserving_helps(int output) {
#if defined(__linux__)
    constexpr decltype(statfs::f_type) TMPFS_MAGIC = 0x01021994;
    struct statfs file_system {};
    return fstatfs(output, &file_system) != 0 || file_system.f_type != TMPFS_MAGIC;
#else
    (void)output;
    return true;
#endif
}

}  // namespace

Copy::Copy(int input, const struct stat& input_stat)
    : input_(input), regular_(S_ISREG(input_stat.st_mode)), input_size_(input_stat.st_size) {
    if (regular_ && input_size_ > 0) {
        total_ = input_size_ - 1;
    }
}

bool Copy::takes_one_read() const {
    return !regular_ || input_size_ <= off_t{BLOCK_SIZE + 1};
}

// Reserving the copy's blocks ahead of the writes spares ext4 the same work done page by page.
// Only a hint: the size stays as it is, so a copy cut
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

std::optional<Outcome> Copy::take_first_block() {
    // A block and the byte before it, so that every write of a regular file after this one lands
    // on a page boundary of the copy (xfs and btrfs read and merge a page a write starts inside).
    ssize_t got = read_some(input_, block - 1, BLOCK_SIZE + 1);
    char* start = block - 1;
    if (got < 0 && errno == EINVAL) {
        // A file that is only read in whole records (/proc/self/pagemap takes multiples of 8
        // bytes) refuses that size: it is read by blocks, its writes wherever they fall.
        got = read_some(input_, block, BLOCK_SIZE);
        start = block;
    }
    if (got <= 0) {
        return got == 0 ? Outcome::empty : Outcome::not_read;
    }
    // The first byte is dropped whatever it holds: the tool is only run on files known to carry
    // it.
    data_ = start + 1;
    pending_ = static_cast<std::size_t>(got) - 1;
    return std::nullopt;
}

std::optional<Outcome> Copy::copy_rest(int output, WrittenReport written) {
    // Only a copy of more than one block is worth reserving ahead for.
    reserving_ = total_ > off_t{BLOCK_SIZE} && reserving_helps(output);
    std::optional<Outcome> failed;
    for (;;) {
        // A writer broke the input's lease: the rest would only be thrown away.
        if (lease_broken()) {
            failed = Outcome::changed;
            break;
        }
        reserve_ahead(output);
        if (!write_all(output, data_, pending_)) {
            failed = Outcome::not_written;
            break;
        }
        written_ += static_cast<off_t>(pending_);
        pending_ = 0;
        written(static_cast<unsigned long long>(written_));
        const ssize_t got = read_some(input_, block, BLOCK_SIZE);
        if (got <= 0) {
            // 0 is the end of the input: every byte it gave is written.
            if (got < 0) {
                failed = Outcome::not_read;
            }
            break;
        }
        data_ = block;
        pending_ = static_cast<std::size_t>(got);
    }
    if (!release_reserve(output) && !failed) {
        failed = Outcome::not_written;
    }
    return failed;
}
