// The console the progress line is drawn on: whether there is one, and its width.
#include "repair/terminal.h"

#include <windows.h>

namespace {

HANDLE error_console() noexcept {
    return GetStdHandle(STD_ERROR_HANDLE);
}

// The console's mode before the line turned control sequences on, while they are on for it.
DWORD mode_before = 0;
bool mode_changed = false;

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
    mode_before = mode;
    mode_changed = true;
    return true;
}

// The console is shared with the shell and the programs after the run, which expect it as it was.
void restore_terminal() noexcept {
    if (mode_changed) {
        (void)SetConsoleMode(error_console(), mode_before);
        mode_changed = false;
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
