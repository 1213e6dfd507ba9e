// The run's own process state: signals that end it, SIGKILL, closed or scarce descriptors, stdout.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// SIGQUIT makes a core where the system is set to: none may land in the work directory.
void no_core() {
    const rlimit limit{0, 0};
    if (setrlimit(RLIMIT_CORE, &limit) != 0) {
        _exit(126);
    }
}

class CaughtSignal : public PacedRun, public ::testing::WithParamInterface<SignalCase> {};

// Beyond HUP, INT and TERM: each of the others ends a shell's job, a timer, a batch system's
// limit, a UPS daemon's shutdown. The copy is removed and the run ends by the very signal.
TEST_P(CaughtSignal, RemovesTheCopyAndEndsByTheSignal) {
    const int number = GetParam().number;
    if (number == SIGQUIT && under_emulator()) {
        GTEST_SKIP() << "needs a standard error of trimlead's own, and an emulator reports "
                        "SIGQUIT's core dump there itself";
    }
    ASSERT_NO_FATAL_FAILURE(stall_mid_copy(pattern(), no_core));
    ASSERT_EQ(kill(pid_, number), 0);
    const Result result = complete();
    EXPECT_EQ(result.status, 128 + number);
    // The banner went out before the copy began; nothing after it.
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tree_of(work_), (Tree{{"in.fifo", "<fifo>"}}));
}

INSTANTIATE_TEST_SUITE_P(MidCopy, CaughtSignal, ::testing::ValuesIn(other_signals()),
                         case_name<SignalCase>);

// The copy reserves disk a window at a time, never the whole copy at once.
constexpr off_t WINDOW = off_t{64} << 20;
// What a file system may allocate beyond the data: extent blocks, rounding.
constexpr off_t SLACK = off_t{1} << 20;

off_t allocated(const struct stat& id) {
    return static_cast<off_t>(id.st_blocks) * 512;
}

class LargeCopy : public PacedRun {
  protected:
    void SetUp() override {
        PacedRun::SetUp();
        // The largest input here is 1 GiB.
        const std::string no_room = no_room_for(base_, off_t{1} << 30);
        if (!no_room.empty()) {
            GTEST_SKIP() << no_room;
        }
    }

