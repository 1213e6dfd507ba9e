// An input changed by another process mid-copy, the run held just after a write of its copy until
// the change is made, where no read lease can be had: on a file system that keeps nanoseconds and
// on one that keeps whole seconds, with the input's watch and without, what the run says and
// leaves.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

constexpr const char* OLD_COPY = "bytes of an older copy";
constexpr struct timespec OLD_TIME = {1000000000, 100};
constexpr struct timespec OLD_WHOLE_SECOND = {1000000000, 0};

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

// What another process does to the input while the run is held.
void no_change(const fs::path&) {}

void append_more(const fs::path& in) {
    append(in, "more");
}

void truncate_to_half(const fs::path& in) {
    ASSERT_EQ(truncate(in.c_str(), static_cast<off_t>(fs::file_size(in) / 2)), 0);
}

// Bytes 1 to 8 are in the copy already; the file keeps its size.
void rewrite_copied_bytes(const fs::path& in) {
    write_at(in, "REWRITE!", 1);
}

// The same, then the time put back to the very second it was: only the nanoseconds tell.
void rewrite_and_keep_the_second(const fs::path& in) {
    rewrite_copied_bytes(in);
    const struct timespec same_second = {OLD_TIME.tv_sec, OLD_TIME.tv_nsec + 100};
    set_times(in, same_second, same_second);
}

// The changes of name and time that leave the bytes as they were: the copy, perhaps the only one
// left, stands.
void remove_input(const fs::path& in) {
    ASSERT_EQ(unlink(in.c_str()), 0);
}

void rename_input(const fs::path& in) {
    fs::rename(in, in.parent_path() / "moved.zip");
}

void set_the_access_time(const fs::path& in) {
    set_times(in, {1, 0}, {0, UTIME_OMIT});
}

// Holds the run once out.zip holds at least so many bytes.
using HoldAt = std::function<void(off_t bytes)>;
using Change = std::function<void(const fs::path& in, const HoldAt& hold_at)>;

// A change made past the first block, or, to an input read in one call, once all of it is copied.
Change mid_copy(void (*act)(const fs::path& in)) {
    return [act](const fs::path& in, const HoldAt& hold_at) {
        hold_at(static_cast<off_t>(std::min<std::uintmax_t>(2 * BLOCK, fs::file_size(in) - 1)));
        if (!::testing::Test::HasFatalFailure()) {
            act(in);
        }
    };
}

// Grown once the copy has its first block, cut back once the copy has read past the old end: the
// copy holds more bytes than the input ever had at one time.
void grow_and_cut_back(const fs::path& in, const HoldAt& hold_at) {
    const off_t size = static_cast<off_t>(fs::file_size(in));
    ASSERT_NO_FATAL_FAILURE(hold_at(static_cast<off_t>(BLOCK) - 1));
    ASSERT_NO_FATAL_FAILURE(append(in, pattern(4 * BLOCK)));
    ASSERT_NO_FATAL_FAILURE(hold_at(size));
    ASSERT_EQ(truncate(in.c_str(), size), 0);
}

// The input's times. To the nanosecond, and moved by the change as any write moves them (the
// test sets them in the past first, so that a change shows however coarse the clock), or set back
// after it, as a writer covering its tracks would (touch -d, rsync -t); set to a whole second on a
// fine clock, as tar or rsync -t leave them, and set back so; or on a file system that keeps whole
// seconds alone, where any writer within the second the input was written in hides from the size
// and time.
enum class Stamps { moved, nanoseconds, set_to_seconds, seconds };

struct ChangeCase {
    const char* what;
    Stamps stamps;
    bool watch;  // false: inotify_init1 fails, as on a system out of inotify instances
    std::size_t size;
    Change change;
    bool had_output;  // out.zip held an older copy before the run
    bool changed;     // told as changed; otherwise saved
};

constexpr std::size_t LARGE = 16 * BLOCK;
constexpr std::size_t FEW_BLOCKS = 4 * BLOCK + 7;
constexpr std::size_t TWO_BLOCKS = 2 * BLOCK + 7;
// Read in one call, so that no watch is taken.
constexpr std::size_t ONE_BLOCK = BLOCK / 2;
// Attempts at a change within the second the input was written in, on a loaded machine.
constexpr int ATTEMPTS = 5;

