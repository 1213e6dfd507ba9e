// Draws and erases the progress line of a long copy on a terminal.
#include "repair/progress.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Back to the line's start, then clear to its end.
constexpr char ERASE[] = "\r\033[K";
constexpr double FIRST_DRAW = 1.0;  // seconds: a shorter copy shows nothing
constexpr double REDRAW = 0.25;

bool on_terminal = false;
off_t total_bytes = -1;
timespec started{};
double next_draw = FIRST_DRAW;
volatile std::sig_atomic_t line_shown = 0;

double seconds_since_start() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - started.tv_sec) +
           static_cast<double>(now.tv_nsec - started.tv_nsec) / 1e9;
}

// "512.0 MiB": short, so the line fits a narrow terminal and the erase clears all of it.
void format_size(char* text, std::size_t size, double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB".
    while (bytes >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        ++unit;
    }
    (void)std::snprintf(text, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

// The terminal is only a courtesy: a write that fails is not retried and changes nothing.
void put(const char* text, std::size_t size) {
    const ssize_t ignored = write(STDERR_FILENO, text, size);
    (void)ignored;
}

}  // namespace

void progress_start(off_t total) {
    on_terminal = isatty(STDERR_FILENO) == 1;
    total_bytes = total;
    next_draw = FIRST_DRAW;
    if (on_terminal) {
        (void)clock_gettime(CLOCK_MONOTONIC, &started);
    }
}

void progress_update(unsigned long long written) {
    if (!on_terminal) {
        return;
    }
    const double elapsed = seconds_since_start();
    if (elapsed < next_draw) {
        return;
    }
    next_draw = elapsed + REDRAW;
    char done[32];
    char rate[32];
    format_size(done, sizeof done, static_cast<double>(written));
    format_size(rate, sizeof rate, static_cast<double>(written) / elapsed);
    char text[96];
    int length = 0;
    // A file that grew while it was read has outrun its size.
    if (total_bytes > 0 && written <= static_cast<unsigned long long>(total_bytes)) {
        char total[32];
        format_size(total, sizeof total, static_cast<double>(total_bytes));
        // Rounded down, so that 100% means done.
        const unsigned long long percent =
            written * 100 / static_cast<unsigned long long>(total_bytes);
        length =
            std::snprintf(text, sizeof text, "%s of %s (%llu%%), %s/s", done, total, percent, rate);
    } else {
        length = std::snprintf(text, sizeof text, "%s, %s/s", done, rate);
    }
    if (length <= 0) {
        return;
    }
    // Cut to the terminal's width, asked anew each time since a window can be narrowed: the
    // erase clears one row, so the line must never wrap.
    std::size_t shown = std::min(static_cast<std::size_t>(length), sizeof text - 1);
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        shown = std::min(shown, std::size_t{size.ws_col} - 1);
    }
    std::string line = "\r";
    line.append(text, shown);
    line += "\033[K";
    put(line.data(), line.size());
    line_shown = 1;
}

void progress_end() {
    progress_end_in_signal_handler();
    on_terminal = false;
}

void progress_end_in_signal_handler() {
    if (line_shown != 0) {
        put(ERASE, sizeof ERASE - 1);
        line_shown = 0;
    }
}