    // An input of data from its start up to its byte data_end, "ab" first, then a hole, which the
    // copy leaves unwritten, up to its last byte, "z". The copy reserves for the data alone.
    void make_input(off_t size, off_t data_end) {
        Descriptor input(open((work_ / "big.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(input.valid());
        ASSERT_EQ(ftruncate(input.get(), size), 0);
        const std::string data(BLOCK, 'x');
        for (off_t at = 0; at < data_end; at += static_cast<off_t>(BLOCK)) {
            const auto part = static_cast<std::size_t>(std::min(data_end - at, off_t{BLOCK}));
            ASSERT_TRUE(pwrite(input.get(), data.data(), part, at) == static_cast<ssize_t>(part));
        }
        ASSERT_EQ(pwrite(input.get(), "ab", 2, 0), 2);
        ASSERT_EQ(pwrite(input.get(), "z", 1, size - 1), 1);
        ASSERT_TRUE(input.close());
    }
};

// SIGKILL cannot be caught, so the partial copy stays; it must not hold the disk a whole copy
// would have taken.
TEST_F(LargeCopy, AKilledRunHoldsAtMostOneWindowPastItsCopy) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace";
    }
    constexpr off_t SIZE = off_t{1} << 30;
    constexpr off_t KILL_PAST = 2 * WINDOW;
    // Data enough for the copy to reserve two windows past the kill.
    ASSERT_NO_FATAL_FAILURE(make_input(SIZE, KILL_PAST + 2 * WINDOW));
    // Killed where it is held, just after the write that takes the copy past two windows.
    pid_t run = -1;
    ASSERT_NO_FATAL_FAILURE(run = start_held_run({"big.zip", "out.zip"}));
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", KILL_PAST));
    ASSERT_EQ(kill(run, SIGKILL), 0);
    (void)complete("after SIGKILL");

    struct stat copy {};
    ASSERT_EQ(stat((work_ / "out.zip").c_str(), &copy), 0);
    EXPECT_GE(copy.st_size, KILL_PAST);
    EXPECT_LT(copy.st_size, SIZE - 1) << "killed after the copy was done";
    EXPECT_LE(allocated(copy), copy.st_size + WINDOW + SLACK)
        << "size " << copy.st_size << ", allocated " << allocated(copy);
}

// What was reserved ahead is all used by the copy's own bytes: nothing past its end. The size ends
// a quarter into a window, so that a reservation that ran a window ahead would overshoot by far.
TEST_F(LargeCopy, ACompleteCopyHoldsNoBlocksPastItsEnd) {
    constexpr off_t SIZE = 2 * WINDOW + WINDOW / 4 + 4099;
    ASSERT_NO_FATAL_FAILURE(make_input(SIZE, SIZE));
    expect_run({"big.zip", "out.zip"}, saved("big.zip", "out.zip"));
    struct stat copy {};
    ASSERT_EQ(stat((work_ / "out.zip").c_str(), &copy), 0);
    ASSERT_EQ(copy.st_size, SIZE - 1);
    const off_t rounded = (copy.st_size + 4095) / 4096 * 4096;
    EXPECT_LE(allocated(copy), rounded + SLACK)
        << "size " << copy.st_size << ", allocated " << allocated(copy);
    const Descriptor output(open((work_ / "out.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(output.valid());
    char ends[2] = {};
    EXPECT_EQ(pread(output.get(), &ends[0], 1, 0), 1);
    EXPECT_EQ(pread(output.get(), &ends[1], 1, SIZE - 2), 1);
    EXPECT_EQ(std::string(ends, 2), "bz");
}

// A caller that closed 0, 1 or 2 (`trimlead in o <&- >&- 2>&-`): the first files the run opens
// would take those numbers, and the banner would land in the copy. Each one closed is open on
// /dev/null instead, for as long as the run lasts; the others stay what the caller gave.
struct ClosedCase {
    const char* what;
    std::vector<int> closed;
};

class ClosedDescriptors : public PacedRun, public ::testing::WithParamInterface<ClosedCase> {
  protected:
    bool closed(int fd) const {
        const std::vector<int>& all = GetParam().closed;
        return std::find(all.begin(), all.end(), fd) != all.end();
    }
};

TEST_P(ClosedDescriptors, AreOpenOnDevNullAndTheCopyGetsOnlyItsOwnBytes) {
    const std::string data = pattern();
    write_file(work_ / "out.zip", "old bytes of an older copy");
    const std::vector<int> to_close = GetParam().closed;
    // Stalled mid-copy, so that the descriptors are looked at while the run holds them.
    ASSERT_NO_FATAL_FAILURE(stall_mid_copy(data, [to_close] {
        for (const int fd : to_close) {
            if (close(fd) != 0) {
                _exit(126);
            }
        }
    }));
    // What the harness gives when a descriptor is not closed: /dev/null, and two files.
    const fs::path given[] = {"/dev/null", base_ / "stdout", base_ / "stderr"};
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const fs::path expected = closed(fd) ? fs::path("/dev/null") : given[fd];
        const fs::path held = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
        std::error_code error;
        EXPECT_TRUE(descriptor_is(pid_, static_cast<unsigned long long>(fd), expected))
            << "descriptor " << fd << " leads to " << fs::read_symlink(held, error) << ", not "
            << expected;
    }
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT)));
    ASSERT_NO_FATAL_FAILURE(close_input());
    const Result result = complete();

