// Races with another program, each won by holding the run at the call the race is about: what the
// other does there, however late or early a loaded machine would let it come, must not turn the
// run's copy or message false.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

using Calls = std::vector<std::string>;

// Whether the last call made is of that name, and its logged text holds every one of words.
bool last_call_is(const Calls& calls, const std::string& name,
                  const std::vector<std::string>& words = {}) {
    if (calls.empty() || calls.back().rfind(name + "(", 0) != 0) {
        return false;
    }
    for (const std::string& word : words) {
        if (calls.back().find(word) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// An open of out.zip that succeeded, with O_EXCL (it created the file) or without.
bool opened_output(const Calls& calls, bool created) {
    return last_call_is(calls, "openat", {"\"out.zip\""}) &&
           (calls.back().find("O_EXCL") != std::string::npos) == created &&
           calls.back().find("= -1") == std::string::npos;
}

// Whether a write failed past the file-size limit: the copy failed, and its clean-up comes next.
bool write_failed(const Calls& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("write(", 0) == 0 && call.find("= -1 EFBIG") != std::string::npos;
    });
}

// Whether the last call asks for a file's status (strace names those calls by word size and C
// library: newfstatat, fstatat64, statx) and its logged text holds every one of words.
bool last_call_is_a_stat(const Calls& calls, const std::vector<std::string>& words) {
    if (calls.empty()) {
        return false;
    }
    const std::string name = calls.back().substr(0, calls.back().find('('));
    return name.find("stat") != std::string::npos && last_call_is(calls, name, words);
}

// Whether the last call looked at the entry out.zip itself, a link not followed, and found it.
bool looked_at_the_output_entry(const Calls& calls) {
    return last_call_is_a_stat(calls, {"\"out.zip\"", "AT_SYMLINK_NOFOLLOW", "= 0"});
}

// Whether the last call moved out.zip aside, to the run's own name for the removal.
bool moved_the_output_aside(const Calls& calls) {
    return last_call_is(calls, "renameat2", {"\"out.zip\"", "RENAME_NOREPLACE", "= 0"});
}

// Whether anyone holds a lock on the file at path: the test's own try for it is refused.
bool locked_by_another(const fs::path& path) {
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return !file.valid() || flock(file.get(), LOCK_EX | LOCK_NB) != 0;
}

class HeldRace;

struct RaceCase {
    const char* what;
    const char* calls;              // the calls the run is held just after
    Tree before;                    // the files in the work directory
    std::vector<std::string> args;  // trimlead's
    bool fails_past_a_block;        // a file-size limit fails the copy after its first block
    // Picks the stop to act at, given the work directory and the calls made so far.
    std::function<bool(const fs::path& work, const Calls& calls)> at;
    // What the other program does while the run is held there.
    std::function<void(HeldRace& test)> meanwhile;
    int status;        // of the held run
    std::string text;  // what it prints after the banner
    Tree after;
};

class HeldRace : public HeldRun, public ::testing::WithParamInterface<RaceCase> {
  public:
    const fs::path& work() const { return work_; }
    pid_t run() const { return run_; }
    using PacedRun::hold_at;
    using PacedRun::run_beside;

  protected:
    pid_t run_ = -1;
};

void limit_to_a_block() {
    limit_file_size(BLOCK);
}

TEST_P(HeldRace, LeavesTheCopyAndTheMessageTrue) {
    const RaceCase& c = GetParam();
    // The races held at the move aside, and the writer whose open the lease tells.
    std::string missing;
    if (std::string(c.calls).find("renameat2") != std::string::npos) {
        missing = linux_extra_missing("renameat2, whose moving aside the race is held at");
    } else if (std::string(c.what).rfind("a writer of the input", 0) == 0) {
        missing = linux_extra_missing("read lease, which a writer's open breaks");
    }
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    make_tree(work_, c.before);
    ASSERT_NO_FATAL_FAILURE(
        run_ = start_held_run(c.args, c.calls, {},
                              c.fails_past_a_block ? limit_to_a_block : std::function<void()>{}));
    ASSERT_NO_FATAL_FAILURE(
        hold_at([&](const Calls& calls) { return c.at(work_, calls); }, "the race's call"));
    ASSERT_NO_FATAL_FAILURE(c.meanwhile(*this));
    if (IsSkipped()) {
        return;
    }

    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + c.text);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(digests(tree_of(work_)), digests(c.after));
}

