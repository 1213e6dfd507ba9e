// The output's open waits for another program to let its file go once, as the shell's `>` waits,
// and never again, however often that program puts another file it holds under the name.
#include "tests/harness.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A file of the test's own, with a write lease on it: whoever opens it waits until the test lets
// the lease go, or the kernel's lease-break-time (45 s) has passed.
Descriptor leased(const fs::path& path) {
    write_file(path, "");
    Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.valid() && fcntl(file.get(), F_SETLEASE, F_WRLCK) != 0) {
        file.reset();
    }
    return file;
}

// The kernel tells a lease's holder of a break with SIGIO, whose default would end the tests: the
// test looks at /proc/locks instead.
class LeaseSignalIgnored {
  public:
    LeaseSignalIgnored() {
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        EXPECT_EQ(sigaction(SIGIO, &ignored, &previous_), 0);
    }
    ~LeaseSignalIgnored() { (void)sigaction(SIGIO, &previous_, nullptr); }
    LeaseSignalIgnored(const LeaseSignalIgnored&) = delete;
    LeaseSignalIgnored& operator=(const LeaseSignalIgnored&) = delete;

  private:
    struct sigaction previous_ {};
};

// Each time the run's open breaks the lease on the file under OUT, the other program puts another
// leased file there and lets the first go: the run's open of the first ends at once, and finds
// the name no longer leads to it. The run waits for one break, then says the file is in use.
TEST_F(PacedRun, WaitsForAnotherProgramOnceWhateverItPutsUnderTheName) {
    const LeaseSignalIgnored ignored;
    write_file(work_ / "in.zip", ZIP);
    Descriptor holding = leased(work_ / "out.zip");
    if (!holding.valid()) {
        GTEST_SKIP() << "no write lease to be had here: " << std::strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(start_run({"in.zip", "out.zip"}));
    int replaced = 0;
    std::atomic<bool> failed{false};
    std::thread other([&] {
        while (running(pid_)) {
            if (!lease_breaking(getpid())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const fs::path next = base_ / ("next-" + std::to_string(replaced));
            Descriptor next_held = leased(next);
            if (!next_held.valid() || rename(next.c_str(), (work_ / "out.zip").c_str()) != 0) {
                failed = true;
                return;
            }
            holding = std::move(next_held);
            ++replaced;
        }
    });
    const Result result = complete();
    other.join();
    // Let go, so that the test's own look at the file does not wait for it.
    holding.reset();
    ASSERT_FALSE(failed) << "the other program could not put a leased file under the name";
    EXPECT_EQ(result.out, BANNER + in_use("out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // The first break, and the one the next try began before it gave up.
    EXPECT_LE(replaced, 2) << "the run waited for each file put under the name";
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}, {"out.zip", ""}}));
}

}  // namespace
