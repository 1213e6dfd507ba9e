// Cuts a copy short, by a file-size limit or by each signal, and checks that only the very file
// the run created is removed, a file that was there before only emptied, whatever kind of output
// it wrote, and everything else is left.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
        // created. The kernel does not tell that file from one another user pointed the link at
        // in the meanwhile: it is emptied, not removed, and so is the link.
        {"a link that leads nowhere",
         0,
         [](const fs::path& dir) {
             fs::create_directory(dir / "d");
             fs::create_symlink("d/missing.zip", dir / "out.zip");
         },
         nothing,
         {{"d", "<dir>"}, {"d/missing.zip", ""}, {"out.zip", "-> d/missing.zip"}}},
        // Found from the last link's directory, where the links lead, and emptied there.
        {"a link whose joined path is longer than the system takes", 0, make_long_link, nothing,
         [] {
             Tree tree = long_link();
             tree[TARGET_DIR + "/real.zip"] = "";
             return tree;
         }()},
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

// A failed run over what its output name leads to, failed by the file-size limit or ended by
// SIGTERM once the copy holds a block: a file the run created is removed (one made where a link
// led nowhere is emptied, for it cannot be told from one that was there); one that was there
// before, which the run's user may not own nor be able to remove (a link into another directory,
// say), was emptied for the copy and is left so, the very file with its owner, mode and links.
struct BeforeCase {
    std::string what;
    int signal;
    Tree before;            // beside in.zip
    std::string file;       // what out.zip leads to
    bool existed;           // file was there before the run
    std::string hard_link;  // another name of file made before the run, if any
    Tree after;             // beside in.zip
};

class FailedRun : public PacedRun, public ::testing::WithParamInterface<BeforeCase> {};

void limit_to_a_block() {
    limit_file_size(BLOCK);
}

TEST_P(FailedRun, RemovesOnlyAFileItCreated) {
    const BeforeCase& c = GetParam();
    if (c.signal != 0 && !strace_works()) {
        GTEST_SKIP() << "holding a run at its calls needs strace, allowed to trace";
    }
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    make_tree(work_, c.before);
    const fs::path file = work_ / c.file;
    if (!c.hard_link.empty()) {
        fs::create_hard_link(file, work_ / c.hard_link);
    }
    struct stat before {};
    if (c.existed) {
        // Root's run over another user's file, where the tests run as root.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        ASSERT_EQ(stat(file.c_str(), &before), 0);
    }

    if (c.signal == 0) {
        Io io;
        io.in_child = limit_to_a_block;
        expect_run({"in.zip", "out.zip"}, not_written("out.zip"), io);
    } else {
        pid_t run = -1;
        ASSERT_NO_FATAL_FAILURE(run = start_held_run({"in.zip", "out.zip"}));
        ASSERT_NO_FATAL_FAILURE(hold_once_copied(file, static_cast<off_t>(BLOCK)));
        ASSERT_EQ(kill(run, c.signal), 0);
        const Result result = complete("after the signal");
        EXPECT_EQ(result.out, BANNER);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 128 + c.signal);
    }

    Tree after = c.after;
    after["in.zip"] = data;
    EXPECT_EQ(digests(tree_of(work_)), digests(after));
    struct stat left {};
    if (!c.existed) {
        if (c.after.count(c.file) == 0) {
            EXPECT_NE(lstat(file.c_str(), &left), 0) << "the file the run created is left";
        }
        return;
    }
    ASSERT_EQ(stat(file.c_str(), &left), 0) << "the file that was there before is gone";
    EXPECT_EQ(left.st_size, 0);
    EXPECT_EQ(left.st_dev, before.st_dev);
    EXPECT_EQ(left.st_ino, before.st_ino);
    EXPECT_EQ(left.st_uid, before.st_uid);
    EXPECT_EQ(left.st_gid, before.st_gid);
    EXPECT_EQ(left.st_mode, before.st_mode);
    EXPECT_EQ(left.st_nlink, before.st_nlink);
}

std::vector<BeforeCase> by_the_limit_and_a_signal(const std::vector<BeforeCase>& cases) {
    std::vector<BeforeCase> all;
    for (BeforeCase c : cases) {
        all.push_back(c);
        c.what += " by SIGTERM";
        c.signal = SIGTERM;
        all.push_back(c);
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailedRun,
    ::testing::ValuesIn(by_the_limit_and_a_signal({
        {"an existing file reached through a link into another directory",
         0,
         {{"elsewhere/real.zip", OLD_COPY}, {"out.zip", "-> elsewhere/real.zip"}},
         "elsewhere/real.zip",
         true,
         "elsewhere/second.zip",
         {{"elsewhere", "<dir>"},
          {"elsewhere/real.zip", ""},
          {"elsewhere/second.zip", ""},
          {"out.zip", "-> elsewhere/real.zip"}}},
        // An empty file is no new one either.
        {"an existing empty file reached through a link",
         0,
         {{"elsewhere/real.zip", ""}, {"out.zip", "-> elsewhere/real.zip"}},
         "elsewhere/real.zip",
         true,
         "",
         {{"elsewhere", "<dir>"},
          {"elsewhere/real.zip", ""},
          {"out.zip", "-> elsewhere/real.zip"}}},
        {"a file it created", 0, {}, "out.zip", false, "", {}},
        // Made where a link led nowhere, it cannot be told from a file another user pointed the
        // link at meanwhile: left emptied, as such a file would be.
        {"a file made where a link led nowhere",
         0,
         {{"elsewhere", "<dir>"}, {"out.zip", "-> elsewhere/new.zip"}},
         "elsewhere/new.zip",
         false,
         "",
         {{"elsewhere", "<dir>"}, {"elsewhere/new.zip", ""}, {"out.zip", "-> elsewhere/new.zip"}}},
    })),
    case_name<BeforeCase>);

}  // namespace
