// Tells whether the input changed while it was copied: its lease or its watch, its size and time.
#include "repair/input_check.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

#else

bool InputWatch::start(int input, int room) {
    (void)input;
    (void)room;
    return false;
}

bool InputWatch::written() {
    return false;
}

#endif

#if TRIMLEAD_HAVE_LEASE

namespace {

// The lease's own signal. It is held off with the caught signals (see HeldInterruptions), so
// that one sent by another process never cuts a step of the output in two: a writer's open may
// wait for such a step, never for the copy.
int lease_signal() {
    return SIGRTMIN + 1;
}

// What the handler reaches: the input leased, and whether a writer broke the lease.
std::atomic<int> leased{-1};
std::atomic<bool> broken{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler takes the lease's state");

// Whether the kernel tells of a break of the lease on input: its own signal with POLL_MSG, or,
// where no signal can be queued (RLIMIT_SIGPENDING used up), plain SIGIO with SI_KERNEL. Neither
// code can be sent by another process (the kernel refuses a code above 0 from sigqueue, and kill
// and tgkill give their own), and the input is the one file given the lease's signal, so the code
// tells: si_fd is not asked, which an emulator may lose on the way (qemu-user for armhf and s390x
// gives 0).
bool tells_a_break(int signal_number, const siginfo_t* info, int input) {
    if (info == nullptr || input < 0) {
        return false;
    }
    if (signal_number == SIGIO) {
        return info->si_code == SI_KERNEL;
    }
    return info->si_code == POLL_MSG;
}

// Lets the lease go at once, so that the writer goes on, and remembers why; the copy stops at its
// next block. Any other signal taken here is an interruption like any other.
extern "C" void on_lease_signal(int signal_number, siginfo_t* info, void* /*context*/) {
    const int input = leased.load();
    if (!tells_a_break(signal_number, info, input)) {
        end_by_signal(signal_number);
    }
    const int error = errno;
    broken.store(true);
    (void)fcntl(input, F_SETLEASE, F_UNLCK);
    errno = error;
}

// Takes signal_number with on_lease_signal, unless it was ignored when the tool started.
bool take_with_the_lease(int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return false;
    }
    struct sigaction action {};
    action.sa_sigaction = on_lease_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    (void)sigemptyset(&action.sa_mask);
    return sigaction(signal_number, &action, nullptr) == 0;
}

// Whether the process itself holds the input open for writing on one of its standard streams
// (`2>>in.zip`, `<>in.zip`): the kernel then refuses the lease, though no other program writes.
bool written_through_a_standard_stream(const struct stat& input) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat stream {};
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &stream) == 0 &&
            stream.st_dev == input.st_dev && stream.st_ino == input.st_ino) {
            return true;
        }
    }
    return false;
}

// A network file system grants a lease only with a delegation from its server, and refuses it
// (EAGAIN) otherwise, whoever writes: there the lease tells nothing.
bool on_a_network_file_system(int input) {
    constexpr decltype(statfs::f_type) NETWORK[] = {
        0x6969, static_cast<decltype(statfs::f_type)>(0xFF534D42),
        static_cast<decltype(statfs::f_type)>(0xFE534D42)};  // NFS, CIFS, SMB2
    struct statfs file_system {};
    if (fstatfs(input, &file_system) != 0) {
        return false;
    }
    for (const auto type : NETWORK) {
        if (file_system.f_type == type) {
            return true;
        }
    }
    return false;
}

}  // namespace

InputCheck::Lease InputCheck::take_lease() {
    // A signal ignored when the tool started stays ignored; the lease would go unheard. SIGIO
    // ignored loses only the break told where no signal can be queued: the kernel's word after
    // the last read still tells it.
    if (on_a_network_file_system(input_) || !take_with_the_lease(lease_signal())) {
        return Lease::not_had;
    }
    (void)take_with_the_lease(SIGIO);
    if (retry_interrupted([&] { return fcntl(input_, F_SETSIG, lease_signal()); }) != 0) {
        return Lease::not_had;
    }
    broken.store(false);
    leased.store(input_);
    if (retry_interrupted([&] { return fcntl(input_, F_SETLEASE, F_RDLCK); }) == 0) {
        return Lease::held;
    }
    const int error = errno;
    leased.store(-1);
    if (error == EAGAIN && !written_through_a_standard_stream(at_start_)) {
        return Lease::refused;
    }
    return Lease::not_had;
}

void InputCheck::let_lease_go() {
    if (lease_ == Lease::held) {
        (void)fcntl(input_, F_SETLEASE, F_UNLCK);
        leased.store(-1);
    }
}

bool lease_break_heard() {
    return broken.load();
}

bool lease_broken() {
    if (lease_break_heard()) {
        return true;
    }
    const int input = leased.load();
    if (input < 0) {
        return false;
    }
    // A lease being broken is no longer a read lease: the kernel says so before the handler may
    // have run.
    const int lease = retry_interrupted([input] { return fcntl(input, F_GETLEASE); });
    return lease != -1 && lease != F_RDLCK;
}

#else

bool lease_break_heard() {
    return false;
}

bool lease_broken() {
    return false;
}

InputCheck::Lease InputCheck::take_lease() {
    return Lease::not_had;
}

void InputCheck::let_lease_go() {}

#endif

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
#if TRIMLEAD_HAVE_LEASE
    // Asked of the kernel, not of the handler, which may not have run yet: a lease being broken,
    // or let go by the handler, is no longer a read lease.
    if (lease_ == Lease::held) {
        // Where the kernel cannot say, the handler's word and the size and time below decide.
        const int lease = retry_interrupted([this] { return fcntl(input_, F_GETLEASE); });
        const bool kept = (lease == F_RDLCK || lease == -1) && !broken.load();
        let_lease_go();
        lease_ = Lease::not_had;
        if (!kept) {
            return Outcome::changed;
        }
    }
#endif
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
