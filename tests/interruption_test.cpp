// Interrupts trimlead mid-copy by SIGHUP, SIGINT and SIGTERM and checks what the run leaves behind.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long a run may take to reach the state a test interrupts it in: only a hang comes near.
constexpr auto SETTLE = std::chrono::seconds(30);
// A signal ends the run at once; the margin is for a loaded machine.
constexpr auto PROMPTLY = std::chrono::seconds(2);
constexpr auto POLL_STEP = std::chrono::milliseconds(1);

// What an input FIFO hands over before it stalls: more than one block, less than two.
constexpr std::size_t STALL_AT = BLOCK + BLOCK / 2;

struct SignalCase {
    const char* what;
    int number;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.what;
}

constexpr SignalCase SIGNALS[] = {{"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

// Every case once for each signal: the handler is set up signal by signal.
template <class Case>
std::vector<Case> by_every_signal(const std::vector<Case>& cases) {
    std::vector<Case> all;
    for (const SignalCase& signal : SIGNALS) {
        for (Case c : cases) {
            c.what += std::string(" by ") + signal.what;
            c.signal = signal.number;
            all.push_back(c);
        }
    }
    return all;
}

// The size of the file that path leads to, or -1 while there is none.
off_t size_of(const fs::path& path) {
    struct stat id {};
    return stat(path.c_str(), &id) == 0 ? id.st_size : -1;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while the process sleeps in read() on the file at path. Linux shows in
// /proc/PID/syscall the call a sleeping process is in, and "running" otherwise.
bool reading(pid_t pid, const fs::path& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream call(proc + "/syscall");
    long number = -1;
    std::string fd;
    struct stat file {};
    struct stat wanted {};
    return call >> number >> fd && number == SYS_read &&
           stat((proc + "/fd/" + std::to_string(std::stol(fd, nullptr, 16))).c_str(), &file) == 0 &&
           stat(path.c_str(), &wanted) == 0 && same_file(file, wanted);
}

// Runs trimlead with its input or output a FIFO held by the test, so that the copy stalls where
// the test wants it interrupted.
class Interruption : public Trimlead {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
        // The test's end of a FIFO outlives a run that a signal ended: a write must then fail
        // with EPIPE, not end the test.
        previous_pipe_action_ = std::signal(SIGPIPE, SIG_IGN);
        ASSERT_NE(previous_pipe_action_, SIG_ERR);
    }

    void TearDown() override {
        // A run that a failed assertion left behind must not outlive the test.
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {writer_, reader_}) {
            if (fd >= 0) {
                (void)close(fd);
            }
        }
        (void)std::signal(SIGPIPE, previous_pipe_action_);
        Trimlead::TearDown();
    }

    // Starts trimlead as an interactive shell does, with the three signals at their default
    // action and unblocked, whatever this test inherited; ignored is then set to be ignored, as
    // nohup or a background job does.
    void start_run(const std::vector<std::string>& args, int ignored = 0) {
        Io io;
        io.in_child = [ignored] {
            sigset_t set;
            if (sigemptyset(&set) != 0) {
                _exit(126);
            }
            for (const int number : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
                if (std::signal(number, SIG_DFL) == SIG_ERR || sigaddset(&set, number) != 0) {
                    _exit(126);
                }
            }
            if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0 ||
                (ignored != 0 && std::signal(ignored, SIG_IGN) == SIG_ERR)) {
                _exit(126);
            }
        };
        pid_ = start(args, io);
        ASSERT_GT(pid_, 0);
    }

    // True until the run ends; the run stays unreaped, for finish() to collect.
    bool running() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    void wait_for(const std::function<bool()>& condition, const std::string& what) const {
        const Clock::time_point deadline = Clock::now() + SETTLE;
        while (!condition()) {
            ASSERT_TRUE(running()) << "trimlead ended before " << what;
            ASSERT_LT(Clock::now(), deadline) << "timed out waiting until " << what;
            std::this_thread::sleep_for(POLL_STEP);
        }
    }

    // Opens the test's end of the input FIFO once trimlead has opened its own. Without O_NONBLOCK
    // the open would wait forever for a run that never gets that far.
    void open_input(const fs::path& fifo) {
        int error = 0;
        wait_for(
            [&] {
                writer_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                error = errno;
                return writer_ >= 0 || error != ENXIO;
            },
            "trimlead opens its input");
        ASSERT_GE(writer_, 0) << std::strerror(error);
    }

    // Hands bytes to trimlead through the input FIFO, as fast as it takes them.
    void feed(const std::string& bytes) {
        std::size_t done = 0;
        wait_for(
            [&] {
                const ssize_t put = write(writer_, bytes.data() + done, bytes.size() - done);
                if (put > 0) {
                    done += static_cast<std::size_t>(put);
                }
                return done == bytes.size();
            },
            "trimlead reads its input");
    }

    // Sends the signal and collects the run, which must end at once, by that signal, having
    // written nothing on stderr and left exactly these files.
    void expect_interrupted(int signal_number, const Tree& after) {
        EXPECT_EQ(kill(pid_, signal_number), 0);
        const Result result = collect(PROMPTLY, "after the signal");
        EXPECT_EQ(result.status, 128 + signal_number);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(tree_of(work_), after);
    }

    // Collects a run that is meant to go on to its end.
    Result complete() { return collect(SETTLE, "after its input ended"); }

    pid_t pid_ = -1;
    int writer_ = -1;  // the test's end of an input FIFO
    int reader_ = -1;  // the test's end of an output FIFO

  private:
    // Waits for the run to end, killing it when it takes longer than limit.
    Result collect(Clock::duration limit, const char* when) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (running() && Clock::now() < deadline) {
            std::this_thread::sleep_for(POLL_STEP);
        }
        if (running()) {
            ADD_FAILURE() << "trimlead still runs "
                          << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                          << " s " << when;
            EXPECT_EQ(kill(pid_, SIGKILL), 0);
        }
        Result result = finish(pid_);
        pid_ = -1;
        return result;
    }

    void (*previous_pipe_action_)(int) = SIG_DFL;
};

