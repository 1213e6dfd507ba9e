// A copy is its owner's alone until it is saved: no other user reads a private input's bytes in
// it, nor locks it before the run does.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// The permission bits of the file at path, or -1 while there is none.
int mode_of(const fs::path& path) {
    struct stat id {};
    return stat(path.c_str(), &id) == 0 ? static_cast<int>(id.st_mode & 07777) : -1;
}

constexpr int OTHERS = 077;

// A private FIFO's data, copied mid-way and then whole: the copy never lets anyone else in.
TEST_F(PacedRun, APrivateFifosCopyIsPrivateWhileWrittenAndAfter) {
    const std::string data = pattern();
    ASSERT_NO_FATAL_FAILURE(stall_mid_copy(data, [] { umask(022); }));
    ASSERT_EQ(mode_of(work_ / "in.fifo"), 0600);
    EXPECT_EQ(mode_of(work_ / "out.zip") & OTHERS, 0);
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT)));
    ASSERT_NO_FATAL_FAILURE(close_input());
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + saved("in.fifo", "out.zip"));
    EXPECT_EQ(mode_of(work_ / "out.zip"), 0600);
    EXPECT_EQ(digest(read_file(work_ / "out.zip")), digest(data.substr(1)));
}

// A device node that only its owner may read, as a disk's is: its copy is as private.
TEST_F(Trimlead, APrivateDevicesCopyIsPrivate) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "setting up a loop device needs root";
    }
    // Whole sectors, as a loop device reads them.
    const std::string data = pattern(2 * BLOCK);
    write_file(base_ / "backing", data);
    const std::string device = attach_loop_device(base_ / "backing");
    if (device.empty()) {
        GTEST_SKIP() << "no loop device to be had here";
    }
    const int device_mode = mode_of(device);
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);
    Io io;
    io.in_child = [] { umask(022); };
    const Result result = run({device, "out.zip"}, io);
    EXPECT_EQ(chmod(device.c_str(), static_cast<mode_t>(device_mode)), 0);
    EXPECT_EQ(run_command({"losetup", "-d", device}).status, 0);
    EXPECT_EQ(result.out, BANNER + saved(device, "out.zip"));
    EXPECT_EQ(mode_of(work_ / "out.zip"), 0600);
    EXPECT_EQ(digest(read_file(work_ / "out.zip")), digest(data.substr(1)));
}

// Held just after it created its copy and before it locks it: the new file is its owner's alone,
// so that no other user can open it and take the lock first, and it gets the input's bits, less
// the umask, once saved.
struct ShareCase {
    const char* what;
    mode_t input;
    mode_t umask;
    int saved;  // the copy's bits once saved
};

class PrivateUntilSaved : public HeldRun, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(PrivateUntilSaved, ANewCopyIsOpenToOthersOnlyOnceSaved) {
    const ShareCase& c = GetParam();
    write_file(work_ / "in.zip", ZIP);
    ASSERT_EQ(chmod((work_ / "in.zip").c_str(), c.input), 0);
    const mode_t mask = c.umask;
    ASSERT_GT(start_held_run({"in.zip", "out.zip"}, "openat", {}, [mask] { umask(mask); }), 0);
    ASSERT_NO_FATAL_FAILURE(hold_at(
        [](const std::vector<std::string>& calls) {
            return !calls.empty() && calls.back().find("\"out.zip\"") != std::string::npos &&
                   calls.back().find("O_EXCL") != std::string::npos &&
                   calls.back().find("= -1") == std::string::npos;
        },
        "the run creates its copy"));
    EXPECT_EQ(mode_of(work_ / "out.zip") & OTHERS, 0);
    if (geteuid() == 0) {
        // The other user, who may lock a file open to all, cannot even open this one.
        Io as_nobody;
        as_nobody.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // Not into the files where the held run's messages go.
        const Descriptor null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        as_nobody.out = null.get();
        as_nobody.err = null.get();
        write_file(work_ / "open.zip", "");
        ASSERT_EQ(chmod((work_ / "open.zip").c_str(), 0644), 0);
        const bool can_lock =
            run_command({"flock", "-n", "-s", "open.zip", "true"}, as_nobody).status == 0;
        fs::remove(work_ / "open.zip");
        if (can_lock) {
            EXPECT_NE(run_command({"flock", "-n", "-s", "out.zip", "true"}, as_nobody).status, 0);
        }
    }
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.zip"));
    EXPECT_EQ(mode_of(work_ / "out.zip"), c.saved);
    EXPECT_EQ(read_file(work_ / "out.zip"), REPAIRED);
}

INSTANTIATE_TEST_SUITE_P(Modes, PrivateUntilSaved,
                         ::testing::Values(ShareCase{"a file anyone may read", 0644, 022, 0644},
                                           ShareCase{"a file anyone may write under a umask of 002",
                                                     0666, 002, 0664},
                                           ShareCase{"a private file", 0600, 022, 0600},
                                           ShareCase{"a read-only file", 0444, 022, 0444}),
                         case_name<ShareCase>);

// Made where a link led nowhere, the copy cannot be told from a file that was there (another user
// may point the link at one of theirs meanwhile): it is its owner's alone while it is written, and
// stays so, rather than have the run change the mode of a file that may not be its own.
TEST_F(HeldRun, ACopyMadeWhereALinkLedNowhereStaysPrivate) {
    write_file(work_ / "in.zip", ZIP);
    ASSERT_EQ(chmod((work_ / "in.zip").c_str(), 0644), 0);
    fs::create_directory(work_ / "d");
    fs::create_symlink("d/new.zip", work_ / "out.zip");
    ASSERT_GT(start_held_run({"in.zip", "out.zip"}, "openat", {}, [] { umask(022); }), 0);
    ASSERT_NO_FATAL_FAILURE(hold_at(
        [](const std::vector<std::string>& calls) {
            return !calls.empty() && calls.back().find("\"out.zip\"") != std::string::npos &&
                   calls.back().find("O_EXCL") == std::string::npos &&
                   calls.back().find("= -1") == std::string::npos;
        },
        "the run creates the file the link names"));
    EXPECT_EQ(mode_of(work_ / "d" / "new.zip") & OTHERS, 0);
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.zip"));
    EXPECT_EQ(mode_of(work_ / "d" / "new.zip"), 0600);
    EXPECT_EQ(read_file(work_ / "d" / "new.zip"), REPAIRED);
}

}  // namespace
