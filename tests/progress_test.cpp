// Runs trimlead with standard error on a pseudo-terminal and checks what the progress line leaves
// there: nothing for a short copy, lines then an erase before the message for a long one, nothing
// from a shell's background job.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

using Clock = std::chrono::steady_clock;

// Back to the line's start, then clear to its end: what the line leaves when it goes.
constexpr char ERASE[] = "\r\033[K";

// What a line due within seconds may take on a loaded machine, before a test gives up on it.
constexpr auto DEADLINE = std::chrono::seconds(30);

// What the manual promises: the first line once a copy has run for a second, then four a second.
constexpr double FIRST_DRAW = 1.0;
constexpr double REDRAW = 0.25;

using Ready = std::function<bool(const std::string&)>;

// A pseudo-terminal of 80 columns: trimlead gets its terminal side, and a thread reads the other
// side from the start, so that trimlead never waits on a full terminal and every byte is kept.
class Terminal {
  public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Every test waits for the trimlead it started, so that once the test lets go of the
    // terminal side, no one holds it and the reading ends.
    ~Terminal() {
        release_side();
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    void open() {
        master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(master_.valid());
        ASSERT_EQ(grantpt(master_.get()), 0);
        ASSERT_EQ(unlockpt(master_.get()), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(master_.get(), name, sizeof name), 0);
        name_ = name;
        side_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(side_.valid()) << name;
        // Raw mode: the bytes arrive as written, "\n" without a "\r" added.
        termios mode{};
        ASSERT_EQ(tcgetattr(side_.get(), &mode), 0);
        cfmakeraw(&mode);
        ASSERT_EQ(tcsetattr(side_.get(), TCSANOW, &mode), 0);
        // Wide enough for any line, so that none is cut.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        ASSERT_EQ(ioctl(side_.get(), TIOCSWINSZ, &size), 0);
        reader_ = std::thread(&Terminal::read_all, this);
    }

    int side() const { return side_.get(); }
    const std::string& name() const { return name_; }

    // Whether a background job's write to the terminal stops it, as `stty tostop` sets it.
    void stop_background_output(bool stop) {
        termios mode{};
        ASSERT_EQ(tcgetattr(side_.get(), &mode), 0);
        if (stop) {
            mode.c_lflag |= TOSTOP;
        } else {
            mode.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
        }
        ASSERT_EQ(tcsetattr(side_.get(), TCSANOW, &mode), 0);
    }

    // Stops the terminal's output, as Ctrl-S does: a write to it then waits until it goes on.
    void pause_output(bool paused) {
        const Descriptor terminal(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(terminal.valid()) << name_;
        EXPECT_EQ(tcflow(terminal.get(), paused ? TCOOFF : TCOON), 0);
    }

    // Once trimlead holds the terminal side, the test lets go of it: the reading then ends when
    // trimlead does.
    void release_side() { side_.reset(); }

    // Waits until what was written so far is ready, or the terminal is closed, or the deadline;
    // says whether it is ready.
    bool wait_for(const Ready& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        (void)changed_.wait_for(lock, DEADLINE, [&] { return ended_ || ready(bytes_); });
        return ready(bytes_);
    }

    // Everything written, once trimlead has ended.
    std::string finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, DEADLINE, [&] { return ended_; }))
            << "the terminal is still open";
        return bytes_;
    }

    Clock::time_point first_byte_at() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_byte_at_;
    }

  private:
    void read_all() {
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(master_.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            // Linux says EIO once no process holds the terminal side any more.
            if (got <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            if (bytes_.empty()) {
                first_byte_at_ = Clock::now();
            }
            bytes_.append(chunk, static_cast<std::size_t>(got));
            changed_.notify_all();
        }
    }

    Descriptor master_;
    Descriptor side_;
    std::string name_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    bool ended_ = false;
    Clock::time_point first_byte_at_{};
};

