// A progress line on standard error, for a person at a terminal watching a long copy.
#ifndef TRIMLEAD_REPAIR_PROGRESS_H
#define TRIMLEAD_REPAIR_PROGRESS_H

#include <atomic>
#include <cstddef>

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include "repair/one_per_process.h"

// Seconds into a copy before the first line is drawn (a shorter copy shows nothing), and between
// two lines.
constexpr double PROGRESS_FIRST_DRAW = 1.0;
constexpr double PROGRESS_REDRAW = 0.25;

// Room for the longest text a line can hold, with its terminating NUL: the line is made in place,
// since the clock thread that draws it must not allocate (memory may be short by then, and a copy
// must never end for the sake of a courtesy).
constexpr std::size_t PROGRESS_TEXT_SIZE = 128;

// The text of one line, NUL-terminated, and its length.
struct ProgressLineText {
    char text[PROGRESS_TEXT_SIZE];
    std::size_t size;
};

// The text of the line with done bytes of total written (total -1: not known beforehand), at rate
// bytes a second: "1.2 GiB of 3.0 GiB (40%), 85.3 MiB/s", or "2.9 MiB, 1.9 MiB/s". Cut to fit a
// terminal of width columns without wrapping (width 0: not known, not cut).
ProgressLineText progress_text(unsigned long long done, long long total, double rate,
                               unsigned width) noexcept;

// Seconds of a copy that its rate is taken over: a stall shows within them, as on the progress
// meters people know, where the average since the start would only sink slowly.
constexpr double PROGRESS_RATE_WINDOW = 3.0;

// The current rate of a copy, from the figures sampled at each draw.
class RecentRate {
  public:
    // Takes the bytes done elapsed seconds into the copy; the times only grow.
    void add(double elapsed, unsigned long long done) noexcept;

    // Bytes a second since the last sample at least the window before the newest one (since the
    // start, while the copy is younger than that); 0 while no time has passed.
    double rate() const noexcept;

  private:
    struct Sample {
        double elapsed;
        unsigned long long done;
    };
    // Four draws a second fill it in eight seconds: more than the window, so its far end is kept.
    static constexpr std::size_t SAMPLES = 32;
    Sample samples_[SAMPLES] = {};  // the copy's start, 0 bytes at 0 seconds, first
    std::size_t count_ = 1;
    std::size_t newest_ = 0;
};

// When to draw: not before the first second, then at most once a quarter second.
class RedrawSchedule {
  public:
    // Whether a line is due elapsed seconds into the copy; when it is, the next one is a quarter
    // second later.
    bool due(double elapsed) noexcept;

    // Seconds into the copy when the next line is due.
    double next() const noexcept { return next_; }

  private:
    double next_ = PROGRESS_FIRST_DRAW;
};

// The line of one copy, from its start to its erase; one per process (see OnePerProcess), as the
// signal handler erases it. Nothing is ever shown unless standard error
// is a terminal; there, a thread of its own redraws the line on the schedule above, whether or not
// bytes arrive, so that a stalled copy shows its rate falling to nothing. A line is drawn only
// while the run is in the foreground of that terminal: a background job draws nothing, and a job
// moved to the background leaves its line as it stands. Once started, nothing here allocates or
// throws; without a thread to be had, the copy goes on without a line.
class ProgressLine : OnePerProcess<ProgressLine> {
  public:
    // Starts the clock of a copy that will write total bytes (-1: not known beforehand).
    explicit ProgressLine(off_t total) noexcept;
    // Ends the line (see end).
    ~ProgressLine();

    // Called once per block with the bytes written so far. Only stores the figure: never waits
    // and never writes.
    void update(unsigned long long written) noexcept {
        written_.store(written, std::memory_order_relaxed);
    }

    // Stops the redrawing and erases the line, if one is shown and the run is in the foreground,
    // so that the screen holds only the tool's messages. Once ended, it stays ended.
    void end() noexcept;

  private:
    static void* run_clock(void* self) noexcept;
    void redraw_until_stopped() noexcept;

    const long long total_;
    std::atomic<unsigned long long> written_{0};
    timespec started_{};
    clockid_t wait_clock_ = CLOCK_MONOTONIC;  // the clock the waits for the next line are timed on
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t stop_{};
    bool have_stop_ = false;  // whether stop_ was made
    pthread_t clock_{};
    bool have_clock_ = false;  // whether clock_ runs, until it is joined
    bool stopping_ = false;    // guarded by mutex_
};

// Erases the line being shown, if one is and the run is in the terminal's foreground, and ends
// it. Only async-signal-safe calls: the signal handler runs it too.
void erase_progress_line();

#endif
