// Runs trimlead with standard error on a pseudo-terminal and checks the progress line it draws.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long trimlead waits before it draws, and between two drawings.
constexpr double FIRST_DRAW = 1.0;
constexpr double REDRAW = 0.25;
const std::string ERASE = "\r\033[K";

// A line that should show within about a second gets this long on a loaded machine.
constexpr auto DEADLINE = std::chrono::seconds(30);

// A slow download: a small chunk now and then, so that a copy lasts as long as a test needs.
constexpr std::size_t FEED_CHUNK = 8 << 10;
constexpr auto FEED_PACE = milliseconds(50);
// A slow consumer of the copy: about 3 MiB a second.
constexpr std::size_t DRAIN_CHUNK = 64 << 10;
constexpr auto DRAIN_PACE = milliseconds(20);

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// A pseudo-terminal, its terminal side for trimlead, its other side read in a thread from the
// start: trimlead never waits on a full terminal, and every byte is kept in order.
class Terminal {
  public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        release_side();
        if (master_ >= 0) {
            (void)close(master_);
        }
    }

    void open() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(fcntl(master_, F_SETFD, FD_CLOEXEC), 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
        side_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(side_, 0) << name;
        // Raw mode: the bytes trimlead writes arrive as they are, "\n" without a "\r" added.
        termios mode{};
        ASSERT_EQ(tcgetattr(side_, &mode), 0);
        cfmakeraw(&mode);
        ASSERT_EQ(tcsetattr(side_, TCSANOW, &mode), 0);
        reader_ = std::thread(&Terminal::read_all, this);
    }

    int side() const { return side_; }

    // Once trimlead holds the terminal side, the test lets go of it: the reading then ends when
    // trimlead does.
    void release_side() {
        if (side_ >= 0) {
            (void)close(side_);
            side_ = -1;
        }
    }

    // Waits at most timeout for what trimlead wrote so far to satisfy ready; says whether it does.
    template <class Duration>
    bool wait_for(const std::function<bool(const std::string&)>& ready, Duration timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        (void)changed_.wait_for(lock, timeout, [&] { return ended_ || ready(bytes_); });
        return ready(bytes_);
    }

    // Everything trimlead wrote, once it has ended.
    std::string finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, DEADLINE, [&] { return ended_; }))
            << "the terminal is still open";
        return bytes_;
    }

    // When the first byte arrived, if one did.
    Clock::time_point first_byte_at() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_byte_at_;
    }

  private:
    void read_all() {
        char chunk[4096];
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) {
                    return;
                }
            }
            // The timeout only lets a test that failed half-way stop the reading.
            pollfd ready{master_, POLLIN, 0};
            const int polled = poll(&ready, 1, 100);
            if (polled == 0 || (polled < 0 && errno == EINTR)) {
                continue;
            }
            const ssize_t got = polled < 0 ? -1 : read(master_, chunk, sizeof chunk);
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

    int master_ = -1;
    int side_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    bool ended_ = false;
    bool stop_ = false;
    Clock::time_point first_byte_at_{};
};

// The texts of the drawings "\r<text>\033[K" in bytes, in order; the erase has an empty text.
std::vector<std::string> drawings(const std::string& bytes) {
    std::vector<std::string> texts;
    for (std::size_t at = bytes.find('\r'); at != std::string::npos;
         at = bytes.find('\r', at + 1)) {
        const std::size_t end = bytes.find("\033[K", at + 1);
        if (end != std::string::npos && end == bytes.find_first_of("\r\033", at + 1)) {
            texts.push_back(bytes.substr(at + 1, end - at - 1));
        }
    }
    return texts;
}

// The number of progress lines drawn in bytes; the erase does not count.
std::size_t lines_drawn(const std::string& bytes) {
    const std::vector<std::string> texts = drawings(bytes);
    return static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); }));
}

std::function<bool(const std::string&)> at_least(std::size_t lines) {
    return [lines](const std::string& bytes) { return lines_drawn(bytes) >= lines; };
}

// The far end of a FIFO that trimlead reads or writes, in a thread that goes slowly until
// hurry() holds. Its opening waits for trimlead; should trimlead never come, stop() opens the
// other end itself, so that the thread ends all the same.
class FifoEnd {
  public:
    FifoEnd(const FifoEnd&) = delete;
    FifoEnd& operator=(const FifoEnd&) = delete;