// A slow download on trimlead's standard input: the first part at once, then nothing until the
// terminal is ready (or closed), then the rest and the end of the input.
class Feed {
  public:
    Feed(Terminal& terminal, std::string first, Ready ready, std::string rest)
        : pipe_(make_pipe()) {
        EXPECT_TRUE(pipe_.write.valid());
        // Only the writing end is the thread's.
        writer_ = std::thread([this, &terminal, first = std::move(first), ready = std::move(ready),
                               rest = std::move(rest)] {
            // Once trimlead has gone, a write fails with EPIPE and the feed ends.
            if (write_all(pipe_.write.get(), first)) {
                (void)terminal.wait_for(ready);
                (void)write_all(pipe_.write.get(), rest);
            }
            pipe_.write.reset();
        });
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    ~Feed() { writer_.join(); }

    // The end for trimlead's standard input, for the fixture to let go of once trimlead holds it.
    Descriptor input() { return std::move(pipe_.read); }

  private:
    Pipe pipe_;
    std::thread writer_;
};

// The texts of the lines drawn as "\r<text>\033[K", in order; the erase is an empty one.
std::vector<std::string> drawings(const std::string& bytes) {
    std::vector<std::string> texts;
    for (std::size_t at = bytes.find('\r'); at != std::string::npos;
         at = bytes.find('\r', at + 1)) {
        const std::size_t end = bytes.find("\033[K", at + 1);
        if (end != std::string::npos && bytes.find_first_of("\r\n", at + 1) >= end) {
            texts.push_back(bytes.substr(at + 1, end - at - 1));
        }
    }
    return texts;
}

std::size_t lines_drawn(const std::string& bytes) {
    const std::vector<std::string> texts = drawings(bytes);
    return static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); }));
}

Ready at_least(std::size_t lines) {
    return [lines](const std::string& bytes) { return lines_drawn(bytes) >= lines; };
}

// Whether bytes are progress lines, each drawn from the line's start and clearing the rest of
// it, then one erase at the very end, and nothing else.
bool lines_then_erase(const std::string& bytes) {
    const std::vector<std::string> texts = drawings(bytes);
    std::string redrawn;
    for (const std::string& text : texts) {
        redrawn += "\r" + text + "\033[K";
    }
    return redrawn == bytes && texts.size() >= 2 && texts.back().empty() &&
           std::count(texts.begin(), texts.end(), "") == 1;
}

// What a person sees once the bytes are shown: "\r" goes back to the line's start, "\033[K"
// clears from there to its end, "\n" starts the next line (as a terminal in its usual mode shows
// it), and any other byte is drawn over what stood there.
std::string screen_of(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string& line = lines.back();
        if (bytes[i] == '\r') {
            column = 0;
        } else if (bytes[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes.compare(i, 3, "\033[K") == 0) {
            line.resize(std::min(column, line.size()));
            i += 2;
        } else if (bytes[i] == '\033') {
            ADD_FAILURE() << "an escape the tests do not know, at byte " << i;
        } else {
            line.resize(std::max(line.size(), column + 1), ' ');
            line[column++] = bytes[i];
        }
    }
    std::string screen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        screen += (i > 0 ? "\n" : "") + lines[i];
    }
    return screen;
}

bool ends_with(const std::string& bytes, const std::string& end) {
    return bytes.size() >= end.size() &&
           bytes.compare(bytes.size() - end.size(), end.size(), end) == 0;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A build chroot may come without pseudo-terminals (no /dev/pts mounted), which every test of
// the line needs.
bool pseudo_terminals_work() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return false;
    }
    char name[128];
    bool works =
        grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0;
    if (works) {
        const int side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        works = side >= 0;
        if (works) {
            (void)close(side);
        }
    }
    (void)close(master);
    return works;
}

