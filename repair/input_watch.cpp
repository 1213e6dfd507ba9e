// The input's watch: an inotify instance that hears of every write to the one file being copied.
#include "repair/input_watch.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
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

void InputWatch::start(int input) {
    // Non-blocking: the events are read once, at the end, and there may be none.
    Descriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.valid()) {
        return;
    }
    // Through the descriptor's link, the watch is on the very file open, whatever has become of
    // the name it was opened by.
    char path[32];
    const int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d", input);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return;
    }
    if (retry_interrupted([&] { return inotify_add_watch(watch.get(), path, CHANGES); }) < 0) {
        return;
    }
    fd_ = std::move(watch);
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

void InputWatch::start(int input) {
    (void)input;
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
