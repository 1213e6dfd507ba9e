// The input's watch on Linux: inotify, reached from the open descriptor through /proc.
#include "repair/input_watch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "repair/interrupt.h"

namespace {

// Only writes count. A new access time or mode (IN_ATTRIB), a new name (IN_MOVE_SELF) or the last
// name removed (IN_DELETE_SELF) leave the bytes as the copy found them, and the copy may be the
// only one left.
constexpr std::uint32_t CHANGES = IN_MODIFY;

// Whether count more descriptors can be opened beside fd: they are taken, and given back. Decided
// once, here: the watch only stands in for a lease, and what comes after it cannot go without
// its descriptors.
bool leaves_room(int fd, int count) {
    constexpr int MOST = 4;
    Descriptor taken[MOST];
    for (int i = 0; i < count && i < MOST; ++i) {
        taken[i].reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!taken[i].valid()) {
            return false;
        }
    }
    return true;
}

// The kernel folds a run of writes into one event, and a watch on one file gets only a few kinds:
// the first event that is a write settles it. Events lost to a full queue may have been writes.
constexpr std::uint32_t TOLD_AS_CHANGED = IN_MODIFY | IN_Q_OVERFLOW;

}  // namespace

bool InputWatch::start(int input, int room) {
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
    if (retry_interrupted([&] { return inotify_add_watch(watch.get(), path, CHANGES); }) < 0 ||
        !leaves_room(watch.get(), room)) {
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