  protected:
    FifoEnd(fs::path fifo, int other_end_flags, std::function<bool(milliseconds)> hurry)
        : fifo_(std::move(fifo)), other_end_flags_(other_end_flags), hurry_(std::move(hurry)) {}

    void begin(const std::function<void()>& body) {
        thread_ = std::thread([this, body] {
            body();
            ended_ = true;
        });
    }

    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        while (!ended_) {
            const int other = open(fifo_.c_str(), other_end_flags_ | O_NONBLOCK | O_CLOEXEC);
            if (other >= 0) {
                (void)close(other);
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        thread_.join();
    }

    fs::path fifo_;
    int other_end_flags_;
    std::function<bool(milliseconds)> hurry_;

  private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
};

// A slow download into the FIFO: a chunk of data at a time until hurry() holds, then the rest at
// once, and the end of the input. A held feed stops at hurry() instead and sends nothing more;
// the input then ends only at release().
class Feed : public FifoEnd {
  public:
    Feed(const fs::path& fifo, std::string data, std::function<bool(milliseconds)> hurry,
         bool hold = false)
        : FifoEnd(fifo, O_RDONLY, std::move(hurry)), data_(std::move(data)), hold_(hold) {
        begin([this] { run(); });
    }
    ~Feed() {
        release();
        stop();
    }

    void release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    void run() {
        const int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        std::size_t at = 0;
        bool hurried = false;
        while (at < data_.size() && !hurried) {
            const std::size_t size = std::min(FEED_CHUNK, data_.size() - at);
            if (!write_all(fd, data_.data() + at, size)) {
                break;
            }
            at += size;
            hurried = hurry_(FEED_PACE);
        }
        if (hold_) {
            std::unique_lock<std::mutex> lock(mutex_);
            (void)changed_.wait_for(lock, DEADLINE, [&] { return released_; });
        } else if (at < data_.size()) {
            (void)write_all(fd, data_.data() + at, data_.size() - at);
        }
        (void)close(fd);
    }

    std::string data_;
    bool hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// A slow consumer of trimlead's copy: reads the FIFO a chunk at a time until hurry() holds, then
// as fast as it can to the end; one that leaves closes the FIFO there instead.
class Drain : public FifoEnd {
  public:
    Drain(const fs::path& fifo, std::function<bool(milliseconds)> hurry, bool leave)
        : FifoEnd(fifo, O_WRONLY, std::move(hurry)), leave_(leave) {
        begin([this] { run(); });
    }
    ~Drain() { stop(); }

    // What was read, once trimlead has ended.
    std::string finish() {
        stop();
        return got_;
    }

