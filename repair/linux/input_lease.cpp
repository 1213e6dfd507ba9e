// The input's read lease on Linux: a writer's open of the input is told the moment it comes.
#include "repair/input_check.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "repair/interrupt.h"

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

// Asked of the kernel, not of the handler, which may not have run yet: a lease being broken, or
// let go by the handler, is no longer a read lease.
bool InputCheck::lease_held_to_the_end() {
    if (lease_ != Lease::held) {
        return true;
    }
    // Where the kernel cannot say, the handler's word and the size and time decide.
    const int lease = retry_interrupted([this] { return fcntl(input_, F_GETLEASE); });
    const bool kept = (lease == F_RDLCK || lease == -1) && !broken.load();
    let_lease_go();
    lease_ = Lease::not_had;
    return kept;
}
