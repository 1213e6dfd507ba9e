// A run by root on names in directories that other users share: what another user plants there,
// or changes while the run acts, must not turn the run against the machine.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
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

// The text of the string at address in process pid's memory, as a call it is held in was given it.
std::string string_at(pid_t pid, unsigned long long address) {
    const Descriptor memory(
        open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t got =
        memory.valid() ? pread(memory.get(), text, sizeof text, static_cast<off_t>(address)) : -1;
    if (got <= 0) {
        return {};
    }
    const std::string read(text, static_cast<std::size_t>(got));
    return read.substr(0, read.find('\0'));
}

// Whether pid is held in an open of a path that ends in name, and the call if it is.
bool opening(pid_t pid, const std::string& name, SystemCall& call) {
    if (!system_call_of(pid, call) || call.number != SYS_openat) {
        return false;
    }
    const std::string path = string_at(pid, call.args[1]);
    return path.size() >= name.size() &&
           path.compare(path.size() - name.size(), name.size(), name) == 0;
}

// Whether process pid holds a descriptor of the file at path.
bool holds(pid_t pid, const fs::path& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        return false;
    }
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        struct stat held {};
        if (stat(entry.path().c_str(), &held) == 0 && held.st_dev == file.st_dev &&
            held.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

bool same_call(const SystemCall& a, const SystemCall& b) {
    return a.number == b.number && a.args[0] == b.args[0] && a.args[1] == b.args[1] &&
           a.args[2] == b.args[2];
}

// A run whose every open and link read is held for a while, so that the other user can act while
// one is held, as an attacker's loop would win it by chance.
constexpr long HOLD_US = 300000;
// The one call held in the removal, long enough for a loaded machine to act meanwhile.
constexpr long REMOVAL_HOLD_US = 1000000;

// The other user's link in the shared directory is removed while root's run opens the name a
// second time, and put back once that open is over: a run that read the link's text itself, and
// made the file it names, would make it wherever the other user pointed (a crontab, say). The
// kernel's protections play no part here: the run's one open of the name decides.
TEST_F(SharedDirectory, MakesNoFileWhereALinkSwappedInPointed) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "strace and /proc/PID/syscall see the emulator's own calls, not trimlead's";
    }
    const fs::path link = shared_ / "out.zip";
    const fs::path target = base_ / "roots" / "x.zip";
    fs::create_directory(target.parent_path());
    const auto plant = [&] {
        if (symlink(target.c_str(), link.c_str()) == 0) {
            give_away(link);
        }
    };
    // A run whose held open was first seen as it ended (a loaded machine can miss the whole
    // hold) met the link and was refused: it proves nothing, and is run again.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        fs::remove(link);
        plant();
        Io io;
        io.prefix = strace_prefix(
            {"-o", "/dev/null", "-e", "trace=openat,readlink,readlinkat", "-e",
             "inject=openat,readlink,readlinkat:delay_enter=" + std::to_string(HOLD_US)});
        const pid_t run = start_traced_run({"in.zip", "../shared/out.zip"}, io);
        ASSERT_GT(run, 0);
        // The first open of the name, which only creates, finds the link there; the next one is
        // the one raced.
        SystemCall held;
        const auto second_open = [&] {
            return opening(run, "out.zip", held) && (held.args[2] & O_EXCL) == 0;
        };
        wait_for(second_open, "the run opens the output's name a second time");
        ASSERT_EQ(unlink(link.c_str()), 0);
        // Over once the run is seen in another call, or holding the file, or gone: a moment in
        // which the call cannot be read proves nothing.
        const auto open_is_over = [&] {
            SystemCall now;
            return (system_call_of(run, now) && !same_call(now, held)) || holds(run, link) ||
                   !running(pid_);
        };
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !open_is_over() && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        plant();

        const Result result = complete();
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)))
            << "a file was made where the link led";
        if (result.out == BANNER + not_created("../shared/out.zip")) {
            continue;
        }
        // The name was free when the run opened it: the copy was made there, root's own, as `>`
        // makes it, and the other user could not put a link back over it.
        EXPECT_EQ(result.out, BANNER + saved("in.zip", "../shared/out.zip"));
        EXPECT_EQ(tree_of(shared_), (Tree{{"out.zip", REPAIRED}}));
        return;
    }
    GTEST_SKIP() << "the machine never let the test remove the link while the run's open was "
                    "held, and each run met the link and was refused";
}

// Whether pid is held in the removal of an entry.
bool removing(pid_t pid) {
    SystemCall call;
    return system_call_of(pid, call) && call.number == SYS_unlinkat;
}