  private:
    void run() {
        const int fd = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        std::string chunk(DRAIN_CHUNK, '\0');
        bool hurried = false;
        for (;;) {
            const ssize_t got = read(fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            got_.append(chunk, 0, static_cast<std::size_t>(got));
            if (!hurried) {
                hurried = hurry_(DRAIN_PACE);
                if (hurried && leave_) {
                    break;
                }
            }
        }
        (void)close(fd);
    }

    bool leave_;
    std::string got_;
};

// A progress line as drawn, its sizes in bytes as printed (rounded to a tenth of their unit).
struct Drawn {
    double done = 0;
    double rate = 0;
    std::string total;  // empty for an input of unknown size
    int percent = -1;
};

// Moves at past word, if text holds it there.
bool take(const std::string& text, std::size_t& at, const std::string& word) {
    if (text.compare(at, word.size(), word) != 0) {
        return false;
    }
    at += word.size();
    return true;
}

bool take_digits(const std::string& text, std::size_t& at, std::string& digits) {
    digits.clear();
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
        digits += text[at++];
    }
    return !digits.empty();
}

// A size as trimlead prints it: "123 B", or a tenth of the unit in "4.5 KiB", "6.7 MiB", ...
bool take_size(const std::string& text, std::size_t& at, double& bytes) {
    const std::size_t from = at;
    std::string digits;
    if (!take_digits(text, at, digits)) {
        return false;
    }
    const bool tenths = take(text, at, ".");
    if ((tenths && (!take_digits(text, at, digits) || digits.size() != 1)) ||
        !take(text, at, " ")) {
        return false;
    }
    bytes = std::strtod(text.c_str() + from, nullptr);
    if (!tenths) {
        return take(text, at, "B");
    }
    for (const char* unit : {"KiB", "MiB", "GiB", "TiB"}) {
        bytes *= 1024;
        if (take(text, at, unit)) {
            return true;
        }
    }
    return false;
}

// "<done>, <rate>/s", or "<done> of <total> (<percent>%), <rate>/s" for a known size.
bool parse_line(const std::string& text, Drawn& line) {
    std::size_t at = 0;
    if (!take_size(text, at, line.done)) {
        return false;
    }
    if (take(text, at, " of ")) {
        const std::size_t from = at;
        double total = 0;
        std::string percent;
        if (!take_size(text, at, total)) {
            return false;
        }
        line.total = text.substr(from, at - from);
        if (!take(text, at, " (") || !take_digits(text, at, percent) || !take(text, at, "%)")) {
            return false;
        }
        line.percent = std::atoi(percent.c_str());
    }
    return take(text, at, ", ") && take_size(text, at, line.rate) && take(text, at, "/s") &&
           at == text.size();
}

// Splits what trimlead wrote on a terminal of its own into the lines it drew, each from the
// line's start and clearing the rest, then one erase at the very end, and nothing else.
std::vector<Drawn> lines_then_erase(const std::string& err) {
    std::vector<std::string> texts = drawings(err);
    std::string drawn;
    for (const std::string& text : texts) {
        drawn += "\r" + text + "\033[K";
    }
    std::vector<Drawn> lines;
    if (texts.empty() || drawn != err || !texts.back().empty() ||
        std::count(texts.begin(), texts.end(), "") != 1) {
        ADD_FAILURE() << "not progress lines ending in an erase: " << ::testing::PrintToString(err);
        return lines;
    }
    texts.pop_back();
    for (const std::string& text : texts) {
        Drawn line;
        if (parse_line(text, line)) {
            lines.push_back(line);
        } else {
            ADD_FAILURE() << "not a progress line: " << ::testing::PrintToString(text);
        }
    }
    return lines;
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

// The figures of lines drawn during a run that lasted at most run_seconds. The bounds come from
// the clock: trimlead's first drawing is a second into its copy and the later ones a quarter of
// a second apart, so a slower machine only makes fewer lines and lower rates, never more.
void expect_plausible(const std::vector<Drawn>& lines, double run_seconds, double copy_size) {
    constexpr double ROUNDING = 1.1;  // a tenth of a unit on a value of at least one unit
    EXPECT_LE(static_cast<double>(lines.size()), (run_seconds - FIRST_DRAW) / REDRAW + 1 + 1e-9)
        << "lines drawn in " << run_seconds << " s";
    double done = 0;
    for (const Drawn& line : lines) {
        EXPECT_GT(line.done, 0);
        EXPECT_GE(line.done, done) << "the count went back";
        EXPECT_LE(line.done, copy_size * ROUNDING);
        done = line.done;
        // The rate is the bytes done over at least a second, and over at most the run.
        EXPECT_LE(line.rate, line.done * ROUNDING);
        EXPECT_GE(line.rate * ROUNDING * ROUNDING, line.done / run_seconds);
    }
}

class Progress : public Trimlead {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
        // A feed or drain whose trimlead has gone gets EPIPE, not a signal that ends the tests.
        (void)std::signal(SIGPIPE, SIG_IGN);
        ASSERT_NO_FATAL_FAILURE(terminal_.open());
    }

    // Starts trimlead with its standard error on the terminal, and with both, its standard
    // output as well.
    pid_t start_on_terminal(const std::vector<std::string>& args, bool both, Io io = {}) {
        io.err = terminal_.side();
        if (both) {
            io.out = terminal_.side();
        }
        io_ = io;
        began_ = Clock::now();
        const pid_t pid = start(args, io_);
        terminal_.release_side();
        return pid;
    }

    // Waits for trimlead and returns what it wrote on the terminal; run_seconds_ is then at
    // least as long as trimlead ran.
    std::string finish_on_terminal(pid_t pid, Result& result) {
        result = finish(pid, io_);
        run_seconds_ = seconds_between(began_, Clock::now());
        return terminal_.finish();
    }

    std::function<bool(milliseconds)> until_lines(std::size_t lines) {
        return
            [this, lines](milliseconds pace) { return terminal_.wait_for(at_least(lines), pace); };
    }

    Terminal terminal_;
    Io io_;
    Clock::time_point began_{};
    double run_seconds_ = 0;
};

// An input of unknown size: the line shows the bytes done and the rate, is redrawn, and is
// erased before the message, which goes to standard output alone.
TEST_F(Progress, ShowsBytesAndRateForAnInputOfUnknownSizeThenErasesIt) {
    const std::string data = pattern(4 * BLOCK);
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    Result result{};
    std::string err;
    {
        const pid_t pid = start_on_terminal({"in.fifo", "out.zip"}, false);
        const Feed feed(work_ / "in.fifo", data, until_lines(3));
        err = finish_on_terminal(pid, result);
    }
    EXPECT_EQ(result.out, BANNER + saved("in.fifo", "out.zip"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.fifo", "<fifo>"}, {"out.zip", data.substr(1)}}));

    const std::vector<Drawn> lines = lines_then_erase(err);
    EXPECT_GE(lines.size(), 3U) << ::testing::PrintToString(err);
    for (const Drawn& line : lines) {
        EXPECT_EQ(line.total, "") << "a size for an input that has none";
    }
    expect_plausible(lines, run_seconds_, static_cast<double>(data.size() - 1));
    EXPECT_GE(seconds_between(began_, terminal_.first_byte_at()), FIRST_DRAW)
        << "a line within the copy's first second";
}

// An input of known size, copied to a consumer that reads slowly: the line shows the total and
// the share done. Whether the copy is saved or its consumer leaves, the line is erased first.
struct KnownSizeCase {
    const char* what;
    bool consumer_leaves;
    std::string message;
};

void PrintTo(const KnownSizeCase& c, std::ostream* os) {
    *os << c.what;
}

class ProgressOfKnownSize : public Progress, public ::testing::WithParamInterface<KnownSizeCase> {};

TEST_P(ProgressOfKnownSize, ShowsTheTotalAndTheShareDoneThenErasesIt) {
    const KnownSizeCase& c = GetParam();
    const std::string data = pattern(8 * BLOCK);
    const double copy_size = static_cast<double>(data.size() - 1);
    write_file(work_ / "big.zip", data);
    ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
    Result result{};
    std::string err;
    std::string copied;
    {
        const pid_t pid = start_on_terminal({"big.zip", "out.fifo"}, false);
        Drain drain(work_ / "out.fifo", until_lines(2), c.consumer_leaves);
        err = finish_on_terminal(pid, result);
        copied = drain.finish();
    }
    EXPECT_EQ(result.out, BANNER + c.message);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"big.zip", data}, {"out.fifo", "<fifo>"}}));
    if (c.consumer_leaves) {
        EXPECT_LT(copied.size(), data.size() - 1);
        EXPECT_TRUE(data.compare(1, copied.size(), copied) == 0) << "the copy's start differs";
    } else {
        EXPECT_TRUE(copied == data.substr(1)) << "the copy differs, " << copied.size() << " bytes";
    }