// A regular output, open and partly written while the input stalls.
struct OutputCase {
    std::string what;
    int signal;
    std::function<void(const fs::path& dir)> before;
    std::function<void(const fs::path& dir)> meanwhile;  // while the copy stalls
    Tree after;                                          // what is left beside the input FIFO
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.what;
}

class InterruptedCopy : public Interruption, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(InterruptedCopy, EndsByTheSignalAndLeavesExactlyTheseFiles) {
    const OutputCase& c = GetParam();
    const std::string data = pattern(STALL_AT);
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    c.before(work_);
    ASSERT_NO_FATAL_FAILURE(start_run({"in.fifo", "out.zip"}));
    ASSERT_NO_FATAL_FAILURE(open_input(work_ / "in.fifo"));
    ASSERT_NO_FATAL_FAILURE(feed(data));
    // All that came in is written out: trimlead now waits for more input, the output open.
    ASSERT_NO_FATAL_FAILURE(
        wait_for([&] { return size_of(work_ / "out.zip") == static_cast<off_t>(data.size() - 1); },
                 "the output holds all the input so far"));
    c.meanwhile(work_);

    Tree after = c.after;
    after["in.fifo"] = "<fifo>";
    expect_interrupted(c.signal, after);
}

void nothing(const fs::path&) {}

constexpr const char* OLD_COPY = "bytes of an older copy";
constexpr const char* OTHER_FILE = "a file that is not trimlead's";

INSTANTIATE_TEST_SUITE_P(
    Outputs, InterruptedCopy,
    ::testing::ValuesIn(by_every_signal(std::vector<OutputCase>{
        {"a new output", 0, nothing, nothing, {}},
        {"an output that held bytes",
         0,
         [](const fs::path& dir) { write_file(dir / "out.zip", OLD_COPY); },
         nothing,
         {}},
        // The file is removed where the link leads; the link is the user's.
        {"a link to an output that held bytes",
         0,
         [](const fs::path& dir) {
             write_file(dir / "real.zip", OLD_COPY);
             fs::create_symlink("real.zip", dir / "out.zip");
         },
         nothing,
         {{"out.zip", "-> real.zip"}}},
        // Only the very file the run wrote is removed, not whatever bears its name by then.
        {"a file put under the output name meanwhile",
         0,
         nothing,
         [](const fs::path& dir) {
             fs::rename(dir / "out.zip", dir / "moved.zip");
             write_file(dir / "out.zip", OTHER_FILE);
         },
         {{"moved.zip", pattern(STALL_AT).substr(1)}, {"out.zip", OTHER_FILE}}}})),
    case_name<OutputCase>);

