// The run's signal policy: which signals are ignored, which end the run after a clean-up, and how
// a step holds them off.
#ifndef TRIMLEAD_REPAIR_INTERRUPT_H
#define TRIMLEAD_REPAIR_INTERRUPT_H

#include <cerrno>

#include <signal.h>

// Sets the policy for the whole run, before anything is written. SIGPIPE and SIGXFSZ are ignored:
// a reader that went away, or a file-size limit, makes the write fail instead of killing the run
// half-way. Every other signal whose default action ends the process and that a handler may catch
// is caught: SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGALRM, SIGUSR1, ..., SIGSTKFLT, every real-time
// one from SIGRTMIN to SIGRTMAX, and the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT,
// SIGSYS). One ignored when the tool started (nohup, a background job) stays ignored; the others
// are unblocked, whatever the launcher blocked. The handler runs the clean-ups registered below,
// then ends the process by the same signal, with its default action; a fault the kernel raised in
// this process, or that it raised itself (abort), ends it at once, without them. Should the run
// ever end in std::terminate, the same clean-ups run before it aborts.
void set_signal_policy();

// Registers a clean-up for the handler to run, in the order registered. It may use only
// async-signal-safe calls. At most a few are kept; prepare_run registers the run's two.
void at_interruption(void (*clean_up)());

// For a handler of its own that takes a caught signal as an interruption after all (the lease's,
// for one that is no break of the lease): runs the clean-ups and ends the process by the signal,
// with its default action. Only async-signal-safe calls.
[[noreturn]] void end_by_signal(int signal_number);

// Holds the caught signals off for as long as it lives, around a step that an interruption must
// not cut in two (creating a file and recording it for the clean-up). A signal that arrives
// meanwhile takes effect when the step is over. errno is kept across the end of the hold.
class HeldInterruptions {
  public:
    HeldInterruptions();
    ~HeldInterruptions();
    HeldInterruptions(const HeldInterruptions&) = delete;
    HeldInterruptions& operator=(const HeldInterruptions&) = delete;

  private:
#ifndef _WIN32
    sigset_t previous_{};
#endif
};

// Makes the system call in call() again for as long as a signal interrupts it (-1 with EINTR).
template <class Call>
auto retry_interrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

#endif
