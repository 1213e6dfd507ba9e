// Tells whether the input changed while it was copied: its watch, and its size, time and bytes.
#include "repair/input_check.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if TRIMLEAD_HAVE_INOTIFY
#include <sys/inotify.h>
#endif

#include "repair/interrupt.h"

#if TRIMLEAD_HAVE_INOTIFY

namespace {

// Only writes count. A new access time or mode (IN_ATTRIB), a new name (IN_MOVE_SELF) or the last
// name removed (IN_DELETE_SELF) leave the bytes as the copy found them, and the copy may be the
// only one left.
constexpr std::uint32_t CHANGES = IN_MODIFY;

// The kernel folds a run of writes into one event, and a watch on one file gets only a few kinds:
// the first event that is a write settles it. Events lost to a full queue may have been writes.
constexpr std::uint32_t TOLD_AS_CHANGED = IN_MODIFY | IN_Q_OVERFLOW;

}  // namespace

bool InputWatch::start(int input) {
    // Non-blocking: the events are read once, at the end, and there may be none.
    Descriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.valid()) {
        return false;
    }
    // Through the descriptor's link, the watch is on the very file open, whatever has become of
    // the name it was opened by.
    char path[32];
    const int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d", input);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return false;
    }
    if (retry_interrupted([&] { return inotify_add_watch(watch.get(), path, CHANGES); }) < 0) {
        return false;
    }
    fd_ = std::move(watch);
    return true;
}

bool InputWatch::written() {
    if (!fd_.valid()) {
        return false;
    }
    alignas(inotify_event) char events[4096];
    const ssize_t got = retry_interrupted([&] { return read(fd_.get(), events, sizeof events); });
    // Nothing to read (EAGAIN) is no write; a watch that cannot be read leaves it to the size and
    // time.
    if (got <= 0) {
        return false;
    }
    const auto end = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= end;) {
        inotify_event event{};
        std::memcpy(&event, events + at, sizeof event);
        if ((event.mask & TOLD_AS_CHANGED) != 0) {
            return true;
        }
        at += sizeof event + event.len;
    }
    return false;
}

#else

bool InputWatch::start(int input) {
    (void)input;
    return false;
}

bool InputWatch::written() {
    return false;
}

#endif

bool InputWatch::holds_the_last_descriptor() const {
    if (!fd_.valid()) {
        return false;
    }
    const int spare = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (spare >= 0) {
        (void)close(spare);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

InputCheck::InputCheck(int input, const struct stat& at_start, bool one_read)
    : input_(input), at_start_(at_start) {
    // Closing a watch makes the kernel wait until it is torn down, as long as a large copy takes:
    // it is taken only where the input's own time may not tell a write. A time in whole seconds
    // is that of a file system with no finer clock, or one a program set (tar, unzip, rsync -t);
    // a finer one moves with every write.
    if (!one_read && at_start.st_mtim.tv_nsec == 0) {
        (void)watch_.start(input);
    }
}

bool InputCheck::give_up_for_the_output() {
    if (!watch_.holds_the_last_descriptor()) {
        return false;
    }
    watch_.stop();
    return true;
}

// The watch tells a rewrite in place that a coarse clock hides; the size and time tell where there
// is no watch; the bytes copied tell a file grown and cut back to its size meanwhile. The change
// time is left out: removing, renaming or linking the input moves it too, and the copy, perhaps
// the only one left, would be thrown away for a change of name.
std::optional<Outcome> InputCheck::after_copy(off_t copied) {
    if (watch_.written()) {
        return Outcome::changed;
    }
    struct stat now {};
    if (fstat(input_, &now) != 0) {
        return Outcome::not_read;
    }
    // The files of /proc and /sys hold no blocks, and their size says nothing of what they hold.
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
