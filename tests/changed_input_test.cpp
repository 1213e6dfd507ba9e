// An input changed under a paced run, on a file system that keeps nanoseconds and on one that
// keeps whole seconds, with the input's watch and without: what the run says and leaves.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

void write_at(const fs::path& path, const std::string& bytes, off_t at) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

void append(const fs::path& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_TRUE(write_all(fd, bytes));
    ASSERT_EQ(close(fd), 0);
}

void set_times(const fs::path& path, const struct timespec& access,
               const struct timespec& modification) {
    const struct timespec times[2] = {access, modification};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The changes of name and time that leave the bytes as they were.
void remove_it(const fs::path& in) {
    ASSERT_EQ(unlink(in.c_str()), 0);
}

void rename_away(const fs::path& in) {
    fs::rename(in, in.parent_path() / "moved.zip");
}

void set_the_access_time(const fs::path& in) {
    set_times(in, {1, 0}, {0, UTIME_OMIT});
}

// A run whose input changes mid-copy, paced by strace holding up the calls that move the bytes.
// On a file system that keeps nanoseconds, a writer that sets the time back to the very
// nanosecond it found (touch -d, rsync -t) hides from the size and time; on one that keeps whole
// seconds, any writer within the second the input was written in does.
// The input's times: to the nanosecond, set back after the change as a writer covering its tracks
// would; set to a whole second on a fine clock, as tar or rsync -t leave them, and set back so;
// or on a file system that keeps whole seconds alone.
enum class Stamps { nanoseconds, set_to_seconds, seconds };

// How far the copy has got: it waits until out.zip holds so many bytes.
using WaitCopied = std::function<void(off_t bytes)>;

struct WatchedRunCase {
    const char* what;
    Stamps stamps;
    bool watch;  // false: inotify_init1 fails, as on a system out of inotify instances
    std::size_t size;
    void (*change)(const fs::path& in, const WaitCopied& copied);
    bool changed;  // told as changed; otherwise saved
};

void PrintTo(const WatchedRunCase& c, std::ostream* os) {
    *os << c.what;
}

constexpr std::size_t SMALL = 2 * BLOCK + 7;
constexpr std::size_t LARGER = 4 * BLOCK + 7;
constexpr long PACE_US = 50000;
constexpr struct timespec OLD_TIME = {1000000000, 100};
constexpr struct timespec OLD_WHOLE_SECOND = {1000000000, 0};
// Attempts at a change within the second the input was written in, on a loaded machine.
constexpr int ATTEMPTS = 5;

void leave_it(const fs::path&, const WaitCopied& copied) {
    copied(2 * BLOCK);
}

// Bytes 1 to 8 are in the copy already; the file keeps its size.
void rewrite_copied_bytes(const fs::path& in, const WaitCopied& copied) {
    copied(2 * BLOCK);
    write_at(in, "REWRITE!", 1);
}

// Grown while the copy is on its first block, cut back once the copy has read past the old end:
// the copy holds more bytes than the input ever had at one time.
void grow_and_cut_back_mid_copy(const fs::path& in, const WaitCopied& copied) {
    const off_t size = static_cast<off_t>(fs::file_size(in));
    copied(static_cast<off_t>(BLOCK) - 1);
    append(in, pattern(4 * BLOCK));
    copied(size);
    ASSERT_EQ(truncate(in.c_str(), size), 0);
}

void remove_mid_copy(const fs::path& in, const WaitCopied& copied) {
    copied(2 * BLOCK);
    remove_it(in);
}

void rename_mid_copy(const fs::path& in, const WaitCopied& copied) {
    copied(2 * BLOCK);
    rename_away(in);
}

void set_the_access_time_mid_copy(const fs::path& in, const WaitCopied& copied) {
    copied(2 * BLOCK);
    set_the_access_time(in);
}

class WatchedRun : public PacedRun, public ::testing::WithParamInterface<WatchedRunCase> {
  protected:
    void SetUp() override {
        PacedRun::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (!strace_works()) {
            GTEST_SKIP() << "needs strace, allowed to trace";
        }
        if (under_emulator()) {
            GTEST_SKIP() << "needs /proc/PID/syscall to see trimlead write its copy, and under an "
                            "emulator it shows the emulator's own calls";
        }
        if (GetParam().stamps == Stamps::seconds) {
            mount_whole_seconds();
        }
    }

    void TearDown() override {
        if (mounted_) {
            // Nothing may hold the file system: the run is gone, and umount runs elsewhere.
            if (pid_ > 0) {
                (void)kill(pid_, SIGKILL);
                (void)waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
            work_ = base_ / "work";
            const Result unmounted = run_command({"umount", mount_point_.string()});
            EXPECT_EQ(unmounted.status, 0) << unmounted.err;
            if (unmounted.status != 0) {
                (void)run_command({"umount", "-l", mount_point_.string()});
            }
        }
        PacedRun::TearDown();
    }

    // ext4 with 128-byte inodes has no room for nanoseconds: its times are whole seconds.
    void mount_whole_seconds() {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a file system with 1 s timestamps on a loop image needs root";
        }
        const fs::path image = base_ / "seconds.img";
        write_file(image, "");
        fs::resize_file(image, 64 << 20);
        const Result made = run_command({"mkfs.ext4", "-q", "-F", "-I", "128", image.string()});
        if (made.status != 0) {
            GTEST_SKIP() << "mkfs.ext4 -I 128 is missing or failed: " << made.err;
        }
        mount_point_ = base_ / "seconds";
        fs::create_directory(mount_point_);
        const Result mounted =
            run_command({"mount", "-o", "loop", image.string(), mount_point_.string()});
        if (mounted.status != 0) {
            GTEST_SKIP() << "a loop image cannot be mounted here: " << mounted.err;
        }
        mounted_ = true;
        work_ = mount_point_ / "work";
        fs::create_directory(work_);
    }

    // Past the start of a second by a little: the input is written, and the run started and
    // under way, within that second.
    static void wait_for_a_new_second() {
        struct timespec now {};
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec) +
                                    std::chrono::milliseconds(5));
    }

    // One run; false when the change missed the input's second, and proves nothing.
    bool run_once(const WatchedRunCase& c);

    bool mounted_ = false;
    fs::path mount_point_;
};

