// Tells whether the input was written while it was copied, whatever the clock of its file system.
#ifndef TRIMLEAD_REPAIR_INPUT_WATCH_H
#define TRIMLEAD_REPAIR_INPUT_WATCH_H

#include "repair/descriptor.h"

// An inotify watch on the open input for as long as the copy lasts. A file's size and
// modification time miss a rewrite in place that falls within one tick of its file system's clock
// (a whole second on ext4 with small inodes, two on FAT); the kernel tells the watch of every
// write by a process of this system, however fine or coarse that clock. Where no watch can be had,
// nothing is watched, and the size and time tell alone.
class InputWatch {
  public:
    InputWatch() = default;
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

    // Watches the file open at input, not its name: one renamed, removed or put in its place
    // since it was opened changes nothing. Nothing is watched where the system has no inotify,
    // its limits are reached, or /proc, which leads from the descriptor to the file, is missing.
    void start(int input);

    bool watching() const { return fd_.valid(); }

    // Whether the file was written, grown or cut since start; false when nothing is watched or
    // the watch cannot be read. It takes the events it answers from, so it is asked once, after
    // the last read of the input.
    bool written();

    // Whether the watch holds the one descriptor the process is short of: none other is free.
    bool holds_the_last_descriptor() const;

    // Gives the watch up, and its descriptor with it.
    void stop() { fd_.reset(); }

  private:
    Descriptor fd_;
};

#endif
