// The input's watch on its own, on a real file: which changes it tells and which it leaves out.
#include "repair/input_watch.h"
#include "tests/case_name.h"
#include "tests/harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

namespace fs = std::filesystem;

const std::string DATA = "the bytes of a damaged archive, some of them copied already";

// Being void lets this use ASSERT, whose failure returns only from the helper. The flush hands the
// bytes to the kernel before the check, so a failed write is told here. An existing file is
// emptied in place, not replaced by a new one.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    ASSERT_TRUE(file.flush()) << path;
}

// Neither creates nor empties the file: the path must exist, and only the bytes from the offset on
// are overwritten. With the offsets used here the file keeps its length.
void write_at(const fs::path& path, const std::string& bytes, off_t at) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

void set_times(const fs::path& path, const struct timespec& access,
               const struct timespec& modification) {
    const struct timespec times[2] = {access, modification};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// UTIME_OMIT in the nanoseconds tells utimensat to leave that time as it stands; the seconds
// beside it are then ignored.
constexpr struct timespec OMIT = {0, UTIME_OMIT};

// What happens to a file once it is open, before and after its watch is taken.
struct WatchedFileCase {
    const char* what;
    // May be null, for nothing to do; the test checks it before the call.
    std::function<void(const fs::path& in)> before;  // between the open and the watch
    std::function<void(const fs::path& in)> after;
    // What written() must answer once both steps are done.
    bool written;
};

// A scratch directory of the test's own, holding in.zip.
class WatchedFile : public ::testing::TestWithParam<WatchedFileCase> {
  protected:
    void SetUp() override {
        // mkdtemp puts the name it chose in place of the X's, so it needs a string it can change,
        // and dir_ is taken from that only afterwards.
        std::string name = (fs::temp_directory_path() / "trimlead-watch-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// The descriptor is opened before any change and handed to the watch in place of a path, so a case
// can move the name to another file and still expect the answer for the file first opened.
TEST_P(WatchedFile, TellsWritesToTheOpenFileAndNothingElse) {
    const WatchedFileCase& c = GetParam();
    const fs::path in = dir_ / "in.zip";
    write_file(in, DATA);
    const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.before) {
        // A fatal failure inside a step returns only from that step; this wrapper ends the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(c.before(in));
    }
    InputWatch watch;
    if (!watch.start(fd)) {
        EXPECT_EQ(close(fd), 0);
        const std::string missing = linux_extra_missing("inotify watch");
        GTEST_SKIP() << (missing.empty() ? "no inotify watch to be had here" : missing);
    }
    ASSERT_NO_FATAL_FAILURE(c.after(in));
    // The watch's own process reads the file, as the copy does.
    char bytes[16];
    // Reads to the end, 59 bytes as 16, 16, 16 and 11, then 0. These reads come before written()
    // is asked, so a watch that took reading for writing would fail the false cases.
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    EXPECT_EQ(watch.written(), c.written);
    EXPECT_EQ(close(fd), 0);
}

void nothing_more(const fs::path&) {}

// Puts "bytes of" back at offset 4, where it already stands: comparing contents or size would show
// no change, yet it is a write.
void rewrite_with_the_same_bytes(const fs::path& in) {
    write_at(in, DATA.substr(4, 8), 4);
}

// Goes from 59 bytes to 63 and back to 59, so the size at the end tells nothing.
void grow_and_cut_back(const fs::path& in) {
    const off_t size = static_cast<off_t>(fs::file_size(in));
    const int fd = open(in.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "more", 4), 4);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(truncate(in.c_str(), size), 0);
}

// Both names lead to one inode, so a write by the second name changes the file held open.
void write_through_a_hard_link(const fs::path& in) {
    fs::create_hard_link(in, in.parent_path() / "link.zip");
    write_at(in.parent_path() / "link.zip", "!", 0);
}

void rename_then_write(const fs::path& in) {
    fs::rename(in, in.parent_path() / "moved.zip");
    write_at(in.parent_path() / "moved.zip", "!", 0);
}

void rename_away(const fs::path& in) {
    fs::rename(in, in.parent_path() / "moved.zip");
}

// Only the name goes: the test's open descriptor keeps the file itself alive, its bytes unchanged.
void remove_it(const fs::path& in) {
    ASSERT_EQ(unlink(in.c_str()), 0);
}

void set_the_access_time(const fs::path& in) {
    set_times(in, {1, 0}, OMIT);
}

void set_both_times_back(const fs::path& in) {
    set_times(in, {1, 0}, {1, 0});
}

void change_the_mode(const fs::path& in) {
    ASSERT_EQ(chmod(in.c_str(), 0400), 0);
}

// Another file under the input's name: what the name leads to is not the file open.
void replace_under_its_name(const fs::path& in) {
    // The rename must come first: write_file would otherwise empty and rewrite the very file the
    // test holds open, instead of making a new one.
    fs::rename(in, in.parent_path() / "moved.zip");
    write_file(in, "another file");
}

// After replace_under_its_name, the input's name leads to the new file, so this write must not be
// told.
void write_the_replacement(const fs::path& in) {
    write_at(in, "!", 0);
}

// Needs replace_under_its_name to have run before it, since that is what gives the open file the
// name moved.zip.
void write_the_file_open(const fs::path& in) {
    write_at(in.parent_path() / "moved.zip", "!", 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WatchedFile,
    ::testing::Values(
        WatchedFileCase{"only read", nullptr, nothing_more, false},
        WatchedFileCase{"rewritten with the same bytes", nullptr, rewrite_with_the_same_bytes,
                        true},
        WatchedFileCase{"grown and cut back", nullptr, grow_and_cut_back, true},
        WatchedFileCase{"written through a hard link", nullptr, write_through_a_hard_link, true},
        WatchedFileCase{"renamed then written", nullptr, rename_then_write, true},
        WatchedFileCase{"renamed", nullptr, rename_away, false},
        WatchedFileCase{"removed", nullptr, remove_it, false},
        WatchedFileCase{"its access time set", nullptr, set_the_access_time, false},
        WatchedFileCase{"both its times set back", nullptr, set_both_times_back, false},
        WatchedFileCase{"its mode changed", nullptr, change_the_mode, false},
        WatchedFileCase{"replaced under its name before the watch, then written",
                        replace_under_its_name, write_the_file_open, true},
        WatchedFileCase{"replaced under its name before the watch, the new file written",
                        replace_under_its_name, write_the_replacement, false}),
    case_name<WatchedFileCase>);

}  // namespace
