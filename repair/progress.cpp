// Draws and erases the progress line of a long copy on a terminal, from a thread that keeps time.
#include "repair/progress.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "repair/file_io.h"
#include "repair/interrupt.h"
#include "repair/libc_signals.h"
#include "repair/terminal.h"

namespace {

// Back to the line's start, then clear to its end.
constexpr char ERASE[] = "\r\033[K";
constexpr char CLEAR_TO_END[] = "\033[K";

// The clock thread's stack: the thread only formats a few figures and writes them, and a default
// stack (as large as `ulimit -s`, 8 MiB commonly) would take that much of a tight address-space
// limit (`ulimit -v`) from the copy.
constexpr std::size_t CLOCK_STACK_SIZE = std::size_t{64} << 10;

// Who may write on the terminal: the clock thread while it draws, the one who ends the line
// (the copy's end, or a signal handler) once and for all.
enum : int { IDLE, DRAWING, ENDED };

// What a signal handler must reach of the line: who writes, and whether a line stands there to
// erase. There is one terminal, so one line at a time.
struct LineState {
    std::atomic<int> writer{ENDED};
    std::atomic<bool> shown{false};
};

LineState line_state;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler takes the state");

// A line's text made in place: what would not fit is cut, and the text stays NUL-terminated.
class TextMaker {
  public:
    TextMaker() noexcept {
        text_.text[0] = '\0';
        text_.size = 0;
    }

    char* end() noexcept { return text_.text + text_.size; }
    std::size_t room() const noexcept { return sizeof text_.text - text_.size; }
    // Counts in what snprintf at end() with room() says it wrote, less what it had to cut.
    void advance(int wrote) noexcept {
        if (wrote > 0) {
            text_.size += std::min(static_cast<std::size_t>(wrote), room() - 1);
        }
    }
    void add(const char* text) noexcept { advance(std::snprintf(end(), room(), "%s", text)); }
    // Cuts the text to at most size characters.
    void cut(std::size_t size) noexcept {
        if (text_.size > size) {
            text_.size = size;
            text_.text[size] = '\0';
        }
    }
    const ProgressLineText& text() const noexcept { return text_; }

  private:
    ProgressLineText text_;
};

// "512.0 MiB": short, so the line fits a narrow terminal and the erase clears all of it.
void add_size(TextMaker& text, double bytes) noexcept {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Where the next unit starts is where the figure would round up to 1024: 1023.5 in whole
    // bytes, 1023.95 in tenths of a larger unit.
    while (bytes >= (unit == 0 ? 1023.5 : 1023.95) && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        ++unit;
    }
    text.advance(std::snprintf(text.end(), text.room(), unit == 0 ? "%.0f %s" : "%.1f %s", bytes,
                               units[unit]));
}

// The terminal is only a courtesy: a write that fails is not retried and changes nothing.
void put(const char* text, std::size_t size) noexcept {
    (void)write_some(STDERR_FILENO, text, size);
}

// Draws one line, unless the line has been ended meanwhile or the run is not in the foreground.
void draw(const ProgressLineText& text) noexcept {
    int expected = IDLE;
    if (!line_state.writer.compare_exchange_strong(expected, DRAWING)) {
        return;
    }
    if (in_foreground()) {
        char drawn[1 + PROGRESS_TEXT_SIZE + sizeof CLEAR_TO_END];
        drawn[0] = '\r';
        std::memcpy(drawn + 1, text.text, text.size);
        std::memcpy(drawn + 1 + text.size, CLEAR_TO_END, sizeof CLEAR_TO_END - 1);
        put(drawn, 1 + text.size + sizeof CLEAR_TO_END - 1);
        line_state.shown.store(true);
    }
    line_state.writer.store(IDLE);
}

timespec now_on(clockid_t clock) noexcept {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return now;
}

timespec monotonic_now() noexcept {
    return now_on(CLOCK_MONOTONIC);
}

constexpr long NANOSECONDS = 1000000000L;

double seconds_between(const timespec& from, const timespec& to) noexcept {
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / static_cast<double>(NANOSECONDS);
}

timespec seconds_after(const timespec& from, double seconds) noexcept {
    const auto whole = static_cast<time_t>(seconds);
    const long nanoseconds =
        from.tv_nsec + static_cast<long>((seconds - static_cast<double>(whole)) *
                                         static_cast<double>(NANOSECONDS));
    timespec later{};
    later.tv_sec = from.tv_sec + whole + nanoseconds / NANOSECONDS;
    later.tv_nsec = nanoseconds % NANOSECONDS;
    return later;
}

}  // namespace

