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

std::atomic<unsigned long long> written_so_far{0};
long long total_bytes = -1;
std::thread clock_thread;  // NOLINT(cert-err58-cpp): its constructor is noexcept
std::mutex clock_mutex;
std::condition_variable clock_stop;  // NOLINT(cert-err58-cpp): its constructor is noexcept
bool stopping = false;               // guarded by clock_mutex
std::atomic<int> state{ENDED};
volatile std::sig_atomic_t line_shown = 0;

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler takes the state");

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
    if (!state.compare_exchange_strong(expected, DRAWING)) {
        return;
    }
    const std::string line = "\r" + text + "\033[K";
    put(line.data(), line.size());
    line_shown = 1;
    state.store(IDLE);
}

// The clock thread: sleeps until the next line is due, draws it with the latest figure, and so on
// until it is asked to stop.
void redraw_until_stopped(Clock::time_point started) {
    RedrawSchedule schedule;
    std::unique_lock<std::mutex> lock(clock_mutex);
    for (;;) {
        const auto due_at = started + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(schedule.next()));
        if (clock_stop.wait_until(lock, due_at, [] { return stopping; })) {
            return;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        if (schedule.due(elapsed)) {
            draw(progress_text(written_so_far.load(std::memory_order_relaxed), total_bytes, elapsed,
                               terminal_width()));
        }
    }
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
    if (isatty(STDERR_FILENO) != 1) {
        return;
    }
    total_bytes = total;
    written_so_far.store(0);
    stopping = false;
    state.store(IDLE);
    // Every signal stays with the copy's thread: a handler that ran on the clock thread while it
    // draws would wait for itself.
    sigset_t all;
    sigset_t previous;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        clock_thread = std::thread(redraw_until_stopped, Clock::now());
    } catch (const std::system_error&) {
        // No thread to be had: the copy goes on without a line.
        state.store(ENDED);
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void progress_update(unsigned long long written) {
    written_so_far.store(written, std::memory_order_relaxed);
}

void progress_end() {
    if (clock_thread.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(clock_mutex);
            stopping = true;
        }
        clock_stop.notify_one();
        clock_thread.join();
    }
    progress_end_in_signal_handler();
}

void progress_end_in_signal_handler() {
    // A line being drawn is let finish first (the clock thread never takes a signal), so that the
    // erase comes after it.
    // A draw held up for longer waits on a terminal whose output is paused (Ctrl-S), and would
    // go on waiting as long as the pause: the run then ends without the erase, which would wait
    // too.
    constexpr int DRAW_WAIT_MS = 100;
    int expected = IDLE;
    for (int waited = 0; !state.compare_exchange_weak(expected, ENDED); ++waited) {
        if (expected == ENDED || waited == DRAW_WAIT_MS) {
            return;
        }
        const struct timespec pause = {0, 1000000};
        (void)nanosleep(&pause, nullptr);
        expected = IDLE;
    }
    if (line_shown != 0) {
        put(ERASE, sizeof ERASE - 1);
        line_shown = 0;
    }
}