    const std::vector<Drawn> lines = lines_then_erase(err);
    EXPECT_GE(lines.size(), 2U) << ::testing::PrintToString(err);
    int percent = 0;
    for (const Drawn& line : lines) {
        EXPECT_EQ(line.total, "8.0 MiB");
        EXPECT_GE(line.percent, percent) << "the share went back";
        EXPECT_LE(line.percent, 100);
        percent = line.percent;
        // Rounded down from the bytes done, which are printed to a tenth of a MiB.
        EXPECT_NEAR(line.done / copy_size * 100, line.percent, 2) << line.done << " bytes";
    }
    expect_plausible(lines, run_seconds_, copy_size);
    EXPECT_GE(seconds_between(began_, terminal_.first_byte_at()), FIRST_DRAW)
        << "a line within the copy's first second";
}

INSTANTIATE_TEST_SUITE_P(
    Consumers, ProgressOfKnownSize,
    ::testing::Values(KnownSizeCase{"read to the end", false, saved("big.zip", "out.fifo")},
                      KnownSizeCase{"gone half-way", true, not_written("out.fifo")}),
    case_name<KnownSizeCase>);

// With the messages and the line on one terminal, as a person runs it: once the line is erased,
// the screen holds the banner and the message alone.
TEST_F(Progress, LeavesTheScreenWithTheBannerAndTheMessageAlone) {
    const std::string data = pattern(4 * BLOCK);
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    Result result{};
    std::string shown;
    {
        const pid_t pid = start_on_terminal({"in.fifo", "out.zip"}, true);
        const Feed feed(work_ / "in.fifo", data, until_lines(2));
        shown = finish_on_terminal(pid, result);
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(lines_drawn(shown), 2U) << ::testing::PrintToString(shown);
    EXPECT_EQ(screen_of(shown), BANNER + saved("in.fifo", "out.zip"))
        << ::testing::PrintToString(shown);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.fifo", "<fifo>"}, {"out.zip", data.substr(1)}}));
}

// A copy done within its first second shows no line, and so has none to erase.
struct ShortCase {
    const char* what;
    std::string input;
    std::string output;
    std::string message;
    Tree after;
};

void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.what;
}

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