ProgressLineText progress_text(unsigned long long done, long long total, double rate,
                               unsigned width) noexcept {
    TextMaker text;
    add_size(text, static_cast<double>(done));
    // A file that grew while it was read has outrun its size.
    if (total > 0 && done <= static_cast<unsigned long long>(total)) {
        // Rounded down, so that 100% means done. A total past what a hundred times it fits in
        // (some 160 PiB, a sparse file on xfs) is taken in hundredths instead.
        const auto whole = static_cast<unsigned long long>(total);
        const unsigned long long percent =
            whole <= ULLONG_MAX / 100
                ? done * 100 / whole
                : std::min(done / (whole / 100), done < whole ? 99ULL : 100ULL);
        text.add(" of ");
        add_size(text, static_cast<double>(total));
        text.advance(std::snprintf(text.end(), text.room(), " (%llu%%)", percent));
    }
    text.add(", ");
    add_size(text, rate > 0 ? rate : 0);
    text.add("/s");
    // The erase clears one row, so the line must never wrap: it stops short of the last column.
    if (width > 0) {
        text.cut(width - 1);
    }
    return text.text();
}

void RecentRate::add(double elapsed, unsigned long long done) noexcept {
    newest_ = (newest_ + 1) % SAMPLES;
    samples_[newest_] = Sample{elapsed, done};
    if (count_ < SAMPLES) {
        ++count_;
    }
}

double RecentRate::rate() const noexcept {
    const Sample& newest = samples_[newest_];
    // From the newest back, the first sample as old as the window, or the oldest one kept.
    std::size_t from = newest_;
    for (std::size_t back = 1; back < count_; ++back) {
        from = (newest_ + SAMPLES - back) % SAMPLES;
        if (samples_[from].elapsed <= newest.elapsed - PROGRESS_RATE_WINDOW) {
            break;
        }
    }
    const Sample& oldest = samples_[from];
    const double seconds = newest.elapsed - oldest.elapsed;
    if (seconds <= 0 || newest.done < oldest.done) {
        return 0;
    }
    return static_cast<double>(newest.done - oldest.done) / seconds;
}

bool RedrawSchedule::due(double elapsed) noexcept {
    if (elapsed < next_) {
        return false;
    }
    next_ = elapsed + PROGRESS_REDRAW;
    return true;
}

ProgressLine::ProgressLine(off_t total) noexcept : total_(total) {
    if (!error_is_terminal()) {
        return;
    }
    // The clock waits on the monotonic clock, which a change of the system's time does not move,
    // where the threads can (Windows' cannot): elsewhere each wait is timed afresh on the real-time
    // clock.
    pthread_condattr_t condition;
    if (pthread_condattr_init(&condition) != 0) {
        return;
    }
    if (pthread_condattr_setclock(&condition, CLOCK_MONOTONIC) == 0) {
        have_stop_ = pthread_cond_init(&stop_, &condition) == 0;
    } else {
        wait_clock_ = CLOCK_REALTIME;
        have_stop_ = pthread_cond_init(&stop_, nullptr) == 0;
    }
    (void)pthread_condattr_destroy(&condition);
    pthread_attr_t attributes;
    if (!have_stop_ || pthread_attr_init(&attributes) != 0) {
        return;
    }
    (void)pthread_attr_setstacksize(&attributes, CLOCK_STACK_SIZE);
    started_ = monotonic_now();
    line_state.writer.store(IDLE);
    {
        // The caught signals stay with the copy's thread, which the thread inherits its mask
        // from: a handler that ran on the clock thread while it draws would wait for itself. The
        // others are left as the copy has them, so that a job-control signal (SIGTTOU for a write
        // from the background) acts on the clock thread as on any other.
        const HeldInterruptions held;
        int started = pthread_create(&clock_, &attributes, &ProgressLine::run_clock, this);
        // A system whose threads need more room than the small stack (a large static TLS) takes
        // the default one.
        if (started == EINVAL) {
            started = pthread_create(&clock_, nullptr, &ProgressLine::run_clock, this);
        }
        have_clock_ = started == 0;
    }
    (void)pthread_attr_destroy(&attributes);
    if (!have_clock_) {
        // No thread to be had: the copy goes on without a line.
        line_state.writer.store(ENDED);
    }
}

