// Tells whether the input changed while it was copied: its lease or its watch, its size and time.
#include "repair/input_check.h"

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

InputCheck::InputCheck(int input, const struct stat& at_start)
    : input_(input), at_start_(at_start) {}

InputCheck::~InputCheck() {
    let_lease_go();
}

// A read lease is granted only while nobody has the file open for writing (a process, a loop
// device, a shared writable mapping), and the kernel tells its holder the moment anyone opens it
// for writing or cuts it: the one version is then certain. Without one (another user's file, a
// file system without leases), the watch tells a write by a process of this system, and the size
// and time the rest.
std::optional<Outcome> InputCheck::start(bool one_read, int room) {
    lease_ = take_lease();
    if (lease_ == Lease::refused) {
        return Outcome::input_in_use;
    }
    // Closing a watch makes the kernel wait until it is torn down, as long as a large copy takes:
    // an input read whole by its first read needs none, as it is copied as it was then.
    if (lease_ == Lease::not_had && !one_read) {
        (void)watch_.start(input_, room);
    }
    return std::nullopt;
}

// A broken lease or the watch tell a write; the size and time tell where there is neither; the
// bytes copied tell a file grown and cut back to its size meanwhile. The change time is left out:
// removing, renaming or linking the input moves it too, and the copy, perhaps the only one left,
// would be thrown away for a change of name.
std::optional<Outcome> InputCheck::after_copy(off_t copied) {
    if (!lease_held_to_the_end()) {
        return Outcome::changed;
    }
    if (watch_.written()) {
        return Outcome::changed;
    }
    struct stat now {};
    if (fstat(input_, &now) != 0) {
        return Outcome::not_read;
    }
    // The files a kernel makes up (Linux's proc and sysfs) hold no blocks, and their size says
    // nothing of what they hold.
    const bool size_tells = at_start_.st_size > 0 && at_start_.st_blocks > 0;
    const bool same = now.st_size == at_start_.st_size &&
                      now.st_mtim.tv_sec == at_start_.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == at_start_.st_mtim.tv_nsec &&
                      (!size_tells || copied == at_start_.st_size - 1);
    if (!same) {
        return Outcome::changed;
    }
    return std::nullopt;
}