class Progress : public Trimlead {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
        if (!pseudo_terminals_work()) {
            GTEST_SKIP() << "needs a pseudo-terminal, and none can be opened here";
        }
        ASSERT_NO_FATAL_FAILURE(terminal_.open());
    }

    // Starts trimlead with its standard error on the terminal, and with both, its standard
    // output as well, and input, if given, as its standard input. The test lets go of the
    // terminal side and of input once trimlead holds them, so that the terminal's reading ends
    // and a feed's writes fail once trimlead is gone.
    pid_t start_on_terminal(const std::vector<std::string>& args, bool both, Io io = {},
                            Descriptor input = {}) {
        io.err = terminal_.side();
        if (both) {
            io.out = terminal_.side();
        }
        if (input.valid()) {
            io.in = input.get();
        }
        io_ = io;
        began_ = Clock::now();
        const pid_t pid = start(args, io_);
        terminal_.release_side();
        input.reset();
        return pid;
    }

    // Waits for trimlead and returns what it wrote on the terminal; run_seconds_ is then at
    // least as long as trimlead ran.
    std::string finish_on_terminal(pid_t pid, Result& result) {
        result = finish(pid, io_);
        run_seconds_ = seconds_between(began_, Clock::now());
        return terminal_.finish();
    }

    // The first line comes a second into the copy, and later ones a quarter second apart at the
    // least: a slow machine only makes them later and fewer.
    void expect_drawn_on_schedule(const std::string& err) {
        EXPECT_GE(seconds_between(began_, terminal_.first_byte_at()), FIRST_DRAW)
            << "a line within the copy's first second";
        EXPECT_LE(static_cast<double>(lines_drawn(err)),
                  (run_seconds_ - FIRST_DRAW) / REDRAW + 1 + 1e-9)
            << "lines drawn in " << run_seconds_ << " s";
    }

    // A feed whose trimlead has gone gets EPIPE, not a signal that ends the tests.
    PipeSignalIgnored pipe_signal_ignored_;
    Terminal terminal_;
    Io io_;
    Clock::time_point began_{};
    double run_seconds_ = 0;
};

// A copy done within its first second shows no line, and so has none to erase.
struct ShortCase {
    const char* what;
    std::string input;
    std::string output;
    std::string message;
    Tree after;
};

class ShortCopy : public Progress, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortCopy, WritesNothingOnTheTerminal) {
    const ShortCase& c = GetParam();
    write_file(work_ / "in.zip", c.input);
    Result result{};
    const std::string err =
        finish_on_terminal(start_on_terminal({"in.zip", c.output}, false), result);
    EXPECT_EQ(result.out, BANNER + c.message);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), c.after);
    if (!err.empty() && run_seconds_ >= FIRST_DRAW) {
        GTEST_SKIP() << "the machine took " << run_seconds_ << " s for a short copy";
    }
    EXPECT_EQ(err, "") << "in a run of " << run_seconds_ << " s";
}

std::string several_blocks() {
    return pattern(5 * BLOCK + 3);
}

INSTANTIATE_TEST_SUITE_P(Copies, ShortCopy,
                         ::testing::Values(ShortCase{"a small file",
                                                     ZIP,
                                                     "out.zip",
                                                     saved("in.zip", "out.zip"),
                                                     {{"in.zip", ZIP}, {"out.zip", REPAIRED}}},
                                           ShortCase{"a file of several blocks",
                                                     several_blocks(),
                                                     "out.zip",
                                                     saved("in.zip", "out.zip"),
                                                     {{"in.zip", several_blocks()},
                                                      {"out.zip", several_blocks().substr(1)}}},
                                           ShortCase{"a copy that fails",
                                                     several_blocks(),
                                                     "/dev/full",
                                                     not_written("/dev/full"),
                                                     {{"in.zip", several_blocks()}}}),
                         case_name<ShortCase>);

// A copy that lasts: its input's first byte comes at once, the rest only once two lines are
// drawn. Whether the copy is saved or fails, the line is erased before the message; with the
// messages on the same terminal, as a person runs it, the screen then holds the banner and the
// message alone.
struct LongCase {
    const char* what;
    std::string output;
    bool messages_on_terminal;
    std::string message;
};

