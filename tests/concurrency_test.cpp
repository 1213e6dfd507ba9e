// Two runs onto one output, and an output locked or moved by others: what the runs say and leave.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

struct stat id_of(const fs::path& path) {
    struct stat id {};
    EXPECT_EQ(lstat(path.c_str(), &id), 0) << path;
    return id;
}

// The file-size limit the first run fails by: past what it holds when the second run comes.
void past_the_stall() {
    limit_file_size(2 * BLOCK);
}

// How the first run, the one writing the output, ends once the second was refused.
enum class End { input_ends, input_past_limit, terminated };

struct TwoRunsCase {
    const char* what;
    std::function<void()> first_limits;
    End end;
    int status;            // of the first run
    std::string text;      // what the first run prints after the banner
    bool output_complete;  // the copy is left, whole; otherwise no output at all
};

class TwoRuns : public PacedRun, public ::testing::WithParamInterface<TwoRunsCase> {};

// The first run stalls mid-copy on its FIFO input, its output open and partly written; the
// second, started onto the same output, must leave that file alone, whatever the first does next.
TEST_P(TwoRuns, TheSecondIsRefusedAndTheFirstEndsAsAlone) {
    const TwoRunsCase& c = GetParam();
    const std::string data = pattern(3 * BLOCK + 7);
    write_file(work_ / "other.zip", ZIP);
    ASSERT_NO_FATAL_FAILURE(stall_mid_copy(data, c.first_limits));
    const struct stat before = id_of(work_ / "out.zip");

    const Result refused = run_beside({"other.zip", "out.zip"});
    EXPECT_EQ(refused.out, BANNER + in_use("out.zip"));
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(refused.status, 0);
    // Byte for byte what the first run wrote so far, in the very same file.
    EXPECT_EQ(digest(read_file(work_ / "out.zip")), digest(data.substr(1, STALL_AT - 1)));
    const struct stat after = id_of(work_ / "out.zip");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);

    switch (c.end) {
        case End::input_ends:
            ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT)));
            ASSERT_NO_FATAL_FAILURE(close_input());
            break;
        case End::input_past_limit:
            ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT), true));
            ASSERT_NO_FATAL_FAILURE(close_input());
            break;
        case End::terminated:
            ASSERT_EQ(kill(pid_, SIGTERM), 0);
            break;
    }
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + c.text);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    Tree left{{"in.fifo", "<fifo>"}, {"other.zip", ZIP}};
    if (c.output_complete) {
        left["out.zip"] = data.substr(1);
    }
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
}

INSTANTIATE_TEST_SUITE_P(
    OneOutput, TwoRuns,
    ::testing::Values(TwoRunsCase{"the first completes", nullptr, End::input_ends, 0,
                                  saved("in.fifo", "out.zip"), true},
                      TwoRunsCase{"the first fails by a file size limit", past_the_stall,
                                  End::input_past_limit, 0, not_written("out.zip"), false},
                      TwoRunsCase{"the first is terminated", nullptr, End::terminated,
                                  128 + SIGTERM, "", false}),
    case_name<TwoRunsCase>);

// The output is locked by a process that is not trimlead at all (here the test itself).
struct LockedCase {
    const char* what;
    Tree before;         // beside in.zip
    const char* locked;  // the file the test locks
    const char* output;  // the name trimlead is given
};