const std::string DATA = pattern();
const std::string SMALL = "s" + std::string(999, 'a');
const std::string OTHER = "a file the user renames onto the output";

// The user's `mv other.zip out.zip` while the run removes its copy.
void rename_onto_the_output(HeldRace& test) {
    fs::rename(test.work() / "other.zip", test.work() / "out.zip");
}

INSTANTIATE_TEST_SUITE_P(
    AtTheirCall, HeldRace,
    ::testing::Values(
        // Moved once it was opened and before it was claimed: the run starts over with the file
        // the name leads to by then, and the one moved away keeps its bytes; "saved to out.zip"
        // must mean out.zip holds the copy.
        RaceCase{"an output moved before it is claimed",
                 "openat",
                 {{"in.zip", ZIP}, {"out.zip", "an older copy"}, {"elsewhere", "<dir>"}},
                 {"in.zip", "out.zip"},
                 false,
                 [](const fs::path&, const Calls& calls) { return opened_output(calls, false); },
                 [](HeldRace& test) {
                     fs::rename(test.work() / "out.zip", test.work() / "elsewhere" / "y.zip");
                     write_file(test.work() / "out.zip", "another file");
                 },
                 0,
                 saved("in.zip", "out.zip"),
                 {{"in.zip", ZIP},
                  {"out.zip", REPAIRED},
                  {"elsewhere", "<dir>"},
                  {"elsewhere/y.zip", "an older copy"}}},
        // Held between creating the output and locking it, while another run writes its whole,
        // larger copy there and closes it: once it has the lock, the first empties what the other
        // left, and its own shorter copy is all the file holds, as both messages say in turn.
        RaceCase{"a run that locks after another wrote its copy",
                 "openat",
                 {{"small.zip", SMALL}, {"large.zip", DATA}},
                 {"small.zip", "out.zip"},
                 false,
                 [](const fs::path&, const Calls& calls) { return opened_output(calls, true); },
                 [](HeldRace& test) {
                     const Result beside = test.run_beside({"large.zip", "out.zip"});
                     EXPECT_EQ(beside.out, BANNER + saved("large.zip", "out.zip"));
                 },
                 0,
                 saved("small.zip", "out.zip"),
                 {{"small.zip", SMALL}, {"large.zip", DATA}, {"out.zip", SMALL.substr(1)}}},
        // Held just after the close that let its lock go, whole, while another run writes the
        // same output and says saved; then a signal reaches the first. Its copy was done, the
        // file is the other's now: it stays.
        RaceCase{"a signal just after the close",
                 "close",
                 {{"in.zip", DATA}, {"other.zip", ZIP}},
                 {"in.zip", "out.zip"},
                 false,
                 [](const fs::path& work, const Calls& calls) {
                     return last_call_is(calls, "close") &&
                            size_of(work / "out.zip") == static_cast<off_t>(DATA.size() - 1) &&
                            !locked_by_another(work / "out.zip");
                 },
                 [](HeldRace& test) {
                     const Result beside = test.run_beside({"other.zip", "out.zip"});
                     EXPECT_EQ(beside.out, BANNER + saved("other.zip", "out.zip"));
                     EXPECT_EQ(kill(test.run(), SIGTERM), 0);
                 },
                 128 + SIGTERM,
                 "",
                 {{"in.zip", DATA}, {"other.zip", ZIP}, {"out.zip", REPAIRED}}},
        // The output's directory is moved away during the copy and another put in its place: the
        // copy is not under the name given, and it is removed from where it went, by the
        // directory the run holds.
        RaceCase{"a copy whose directory is moved away",
                 "write",
                 {{"in.zip", DATA}, {"d", "<dir>"}},
                 {"in.zip", "d/out.zip"},
                 false,
                 [](const fs::path& work, const Calls&) {
                     return size_of(work / "d" / "out.zip") >= static_cast<off_t>(BLOCK);
                 },
                 [](HeldRace& test) {
                     fs::rename(test.work() / "d", test.work() / "e");
                     fs::create_directory(test.work() / "d");
                     write_file(test.work() / "d" / "out.zip", "another file");
                 },
                 0,
                 not_written("d/out.zip"),
                 {{"in.zip", DATA}, {"d", "<dir>"}, {"d/out.zip", "another file"}, {"e", "<dir>"}}},
        // A directory on the output's path is swapped for a link to another directory once the
        // copy failed, before the run removes it: the run removes its own copy, from the
        // directory it wrote it in, and not the file of the same name in the other one. Anyone
        // who may write the directory above could do it.
        RaceCase{"a directory swapped before the removal",
                 "write",
                 {{"in.zip", DATA}, {"a", "<dir>"}, {"victim/out.zip", "the victim's file"}},
                 {"in.zip", "a/out.zip"},
                 true,
                 [](const fs::path&, const Calls& calls) {
                     return last_call_is(calls, "write", {"= -1 EFBIG"});
                 },
                 [](HeldRace& test) {
                     const fs::path& work = test.work();
                     fs::create_directory_symlink("victim", work / "swap");
                     if (renameat2(AT_FDCWD, (work / "a").c_str(), AT_FDCWD,
                                   (work / "swap").c_str(), RENAME_EXCHANGE) != 0) {
                         GTEST_SKIP() << "this file system cannot exchange two names: "
                                      << std::strerror(errno);
                     }
                 },
                 0,
                 not_written("a/out.zip"),
                 {{"in.zip", DATA},
                  {"a", "-> victim"},
                  {"swap", "<dir>"},
                  {"victim", "<dir>"},
                  {"victim/out.zip", "the victim's file"}}},
        // A file renamed onto the output while the run removes its copy is the user's, at every
        // step of the removal: before it begins, between its look at the name and its move of the
        // entry aside to a name of its own, and after; the copy is gone, and no name of the run's
        // own is left. Emptying a large copy takes a while, and the removal no longer waits on it.
        RaceCase{"a file renamed onto the output as its removal begins",
                 "write",
                 {{"in.zip", DATA}, {"other.zip", OTHER}},
                 {"in.zip", "out.zip"},
                 true,
                 [](const fs::path&, const Calls& calls) {
                     return last_call_is(calls, "write", {"= -1 EFBIG"});
                 },
                 rename_onto_the_output,
                 0,
                 not_written("out.zip"),
                 {{"in.zip", DATA}, {"out.zip", OTHER}}},
        RaceCase{"a file renamed onto the output once its removal looked at it",
                 "write,%%stat",
                 {{"in.zip", DATA}, {"other.zip", OTHER}},
                 {"in.zip", "out.zip"},
                 true,
                 [](const fs::path&, const Calls& calls) {
                     return write_failed(calls) && looked_at_the_output_entry(calls);
                 },
                 rename_onto_the_output,
                 0,
                 not_written("out.zip"),
                 {{"in.zip", DATA}, {"out.zip", OTHER}}},
        RaceCase{"a file renamed onto the output once the copy is moved aside",
                 "write,renameat2",
                 {{"in.zip", DATA}, {"other.zip", OTHER}},
                 {"in.zip", "out.zip"},
                 true,
                 [](const fs::path&, const Calls& calls) { return moved_the_output_aside(calls); },
                 rename_onto_the_output,
                 0,
                 not_written("out.zip"),
                 {{"in.zip", DATA}, {"out.zip", OTHER}}},
        // The signal handler removes the copy the same way.
        RaceCase{"a file renamed onto the output while a signal removes the copy",
                 "write,renameat2",
                 {{"in.zip", DATA}, {"other.zip", OTHER}},
                 {"in.zip", "out.zip"},
                 false,
                 [](const fs::path& work, const Calls&) {
                     return size_of(work / "out.zip") >= static_cast<off_t>(BLOCK);
                 },
                 [](HeldRace& test) {
                     EXPECT_EQ(kill(test.run(), SIGTERM), 0);
                     ASSERT_NO_FATAL_FAILURE(
                         test.hold_at(moved_the_output_aside, "the handler moves the copy aside"));
                     rename_onto_the_output(test);
                 },
                 128 + SIGTERM,
                 "",
                 {{"in.zip", DATA}, {"out.zip", OTHER}}},
        // A link that led nowhere at the run's first open, pointed at an existing empty file
        // before its second, which creates the file where the link leads nowhere: that file was
        // there before the run opened it, and a failed run leaves it.
        RaceCase{
            "a link pointed at an existing empty file just before the run opens it",
            "openat",
            {{"in.zip", DATA},
             {"d", "<dir>"},
             {"d/empty.zip", ""},
             {"out.zip", "-> d/missing.zip"}},
            {"in.zip", "out.zip"},
            true,
            [](const fs::path&, const Calls& calls) {
                return last_call_is(calls, "openat", {"\"out.zip\"", "O_EXCL", "= -1 EEXIST"});
            },
            [](HeldRace& test) {
                fs::remove(test.work() / "out.zip");
                fs::create_symlink("d/empty.zip", test.work() / "out.zip");
            },
            0,
            not_written("out.zip"),
            {{"in.zip", DATA}, {"d", "<dir>"}, {"d/empty.zip", ""}, {"out.zip", "-> d/empty.zip"}}},
        // A writer opens the input while the run opens an existing output: the lease it breaks
        // was not broken by the output's open, and the output, which shows nothing of the input,
        // is no view of it. The run says what happened, and leaves the output as it was.
        RaceCase{"a writer of the input while the output is opened",
                 "openat",
                 {{"in.zip", DATA}, {"out.zip", "an older copy"}},
                 {"in.zip", "out.zip"},
                 false,
                 [](const fs::path&, const Calls& calls) {
                     return last_call_is(calls, "openat", {"\"out.zip\"", "O_EXCL", "= -1 EEXIST"});
                 },
                 [](HeldRace& test) {
                     // Refused at once while the lease is broken, as the kernel's rule is.
                     const Descriptor writer(
                         open((test.work() / "in.zip").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                     EXPECT_FALSE(writer.valid());
                 },
                 0,
                 changed("in.zip"),
                 {{"in.zip", DATA}, {"out.zip", "an older copy"}}}),
    case_name<RaceCase>);

// What stays of the removal's gap: a file renamed onto the output between the run's look at the
// name and its move of the entry aside is moved aside itself, and put back; should yet another
// file take the name in that instant, the first stays beside it, under the name the run moved it
// to, and the run removes neither.
TEST_F(HeldRun, AFileMovedAsideStaysThereWhenAnotherTakesItsName) {
    if (const std::string missing = linux_extra_missing("renameat2, which moves the copy aside");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    make_tree(work_, {{"in.zip", DATA}, {"other.zip", OTHER}});
    const pid_t run =
        start_held_run({"in.zip", "out.zip"}, "write,%%stat,renameat2", {}, limit_to_a_block);
    ASSERT_GT(run, 0);
    ASSERT_NO_FATAL_FAILURE(hold_at(
        [](const Calls& calls) { return write_failed(calls) && looked_at_the_output_entry(calls); },
        "the removal's look at the output"));
    struct stat copy {};
    ASSERT_EQ(stat((work_ / "out.zip").c_str(), &copy), 0);
    fs::rename(work_ / "other.zip", work_ / "out.zip");
    ASSERT_NO_FATAL_FAILURE(hold_at(moved_the_output_aside, "the removal's move aside"));
    write_file(work_ / "out.zip", "a third file");

    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + not_written("out.zip"));
    EXPECT_EQ(result.status, 0);
    const std::string aside = ".trimlead-" + std::to_string(run) + "-" +
                              std::to_string(static_cast<unsigned long long>(copy.st_ino)) +
                              ".removing";
    EXPECT_EQ(digests(tree_of(work_)),
              digests(Tree{{"in.zip", DATA}, {"out.zip", "a third file"}, {aside, OTHER}}));
}

}  // namespace
