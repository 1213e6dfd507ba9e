// Tells whether the input changed while it was copied: a copy of a file being written would be
// neither its old version nor its new one.
#ifndef TRIMLEAD_REPAIR_INPUT_CHECK_H
#define TRIMLEAD_REPAIR_INPUT_CHECK_H

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

#include "repair/descriptor.h"
#include "repair/one_per_process.h"
#include "repair/outcome.h"

// An inotify watch on one open file: the kernel tells it of every write by a process of this
// system, however fine or coarse the clock of the file's file system.
class InputWatch {
  public:
    // Watches the file open at input, not its name: one renamed, removed or put in its place
    // since it was opened changes nothing. room: how many descriptors the run opens after the
    // watch and cannot go without, which the watch leaves free. False where no watch can be had
    // (no inotify, its limits reached, no /proc to lead from the descriptor to the file, or no
    // room for it beside those).
    bool start(int input, int room = 0);

    // Whether the file was written, grown or cut since start; false when nothing is watched or the
    // watch cannot be read. It takes the events it answers from, so it is asked once.
    bool written();

  private:
    Descriptor fd_;
};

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

    int input_;
    struct stat at_start_;
    Lease lease_ = Lease::not_had;
    InputWatch watch_;
};

#endif