bool WatchedRun::run_once(const WatchedRunCase& c) {
    for (const fs::directory_entry& entry : fs::directory_iterator(work_)) {
        fs::remove_all(entry.path());
    }
    const fs::path in = work_ / "in.zip";
    const std::string data = pattern(c.size);
    if (c.stamps == Stamps::seconds) {
        wait_for_a_new_second();
    }
    write_file(in, data);
    const struct timespec old_time =
        c.stamps == Stamps::set_to_seconds ? OLD_WHOLE_SECOND : OLD_TIME;
    if (c.stamps != Stamps::seconds) {
        set_times(in, old_time, old_time);
    }
    struct stat at_start {};
    EXPECT_EQ(stat(in.c_str(), &at_start), 0);
    if (c.stamps == Stamps::seconds) {
        EXPECT_EQ(at_start.st_mtim.tv_nsec, 0) << "the file system keeps more than seconds";
    }

    Io io;
    io.prefix = delaying(COPYING, PACE_US);
    if (!c.watch) {
        for (std::string& word : io.prefix) {
            if (word.rfind("trace=", 0) == 0) {
                word += ",inotify_init1";
            }
        }
        io.prefix.insert(io.prefix.end(), {"-e", "inject=inotify_init1:error=EMFILE"});
    }
    const pid_t run = start_traced_run({"in.zip", "out.zip"}, io);
    if (HasFatalFailure()) {
        return true;
    }
    const WaitCopied copied = [this](off_t bytes) {
        wait_for([&] { return size_of(work_ / "out.zip") >= bytes; },
                 "out.zip holds " + std::to_string(bytes) + " bytes");
    };
    c.change(in, copied);
    if (HasFatalFailure()) {
        return true;
    }
    if (c.stamps != Stamps::seconds && fs::exists(in)) {
        set_times(in, old_time, old_time);
    }
    struct stat now {};
    const bool conclusive = c.stamps != Stamps::seconds || stat(in.c_str(), &now) != 0 ||
                            now.st_mtim.tv_sec == at_start.st_mtim.tv_sec;
    Tree left = tree_of(work_);
    left.erase("out.zip");
    // Seen moving bytes of the copy after the change, the run has yet to look at the input for the
    // last time: the change did not come too late to be seen.
    wait_for([&] { return writing_to(run, work_ / "out.zip"); },
             "the run is seen copying after the change");

    const Result result = complete();
    if (!conclusive) {
        return false;
    }
    EXPECT_EQ(result.out, BANNER + (c.changed ? changed("in.zip") : saved("in.zip", "out.zip")));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    if (!c.changed) {
        left["out.zip"] = data.substr(1);
    }
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
    return true;
}