class ChangingInput : public HeldRun, public ::testing::WithParamInterface<ChangeCase> {
  protected:
    void SetUp() override {
        HeldRun::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        if (!lease_refusal_missing().empty()) {
            GTEST_SKIP() << lease_refusal_missing();
        }
        if (GetParam().stamps == Stamps::seconds) {
            mount_whole_seconds();
        }
    }

    void TearDown() override {
        if (mounted_) {
            unmount_work(mount_point_);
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

    // Past the start of a second by a little: the input is written, and the run under way, within
    // that second.
    static void wait_for_a_new_second() {
        struct timespec now {};
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec) +
                                    std::chrono::milliseconds(5));
    }

    // One run; false when the change missed the input's second, and proves nothing.
    bool run_once(const ChangeCase& c);

    bool mounted_ = false;
    fs::path mount_point_;
};

bool ChangingInput::run_once(const ChangeCase& c) {
    for (const fs::directory_entry& entry : fs::directory_iterator(work_)) {
        fs::remove_all(entry.path());
    }
    const fs::path in = work_ / "in.zip";
    const std::string data = pattern(c.size);
    if (c.had_output) {
        write_file(work_ / "out.zip", OLD_COPY);
    }
    std::vector<std::string> injected;
    if (!c.watch) {
        injected.emplace_back("inotify_init1:error=EMFILE");
    }
    // Held from its first write, the banner's, before it opens the input, while the input is
    // written: on whole seconds, only the run's start and first blocks come between the write and
    // the change.
    // The lease would tell every change here: these are the checks made where none can be had.
    start_held_run({"in.zip", "out.zip"}, COPYING, injected, refuse_leases);
    if (HasFatalFailure()) {
        return true;
    }
    if (c.stamps == Stamps::seconds) {
        wait_for_a_new_second();
    }
    write_file(in, data);
    EXPECT_EQ(refuse_leases_on(in), "");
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

    // Held just after a write of the copy, the run has yet to read the input again, and to look at
    // it for the last time: the change cannot come too late to be seen.
    const HoldAt hold_at = [this](off_t bytes) { hold_once_copied(work_ / "out.zip", bytes); };
    c.change(in, hold_at);
    if (HasFatalFailure()) {
        return true;
    }
    const bool set_back = c.stamps == Stamps::nanoseconds || c.stamps == Stamps::set_to_seconds;
    if (set_back && fs::exists(in)) {
        set_times(in, old_time, old_time);
    }
    struct stat now {};
    const bool conclusive = c.stamps != Stamps::seconds || stat(in.c_str(), &now) != 0 ||
                            now.st_mtim.tv_sec == at_start.st_mtim.tv_sec;
    // The input as the change left it, under whatever name, beside the copy under way.
    Tree left = tree_of(work_);
    left.erase("out.zip");

    const Result result = complete();
    if (!conclusive) {
        return false;
    }
    EXPECT_EQ(result.out, BANNER + (c.changed ? changed("in.zip") : saved("in.zip", "out.zip")));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    if (!c.changed) {
        left["out.zip"] = data.substr(1);
    } else if (c.had_output) {
        // A file that was there before the run is emptied, not removed.
        left["out.zip"] = "";
    }
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
    return true;
}

