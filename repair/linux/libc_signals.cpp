// Linux's C library keeps the first real-time signals for itself: held off below it.
#include "repair/libc_signals.h"

#include <cstddef>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

void hold_libcs_own_signals() {
    // The kernel's real-time signals start at 32; the C library keeps those below its SIGRTMIN
    // (glibc: thread cancellation and set*id across threads, which this tool never uses) and
    // neither sigaction nor sigprocmask reaches them. Sent by another process, one would end the
    // run without its clean-up: held off below the library, they end nothing.
    constexpr int FIRST_REAL_TIME = 32;
    constexpr std::size_t WORD_BITS = 8 * sizeof(unsigned long);
    unsigned long set[(_NSIG - 1 + WORD_BITS - 1) / WORD_BITS] = {};
    for (int signal_number = FIRST_REAL_TIME; signal_number < SIGRTMIN; ++signal_number) {
        const auto bit = static_cast<std::size_t>(signal_number - 1);
        set[bit / WORD_BITS] |= 1UL << (bit % WORD_BITS);
    }
    (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, set, nullptr, sizeof set);
}