class LockedOutput : public Trimlead, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(LockedOutput, IsRefusedAndLeftExactlyAsItWas) {
    const LockedCase& c = GetParam();
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    make_tree(work_, c.before);
    if (std::string(c.output) != c.locked) {
        fs::create_symlink(c.locked, work_ / c.output);
    }
    const Descriptor held(open((work_ / c.locked).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
    const struct stat before = id_of(work_ / c.locked);

    expect_run({"in.zip", c.output}, in_use(c.output));

    const struct stat after = id_of(work_ / c.locked);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    Tree left = c.before;
    left["in.zip"] = data;
    if (std::string(c.output) != c.locked) {
        left[c.output] = std::string("-> ") + c.locked;
    }
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
}

INSTANTIATE_TEST_SUITE_P(
    BySomeoneElse, LockedOutput,
    ::testing::Values(LockedCase{"an output that holds bytes",
                                 {{"out.zip", "bytes someone is writing"}},
                                 "out.zip",
                                 "out.zip"},
                      LockedCase{"an empty output", {{"out.zip", ""}}, "out.zip", "out.zip"},
                      LockedCase{"a link to a locked file",
                                 {{"real.zip", "bytes someone is writing"}},
                                 "real.zip",
                                 "out.zip"}),
    case_name<LockedCase>);

// Once the lock is let go, the same output is written as usual: the refusal left no trace.
TEST_F(Trimlead, AnOutputIsWrittenOnceItsLockIsReleased) {
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    write_file(work_ / "out.zip", "bytes someone is writing");
    Descriptor held(open((work_ / "out.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
    expect_run({"in.zip", "out.zip"}, in_use("out.zip"));
    ASSERT_TRUE(held.close());
    expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"));
    EXPECT_EQ(digests(tree_of(work_)),
              digests((Tree{{"in.zip", data}, {"out.zip", data.substr(1)}})));
}

// A reader's lock (`flock -s out.zip cat out.zip`) keeps the file as a writer's does, and the
// message is true of both: the file is in use, not necessarily written.
TEST_F(Trimlead, AReadersLockKeepsTheOutputToo) {
    write_file(work_ / "in.zip", ZIP);
    write_file(work_ / "out.zip", "bytes someone is reading");
    const int held = open((work_ / "out.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH | LOCK_NB), 0);
    expect_run({"in.zip", "out.zip"}, in_use("out.zip"));
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}, {"out.zip", "bytes someone is reading"}}));
    EXPECT_EQ(close(held), 0);
}

// A copy whose file is moved away, or replaced under its name, while it is written is not saved
// under that name: the run says the copy could not be written, leaves what now bears the name,
// and empties its own file wherever it went.
struct MovedOutputCase {
    const char* what;
    bool replaced;  // another file put under the output's name after the move
};

class MovedOutput : public PacedRun, public ::testing::WithParamInterface<MovedOutputCase> {};

TEST_P(MovedOutput, IsNotSavedUnderItsName) {
    const MovedOutputCase& c = GetParam();
    const std::string data = pattern(3 * BLOCK);
    ASSERT_NO_FATAL_FAILURE(stall_mid_copy(data));
    fs::rename(work_ / "out.zip", work_ / "moved.zip");
    Tree after{{"in.fifo", "<fifo>"}, {"moved.zip", ""}};
    if (c.replaced) {
        write_file(work_ / "out.zip", "another file");
        after["out.zip"] = "another file";
    }
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT)));
    close_input();
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + not_written("out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(digests(tree_of(work_)), digests(after));
}

INSTANTIATE_TEST_SUITE_P(MidCopy, MovedOutput,
                         ::testing::Values(MovedOutputCase{"moved away", false},
                                           MovedOutputCase{"replaced", true}),
                         case_name<MovedOutputCase>);

// A lock request that fails for any reason but another's lock (a FUSE file system answers ENOSYS,
// EINVAL or EIO): the file was created or opened all the same, and takes the copy unlocked.
struct LockErrorCase {
    const char* what;
    const char* error;
    bool had_output;  // out.zip held an older copy before the run
};

class LockRefused : public Trimlead, public ::testing::WithParamInterface<LockErrorCase> {};

TEST_P(LockRefused, TheCopyIsWrittenWithoutTheLock) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace, to fail the lock";
    }
    const LockErrorCase& c = GetParam();
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    if (c.had_output) {
        write_file(work_ / "out.zip", "bytes of an older copy");
    }
    Io io;
    io.prefix = strace_prefix({"-o", "/dev/null", "-e", "trace=flock", "-e",
                               std::string("inject=flock:error=") + c.error});
    expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"), io);
    EXPECT_EQ(digests(tree_of(work_)),
              digests((Tree{{"in.zip", data}, {"out.zip", data.substr(1)}})));
}

INSTANTIATE_TEST_SUITE_P(ByTheFileSystem, LockRefused,
                         ::testing::Values(LockErrorCase{"ENOSYS into a new file", "ENOSYS", false},
                                           LockErrorCase{"EINVAL over an older copy", "EINVAL",
                                                         true},
                                           LockErrorCase{"EIO into a new file", "EIO", false},
                                           LockErrorCase{"EIO over an older copy", "EIO", true}),
                         case_name<LockErrorCase>);

}  // namespace
