// Ignores the signals a failed write raises, catches the ones that end a run, and holds them off.
#include "repair/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>

#include <signal.h>
#include <unistd.h>

#include "repair/libc_signals.h"

namespace {

// Every signal whose default action ends the process and that a handler may catch, but the faults
// and the real-time ones (below), and SIGPIPE and SIGXFSZ, ignored instead. SIGKILL and SIGSTOP
// cannot be caught.
constexpr int ENDING[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGIO
    SIGIO,  // SIGPOLL, where the system has both, is the same signal
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The faults. Raised by the kernel in this process (a bad address, an illegal instruction, a
// seccomp filter's verdict), or by the process itself (abort), they mean that the process went
// wrong, and a clean-up run from one could do more harm than the core it leaves. Sent by another
// process (kill, `timeout -s ABRT`, a watchdog), each is an interruption like SIGTERM.
constexpr int FAULTS[] = {
    SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS, SIGILL, SIGFPE,
#ifdef SIGEMT
    SIGEMT,
#endif
};

constexpr int MAX_CLEAN_UPS = 4;
void (*clean_ups[MAX_CLEAN_UPS])() = {};
std::atomic<int> clean_up_count{0};

// The C library keeps the first real-time signals for its own threads: SIGRTMIN, asked at run
// time, is the first one left to the program.
template <class Each>
void for_each_caught(Each each) {
    for (const int signal_number : ENDING) {
        each(signal_number);
    }
    for (const int signal_number : FAULTS) {
        each(signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        each(signal_number);
    }
}

sigset_t caught_set() {
    sigset_t set;
    (void)sigemptyset(&set);
    for_each_caught([&set](int signal_number) { (void)sigaddset(&set, signal_number); });
    return set;
}

constexpr int FAULT_COUNT = sizeof FAULTS / sizeof FAULTS[0];

// The faults' actions before the run set its own: the default, or a sanitizer's handler. A fault
// of the process's own is left to them.
struct sigaction fault_actions_at_start[FAULT_COUNT] = {};

// Where signal_number is in FAULTS, or -1.
int fault_index(int signal_number) {
    for (int i = 0; i < FAULT_COUNT; ++i) {
        if (FAULTS[i] == signal_number) {
            return i;
        }
    }
    return -1;
}

// Whether a signal came from the kernel (si_code above 0) or from this very process, rather than
// from another process's kill, sigqueue or tgkill.
bool raised_within(const siginfo_t* info) {
    if (info == nullptr || info->si_code > 0) {
        return true;
    }
    const bool sent =
        info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
    return sent && info->si_pid == getpid();
}

void run_clean_ups() {
    const int count = clean_up_count.load();
    for (int i = 0; i < count; ++i) {
        clean_ups[i]();
    }
}

// Ends the process by the signal, with its default action, so that the shell sees what ended the
// run (and SIGQUIT leaves its core where the system makes one). Raised with every other caught
// signal still held off, it takes effect at once, on this thread, and no other overtakes it.
[[noreturn]] void end_by_default(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);
    (void)sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    (void)sigemptyset(&only);
    (void)sigaddset(&only, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signal_number);
    // Not reached. A run that went on from here would write on into a copy already removed.
    _exit(128 + signal_number);
}

// A fault of the process's own takes its course as if the run had never caught it, the clean-ups
// left out. An instruction that faulted faults again once the handler returns, with the action it
// had at the start; any other fault is raised again, and takes effect as the handler returns.
void leave_to_its_own_action(int signal_number, const struct sigaction& at_start,
                             const siginfo_t* info) {
    (void)sigaction(signal_number, &at_start, nullptr);
    const bool faults_again = info != nullptr && info->si_code > 0 &&
                              (signal_number == SIGSEGV || signal_number == SIGBUS ||
                               signal_number == SIGILL || signal_number == SIGFPE);
    if (!faults_again) {
        (void)raise(signal_number);
    }
}

extern "C" void on_interruption(int signal_number, siginfo_t* info, void* /*context*/) {
    const int fault = fault_index(signal_number);
    if (fault >= 0 && raised_within(info)) {
        leave_to_its_own_action(signal_number, fault_actions_at_start[fault], info);
        return;
    }
    end_by_signal(signal_number);
}

// The last guard: a failure that nothing caught still leaves no half copy behind. The caught
// signals are held off first, so that an interruption cannot run the clean-ups a second time; the
// abort that follows is the process's own, and ends it at once.
[[noreturn]] void on_terminate() {
    const sigset_t set = caught_set();
    (void)sigprocmask(SIG_BLOCK, &set, nullptr);
    run_clean_ups();
    std::abort();
}

}  // namespace

void set_signal_policy() {
    (void)std::set_terminate(on_terminate);
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_sigaction = on_interruption;
    action.sa_flags = SA_SIGINFO;
    // Every caught signal stays blocked while the handler runs, so a second one waits.
    action.sa_mask = caught_set();
    sigset_t caught;
    (void)sigemptyset(&caught);
    for_each_caught([&](int signal_number) {
        // Asked first, so that a signal ignored at start is never caught, not even for a moment.
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            return;
        }
        const int fault = fault_index(signal_number);
        if (fault >= 0) {
            fault_actions_at_start[fault] = current;
        }
        if (sigaction(signal_number, &action, nullptr) == 0) {
            (void)sigaddset(&caught, signal_number);
        }
    });
    // A launcher may have left some blocked (the lease's, say): held off all along, they would
    // end nothing, and a writer's open of the input would wait for the whole copy.
    (void)sigprocmask(SIG_UNBLOCK, &caught, nullptr);
    hold_libcs_own_signals();
}

void at_interruption(void (*clean_up)()) {
    const int count = clean_up_count.load();
    if (count < MAX_CLEAN_UPS) {
        clean_ups[count] = clean_up;
        // The handler must see the function before it sees the count.
        clean_up_count.store(count + 1);
    }
}

void end_by_signal(int signal_number) {
    // Every caught signal waits meanwhile: a second one must neither run the clean-ups again nor
    // end the run by another signal.
    const sigset_t set = caught_set();
    (void)sigprocmask(SIG_BLOCK, &set, nullptr);
    run_clean_ups();
    end_by_default(signal_number);
}

HeldInterruptions::HeldInterruptions() {
    const sigset_t set = caught_set();
    (void)sigprocmask(SIG_BLOCK, &set, &previous_);
}

HeldInterruptions::~HeldInterruptions() {
    const int error = errno;
    // Only those the hold blocked are let go: setting the whole mask back through the C library
    // would let go of the signals it keeps for itself (hold_libcs_own_signals), which it leaves
    // out of every mask it is given.
    sigset_t released = caught_set();
    for_each_caught([&](int signal_number) {
        if (sigismember(&previous_, signal_number) == 1) {
            (void)sigdelset(&released, signal_number);
        }
    });
    (void)sigprocmask(SIG_UNBLOCK, &released, nullptr);
    errno = error;
}
