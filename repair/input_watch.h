// The input's watch: told of a write to the file open, where the system can tell one.
#ifndef TRIMLEAD_REPAIR_INPUT_WATCH_H
#define TRIMLEAD_REPAIR_INPUT_WATCH_H

#include "repair/descriptor.h"

// A watch on one open file (on Linux, inotify): the kernel tells it of every write by a process of
// this system, however fine or coarse the clock of the file's file system.
class InputWatch {
  public:
    // Watches the file open at input, not its name: one renamed, removed or put in its place
    // since it was opened changes nothing. room: how many descriptors the run opens after the
    // watch and cannot go without, which the watch leaves free. False where no watch can be had
    // (no watch on this system, its limits reached, no way to lead from the descriptor to the
    // file, or no room for it beside those).
    bool start(int input, int room = 0);

    // Whether the file was written, grown or cut since start; false when nothing is watched or the
    // watch cannot be read. It takes the events it answers from, so it is asked once.
    bool written();

  private:
    Descriptor fd_;
};

#endif