class LongCopy : public Progress, public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongCopy, ErasesTheLineBeforeTheMessage) {
    const LongCase& c = GetParam();
    const std::string data = pattern(4 * BLOCK);
    Result result{};
    std::string shown;
    {
        Feed feed(terminal_, data.substr(0, 1), at_least(2), data.substr(1));
        const pid_t pid =
            start_on_terminal({"/dev/stdin", c.output}, c.messages_on_terminal, {}, feed.input());
        shown = finish_on_terminal(pid, result);
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(lines_drawn(shown), 2U) << ::testing::PrintToString(shown);
    if (c.messages_on_terminal) {
        EXPECT_TRUE(ends_with(shown, std::string(ERASE) + c.message))
            << ::testing::PrintToString(shown);
        EXPECT_EQ(screen_of(shown), BANNER + c.message) << ::testing::PrintToString(shown);
    } else {
        EXPECT_EQ(result.out, BANNER + c.message);
        EXPECT_TRUE(lines_then_erase(shown)) << ::testing::PrintToString(shown);
        expect_drawn_on_schedule(shown);
    }
    const Tree saved_copy{{"out.zip", data.substr(1)}};
    EXPECT_EQ(tree_of(work_), c.output == "out.zip" ? saved_copy : Tree{});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LongCopy,
    ::testing::Values(LongCase{"saved", "out.zip", false, saved("/dev/stdin", "out.zip")},
                      LongCase{"saved with the messages on the terminal", "out.zip", true,
                               saved("/dev/stdin", "out.zip")},
                      LongCase{"not written", "/dev/full", false, not_written("/dev/full")},
                      LongCase{"not written with the messages on the terminal", "/dev/full", true,
                               not_written("/dev/full")}),
    case_name<LongCase>);

// Interrupted once a line is shown, trimlead erases it before it ends: the screen keeps the
// banner alone, and the half-made copy is gone.
class InterruptedCopy : public Progress, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(InterruptedCopy, ErasesTheLineBeforeItEnds) {
    const int signal_number = GetParam().number;
    Io io;
    // The tests may run where the signal is ignored (nohup, a background job) or blocked, and
    // trimlead keeps a signal ignored that it found ignored.
    io.in_child = reset_signals;
    Result result{};
    std::string shown;
    {
        // The input never ends while trimlead runs.
        Feed feed(
            terminal_, pattern(BLOCK), [](const std::string&) { return false; }, "");
        const pid_t pid = start_on_terminal({"/dev/stdin", "out.zip"}, true, io, feed.input());
        EXPECT_TRUE(terminal_.wait_for(at_least(1))) << "no line drawn";
        EXPECT_EQ(kill(pid, signal_number), 0);
        shown = finish_on_terminal(pid, result);
    }
    EXPECT_EQ(result.status, 128 + signal_number);
    EXPECT_GE(lines_drawn(shown), 1U) << ::testing::PrintToString(shown);
    EXPECT_TRUE(ends_with(shown, ERASE)) << ::testing::PrintToString(shown);
    EXPECT_EQ(screen_of(shown), BANNER) << ::testing::PrintToString(shown);
    EXPECT_EQ(tree_of(work_), Tree{});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedCopy, ::testing::ValuesIn(common_signals()),
                         case_name<SignalCase>);

// A terminal whose output is paused (Ctrl-S) holds up every write to it for as long as the
// pause. An interruption then removes the copy before it erases the line, so that the erase,
// held up or given up, never keeps a half-made copy on the disk. Between two lines the erase
// waits for the terminal, and the run ends once it goes on; while a line is being drawn, the
// erase is given up and the run ends during the pause.
struct PausedCase {
    const char* what;
    bool while_drawing;  // the signal waits until a line is held up; the run ends in the pause
};

class PausedTerminal : public Progress, public ::testing::WithParamInterface<PausedCase> {};

// Whether condition holds within DEADLINE.
bool eventually(const std::function<bool()>& condition) {
    const Clock::time_point deadline = Clock::now() + DEADLINE;
    while (!condition() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Whether a thread of process pid is held in a write to the terminal of that name: a line drawn
// while its output is paused waits there.
bool writing_on(pid_t pid, const std::string& terminal) {
    std::error_code error;
    for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
         !error && task != fs::directory_iterator(); task.increment(error)) {
        if (writing_to(static_cast<pid_t>(std::stol(task->path().filename().string())), terminal)) {
            return true;
        }
    }
    return false;
}

TEST_P(PausedTerminal, AnInterruptionRemovesTheCopyFirst) {
    const PausedCase& c = GetParam();
    if (c.while_drawing && under_emulator()) {
        GTEST_SKIP() << "needs /proc/PID/task/*/syscall to see the line's write, and under an "
                        "emulator it shows the emulator's own calls";
    }
    Io io;
    io.in_child = reset_signals;
    Result result{};
    {
        Feed feed(
            terminal_, pattern(BLOCK), [](const std::string&) { return false; }, "");
        const pid_t pid = start_on_terminal({"/dev/stdin", "out.zip"}, true, io, feed.input());
        EXPECT_TRUE(terminal_.wait_for(at_least(1))) << "no line drawn";
        ASSERT_NO_FATAL_FAILURE(terminal_.pause_output(true));
        if (c.while_drawing) {
            EXPECT_TRUE(eventually([&] { return writing_on(pid, terminal_.name()); }))
                << "no line held up by the pause";
        }
        EXPECT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_TRUE(eventually([&] { return size_of(work_ / "out.zip") == -1; }))
            << "the copy stays while the terminal is paused";
        if (c.while_drawing) {
            EXPECT_TRUE(eventually([&] { return !running(pid); }))
                << "the run goes on while the terminal is paused";
        }
        ASSERT_NO_FATAL_FAILURE(terminal_.pause_output(false));
        (void)finish_on_terminal(pid, result);
    }
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(tree_of(work_), Tree{});
}

// The next line is due a quarter second after the one seen: a signal at once comes between the
// two, and one sent once the clock thread is seen in the next line's write finds it held up.
INSTANTIATE_TEST_SUITE_P(Interrupted, PausedTerminal,
                         ::testing::Values(PausedCase{"between two lines", false},
                                           PausedCase{"while a line is being drawn", true}),
                         case_name<PausedCase>);

// The status the job's shell exits with when the run stopped once more than the test stopped it:
// it would have waited there for a `fg` that no one gives.
constexpr int RUN_STOPPED = 120;

// What the job's shell writes on the terminal once the run has stopped and the shell has the
// terminal back, as a shell says "[1]+ Stopped": what comes after it, the run wrote as a
// background job.
constexpr char STOPPED_NOTICE[] = "\n[1]+  Stopped\n";

// Writes pid to path, whole or not at all: a test that reads the file never sees half of it.
bool write_pid(const char* path, const char* scratch, pid_t pid) {
    char digits[24];
    std::size_t start = sizeof digits;
    digits[--start] = '\n';
    for (auto rest = static_cast<unsigned long>(pid); start == sizeof digits - 1 || rest > 0;
         rest /= 10) {
        digits[--start] = static_cast<char>('0' + rest % 10);
    }
    const int fd = open(scratch, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::size_t length = sizeof digits - start;
    const bool written = write(fd, digits + start, length) == static_cast<ssize_t>(length);
    return close(fd) == 0 && written && rename(scratch, path) == 0;
}

// An interactive shell with job control, as the run's parent; an Io::in_child, which returns only
// in the job, for it to become trimlead. The shell makes the terminal on standard error its
// controlling terminal and starts the run as a job in a process group of its own, in the
// terminal's foreground or in its background, writes the job's pid to pid_file (through scratch)
// and waits for it. Each time the job stops, the shell takes the terminal back and says so
// (STOPPED_NOTICE); a job that stops more than stops times is killed, and the shell exits with
// RUN_STOPPED. Otherwise it exits with the job's status, or 128 plus the signal that ended the
// job. Only async-signal-safe calls: the child of a process with threads runs it.
void run_as_job(bool foreground, int stops, const char* pid_file, const char* scratch) {
    // SIGTTOU ignored, as a shell has it: it hands the terminal on and takes it back from the
    // background.
    if (setsid() == -1 || ioctl(STDERR_FILENO, TIOCSCTTY, 0) != 0 ||
        std::signal(SIGTTOU, SIG_IGN) == SIG_ERR) {
        _exit(126);
    }
    const pid_t job = fork();
    if (job == -1) {
        _exit(126);
    }
    if (job == 0) {
        if (setpgid(0, 0) != 0 || (foreground && tcsetpgrp(STDERR_FILENO, getpid()) != 0)) {
            _exit(126);
        }
        // Job control's signals at their defaults and unblocked, as a shell starts a command.
        sigset_t set;
        if (sigemptyset(&set) != 0) {
            _exit(126);
        }
        for (const int number : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD}) {
            if (std::signal(number, SIG_DFL) == SIG_ERR || sigaddset(&set, number) != 0) {
                _exit(126);
            }
        }
        if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
            _exit(126);
        }
        reset_signals();
        return;
    }
    // Asked on both sides, as a shell does, so that the group is there whichever runs first.
    (void)setpgid(job, job);
    // The job alone holds its input, so that a feed finds no reader once the job has gone.
    (void)close(STDIN_FILENO);
    (void)close(STDOUT_FILENO);
    if (!write_pid(pid_file, scratch, job)) {
        (void)kill(job, SIGKILL);
        _exit(126);
    }
    for (int stopped = 0;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) == -1) {
            if (errno == EINTR) {
                continue;
            }
            _exit(126);
        }
        if (!WIFSTOPPED(status)) {
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        (void)tcsetpgrp(STDERR_FILENO, getpgrp());
        const ssize_t ignored = write(STDERR_FILENO, STOPPED_NOTICE, sizeof STOPPED_NOTICE - 1);
        (void)ignored;
        if (++stopped > stops) {
            (void)kill(job, SIGKILL);
            (void)waitpid(job, &status, 0);
            _exit(RUN_STOPPED);
        }
    }
}