const std::string SEVERAL_BLOCKS = pattern(5 * BLOCK + 3);

INSTANTIATE_TEST_SUITE_P(Copies, ShortCopy,
                         ::testing::Values(ShortCase{"a small file",
                                                     ZIP,
                                                     "out.zip",
                                                     saved("in.zip", "out.zip"),
                                                     {{"in.zip", ZIP}, {"out.zip", REPAIRED}}},
                                           ShortCase{"a file of several blocks",
                                                     SEVERAL_BLOCKS,
                                                     "out.zip",
                                                     saved("in.zip", "out.zip"),
                                                     {{"in.zip", SEVERAL_BLOCKS},
                                                      {"out.zip", SEVERAL_BLOCKS.substr(1)}}},
                                           ShortCase{"a copy that fails",
                                                     SEVERAL_BLOCKS,
                                                     "/dev/full",
                                                     not_written("/dev/full"),
                                                     {{"in.zip", SEVERAL_BLOCKS}}}),
                         case_name<ShortCase>);

// Interrupted once a line is shown, trimlead erases it before it ends: the screen keeps the
// banner alone, and the half-made copy is gone.
struct InterruptionCase {
    const char* what;
    int signal_number;
};

void PrintTo(const InterruptionCase& c, std::ostream* os) {
    *os << c.what;
}

class InterruptedProgress : public Progress,
                            public ::testing::WithParamInterface<InterruptionCase> {};

TEST_P(InterruptedProgress, ErasesTheLineBeforeItEnds) {
    const int signal_number = GetParam().signal_number;
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    Io io;
    // The tests may run where the signal is ignored (nohup, a background job) or blocked, and
    // trimlead keeps a signal ignored that it found ignored.
    io.in_child = [signal_number] {
        (void)std::signal(signal_number, SIG_DFL);
        sigset_t set;
        (void)sigemptyset(&set);
        (void)sigaddset(&set, signal_number);
        (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    };
    Result result{};
    std::string shown;
    {
        const pid_t pid = start_on_terminal({"in.fifo", "out.zip"}, true, io);
        Feed feed(work_ / "in.fifo", pattern(4 * BLOCK), until_lines(1), true);
        EXPECT_TRUE(terminal_.wait_for(at_least(1), DEADLINE)) << "no line drawn";
        EXPECT_EQ(kill(pid, signal_number), 0);
        shown = finish_on_terminal(pid, result);
        feed.release();
    }
    EXPECT_EQ(result.status, 128 + signal_number);
    EXPECT_GE(lines_drawn(shown), 1U) << ::testing::PrintToString(shown);
    ASSERT_GE(shown.size(), ERASE.size());
    EXPECT_EQ(shown.substr(shown.size() - ERASE.size()), ERASE) << ::testing::PrintToString(shown);
    EXPECT_EQ(screen_of(shown), BANNER) << ::testing::PrintToString(shown);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.fifo", "<fifo>"}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedProgress,
                         ::testing::Values(InterruptionCase{"SIGINT", SIGINT},
                                           InterruptionCase{"SIGTERM", SIGTERM},
                                           InterruptionCase{"SIGHUP", SIGHUP}),
                         case_name<InterruptionCase>);

}  // namespace