// A directory on the output's path is swapped for a link to another directory while a failed run
// removes its copy: the run removes its own copy, from the directory it wrote it in, and not the
// file of the same name in the other one. Anyone who may write the directory above could do it.
TEST_F(PacedRun, RemovesOnlyItsOwnCopyWhenADirectoryIsSwapped) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "strace and /proc/PID/syscall see the emulator's own calls, not trimlead's";
    }
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    fs::create_directory(work_ / "a");
    fs::create_directory(work_ / "victim");
    write_file(work_ / "victim" / "out.zip", "the victim's file");
    fs::create_symlink("victim", work_ / "swap");

    Io io;
    io.prefix = strace_prefix({"-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                               "inject=unlinkat:delay_enter=" + std::to_string(REMOVAL_HOLD_US)});
    // A file-size limit fails the copy past its first block, and the run removes what it wrote.
    io.in_child = [] { limit_file_size(BLOCK); };
    const pid_t run = start_traced_run({"in.zip", "a/out.zip"}, io);
    ASSERT_GT(run, 0);
    wait_for([&] { return removing(run); }, "the run removes its copy");
    if (renameat2(AT_FDCWD, (work_ / "a").c_str(), AT_FDCWD, (work_ / "swap").c_str(),
                  RENAME_EXCHANGE) != 0) {
        const int error = errno;
        (void)complete();
        GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(error);
    }
    ASSERT_TRUE(removing(run)) << "the removal was over before the directory was swapped";

    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + not_written("a/out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data},
                                                    {"a", "-> victim"},
                                                    {"swap", "<dir>"},
                                                    {"victim", "<dir>"},
                                                    {"victim/out.zip", "the victim's file"}}));
}

// Moved once it was opened and before it was claimed: the run starts over with the file the name
// leads to by then, and the one moved away keeps its bytes; "saved to out.zip" must mean out.zip
// holds the copy.
TEST_F(PacedRun, StartsOverWhenTheOutputIsMovedBeforeItIsClaimed) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "strace and /proc/PID/syscall see the emulator's own calls, not trimlead's";
    }
    write_file(work_ / "in.zip", ZIP);
    write_file(work_ / "out.zip", "an older copy");
    fs::create_directory(work_ / "elsewhere");
    Io io;
    io.prefix = strace_prefix({"-o", "/dev/null", "-e", "trace=openat", "-e",
                               "inject=openat:delay_exit=" + std::to_string(HOLD_US)});
    const pid_t run = start_traced_run({"in.zip", "out.zip"}, io);
    ASSERT_GT(run, 0);
    SystemCall held;
    wait_for([&] { return opening(run, "out.zip", held) && (held.args[2] & O_EXCL) == 0; },
             "the run has opened the output");
    fs::rename(work_ / "out.zip", work_ / "elsewhere" / "y.zip");
    write_file(work_ / "out.zip", "another file");
    SystemCall now;
    ASSERT_TRUE(system_call_of(run, now) && same_call(now, held))
        << "the open was over before the output was moved";

    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.zip"));
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP},
                                    {"out.zip", REPAIRED},
                                    {"elsewhere", "<dir>"},
                                    {"elsewhere/y.zip", "an older copy"}}));
}

// The output's directory is moved away during the copy and another put in its place: the copy is
// not under the name given, and it is removed from where it went, by the directory the run holds.
TEST_F(PacedRun, RemovesACopyWhoseDirectoryWasMovedAway) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "strace and /proc/PID/syscall see the emulator's own calls, not trimlead's";
    }
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    fs::create_directory(work_ / "d");
    Io io;
    io.prefix = delaying(COPYING, 50000);
    ASSERT_GT(start_traced_run({"in.zip", "d/out.zip"}, io), 0);
    wait_for([&] { return size_of(work_ / "d" / "out.zip") >= static_cast<off_t>(BLOCK); },
             "the copy is under way");
    fs::rename(work_ / "d", work_ / "e");
    fs::create_directory(work_ / "d");
    write_file(work_ / "d" / "out.zip", "another file");
    ASSERT_LT(size_of(work_ / "e" / "out.zip"), static_cast<off_t>(data.size() - 1))
        << "the copy was over before its directory was moved";

    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + not_written("d/out.zip"));
    EXPECT_EQ(
        digests(tree_of(work_)),
        digests(
            Tree{{"in.zip", data}, {"d", "<dir>"}, {"d/out.zip", "another file"}, {"e", "<dir>"}}));
}

}  // namespace