class InterruptedFifoOutput : public Interruption,
                              public ::testing::WithParamInterface<SignalCase> {};

// The output is a FIFO nobody drains any more: trimlead is stuck writing when the signal comes.
TEST_P(InterruptedFifoOutput, EndsByTheSignalAndLeavesTheFifo) {
    const int signal_number = GetParam().number;
    const std::string data = pattern();
    write_file(work_ / "big.zip", data);
    ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
    // Open first, so that trimlead's open for writing finds a reader.
    reader_ = open((work_ / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    ASSERT_NO_FATAL_FAILURE(start_run({"big.zip", "out.fifo"}));
    std::string got(4096, '\0');
    ssize_t size = 0;
    ASSERT_NO_FATAL_FAILURE(wait_for(
        [&] {
            size = read(reader_, got.data(), got.size());
            return size > 0;
        },
        "trimlead writes into the FIFO"));
    got.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(got, data.substr(1, got.size()));

    expect_interrupted(signal_number, {{"big.zip", data}, {"out.fifo", "<fifo>"}});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedFifoOutput, ::testing::ValuesIn(SIGNALS),
                         case_name<SignalCase>);

// The input FIFO is open but has given nothing yet, so the output is still untouched.
struct WaitingCase {
    std::string what;
    int signal;
    Tree before;  // beside the input FIFO; left exactly as it was
};

void PrintTo(const WaitingCase& c, std::ostream* os) {
    *os << c.what;
}

class InterruptedBeforeOutput : public Interruption,
                                public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(InterruptedBeforeOutput, EndsByTheSignalAndTouchesNoOutput) {
    const WaitingCase& c = GetParam();
    if (!std::ifstream("/proc/self/syscall")) {
        GTEST_SKIP() << "needs /proc/PID/syscall to see where trimlead waits";
    }
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    make_tree(work_, c.before);
    ASSERT_NO_FATAL_FAILURE(start_run({"in.fifo", "out.zip"}));
    ASSERT_NO_FATAL_FAILURE(open_input(work_ / "in.fifo"));
    // Opening the input is not enough: the run must be past it, waiting for the first bytes.
    ASSERT_NO_FATAL_FAILURE(
        wait_for([&] { return reading(pid_, work_ / "in.fifo"); }, "trimlead waits for input"));

    Tree after = c.before;
    after["in.fifo"] = "<fifo>";
    expect_interrupted(c.signal, after);
}

INSTANTIATE_TEST_SUITE_P(WaitingForTheFirstBlock, InterruptedBeforeOutput,
                         ::testing::ValuesIn(by_every_signal(std::vector<WaitingCase>{
                             {"no output yet", 0, {}},
                             {"an output that holds bytes", 0, {{"out.zip", "bytes of out"}}}})),
                         case_name<WaitingCase>);

class IgnoredSignal : public Interruption, public ::testing::WithParamInterface<SignalCase> {};

// Under nohup, or in a background job, the signal was ignored before trimlead started: it goes
// on ignoring it and completes the copy.
TEST_P(IgnoredSignal, StaysIgnoredAndTheCopyCompletes) {
    const int signal_number = GetParam().number;
    const std::string data = pattern();
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(start_run({"in.fifo", "out.zip"}, signal_number));
    ASSERT_NO_FATAL_FAILURE(open_input(work_ / "in.fifo"));
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(0, STALL_AT)));
    ASSERT_NO_FATAL_FAILURE(
        wait_for([&] { return size_of(work_ / "out.zip") == static_cast<off_t>(STALL_AT - 1); },
                 "the output holds all the input so far"));
    ASSERT_EQ(kill(pid_, signal_number), 0);
    // A run that caught the signal would end before it took the rest, or soon after.
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT)));
    ASSERT_EQ(close(writer_), 0);
    writer_ = -1;

    const Result result = complete();

    EXPECT_EQ(result.out, BANNER + saved("in.fifo", "out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.fifo", "<fifo>"}, {"out.zip", data.substr(1)}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignal, ::testing::ValuesIn(SIGNALS),
                         case_name<SignalCase>);

}  // namespace