TEST_P(WatchedRun, TellsAWriteWhateverTheClockAndKeepsACopyOfAMovedInput) {
    const WatchedRunCase& c = GetParam();
    for (int attempt = 1;; ++attempt) {
        bool conclusive = false;
        ASSERT_NO_FATAL_FAILURE(conclusive = run_once(c));
        if (conclusive || HasFailure()) {
            return;
        }
        ASSERT_LT(attempt, ATTEMPTS) << "no change fell within the second the input was written in";
    }
}

INSTANTIATE_TEST_SUITE_P(
    MidCopy, WatchedRun,
    ::testing::Values(
        // A time finer than the second takes no watch, as it moves with every write; one set
        // back to the very nanosecond is not seen, with a watch to be had or not.
        WatchedRunCase{"rewritten in place, its time set back", Stamps::nanoseconds, true, LARGER,
                       rewrite_copied_bytes, false},
        WatchedRunCase{"rewritten in place, its whole-second time set back", Stamps::set_to_seconds,
                       true, LARGER, rewrite_copied_bytes, true},
        WatchedRunCase{"rewritten in place, its whole-second time set back, with no watch",
                       Stamps::set_to_seconds, false, LARGER, rewrite_copied_bytes, false},
        WatchedRunCase{"rewritten in place, its time set back, with no watch", Stamps::nanoseconds,
                       false, LARGER, rewrite_copied_bytes, false},
        WatchedRunCase{"grown and cut back, its time set back", Stamps::nanoseconds, true, SMALL,
                       grow_and_cut_back_mid_copy, true},
        WatchedRunCase{"grown and cut back, its time set back, with no watch", Stamps::nanoseconds,
                       false, SMALL, grow_and_cut_back_mid_copy, true},
        WatchedRunCase{"left alone on whole seconds", Stamps::seconds, true, LARGER, leave_it,
                       false},
        WatchedRunCase{"rewritten in place within its second", Stamps::seconds, true, LARGER,
                       rewrite_copied_bytes, true},
        WatchedRunCase{"grown and cut back within its second", Stamps::seconds, true, SMALL,
                       grow_and_cut_back_mid_copy, true},
        WatchedRunCase{"grown and cut back within its second, with no watch", Stamps::seconds,
                       false, SMALL, grow_and_cut_back_mid_copy, true},
        WatchedRunCase{"removed on whole seconds", Stamps::seconds, true, LARGER, remove_mid_copy,
                       false},
        WatchedRunCase{"renamed on whole seconds", Stamps::seconds, true, LARGER, rename_mid_copy,
                       false},
        WatchedRunCase{"its access time set on whole seconds", Stamps::seconds, true, LARGER,
                       set_the_access_time_mid_copy, false}),
    case_name<WatchedRunCase>);

// A file of /sys is regular, says 4096 bytes and holds a few: its copy holds what it gave, and
// that is no change.
TEST_F(Trimlead, SavesAFileWhoseSizeSaysMoreThanItHolds) {
    for (const char* name :
         {"/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/online"}) {
        struct stat about {};
        if (stat(name, &about) != 0 || !S_ISREG(about.st_mode) ||
            about.st_size <= static_cast<off_t>(read_file(name).size())) {
            continue;
        }
        expect_run({name, "out"}, saved(name, "out"));
        EXPECT_EQ(tree_of(work_), (Tree{{"out", read_file(name).substr(1)}}));
        return;
    }
    GTEST_SKIP() << "no file of /sys here whose size says more than it holds";
}

}  // namespace