// A run on its controlling terminal as a shell's job: started in the background (`&`), or
// started in the foreground, stopped once it has drawn a line (Ctrl-Z) and continued in the
// background (`bg`); the terminal stops a background job's writes (`stty tostop`) or lets them
// through; and the copy either ends by itself or is ended by a signal (`kill %1`, which continues
// a stopped job). A background run draws nothing and erases nothing, whatever the terminal lets
// through, and is never stopped for writing; its outcome is as in the foreground.
struct JobCase {
    std::string what;
    bool stopped_first;
    bool tostop;
    int signal;  // 0: the input ends, and the copy is saved
};

class Job : public Progress, public ::testing::WithParamInterface<JobCase> {};

TEST_P(Job, DrawsNothingInTheBackgroundAndIsNeverStoppedForIt) {
    const JobCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(terminal_.stop_background_output(c.tostop));
    const std::string data = pattern(3 * BLOCK);
    const std::string pid_file = (base_ / "job.pid").string();
    const std::string scratch = (base_ / "job.pid.new").string();
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Io io;
    io.in = ends[0];
    const bool foreground = c.stopped_first;
    io.in_child = [foreground, &pid_file, &scratch] {
        run_as_job(foreground, foreground ? 1 : 0, pid_file.c_str(), scratch.c_str());
    };
    const pid_t shell = start_on_terminal({"/dev/stdin", "out.zip"}, false, io);
    pid_t job = -1;
    EXPECT_TRUE(eventually([&] {
        const std::string text = size_of(pid_file) > 0 ? read_file(pid_file) : "";
        job = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
        return job > 0;
    })) << "the shell started no job";
    EXPECT_TRUE(write_all(ends[1], data.substr(0, STALL_AT)));
    EXPECT_TRUE(eventually([&] { return size_of(work_ / "out.zip") == off_t{STALL_AT} - 1; }))
        << "the copy did not start";
    const Ready stopped = [](const std::string& bytes) {
        return bytes.find(STOPPED_NOTICE) != std::string::npos;
    };
    if (c.stopped_first && job > 0) {
        EXPECT_TRUE(terminal_.wait_for(at_least(1))) << "no line drawn in the foreground";
        EXPECT_EQ(kill(-job, SIGTSTP), 0);
        EXPECT_TRUE(terminal_.wait_for(stopped)) << "the run did not stop";
        if (c.signal != 0) {
            EXPECT_EQ(kill(-job, c.signal), 0);
        }
        EXPECT_EQ(kill(-job, SIGCONT), 0);
    }
    if (c.signal == 0 || !c.stopped_first) {
        // Long enough for lines to be due: the first one and three more.
        std::this_thread::sleep_for(std::chrono::duration<double>(FIRST_DRAW + 3 * REDRAW));
    }
    if (c.signal == 0) {
        EXPECT_TRUE(write_all(ends[1], data.substr(STALL_AT)));
    } else if (!c.stopped_first && job > 0) {
        EXPECT_EQ(kill(job, c.signal), 0);
    }
    EXPECT_EQ(close(ends[1]), 0);
    Result result{};
    const std::string shown = finish_on_terminal(shell, result);

    EXPECT_NE(result.status, RUN_STOPPED) << "the run stopped on the terminal";
    EXPECT_EQ(result.status, c.signal == 0 ? 0 : 128 + c.signal);
    EXPECT_EQ(result.out, BANNER + (c.signal == 0 ? saved("/dev/stdin", "out.zip") : ""));
    const Tree saved_copy{{"out.zip", data.substr(1)}};
    EXPECT_EQ(tree_of(work_), c.signal == 0 ? saved_copy : Tree{});
    if (c.stopped_first) {
        const std::size_t notice = shown.find(STOPPED_NOTICE);
        ASSERT_NE(notice, std::string::npos) << ::testing::PrintToString(shown);
        EXPECT_GE(lines_drawn(shown.substr(0, notice)), 1U) << ::testing::PrintToString(shown);
        EXPECT_EQ(shown.substr(notice + sizeof STOPPED_NOTICE - 1), "")
            << "written in the background: " << ::testing::PrintToString(shown);
    } else {
        EXPECT_EQ(shown, "") << "written in the background";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShellJobs, Job,
    ::testing::Values(JobCase{"in the background, saved", false, false, 0},
                      JobCase{"in the background with tostop, saved", false, true, 0},
                      JobCase{"in the background, by SIGTERM", false, false, SIGTERM},
                      JobCase{"in the background with tostop, by SIGTERM", false, true, SIGTERM},
                      JobCase{"stopped and continued in the background, saved", true, false, 0},
                      JobCase{"stopped and continued in the background with tostop, saved", true,
                              true, 0},
                      JobCase{"stopped, then by SIGTERM", true, false, SIGTERM},
                      JobCase{"stopped with tostop, then by SIGTERM", true, true, SIGTERM}),
    case_name<JobCase>);

// "512.0 KiB" of "512.0 KiB, 170.7 KiB/s": the bytes done, as a line shows them.
std::string done_of(const std::string& text) {
    return text.substr(0, text.rfind(", "));
}

// The rate of a line, in bytes a second: only the figure and the unit before the closing "/s".
double rate_of(const std::string& text) {
    const std::string rate = text.substr(text.rfind(", ") + 2);
    const std::size_t space = rate.find(' ');
    double bytes = std::strtod(rate.c_str(), nullptr);
    for (const char* unit : {"B/s", "KiB/s", "MiB/s", "GiB/s"}) {
        if (rate.compare(space + 1, std::string::npos, unit) == 0) {
            return bytes;
        }
        bytes *= 1024;
    }
    ADD_FAILURE() << "no rate in " << ::testing::PrintToString(text);
    return -1;
}

// A download that stalls: some bytes at once, then nothing while the line is redrawn three
// times, then the end. The line goes on being redrawn with the same count and a rate that falls.
// The bytes are few enough that the rate shows in KiB/s, to a tenth of a KiB, where a quarter of
// a second more lowers it visibly for the first half minute of a copy.
TEST_F(Progress, RedrawsAStalledCopyWithItsRateFalling) {
    constexpr std::size_t STALLED = 512 << 10;
    const std::string data = pattern(STALLED);
    // The copy's STALLED - 1 bytes, to a tenth of a KiB.
    const std::string stalled_done = "512.0 KiB";
    const Ready stalled_three_times = [&](const std::string& bytes) {
        const std::vector<std::string> texts = drawings(bytes);
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
                   return done_of(text) == stalled_done;
               }) >= 3;
    };
    Result result{};
    std::string err;
    {
        Feed feed(terminal_, data, stalled_three_times, "");
        err = finish_on_terminal(
            start_on_terminal({"/dev/stdin", "out.zip"}, false, {}, feed.input()), result);
    }
    EXPECT_EQ(result.out, BANNER + saved("/dev/stdin", "out.zip"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"out.zip", data.substr(1)}}));
    EXPECT_TRUE(lines_then_erase(err)) << ::testing::PrintToString(err);
    expect_drawn_on_schedule(err);

    std::vector<std::string> stalled;
    for (const std::string& text : drawings(err)) {
        if (done_of(text) == stalled_done) {
            stalled.push_back(text);
        }
    }
    ASSERT_GE(stalled.size(), 2U) << ::testing::PrintToString(err);
    for (std::size_t i = 1; i < stalled.size(); ++i) {
        EXPECT_LT(rate_of(stalled[i]), rate_of(stalled[i - 1]))
            << ::testing::PrintToString(stalled[i - 1]) << " then "
            << ::testing::PrintToString(stalled[i]);
    }
}

