// The run's ending on Windows: Ctrl-C, Ctrl-Break and a closed console remove the copy first, then
// end the process as the console's default handler does.
#include "repair/interrupt.h"

#include <cstddef>

#include <windows.h>

namespace {

constexpr std::size_t MAX_CLEAN_UPS = 4;
void (*clean_ups[MAX_CLEAN_UPS])() = {};
std::size_t clean_up_count = 0;

// Held by a step the handler must not cut in two, and by the handler from the moment it runs.
// Steps are never nested.
SRWLOCK step_lock = SRWLOCK_INIT;
// The run's own thread, which the handler stops before it cleans up: its writes would otherwise
// go on into a file being emptied.
HANDLE run_thread = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    AcquireSRWLockExclusive(&step_lock);
    if (run_thread != nullptr && SuspendThread(run_thread) != static_cast<DWORD>(-1)) {
        // A thread's suspension takes effect later; asking for its registers waits for it.
        CONTEXT registers{};
        registers.ContextFlags = CONTEXT_CONTROL;
        (void)GetThreadContext(run_thread, &registers);
    }
    for (std::size_t i = 0; i < clean_up_count; ++i) {
        clean_ups[i]();
    }
    // Ended here, not by returning to the default handler: its exit would run the C library's
    // own clean-up, which may wait for a lock the stopped thread holds.
    // CONTROL_C_EXIT is the status the default handler ends it with.
    (void)TerminateProcess(GetCurrentProcess(), CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

void set_signal_policy() {
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &run_thread,
                        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0) == FALSE) {
        run_thread = nullptr;
    }
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void at_interruption(void (*clean_up)()) {
    if (clean_up_count < MAX_CLEAN_UPS) {
        clean_ups[clean_up_count++] = clean_up;
    }
}

HeldInterruptions::HeldInterruptions() {
    AcquireSRWLockExclusive(&step_lock);
}

HeldInterruptions::~HeldInterruptions() {
    const DWORD error = GetLastError();
    ReleaseSRWLockExclusive(&step_lock);
    SetLastError(error);
}