TEST_P(ChangingInput, TellsAWriteWhateverTheClockAndKeepsACopyOfAMovedInput) {
    const ChangeCase& c = GetParam();
    // A rewrite in place that neither moves the time nor leaves the size apart is told by the
    // watch alone.
    const bool told_by_the_watch_alone = c.watch && c.changed && c.stamps != Stamps::moved &&
                                         std::string(c.what).rfind("rewritten in place", 0) == 0;
    if (const std::string missing = linux_extra_missing("inotify watch");
        told_by_the_watch_alone && !missing.empty()) {
        GTEST_SKIP() << missing;
    }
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
    MidCopy, ChangingInput,
    ::testing::Values(
        // Any write moves the time; the hold alone is no change.
        ChangeCase{"nothing changes", Stamps::moved, true, LARGE, mid_copy(no_change), false,
                   false},
        ChangeCase{"appended to", Stamps::moved, true, LARGE, mid_copy(append_more), false, true},
        ChangeCase{"truncated to half", Stamps::moved, true, LARGE, mid_copy(truncate_to_half),
                   false, true},
        ChangeCase{"copied bytes rewritten in place", Stamps::moved, true, LARGE,
                   mid_copy(rewrite_copied_bytes), false, true},
        ChangeCase{"rewritten in place within the same second", Stamps::moved, true, LARGE,
                   mid_copy(rewrite_and_keep_the_second), false, true},
        ChangeCase{"removed", Stamps::moved, true, LARGE, mid_copy(remove_input), false, false},
        ChangeCase{"renamed", Stamps::moved, true, LARGE, mid_copy(rename_input), false, false},
        ChangeCase{"its access time set", Stamps::moved, true, LARGE, mid_copy(set_the_access_time),
                   false, false},
        ChangeCase{"appended to over an older copy", Stamps::moved, true, LARGE,
                   mid_copy(append_more), true, true},
        ChangeCase{"rewritten in place over an older copy", Stamps::moved, true, LARGE,
                   mid_copy(rewrite_copied_bytes), true, true},
        ChangeCase{"one block with nothing changed", Stamps::moved, true, ONE_BLOCK,
                   mid_copy(no_change), false, false},
        ChangeCase{"one block appended to", Stamps::moved, true, ONE_BLOCK, mid_copy(append_more),
                   false, true},
        ChangeCase{"one block rewritten in place within the same second", Stamps::moved, true,
                   ONE_BLOCK, mid_copy(rewrite_and_keep_the_second), false, true},
        // The watch tells a write whatever the time; without it, one whose time is set back to
        // the very nanosecond is not seen.
        ChangeCase{"rewritten in place, its time set back", Stamps::nanoseconds, true, FEW_BLOCKS,
                   mid_copy(rewrite_copied_bytes), false, true},
        ChangeCase{"rewritten in place, its whole-second time set back", Stamps::set_to_seconds,
                   true, FEW_BLOCKS, mid_copy(rewrite_copied_bytes), false, true},
        ChangeCase{"rewritten in place, its whole-second time set back, with no watch",
                   Stamps::set_to_seconds, false, FEW_BLOCKS, mid_copy(rewrite_copied_bytes), false,
                   false},
        ChangeCase{"rewritten in place, its time set back, with no watch", Stamps::nanoseconds,
                   false, FEW_BLOCKS, mid_copy(rewrite_copied_bytes), false, false},
        ChangeCase{"grown and cut back, its time set back", Stamps::nanoseconds, true, TWO_BLOCKS,
                   grow_and_cut_back, false, true},
        ChangeCase{"grown and cut back, its time set back, with no watch", Stamps::nanoseconds,
                   false, TWO_BLOCKS, grow_and_cut_back, false, true},
        ChangeCase{"left alone on whole seconds", Stamps::seconds, true, FEW_BLOCKS,
                   mid_copy(no_change), false, false},
        ChangeCase{"rewritten in place within its second", Stamps::seconds, true, FEW_BLOCKS,
                   mid_copy(rewrite_copied_bytes), false, true},
        ChangeCase{"grown and cut back within its second", Stamps::seconds, true, TWO_BLOCKS,
                   grow_and_cut_back, false, true},
        ChangeCase{"grown and cut back within its second, with no watch", Stamps::seconds, false,
                   TWO_BLOCKS, grow_and_cut_back, false, true},
        ChangeCase{"removed on whole seconds", Stamps::seconds, true, FEW_BLOCKS,
                   mid_copy(remove_input), false, false},
        ChangeCase{"renamed on whole seconds", Stamps::seconds, true, FEW_BLOCKS,
                   mid_copy(rename_input), false, false},
        ChangeCase{"its access time set on whole seconds", Stamps::seconds, true, FEW_BLOCKS,
                   mid_copy(set_the_access_time), false, false}),
    case_name<ChangeCase>);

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
