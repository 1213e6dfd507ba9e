// The copy engine: a read/write loop through one buffer, its writes on page boundaries, the
// input's holes left unwritten.
#include "repair/copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair/descriptor.h"
#include "repair/file_io.h"
#include "repair/input_check.h"
#include "repair/reserve.h"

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

// Where no hole comes before the input's end.
constexpr off_t NO_HOLE = std::numeric_limits<off_t>::max();

#ifdef SEEK_HOLE
// Whether lseek's error says that the file system, or the kernel, tells no holes (or not for this
// file), rather than that the file cannot be read.
bool tells_no_holes(int error) {
    return error == EINVAL || error == ESPIPE || error == ENXIO || error == EOPNOTSUPP ||
           error == ENOSYS || error == ENOTTY;
}
#endif

}  // namespace

Copy::Copy(int input, bool regular, off_t size)
    : input_(input), regular_(regular), input_size_(size) {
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
// killer) leaves a partial copy that holds its own bytes and at most one window more. Only the
// data's blocks are reserved: a window ends where the next part left unwritten begins.
void Copy::reserve_ahead(int output) {
    if (!reserving_) {
        return;
    }
    off_t limit = total_;
    if (sparse_) {
        limit = std::min(limit, unwritten_.empty() ? next_hole_ - 1 : unwritten_.from);
    }
    const off_t from = std::max(reserved_, written_);
    if (from >= limit || from - written_ > RESERVE_WINDOW / 2) {
        return;
    }
    const off_t end = std::min(limit, written_ + RESERVE_WINDOW);
    if (reserve_space(output, from, end - from)) {
        reserved_ = end;
    } else {
        reserving_ = false;
    }
}

// What was reserved past the copy's end (an input that shrank, a copy cut short) would go on
// taking disk, or on tmpfs memory, and a copy whose last part was left unwritten is short of its
// size. Truncating the file to its own size frees the one and sets the other.
bool Copy::settle_size(int output) const {
    return (reserved_ <= written_ && output_end_ == written_) || set_size(output, written_);
}

std::optional<Outcome> Copy::take_first_block() {
    // A block and the byte before it, so that every write of a regular file after this one lands
    // on a page boundary of the copy (xfs and btrfs read and merge a page a write starts inside).
    ssize_t got = read_some(input_, block - 1, BLOCK_SIZE + 1);
    char* start = block - 1;
    if (got < 0 && errno == EINVAL) {
        // A file that is only read in whole records (Linux's pagemap of a process takes multiples
        // of 8 bytes) refuses that size: it is read by blocks, its writes wherever they fall.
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
    return find_first_hole();
}

// Asked from the input's start, after the first read, which the answer may then split.
std::optional<Outcome> Copy::find_first_hole() {
#ifdef SEEK_HOLE
    if (!regular_ || total_ <= 0) {
        return std::nullopt;
    }
    const off_t hole = seek(input_, 0, SEEK_HOLE);
    if (hole < 0) {
        // Copied in full, as any input whose holes are not told.
        return tells_no_holes(errno) ? std::nullopt : std::optional<Outcome>(Outcome::not_read);
    }
    holes_told_ = true;
    // A file without holes has one all the same, at its end.
    if (hole < input_size_) {
        sparse_ = true;
        next_hole_ = hole;
    }
#endif
    return std::nullopt;
}

// Asks where the input's next hole ends, once the copy is about to reach it, and where the hole
// after it starts. A device or a FIFO as the output takes every byte: a device's blocks keep what
// they held where they are not written. Only asked where the input's holes are told.
std::optional<Outcome> Copy::find_unwritten(int output) {
#ifdef SEEK_HOLE
    if (block_ == 0) {
        struct stat copy {};
        if (fstat(output, &copy) != 0) {
            return Outcome::not_written;
        }
        if (!S_ISREG(copy.st_mode)) {
            sparse_ = false;
            return std::nullopt;
        }
        block_ = copy_block(static_cast<long>(copy.st_blksize), off_t{PAGE});
    }
    InputHole hole;
    hole.start = next_hole_;
    const off_t data = seek(input_, hole.start, SEEK_DATA);
    if (data >= 0) {
        // ENXIO: the input ends where its data begins, cut meanwhile; reading finds its end.
        const off_t next = seek(input_, data, SEEK_HOLE);
        if (next < 0 && errno != ENXIO) {
            return Outcome::not_read;
        }
        next_hole_ = next > hole.start && next < input_size_ ? next : NO_HOLE;
        hole.end = data;
    } else if (errno == ENXIO) {
        // No data after it: the hole runs to the input's end, taken as it is now, so that an
        // input cut or grown meanwhile shows in the bytes copied.
        const off_t end = seek(input_, 0, SEEK_END);
        if (end < 0) {
            return Outcome::not_read;
        }
        next_hole_ = NO_HOLE;
        hole.end = end;
        hole.last = true;
    } else {
        return Outcome::not_read;
    }
    unwritten_ = unwritten_part(hole, block_);
#else
    (void)output;
#endif
    return std::nullopt;
}

// Writes the buffer's bytes up to the copy's byte to.
bool Copy::write_part(int output, off_t to) {
    // Past a part left unwritten, the output's offset is moved on to where the bytes go.
    if (output_at_ != written_) {
        if (seek(output, written_, SEEK_SET) != written_) {
            return false;
        }
        output_at_ = written_;
    }
    reserve_ahead(output);
    const auto size = static_cast<std::size_t>(to - written_);
    if (!write_all(output, data_, size)) {
        return false;
    }
    data_ += size;
    pending_ -= size;
    written_ = to;
    output_at_ = to;
    output_end_ = to;
    return true;
}

// Writes what waits in the buffer, stepping over the parts left unwritten. The next hole is
// looked into once the next read would reach it, so that the read stops where the part left
// unwritten begins, and the one after it starts past it.
std::optional<Outcome> Copy::write_pending(int output) {
    for (;;) {
        const off_t end = written_ + static_cast<off_t>(pending_);
        if (sparse_ && unwritten_.empty() && next_hole_ - 1 <= end + off_t{BLOCK_SIZE}) {
            if (const std::optional<Outcome> failed = find_unwritten(output)) {
                return failed;
            }
            continue;
        }
        if (!unwritten_.empty() && unwritten_.from <= written_) {
            const auto skipped = static_cast<std::size_t>(std::min(end, unwritten_.to) - written_);
            data_ += skipped;
            pending_ -= skipped;
            written_ = unwritten_.to;
            unwritten_ = CopyRange{};
            continue;
        }
        if (pending_ == 0) {
            return std::nullopt;
        }
        if (!write_part(output, unwritten_.empty() ? end : std::min(end, unwritten_.from))) {
            return Outcome::not_written;
        }
    }
}

std::optional<Outcome> Copy::copy_rest(int output, ProgressLine& progress) {
    // Only a copy of more than one block is worth reserving ahead for. A sparse one reserves each
    // run of data, however short: xfs lays out blocks past the end of a write that extends a file,
    // and the write after a hole would take those into the copy.
    reserving_ = (total_ > off_t{BLOCK_SIZE} || sparse_) && reserving_helps(output);
    std::optional<Outcome> failed;
    for (;;) {
        // A writer broke the input's lease: the rest would only be thrown away.
        if (lease_break_heard()) {
            failed = Outcome::changed;
            break;
        }
        failed = write_pending(output);
        if (failed) {
            break;
        }
        progress.update(static_cast<unsigned long long>(written_));
        // Up to a part left unwritten, and not into it.
        std::size_t wanted = BLOCK_SIZE;
        if (!unwritten_.empty()) {
            wanted =
                static_cast<std::size_t>(std::min(off_t{BLOCK_SIZE}, unwritten_.from - written_));
        }
        // The calls that ask where a hole is move the input's offset: once they are made, every
        // read says where it starts.
        const ssize_t got = holes_told_ ? read_some_at(input_, block, wanted, written_ + 1)
                                        : read_some(input_, block, wanted);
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
    if (!settle_size(output) && !failed) {
        failed = Outcome::not_written;
    }
    return failed;
}