// A regular input gives the line its size, the copy's own, one byte less than the input's. The
// copy waits on a FIFO that the test drains only once a line shows.
TEST_F(Progress, ShowsTheSizeOfARegularInput) {
    const std::string data = pattern(4 * BLOCK + 1);
    write_file(work_ / "in.zip", data);
    ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
    // Opened first, without waiting, so that trimlead's opening for writing finds a reader.
    Descriptor reader(open((work_ / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    Result result{};
    const pid_t pid = start_on_terminal({"in.zip", "out.fifo"}, false);
    EXPECT_TRUE(terminal_.wait_for(at_least(1))) << "no line drawn";
    EXPECT_EQ(fcntl(reader.get(), F_SETFL, 0), 0);
    std::string copied;
    char chunk[1 << 16];
    ssize_t got = 0;
    while ((got = read(reader.get(), chunk, sizeof chunk)) > 0) {
        copied.append(chunk, static_cast<std::size_t>(got));
    }
    reader.reset();
    const std::string err = finish_on_terminal(pid, result);

    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.fifo"));
    EXPECT_TRUE(copied == data.substr(1)) << copied.size() << " bytes copied";
    EXPECT_TRUE(lines_then_erase(err)) << ::testing::PrintToString(err);
    const std::vector<std::string> texts = drawings(err);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find(" of 4.0 MiB ("), std::string::npos)
        << ::testing::PrintToString(texts.front());
}

}  // namespace
