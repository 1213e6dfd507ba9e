// The console the progress line is drawn on: whether there is one, and its width.
#include "repair/terminal.h"

#include <atomic>

#include <windows.h>

namespace {

HANDLE error_console() noexcept {
    return GetStdHandle(STD_ERROR_HANDLE);
}

// Whether the line turned the console's control sequences on, which the end turns off again. The
// console's handler may ask it from its own thread.
std::atomic<bool> mode_changed{false};

}  // namespace

// A console that does not take the line's control sequences (one older than Windows 10) gets no
// line: it would show them as text.
bool error_is_terminal() noexcept {
    DWORD mode = 0;
    const HANDLE console = error_console();
    if (console == nullptr || console == INVALID_HANDLE_VALUE ||
        GetConsoleMode(console, &mode) == FALSE) {
        return false;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        return true;
    }
    if (SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == FALSE) {
        return false;
    }
    mode_changed.store(true);
    return true;
}

// The console is shared with the shell and the programs after the run, which expect it as it was.
// Only what the line turned on is turned off: anything else changed meanwhile stays.
void restore_terminal() noexcept {
    DWORD mode = 0;
    if (mode_changed.exchange(false) && GetConsoleMode(error_console(), &mode) != FALSE) {
        (void)SetConsoleMode(error_console(), mode & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING});
    }
}

unsigned terminal_width() noexcept {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (GetConsoleScreenBufferInfo(error_console(), &screen) == FALSE) {
        return 0;
    }
    return static_cast<unsigned>(screen.srWindow.Right - screen.srWindow.Left + 1);
}

// A console has no background jobs.
bool in_foreground() noexcept {
    return true;
}
