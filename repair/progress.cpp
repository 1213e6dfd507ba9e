// Draws and erases the progress line of a long copy on a terminal, from a thread that keeps time.
#include "repair/progress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Back to the line's start, then clear to its end.
constexpr char ERASE[] = "\r\033[K";

// Who may write on the terminal: the clock thread while it draws, the one who ends the line
// (the copy's end, or a signal handler) once and for all.
enum : int { IDLE, DRAWING, ENDED };

// What a signal handler must reach of the line: who writes, and whether a line stands there to
// erase. There is one terminal, so one line at a time.
struct LineState {
    std::atomic<int> writer{ENDED};
    std::atomic<bool> shown{false};
};

LineState line;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler takes the state");

// "512.0 MiB": short, so the line fits a narrow terminal and the erase clears all of it.
std::string format_size(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Where the next unit starts is where the figure would round up to 1024: 1023.5 in whole
    // bytes, 1023.95 in tenths of a larger unit.
    while (bytes >= (unit == 0 ? 1023.5 : 1023.95) && unit + 1 < sizeof units / sizeof units[0]) {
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
void put(const char* text, std::size_t size) {
    const ssize_t ignored = write(STDERR_FILENO, text, size);
    (void)ignored;
}

// Draws one line, unless the line has been ended meanwhile.
void draw(const std::string& text) {
    int expected = IDLE;
    if (!line.writer.compare_exchange_strong(expected, DRAWING)) {
        return;
    }
    const std::string drawn = "\r" + text + "\033[K";
    put(drawn.data(), drawn.size());
    line.shown.store(true);
    line.writer.store(IDLE);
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

ProgressLine::ProgressLine(off_t total) : total_(total) {
    if (isatty(STDERR_FILENO) != 1) {
        return;
    }
    line.writer.store(IDLE);
    // Every signal stays with the copy's thread: a handler that ran on the clock thread while it
    // draws would wait for itself.
    sigset_t all;
    sigset_t previous;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        clock_ = std::thread(&ProgressLine::redraw_until_stopped, this, Clock::now());
    } catch (...) {
        // No thread to be had: the copy goes on without a line.
        line.writer.store(ENDED);
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ProgressLine::~ProgressLine() {
    end();
}

// The clock thread: sleeps until the next line is due, draws it with the latest figure, and so on
// until it is asked to stop.
void ProgressLine::redraw_until_stopped(Clock::time_point started) {
    RedrawSchedule schedule;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto due_at = started + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(schedule.next()));
        if (stop_.wait_until(lock, due_at, [this] { return stopping_; })) {
            return;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        if (schedule.due(elapsed)) {
            draw(progress_text(written_.load(std::memory_order_relaxed), total_, elapsed,
                               terminal_width()));
        }
    }
}

void ProgressLine::end() {
    if (clock_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_one();
        clock_.join();
    }
    erase_progress_line();
}

void erase_progress_line() {
    // A line being drawn is let finish first (the clock thread never takes a signal), so that the
    // erase comes after it.
    // A draw held up for longer waits on a terminal whose output is paused (Ctrl-S), and would
    // go on waiting as long as the pause: the run then ends without the erase, which would wait
    // too.
    constexpr int DRAW_WAIT_MS = 100;
    int expected = IDLE;
    for (int waited = 0; !line.writer.compare_exchange_weak(expected, ENDED); ++waited) {
        if (expected == ENDED || waited == DRAW_WAIT_MS) {
            return;
        }
        const struct timespec pause = {0, 1000000};
        (void)nanosleep(&pause, nullptr);
        expected = IDLE;
    }
    if (line.shown.exchange(false)) {
        put(ERASE, sizeof ERASE - 1);
    }
}
