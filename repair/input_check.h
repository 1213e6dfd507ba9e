// Tells whether the input changed while it was copied: a copy of a file being written would be
// neither its old version nor its new one.
#ifndef TRIMLEAD_REPAIR_INPUT_CHECK_H
#define TRIMLEAD_REPAIR_INPUT_CHECK_H

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

#include "repair/input_watch.h"
#include "repair/one_per_process.h"
#include "repair/outcome.h"

// The lease is the system's: these, and InputCheck's lease members below, are defined in
// repair/linux/input_lease.cpp and repair/posix/input_lease.cpp.

// Whether the input's lease has been broken since it was taken: the input was opened for writing,
// or cut, and the copy, which may now mix two versions of it, is not worth going on with. False
// where no lease is held. Asks the kernel as well as the handler, which may not have run yet.
bool lease_broken();
// The same as the lease's handler alone has heard it: no call made, for the copy to ask at every
// block.
bool lease_break_heard();

// The check of one regular input, from before its first read until after its last. One per
// process (see OnePerProcess): the lease's signal handler lets its lease go.
class InputCheck : OnePerProcess<InputCheck> {
  public:
    // at_start is the input's stat when it was opened.
    InputCheck(int input, const struct stat& at_start);
    ~InputCheck();

    // Takes a read lease on the input, or where none can be had, its watch. one_read: whether its
    // size says it is read whole by the first read (then it is copied as it was at that read,
    // whatever comes after, and needs no watch). room: the descriptors the output takes, which
    // come before the watch: where the process cannot hold them beside it, the run goes without
    // the watch, and the size and time tell a change alone. input_in_use when the file is open
    // for writing.
    std::optional<Outcome> start(bool one_read, int room);

    // Asked once, after the last read, and lets the lease go: changed, not_read when the input
    // cannot be looked at, or nullopt when it is as it was. copied is the bytes the copy took from
    // it, less the first.
    std::optional<Outcome> after_copy(off_t copied);

  private:
    enum class Lease { not_had, held, refused };
    Lease take_lease();
    void let_lease_go();
    // Whether no writer broke the lease, which it lets go; true where none was held.
    bool lease_held_to_the_end();

    int input_;
    struct stat at_start_;
    Lease lease_ = Lease::not_had;
    InputWatch watch_;
};

#endif
