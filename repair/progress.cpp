// Draws and erases the progress line of a long copy on a terminal.
#include "repair/progress.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Back to the line's start, then clear to its end.
constexpr char ERASE[] = "\r\033[K";

bool on_terminal = false;
long long total_bytes = -1;
Clock::time_point started;  // NOLINT(cert-err58-cpp): a constexpr constructor, it cannot throw
RedrawSchedule schedule;
volatile std::sig_atomic_t line_shown = 0;

// "512.0 MiB": short, so the line fits a narrow terminal and the erase clears all of it.
std::string format_size(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB".
    while (bytes >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// The terminal's width, asked anew each time since a window can be narrowed; 0 when not known.
unsigned terminal_width() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0U;
}

// The terminal is only a courtesy: a write that fails is not retried and changes nothing.
void put(const std::string& text) {
    const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

}  // namespace

std::string progress_text(unsigned long long done, long long total, double elapsed,
                          unsigned width) {
    std::string text = format_size(static_cast<double>(done));
    // A file that grew while it was read has outrun its size.
    if (total > 0 && done <= static_cast<unsigned long long>(total)) {
        // Rounded down, so that 100% means done.
        const unsigned long long percent = done * 100 / static_cast<unsigned long long>(total);
        text += " of " + format_size(static_cast<double>(total)) + " (" + std::to_string(percent) +
                "%)";
    }
    text += ", " + format_size(elapsed > 0 ? static_cast<double>(done) / elapsed : 0) + "/s";
    // The erase clears one row, so the line must never wrap: it stops short of the last column.
    if (width > 0 && text.size() > width - 1) {
        text.resize(width - 1);
    }
    return text;
}

bool RedrawSchedule::due(double elapsed) {
    if (elapsed < next_) {
        return false;
    }
    next_ = elapsed + PROGRESS_REDRAW;
    return true;
}

void progress_start(off_t total) {
    on_terminal = isatty(STDERR_FILENO) == 1;
    total_bytes = total;
    schedule = RedrawSchedule();
    if (on_terminal) {
        started = Clock::now();
    }
}

void progress_update(unsigned long long written) {
    if (!on_terminal) {
        return;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (!schedule.due(elapsed)) {
        return;
    }
    put("\r" + progress_text(written, total_bytes, elapsed, terminal_width()) + "\033[K");
    line_shown = 1;
}

void progress_end() {
    progress_end_in_signal_handler();
    on_terminal = false;
}

void progress_end_in_signal_handler() {
    if (line_shown != 0) {
        const ssize_t ignored = write(STDERR_FILENO, ERASE, sizeof ERASE - 1);
        (void)ignored;
        line_shown = 0;
    }
}
