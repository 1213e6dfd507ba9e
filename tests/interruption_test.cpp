// Interrupts trimlead by each signal where no regular output is being written (a FIFO output, or
// no output yet), and checks that a signal ignored beforehand stays ignored.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// True while the process sleeps in read() on the file at path.
bool reading(pid_t pid, const fs::path& path) {
    SystemCall call;
    return system_call_of(pid, call) && call.number == SYS_read &&
           descriptor_is(pid, call.args[0], path);
}

class InterruptedFifoOutput : public PacedRun, public ::testing::WithParamInterface<SignalCase> {};

// The output is a FIFO nobody drains any more: trimlead is stuck writing when the signal comes.
TEST_P(InterruptedFifoOutput, EndsByTheSignalAndLeavesTheFifo) {
    const int signal_number = GetParam().number;
    const std::string data = pattern();
    write_file(work_ / "big.zip", data);
    ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
    // Open first, so that trimlead's open for writing finds a reader.
    reader_.reset(open((work_ / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader_.valid());
    ASSERT_NO_FATAL_FAILURE(start_run({"big.zip", "out.fifo"}));
    std::string got(4096, '\0');
    ssize_t size = 0;
    ASSERT_NO_FATAL_FAILURE(wait_for(
        [&] {
            size = read(reader_.get(), got.data(), got.size());
            return size > 0;
        },
        "trimlead writes into the FIFO"));
    got.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(got, data.substr(1, got.size()));

    expect_interrupted(signal_number, {{"big.zip", data}, {"out.fifo", "<fifo>"}});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedFifoOutput, ::testing::ValuesIn(common_signals()),
                         case_name<SignalCase>);

// The input FIFO is open but has given nothing yet, so the output is still untouched.
struct WaitingCase {
    std::string what;
    int signal;
    Tree before;  // beside the input FIFO; left exactly as it was
};

class InterruptedBeforeOutput : public PacedRun,
                                public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(InterruptedBeforeOutput, EndsByTheSignalAndTouchesNoOutput) {
    const WaitingCase& c = GetParam();
    if (!std::ifstream("/proc/self/syscall")) {
        GTEST_SKIP() << "needs /proc/PID/syscall to see where trimlead waits";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "needs /proc/PID/syscall to see where trimlead waits, and under an "
                        "emulator it shows the emulator's own calls";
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

class IgnoredSignal : public PacedRun, public ::testing::WithParamInterface<SignalCase> {};

// Under nohup, or in a background job, the signal was ignored before trimlead started: it goes
// on ignoring it and completes the copy.
TEST_P(IgnoredSignal, StaysIgnoredAndTheCopyCompletes) {
    const int signal_number = GetParam().number;
    // A runtime that sets a handler of its own before main (a sanitizer's, for SIGSEGV, SIGBUS and
    // SIGFPE), ignored or not, does so in trimlead too, which is built alike.
    struct sigaction own {};
    if (sigaction(signal_number, nullptr, &own) == 0 && own.sa_handler != SIG_DFL &&
        own.sa_handler != SIG_IGN) {
        GTEST_SKIP() << "this build's runtime sets a handler for signal " << signal_number
                     << " before main, as the tests' own process shows, whatever the signal was "
                        "set to at the start";
    }
    if (under_emulator()) {
        const std::string not_ignored = ignored_under_emulator(signal_number);
        if (!not_ignored.empty()) {
            GTEST_SKIP() << not_ignored;
        }
    }
    const std::string data = pattern();
    // Set to be ignored as nohup or a background job does, after the reset to the default.
    ASSERT_NO_FATAL_FAILURE(stall_mid_copy(data, [signal_number] {
        if (std::signal(signal_number, SIG_IGN) == SIG_ERR) {
            _exit(126);
        }
    }));
    ASSERT_EQ(kill(pid_, signal_number), 0);
    // A run that caught the signal would end before it took the rest, or soon after.
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT)));
    ASSERT_NO_FATAL_FAILURE(close_input());

    const Result result = complete();

    EXPECT_EQ(result.out, BANNER + saved("in.fifo", "out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.fifo", "<fifo>"}, {"out.zip", data.substr(1)}}));
}

// Every one: the policy is set signal by signal.
INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignal, ::testing::ValuesIn(every_caught_signal()),
                         case_name<SignalCase>);

}  // namespace