    // What went to a descriptor that was closed went to /dev/null; the harness's file for it
    // could not be written, so it is not looked at.
    if (!closed(STDOUT_FILENO)) {
        EXPECT_EQ(result.out, BANNER + saved("in.fifo", "out.zip"));
    }
    if (!closed(STDERR_FILENO)) {
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(digests(tree_of(work_)),
              digests((Tree{{"in.fifo", "<fifo>"}, {"out.zip", data.substr(1)}})));
}

INSTANTIATE_TEST_SUITE_P(
    Standard, ClosedDescriptors,
    ::testing::Values(ClosedCase{"stdin closed", {STDIN_FILENO}},
                      ClosedCase{"stdout closed", {STDOUT_FILENO}},
                      ClosedCase{"stderr closed", {STDERR_FILENO}},
                      ClosedCase{"all three closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}),
    case_name<ClosedCase>);

// `trimlead in.zip ... >> in.zip`, or `1<>in.zip`: the messages would go into the input, and the
// copy of it would never end or hold them. Refused before any copy is made, with not a byte
// written into the input: the refusal goes to standard error.
struct AppendedCase {
    const char* what;
    std::vector<std::string> args;
    bool appending;     // >>; otherwise 1<>, which writes from the file's start
    bool errors_there;  // standard error goes there too, as with `>> in.zip 2>&1`
};

class StdoutAppendsToTheInput : public Trimlead,
                                public ::testing::WithParamInterface<AppendedCase> {};

TEST_P(StdoutAppendsToTheInput, IsRefusedAndNoCopyIsMade) {
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    const Descriptor into_input(open((work_ / "in.zip").c_str(),
                                     O_WRONLY | (GetParam().appending ? O_APPEND : 0) | O_CLOEXEC));
    ASSERT_TRUE(into_input.valid());
    Io io;
    io.out = into_input.get();
    if (GetParam().errors_there) {
        io.err = into_input.get();
    }
    const Result result = run(GetParam().args, io);
    EXPECT_EQ(result.err, GetParam().errors_there ? "" : is_stdout("in.zip"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data}}));
}

INSTANTIATE_TEST_SUITE_P(
    Appending, StdoutAppendsToTheInput,
    ::testing::Values(AppendedCase{"the output named", {"in.zip", "out.zip"}, true, false},
                      AppendedCase{"the output named after the input", {"in.zip"}, true, false},
                      AppendedCase{"written in place", {"in.zip", "out.zip"}, false, false},
                      AppendedCase{"standard error there too", {"in.zip", "out.zip"}, true, true}),
    case_name<AppendedCase>);

// `trimlead /dev/stdout out | ...`: the input is the pipe that the messages go to.
// A run that took it would wait for itself forever: the hang guard ends it.
TEST_F(PacedRun, AnInputThatIsTheStdoutPipeIsRefused) {
    Pipe messages = make_pipe();
    ASSERT_TRUE(messages.write.valid());
    Io io;
    io.out = messages.write.get();
    ASSERT_NO_FATAL_FAILURE(start_run({"/dev/stdout", "out.zip"}, io));
    const Result result = complete();
    messages.write.reset();
    const std::string got = read_file("/dev/fd/" + std::to_string(messages.read.get()));
    // Not a byte goes into the pipe that is the input: the refusal goes to standard error.
    EXPECT_EQ(got, "");
    EXPECT_EQ(result.err, is_stdout("/dev/stdout"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), Tree{});
}

// Few descriptors: 0, 1 and 2, the input and the output take five, and six when the output is in
// a subdirectory, whose directory the run holds; an input watch, or the second descriptor that
// keeps the output's lock through its closing, would take one more, and the run goes without
// either where there is no room. The watch, taken before the output is opened for an input with
// no lease, is taken only where the output's descriptors are left beside it: the decision is
// made once, when the watch starts.
struct NofileCase {
    const char* what;
    rlim_t limit;
    bool copied;
    bool had_output;       // the output held an older copy before the run
    bool watched = false;  // no lease to be had: the run watches the input in its place
    const char* output = "out.zip";
};

class DescriptorLimit : public Trimlead, public ::testing::WithParamInterface<NofileCase> {};

TEST_P(DescriptorLimit, CopiesExactlyOrLeavesTheOutputAlone) {
    const NofileCase& c = GetParam();
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    if (c.watched) {
        const std::string not_refused = refuse_leases_on(work_ / "in.zip");
        if (!not_refused.empty()) {
            GTEST_SKIP() << not_refused;
        }
    }
    Io io;
    const rlim_t limit = c.limit;
    const bool watched = c.watched;
    io.in_child = [limit, watched] {
        if (watched) {
            refuse_leases();
        }
        const rlimit nofile{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
            _exit(126);
        }
    };
    const std::string output = c.output;
    Tree left{{"in.zip", data}};
    if (output.find('/') != std::string::npos) {
        fs::create_directories(work_ / fs::path(output).parent_path());
        left[fs::path(output).parent_path().string()] = "<dir>";
    }
    if (c.had_output) {
        write_file(work_ / output, "bytes of an older copy");
        left[output] = "bytes of an older copy";
    }
    if (c.copied) {
        left[output] = data.substr(1);
    }
    expect_run({"in.zip", output}, c.copied ? saved("in.zip", output) : not_created(output), io);
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
}

INSTANTIATE_TEST_SUITE_P(
    Nofile, DescriptorLimit,
    ::testing::Values(
        NofileCase{"4 leave no room for the output", 4, false, false},
        NofileCase{"4 leave an older output as it was", 4, false, true},
        NofileCase{"5 leave room for nothing more", 5, true, false},
        NofileCase{"5 over an older output", 5, true, true},
        NofileCase{"6 leave room for one more", 6, true, false},
        NofileCase{"5 leave no room for the watch beside the output", 5, true, false, true},
        NofileCase{"5 over an older output leave no room for the watch", 5, true, true, true},
        NofileCase{"6 leave room for the watch and the output", 6, true, false, true},
        // An output in a subdirectory: its directory, then its file.
        NofileCase{"5 leave no room for an output in a subdirectory", 5, false, false, true,
                   "d/out.zip"},
        NofileCase{"5 leave an older output in a subdirectory as it was", 5, false, true, true,
                   "d/out.zip"},
        NofileCase{"6 leave room for an output in a subdirectory but not the watch", 6, true, false,
                   true, "d/out.zip"},
        NofileCase{"6 over an older output in a subdirectory", 6, true, true, true, "d/out.zip"},
        NofileCase{"7 leave room for the watch and an output in a subdirectory", 7, true, false,
                   true, "d/out.zip"},
        NofileCase{"8 leave room for one more beside them", 8, true, false, true, "d/out.zip"}),
    case_name<NofileCase>);

}  // namespace
