// Ignores the signals a failed write raises, catches the ones that end a run, and holds them off.
#include "repair/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <signal.h>

namespace {

// Every signal whose default action ends the process and that a handler may catch. SIGKILL and
// SIGSTOP cannot be caught; SIGPIPE and SIGXFSZ are ignored instead; the faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) mean the process itself went wrong, and a clean-up
// that runs from one could do more harm than the core it leaves.
constexpr int CAUGHT[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGIO
    SIGIO,  // SIGPOLL, where the system has both, is the same signal
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

constexpr int MAX_CLEAN_UPS = 4;
void (*clean_ups[MAX_CLEAN_UPS])() = {};
std::atomic<int> clean_up_count{0};

sigset_t caught_set() {
    sigset_t set;
    (void)sigemptyset(&set);
    for (const int signal_number : CAUGHT) {
        (void)sigaddset(&set, signal_number);
    }
    return set;
}

// Every caught signal stays blocked while the handler runs, so a second one waits; raising the
// signal again, with its default action, takes effect on return and ends the process by it, so
// that the shell sees what ended the run (and SIGQUIT leaves its core where the system makes one).
void run_clean_ups() {
    const int count = clean_up_count.load();
    for (int i = 0; i < count; ++i) {
        clean_ups[i]();
    }
}

extern "C" void on_interruption(int signal_number) {
    run_clean_ups();
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

// The last guard: a failure that nothing caught still leaves no half copy behind. The caught
// signals are held off first, so that an interruption cannot run the clean-ups a second time.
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
    action.sa_handler = on_interruption;
    action.sa_mask = caught_set();
    for (const int signal_number : CAUGHT) {
        // Asked first, so that a signal ignored at start is never caught, not even for a moment.
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            (void)sigaction(signal_number, &action, nullptr);
        }
    }
}

void at_interruption(void (*clean_up)()) {
    const int count = clean_up_count.load();
    if (count < MAX_CLEAN_UPS) {
        clean_ups[count] = clean_up;
        // The handler must see the function before it sees the count.
        clean_up_count.store(count + 1);
    }
}

HeldInterruptions::HeldInterruptions() {
    const sigset_t set = caught_set();
    (void)sigprocmask(SIG_BLOCK, &set, &previous_);
}

HeldInterruptions::~HeldInterruptions() {
    const int error = errno;
    (void)sigprocmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
}