ProgressLine::~ProgressLine() {
    end();
    if (have_stop_) {
        (void)pthread_cond_destroy(&stop_);
    }
    (void)pthread_mutex_destroy(&mutex_);
}

void* ProgressLine::run_clock(void* self) noexcept {
    hold_libcs_own_signals();
    static_cast<ProgressLine*>(self)->redraw_until_stopped();
    return nullptr;
}

// The clock thread: sleeps until the next line is due, draws it with the latest figure, and so on
// until it is asked to stop.
void ProgressLine::redraw_until_stopped() noexcept {
    RedrawSchedule schedule;
    RecentRate rate;
    (void)pthread_mutex_lock(&mutex_);
    while (!stopping_) {
        const double ahead = schedule.next() - seconds_between(started_, monotonic_now());
        const timespec due_at = seconds_after(now_on(wait_clock_), std::max(ahead, 0.0));
        // Woken early (spuriously, or by the stop), it asks the clock again.
        (void)pthread_cond_timedwait(&stop_, &mutex_, &due_at);
        const double elapsed = seconds_between(started_, monotonic_now());
        if (stopping_ || !schedule.due(elapsed)) {
            continue;
        }
        // Drawn without the lock: a terminal whose output is paused holds up the draw, and must
        // not hold up the copy's asking to stop as well.
        (void)pthread_mutex_unlock(&mutex_);
        const unsigned long long done = written_.load(std::memory_order_relaxed);
        rate.add(elapsed, done);
        draw(progress_text(done, total_, rate.rate(), terminal_width()));
        (void)pthread_mutex_lock(&mutex_);
    }
    (void)pthread_mutex_unlock(&mutex_);
}

void ProgressLine::end() noexcept {
    if (have_clock_) {
        (void)pthread_mutex_lock(&mutex_);
        stopping_ = true;
        (void)pthread_cond_signal(&stop_);
        (void)pthread_mutex_unlock(&mutex_);
        (void)pthread_join(clock_, nullptr);
        have_clock_ = false;
    }
    erase_progress_line();
    restore_terminal();
}

void erase_progress_line() {
    // A line being drawn is let finish first (the clock thread never takes a caught signal), so
    // that the erase comes after it.
    // A draw held up for longer waits on a terminal whose output is paused (Ctrl-S), and would
    // go on waiting as long as the pause: the run then ends without the erase, which would wait
    // too.
    constexpr int DRAW_WAIT_MS = 100;
    int expected = IDLE;
    for (int waited = 0; !line_state.writer.compare_exchange_weak(expected, ENDED); ++waited) {
        if (expected == ENDED || waited == DRAW_WAIT_MS) {
            return;
        }
        const struct timespec pause = {0, 1000000};
        (void)nanosleep(&pause, nullptr);
        expected = IDLE;
    }
    // A line left behind by a run moved to the background stays: erasing it now would write over
    // the job that has the terminal, or stop this one (`stty tostop`) before it could end.
    if (line_state.shown.exchange(false) && in_foreground()) {
        put(ERASE, sizeof ERASE - 1);
    }
}
