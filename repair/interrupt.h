// The run's signal policy: which signals are ignored, which end the run after a clean-up, and how
// a step holds them off.
#ifndef TRIMLEAD_REPAIR_INTERRUPT_H
#define TRIMLEAD_REPAIR_INTERRUPT_H

#include <cerrno>

#include <signal.h>

// Sets the policy for the whole run, before anything is written. SIGPIPE and SIGXFSZ are ignored:
// a reader that went away, or a file-size limit, makes the write fail instead of killing the run
// half-way. Every other signal whose default action ends the process (SIGHUP, SIGINT, SIGTERM,
// SIGQUIT, SIGALRM, SIGUSR1, ...) is caught, unless it was ignored when the tool started (nohup,
// a background job): the handler runs the clean-ups registered below, then ends the process by
// the same signal, with its default action. Should the run ever end in std::terminate, the same
// clean-ups run before it aborts.
void set_signal_policy();

// Registers a clean-up for the handler to run, in the order registered. It may use only
// async-signal-safe calls. At most a few are kept; prepare_run registers the run's two.
void at_interruption(void (*clean_up)());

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
    sigset_t previous_{};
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
