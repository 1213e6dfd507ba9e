// A run by root on names in directories that other users share: what another user plants there,
// or changes while the run acts, must not turn the run against the machine.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// The ordinary user who shares the directory with root: nobody, on Debian.
constexpr uid_t OTHER_USER = 65534;
constexpr gid_t OTHER_GROUP = 65534;

// Sets one of the kernel's settings (a file of /proc/sys) for as long as it lives, and puts back
// what it held: other tests on the machine must find the system as it was.
class KernelSetting {
  public:
    // Turns the setting on at least to level: one already higher (protected_regular at 2) stays.
    KernelSetting(const std::string& path, int level) : path_(path) {
        old_ = read_file(path_);
        const bool on = !old_.empty() && std::strtol(old_.c_str(), nullptr, 10) >= level;
        set_ = on || write(std::to_string(level));
        changed_ = set_ && !on;
    }
    ~KernelSetting() {
        if (changed_) {
            EXPECT_TRUE(write(old_)) << "could not put back " << path_;
        }
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    bool is_set() const { return set_; }

  private:
    bool write(const std::string& value) const {
        const Descriptor file(open(path_.c_str(), O_WRONLY | O_CLOEXEC));
        return file.valid() && write_all(file.get(), value);
    }

    std::string path_;
    std::string old_;
    bool set_ = false;
    bool changed_ = false;
};

// The protections Debian turns on: the kernel follows no link that another user planted in a
// shared directory, and opens with O_CREAT no file or FIFO planted there.
const char* const PROTECTIONS[] = {"/proc/sys/fs/protected_symlinks",
                                   "/proc/sys/fs/protected_regular",
                                   "/proc/sys/fs/protected_fifos"};

// What the other user leaves in the shared directory is theirs.
void give_away(const fs::path& path) {
    ASSERT_EQ(lchown(path.c_str(), OTHER_USER, OTHER_GROUP), 0) << path;
}

// shared: a world-writable sticky directory of root's, as /tmp is, beside the work directory.
class SharedDirectory : public PacedRun {
  protected:
    void SetUp() override {
        PacedRun::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "a run by root on another user's files needs root";
        }
        // Other test processes on the machine may turn the same settings on and off: one at a
        // time, whatever process it is in.
        settings_lock_.reset(open("/tmp/trimlead-test-kernel-protections.lock",
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        ASSERT_TRUE(settings_lock_.valid()) << std::strerror(errno);
        ASSERT_EQ(flock(settings_lock_.get(), LOCK_EX), 0);
        for (const char* path : PROTECTIONS) {
            settings_.emplace_back(std::make_unique<KernelSetting>(path, 1));
            if (!settings_.back()->is_set()) {
                GTEST_SKIP() << "cannot turn on " << path << " here";
            }
        }
        shared_ = base_ / "shared";
        ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        write_file(work_ / "in.zip", ZIP);
    }

    Descriptor settings_lock_;  // let go after settings_ has put the settings back
    std::vector<std::unique_ptr<KernelSetting>> settings_;
    fs::path shared_;
};

// What another user plants under the name root's run is given.
struct PlantedCase {
    const char* what;
    std::function<void(const fs::path& planted, const fs::path& target)> plant;
};

class Planted : public SharedDirectory, public ::testing::WithParamInterface<PlantedCase> {};

// The shell's `>` refuses each of these; so does the run, and it leaves them as they were.
TEST_P(Planted, IsRefusedAsTheShellRefusesIt) {
    const PlantedCase& c = GetParam();
    const fs::path planted = shared_ / "out.zip";
    const fs::path target = base_ / "roots" / "x.zip";
    fs::create_directory(target.parent_path());
    ASSERT_NO_FATAL_FAILURE(c.plant(planted, target));
    const Tree shared_before = tree_of(shared_);
    // A FIFO's reader, so that a run the kernel let write into it fails here and does not hang.
    const Descriptor reader(fs::is_fifo(fs::symlink_status(planted))
                                ? open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                : -1);

    expect_run({"in.zip", "../shared/out.zip"}, not_created("../shared/out.zip"));
    EXPECT_EQ(tree_of(shared_), shared_before);
    if (reader.valid()) {
        char byte = 0;
        EXPECT_LE(read(reader.get(), &byte, 1), 0) << "the copy went into the FIFO";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a file was made where the link led";
    struct stat left {};
    ASSERT_EQ(lstat(planted.c_str(), &left), 0);
    EXPECT_EQ(left.st_uid, OTHER_USER);
}

INSTANTIATE_TEST_SUITE_P(
    ByAnotherUser, Planted,
    ::testing::Values(PlantedCase{"a link that leads nowhere",
                                  [](const fs::path& planted, const fs::path& target) {
                                      fs::create_symlink(target, planted);
                                      give_away(planted);
                                  }},
                      PlantedCase{"a file anyone may write",
                                  [](const fs::path& planted, const fs::path&) {
                                      write_file(planted, "the other user's bytes");
                                      ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
                                      give_away(planted);
                                  }},
                      // The other user reads it, and would read the copy.
                      PlantedCase{"a FIFO anyone may write",
                                  [](const fs::path& planted, const fs::path&) {
                                      ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
                                      ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
                                      give_away(planted);
                                  }}),
    case_name<PlantedCase>);

// Root's own link in the shared directory is followed, and its file created where it leads.
TEST_F(SharedDirectory, FollowsALinkOfRootsOwn) {
    fs::create_directory(base_ / "d");
    fs::create_symlink(base_ / "d" / "x.zip", shared_ / "out.zip");
    expect_run({"in.zip", "../shared/out.zip"}, saved("in.zip", "../shared/out.zip"));
    EXPECT_EQ(read_file(base_ / "d" / "x.zip"), REPAIRED);
}

// The other user's link in the shared directory is removed while root's run is held just before
// it opens the name a second time, and put back once that open is over: a run that read the
// link's text itself, and made the file it names, would make it wherever the other user pointed
// (a crontab, say). The kernel's protections play no part here: the run's one open of the name
// decides.
TEST_F(SharedDirectory, MakesNoFileWhereALinkSwappedInPointed) {
    if (!strace_works()) {
        GTEST_SKIP() << "holding a run at its calls needs strace, allowed to trace";
    }
    const fs::path link = shared_ / "out.zip";
    const fs::path target = base_ / "roots" / "x.zip";
    fs::create_directory(target.parent_path());
    fs::create_symlink(target, link);
    give_away(link);
    const auto opening_the_output = [](bool first) {
        return [first](const std::vector<std::string>& calls) {
            return !calls.empty() && calls.back().rfind("openat(", 0) == 0 &&
                   calls.back().find("\"out.zip\"") != std::string::npos &&
                   (calls.back().find("O_EXCL") != std::string::npos) == first;
        };
    };
    ASSERT_GT(start_held_run({"in.zip", "../shared/out.zip"}, "openat"), 0);
    // The first open of the name, which only creates, finds the link there; the next one is the
    // one raced.
    ASSERT_NO_FATAL_FAILURE(hold_at(opening_the_output(true), "the output's first open"));
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(hold_at(opening_the_output(false), "the output's second open"));
    EXPECT_NE(symlink(target.c_str(), link.c_str()), 0) << "the name was free after the open";

    const Result result = complete();
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a file was made where the link led";
    // The name was free when the run opened it: the copy was made there, root's own, as `>`
    // makes it, and the other user could not put a link back over it.
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "../shared/out.zip"));
    EXPECT_EQ(tree_of(shared_), (Tree{{"out.zip", REPAIRED}}));
}

// A file that was there before root's run, and that root's failed run must leave where it is,
// emptied (its bytes were replaced once the copy began), with its inode, owner and mode: the user
// who set the run up (a link of theirs, a file in their sticky directory) could not remove it, and
// makes the run fail at will (a change of the input, a full disk).
struct OthersFileCase {
    const char* what;
    // Makes the file and the name that leads to it; gives the output's name as root's run is
    // given it, from the work directory.
    std::function<std::string(const fs::path& base, const fs::path& file)> set_up;
    const char* file;  // under base
    mode_t mode;
    uid_t owner;
};

class OthersFile : public SharedDirectory, public ::testing::WithParamInterface<OthersFileCase> {};

void limit_to_a_block() {
    limit_file_size(BLOCK);
}

TEST_P(OthersFile, IsLeftEmptiedByAFailedRun) {
    const OthersFileCase& c = GetParam();
    const fs::path file = base_ / c.file;
    fs::create_directories(file.parent_path());
    write_file(file, "bytes the run's copy replaces");
    std::string output;
    ASSERT_NO_FATAL_FAILURE(output = c.set_up(base_, file));
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(file.c_str(), c.owner, c.owner == 0 ? 0 : OTHER_GROUP), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);

    Io io;
    io.in_child = limit_to_a_block;
    expect_run({"in.zip", output}, not_written(output), io);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0) << "the file is gone";
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
}

INSTANTIATE_TEST_SUITE_P(
    ExistingBeforeTheRun, OthersFile,
    ::testing::Values(
        // ln -s /srv/flag out.zip, in the other user's own directory.
        OthersFileCase{"a file of root reached through a link of another user",
                       [](const fs::path& base, const fs::path& file) {
                           const fs::path users = base / "users";
                           fs::create_directory(users);
                           fs::create_symlink(file, users / "out.zip");
                           give_away(users / "out.zip");
                           give_away(users);
                           return std::string("../users/out.zip");
                       },
                       "srv/flag", 0600, 0},
        // Theirs to write, as the kernel lets root write it there, and never root's to remove.
        OthersFileCase{"a file of another user in a sticky directory of theirs",
                       [](const fs::path& base, const fs::path&) {
                           const fs::path theirs = base / "theirs";
                           EXPECT_EQ(chmod(theirs.c_str(), 01777), 0);
                           give_away(theirs);
                           return std::string("../theirs/out.zip");
                       },
                       "theirs/out.zip", 0666, OTHER_USER}),
    case_name<OthersFileCase>);

}  // namespace
