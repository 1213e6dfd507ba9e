// The terminal the progress line is drawn on: its width and its foreground job.
#include "repair/terminal.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

bool error_is_terminal() noexcept {
    return isatty(STDERR_FILENO) == 1;
}

void restore_terminal() noexcept {}

// The terminal's width, asked anew each time since a window can be narrowed; 0 when not known.
unsigned terminal_width() noexcept {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0U;
}

// Whether the run may write on the terminal without drawing over another job, or being stopped
// for it (`stty tostop`): its process group is the terminal's foreground one, asked anew at each
// write since a shell may move the job at any time. A terminal that is not the run's controlling
// one (standard error sent to another terminal, a run under setsid) holds no job of the run's, and
// a write there is never stopped. Between the question and the write a shell may still move the
// job; with tostop the write then stops it, as job control means it to, until it is continued.
bool in_foreground() noexcept {
    const int error = errno;
    const pid_t foreground = tcgetpgrp(STDERR_FILENO);
    const bool answer = foreground == -1 ? errno == ENOTTY : foreground == getpgrp();
    errno = error;
    return answer;
}
