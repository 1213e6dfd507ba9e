// The copy engine: moves an input, less its first byte, to an output through one buffer.
#ifndef TRIMLEAD_REPAIR_COPY_H
#define TRIMLEAD_REPAIR_COPY_H

#include <cstddef>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

#include "repair/holes.h"
#include "repair/one_per_process.h"
#include "repair/outcome.h"
#include "repair/progress.h"

// One copy of one input, through the process's one buffer. The bytes taken from the input and not
// yet written wait in the buffer. Where a regular input's file system tells its holes, a regular
// copy's blocks inside them are left unwritten, and count as written all the same.
class Copy : OnePerProcess<Copy> {
  public:
    // input stays the caller's: it is read, never closed. regular: whether it is a regular file,
    // whose size is then known beforehand.
    Copy(int input, bool regular, off_t size);

    // The bytes the output will hold, when the input's size is known beforehand; -1 otherwise.
    off_t total() const { return total_; }

    // Whether the input's size says the first read takes all of it.
    bool takes_one_read() const;

    // Reads the input's first block and steps over its first byte, and asks where a regular
    // input's first hole is, before the output is opened: an empty or unreadable input is then
    // known while the output is still untouched.
    std::optional<Outcome> take_first_block();

    // Writes what take_first_block took, then the rest of the input, to output, and tells
    // progress the bytes written so far after every block; nullopt once the input has ended,
    // changed as soon as a writer broke the input's lease (see lease_break_heard).
    std::optional<Outcome> copy_rest(int output, ProgressLine& progress);

    // The bytes written to the output so far, those of holes left unwritten with them.
    off_t written() const { return written_; }

  private:
    std::optional<Outcome> find_first_hole();
    std::optional<Outcome> write_pending(int output);
    std::optional<Outcome> find_unwritten(int output);
    bool write_part(int output, off_t to);
    void reserve_ahead(int output);
    bool settle_size(int output) const;

    int input_;
    bool regular_;
    off_t input_size_;
    off_t total_ = -1;
    off_t written_ = 0;
    off_t reserved_ = 0;  // where the output's bytes reserved ahead end
    bool reserving_ = false;
    const char* data_ = nullptr;
    std::size_t pending_ = 0;  // in the buffer at data_

    bool holes_told_ = false;  // the input's file system told where its first hole is
    bool sparse_ = false;      // a hole comes before the input's end, and the copy keeps it
    off_t next_hole_ = 0;      // the input's byte where its next hole starts, while sparse_
    off_t block_ = 0;          // the copy's block (holes.h), once the output has been looked at
    CopyRange unwritten_;      // the next part of the copy left unwritten, once found
    off_t output_at_ = 0;      // the output's offset
    off_t output_end_ = 0;     // where the bytes written to the output end
};

#endif
