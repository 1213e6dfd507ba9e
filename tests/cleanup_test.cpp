// Cuts a copy short, by a file-size limit or by each signal, and checks that only the very file
// the run created is removed, a file that was there before only emptied, whatever kind of output
// it wrote, and everything else is left.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// One kind of output, cut short by one trigger: signal is the one sent, or 0 for the file-size
// limit. Every run is paced the same way: the test feeds STALL_AT bytes through a FIFO, waits
// until the output holds all of them but the stray byte, does what meanwhile does, and then
// either sends the signal or feeds one byte more, which the limit refuses. The limit is set only
// in the runs it cuts, so that a signal finds a run as a user starts it.
struct CutCase {
    std::string what;
    int signal;
    std::function<void(const fs::path& dir)> before;
    std::function<void(const fs::path& dir)> meanwhile;  // while the copy stalls
    Tree after;                                          // what is left beside the input FIFO
};

// The limit sits where the copy stalls: the output may reach it, and the next byte is refused.
constexpr std::size_t LIMIT = STALL_AT - 1;

class CutShort : public PacedRun, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutShort, RemovesTheCopyAndLeavesExactlyTheseFiles) {
    const CutCase& c = GetParam();
    const std::string data = pattern(STALL_AT + 1);  // the last byte is the one past the stall
    c.before(work_);
    const std::function<void()> limit = [] { limit_file_size(LIMIT); };
    ASSERT_NO_FATAL_FAILURE(stall_mid_copy(data, c.signal == 0 ? limit : nullptr));
    c.meanwhile(work_);

    Tree after = c.after;
    after["in.fifo"] = "<fifo>";
    if (c.signal != 0) {
        expect_interrupted(c.signal, after);
        return;
    }
    // Under a file-size limit the write fails with EFBIG instead of the process being killed:
    // the run reports it and removes the partial copy.
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(STALL_AT)));
    const Result result = complete("after a write past the limit");
    EXPECT_EQ(result.out, BANNER + not_written("out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), after);
}

// Every kind once cut by the file-size limit, and once by each signal.
std::vector<CutCase> by_every_trigger(const std::vector<CutCase>& kinds) {
    std::vector<CutCase> all;
    for (CutCase c : kinds) {
        c.what += " by the file-size limit";
        c.signal = 0;
        all.push_back(c);
    }
    for (const CutCase& c : by_every_signal(kinds)) {
        all.push_back(c);
    }
    return all;
}

// out.zip leads to a link 12 directories of 200 bytes down, whose text goes up again and 9
// directories down to a file that is not there yet: joined to its link's directory, that text is
// longer than the system takes in one name, though each piece is shorter.
const std::string LINK_DIR = [] {
    std::string path(200, 'd');
    for (int part = 1; part < 12; ++part) {
        path += "/" + std::string(200, 'd');
    }
    return path;
}();
const std::string TARGET_DIR = [] {
    std::string path(200, 't');
    for (int part = 1; part < 9; ++part) {
        path += "/" + std::string(200, 't');
    }
    return path;
}();
const std::string LONG_TEXT = [] {
    std::string text;
    for (int up = 0; up < 12; ++up) {
        text += "../";
    }
    return text + TARGET_DIR + "/real.zip";
}();

void make_long_link(const fs::path& dir) {
    fs::create_directories(dir / LINK_DIR);
    fs::create_directories(dir / TARGET_DIR);
    fs::create_symlink(LINK_DIR + "/hop", dir / "out.zip");
    fs::create_symlink(LONG_TEXT, dir / LINK_DIR / "hop");
}

// What make_long_link made, which the removal of the copy leaves.
Tree long_link() {
    Tree tree{{"out.zip", "-> " + LINK_DIR + "/hop"}, {LINK_DIR + "/hop", "-> " + LONG_TEXT}};
    for (const std::string& path : {LINK_DIR, TARGET_DIR}) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            tree[path.substr(0, slash)] = "<dir>";
        }
        tree[path] = "<dir>";
    }
    return tree;
}

constexpr const char* OLD_COPY = "bytes of an older copy";
constexpr const char* OTHER_FILE = "a file that is not trimlead's";

INSTANTIATE_TEST_SUITE_P(
    Outputs, CutShort,
    ::testing::ValuesIn(by_every_trigger({
        {"a new output", 0, nothing, nothing, {}},
        // A file that was there before the run is emptied, never removed: its bytes were
        // replaced once the copy began, and its name, inode and links are its owner's.
        {"an output that held bytes",
         0,
         [](const fs::path& dir) { write_file(dir / "out.zip", OLD_COPY); },
         nothing,
         {{"out.zip", ""}}},
        // Another hard link to the emptied output is left empty, not with half a copy.
        {"an output that held bytes with another hard link",
         0,
         [](const fs::path& dir) {
             write_file(dir / "out.zip", OLD_COPY);
             fs::create_hard_link(dir / "out.zip", dir / "other.zip");
         },
         nothing,
         {{"out.zip", ""}, {"other.zip", ""}}},
        // Written through a link, the file the link leads to is what is emptied; the link is the
        // user's.
        {"a link to an output that held bytes",
         0,
         [](const fs::path& dir) {
             write_file(dir / "real.zip", OLD_COPY);
             fs::create_symlink("real.zip", dir / "out.zip");
         },
         nothing,
         {{"out.zip", "-> real.zip"}, {"real.zip", ""}}},
        // A link that leads nowhere, as one whose file a failed run removed, gets its file
        // created; that file is removed again, not the link.
        {"a link that leads nowhere",
         0,
         [](const fs::path& dir) {
             fs::create_directory(dir / "d");
             fs::create_symlink("d/missing.zip", dir / "out.zip");
         },
         nothing,
         {{"d", "<dir>"}, {"out.zip", "-> d/missing.zip"}}},
        // Removed from where the links lead, found from the last link's directory.
        {"a link whose joined path is longer than the system takes", 0, make_long_link, nothing,
         long_link()},
        // Only the very file the run wrote is removed, not whatever bears its name by then; the
        // copy moved away is left empty, never half-written.
        {"a file put under the output name meanwhile",
         0,
         nothing,
         [](const fs::path& dir) {
             fs::rename(dir / "out.zip", dir / "moved.zip");
             write_file(dir / "out.zip", OTHER_FILE);
         },
         {{"moved.zip", ""}, {"out.zip", OTHER_FILE}}},
        {"the output moved away meanwhile",
         0,
         nothing,
         [](const fs::path& dir) { fs::rename(dir / "out.zip", dir / "moved.zip"); },
         {{"moved.zip", ""}}},
    })),
    case_name<CutCase>);

}  // namespace
