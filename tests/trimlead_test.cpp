// Runs the built trimlead in a scratch directory and checks what it prints and the files it leaves.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

struct UsageCase {
    const char* what;
    std::vector<std::string> args;
    std::string usage;
};

class Usage : public Trimlead, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, PrintsBannerAndUsageAndTouchesNoFile) {
    const Tree files{{"a", ZIP}, {"b", "bytes of b"}, {"c", "bytes of c"}};
    make_tree(work_, files);
    expect_run(GetParam().args, GetParam().usage);
    EXPECT_EQ(tree_of(work_), files);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Usage,
    ::testing::Values(UsageCase{"no name", {}, USAGE_NO_NAME},
                      UsageCase{"three names", {"a", "b", "c"}, USAGE_TOO_MANY_NAMES},
                      UsageCase{"four names", {"a", "b", "c", "d"}, USAGE_TOO_MANY_NAMES}),
    case_name<UsageCase>);

// One run on a prepared directory: the message it prints and exactly the files it leaves.
struct FileCase {
    const char* what;
    Tree before;
    std::vector<std::string> args;
    std::string message;
    Tree after;
};

class Files : public Trimlead, public ::testing::WithParamInterface<FileCase> {};

TEST_P(Files, PrintsOneMessageAndLeavesExactlyTheseFiles) {
    const FileCase& c = GetParam();
    SCOPED_TRACE(c.what);
    make_tree(work_, c.before);
    expect_run(c.args, c.message);
    EXPECT_EQ(tree_of(work_), c.after);
}

const std::string DIR_PART(150, 'd');
const std::string LONG_DIR = DIR_PART + "/" + DIR_PART;
const std::string NAME_250(250, 'n');

INSTANTIATE_TEST_SUITE_P(
    Repairs, Files,
    ::testing::Values(FileCase{"one name",
                               {{"file.zip", ZIP}},
                               {"file.zip"},
                               saved("file.zip", "Fixed_file.zip"),
                               {{"file.zip", ZIP}, {"Fixed_file.zip", REPAIRED}}},
                      FileCase{"two names",
                               {{"file.zip", ZIP}},
                               {"file.zip", "fixed.zip"},
                               saved("file.zip", "fixed.zip"),
                               {{"file.zip", ZIP}, {"fixed.zip", REPAIRED}}},
                      FileCase{"a one-byte input leaves an empty copy",
                               {{"one", "X"}},
                               {"one", "out"},
                               saved("one", "out"),
                               {{"one", "X"}, {"out", ""}}},
                      FileCase{"a two-byte input",
                               {{"ab", "AB"}},
                               {"ab", "out"},
                               saved("ab", "out"),
                               {{"ab", "AB"}, {"out", "B"}}},
                      FileCase{"a genuine first byte is dropped all the same",
                               {{"ok.zip", "PK\x03\x04"}},
                               {"ok.zip"},
                               saved("ok.zip", "Fixed_ok.zip"),
                               {{"ok.zip", "PK\x03\x04"}, {"Fixed_ok.zip", "K\x03\x04"}}},
                      FileCase{"an existing longer output is replaced",
                               {{"file.zip", ZIP}, {"fixed.zip", std::string(5000, 'o')}},
                               {"file.zip", "fixed.zip"},
                               saved("file.zip", "fixed.zip"),
                               {{"file.zip", ZIP}, {"fixed.zip", REPAIRED}}},
                      FileCase{"the prefix goes before the directory part",
                               {{"dl/file.zip", ZIP}, {"Fixed_dl", "<dir>"}},
                               {"dl/file.zip"},
                               saved("dl/file.zip", "Fixed_dl/file.zip"),
                               {{"dl", "<dir>"},
                                {"dl/file.zip", ZIP},
                                {"Fixed_dl", "<dir>"},
                                {"Fixed_dl/file.zip", REPAIRED}}},
                      FileCase{"names are printed as they stand, never as a format",
                               {{"%s%n%x.zip", ZIP}},
                               {"%s%n%x.zip"},
                               saved("%s%n%x.zip", "Fixed_%s%n%x.zip"),
                               {{"%s%n%x.zip", ZIP}, {"Fixed_%s%n%x.zip", REPAIRED}}},
                      FileCase{"control bytes in a name are printed as escapes",
                               {{"a\033[2J\t.zip", ZIP}},
                               {"a\033[2J\t.zip", "out\n.zip"},
                               saved("a\\033[2J\\t.zip", "out\\n.zip"),
                               {{"a\033[2J\t.zip", ZIP}, {"out\n.zip", REPAIRED}}},
                      FileCase{"an output name over 255 bytes is used whole",
                               {{"file.zip", ZIP}, {LONG_DIR, "<dir>"}},
                               {"file.zip", LONG_DIR + "/fixed.zip"},
                               saved("file.zip", LONG_DIR + "/fixed.zip"),
                               {{"file.zip", ZIP},
                                {DIR_PART, "<dir>"},
                                {LONG_DIR, "<dir>"},
                                {LONG_DIR + "/fixed.zip", REPAIRED}}}),
    case_name<FileCase>);

INSTANTIATE_TEST_SUITE_P(
    Refusals, Files,
    ::testing::Values(
        FileCase{"a missing input", {}, {"missing.zip"}, not_opened("missing.zip"), {}},
        FileCase{"an empty input name", {}, {""}, not_opened(""), {}},
        FileCase{
            "a directory as input", {{"d", "<dir>"}}, {"d"}, not_opened("d"), {{"d", "<dir>"}}},
        FileCase{"a directory as output",
                 {{"file.zip", ZIP}, {"d", "<dir>"}},
                 {"file.zip", "d"},
                 not_created("d"),
                 {{"file.zip", ZIP}, {"d", "<dir>"}}},
        FileCase{"a missing Fixed_dl directory",
                 {{"dl/file.zip", ZIP}},
                 {"dl/file.zip"},
                 not_created("Fixed_dl/file.zip"),
                 {{"dl", "<dir>"}, {"dl/file.zip", ZIP}}},
        FileCase{"an output name the system finds too long",
                 {{NAME_250, ZIP}},
                 {NAME_250},
                 not_created("Fixed_" + NAME_250),
                 {{NAME_250, ZIP}}},
        FileCase{"an empty input", {{"e.zip", ""}}, {"e.zip"}, empty("e.zip"), {{"e.zip", ""}}},
        // Reading a process's memory from address 0 fails at once with an I/O error.
        FileCase{"an input that fails to read leaves no output",
                 {},
                 {"/proc/self/mem", "out.zip"},
                 not_read("/proc/self/mem"),
                 {}},
        // A line that starts with "Data in file" is what scripts look for.
        FileCase{"a name cannot fake an outcome line",
                 {{"x\nData in file a.zip saved to b.zip.\n.zip", ""}},
                 {"x\nData in file a.zip saved to b.zip.\n.zip"},
                 empty("x\\nData in file a.zip saved to b.zip.\\n.zip"),
                 {{"x\nData in file a.zip saved to b.zip.\n.zip", ""}}},
        FileCase{"an empty input leaves an existing output as it was",
                 {{"e.zip", ""}, {"old.zip", "old"}},
                 {"e.zip", "old.zip"},
                 empty("e.zip"),
                 {{"e.zip", ""}, {"old.zip", "old"}}}),
    case_name<FileCase>);

// The output names the input under some spelling: refused, and every byte of the input kept.
struct SameFileCase {
    const char* what;
    std::function<void(const fs::path& dir)> setup;
    std::vector<std::string> args;  // "@" stands for the work directory's absolute path
    bool stdin_from_input;
    Tree links;  // what setup adds beside the input
};

class SameFile : public Trimlead, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFile, IsRefusedAndTheInputKept) {
    const SameFileCase& c = GetParam();
    SCOPED_TRACE(c.what);
    write_file(work_ / "f.zip", ZIP);
    c.setup(work_);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        if (arg[0] == '@') {
            arg = work_.string() + arg.substr(1);
        }
    }
    Io io;
    Descriptor input;
    if (c.stdin_from_input) {
        input.reset(open((work_ / "f.zip").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(input.valid());
        io.in = input.get();
    }
    const std::string output = args.size() == 2 ? args[1] : "Fixed_" + args[0];
    expect_run(args, same_file(args[0], output), io);
    Tree expected = c.links;
    expected["f.zip"] = ZIP;
    EXPECT_EQ(tree_of(work_), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SameFile,
    ::testing::Values(
        SameFileCase{"the same name", nothing, {"f.zip", "f.zip"}, false, {}},
        SameFileCase{"a dot spelling", nothing, {"f.zip", "./f.zip"}, false, {}},
        SameFileCase{"an absolute path", nothing, {"f.zip", "@/f.zip"}, false, {}},
        SameFileCase{
            "a hard link",
            [](const fs::path& dir) { fs::create_hard_link(dir / "f.zip", dir / "h.zip"); },
            {"f.zip", "h.zip"},
            false,
            {{"h.zip", ZIP}}},
        SameFileCase{"a symbolic link",
                     [](const fs::path& dir) { fs::create_symlink("f.zip", dir / "s.zip"); },
                     {"f.zip", "s.zip"},
                     false,
                     {{"s.zip", "-> f.zip"}}},
        SameFileCase{"a link under the derived name",
                     [](const fs::path& dir) { fs::create_symlink("f.zip", dir / "Fixed_f.zip"); },
                     {"f.zip"},
                     false,
                     {{"Fixed_f.zip", "-> f.zip"}}},
        SameFileCase{"/dev/stdin redirected from the input as input",
                     nothing,
                     {"/dev/stdin", "f.zip"},
                     true,
                     {}},
        SameFileCase{"/dev/stdin redirected from the input as output",
                     nothing,
                     {"f.zip", "/dev/stdin"},
                     true,
                     {}}),
    case_name<SameFileCase>);

TEST_F(Trimlead, RepairsFromAFifo) {
    const std::string data = pattern();
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    std::thread writer([&] { write_file(work_ / "in.fifo", data); });
    expect_run({"in.fifo", "out.zip"}, saved("in.fifo", "out.zip"));
    writer.join();
    EXPECT_EQ(tree_of(work_), (Tree{{"in.fifo", "<fifo>"}, {"out.zip", data.substr(1)}}));
}

// A failed write is reported, and only a regular file is removed afterwards.
TEST_F(Trimlead, ReportsAFullDeviceAndLeavesIt) {
    const Tree files{{"big.zip", pattern()}};
    make_tree(work_, files);
    expect_run({"big.zip", "/dev/full"}, not_written("/dev/full"));
    EXPECT_EQ(tree_of(work_), files);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(Trimlead, ReportsAFifoWhoseReaderLeftAndLeavesIt) {
    const std::string data = pattern();
    write_file(work_ / "big.zip", data);
    ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
    // The reader leaves as soon as it came, before a byte is read.
    std::thread reader(
        [&] { const Descriptor left(open((work_ / "out.fifo").c_str(), O_RDONLY | O_CLOEXEC)); });
    expect_run({"big.zip", "out.fifo"}, not_written("out.fifo"));
    reader.join();
    EXPECT_EQ(tree_of(work_), (Tree{{"big.zip", data}, {"out.fifo", "<fifo>"}}));
}

// `trimlead a b | true`: nobody reads the messages, yet the copy is made and the status stays 0.
struct UnreadCase {
    const char* what;
    std::function<Descriptor()> open_stdout;
};

class UnreadStandardOutput : public Trimlead, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(UnreadStandardOutput, DoesNotStopTheRepair) {
    const Descriptor out = GetParam().open_stdout();
    ASSERT_TRUE(out.valid());
    write_file(work_ / "file.zip", ZIP);
    Io io;
    io.out = out.get();
    const Result result = run({"file.zip", "fixed.zip"}, io);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"file.zip", ZIP}, {"fixed.zip", REPAIRED}}));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnreadStandardOutput,
    // The pipe's read end is closed with the rest of the pipe: only the write end is kept.
    ::testing::Values(UnreadCase{"a pipe whose reader left", [] { return make_pipe().write; }},
                      UnreadCase{
                          "/dev/full",
                          [] { return Descriptor(open("/dev/full", O_WRONLY | O_CLOEXEC)); }}),
    case_name<UnreadCase>);

// For Io::in_child: a write past the first block fails, so the copy of a larger input fails
// part-way.
void limit_to_a_block() {
    limit_file_size(BLOCK);
}

// Root, or any process allowed to override permissions, may read and write anything: the checks
// of access then run trimlead as the ordinary user nobody. Each mode they set is the same for the
// owner, the group and the others, so that it does not matter who owns the files, the test or
// nobody.
class Access : public Trimlead {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
        // A file that no one may read: whoever still reads it overrides permissions.
        const int probe =
            open((work_ / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
        ASSERT_GE(probe, 0);
        ASSERT_EQ(close(probe), 0);
        if (run_command({"cat", "probe"}).status == 0) {
            io_.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            Io dropped;
            dropped.prefix = io_.prefix;
            const bool drops = run_command({"true"}, dropped).status == 0 &&
                               run_command({"cat", "probe"}, dropped).status != 0;
            if (!drops) {
                GTEST_SKIP() << "this process overrides permissions, and setpriv cannot run "
                                "trimlead as the ordinary user nobody here";
            }
            ASSERT_NO_FATAL_FAILURE(run_a_copy_others_can_reach());
            if (run({}, dropped).status != 0) {
                GTEST_SKIP() << "the ordinary user nobody cannot reach a copy of trimlead in "
                             << base_ << " (TMPDIR is closed to others)";
            }
        }
        ASSERT_EQ(unlink((work_ / "probe").c_str()), 0);
    }
    Io io_;
};

TEST_F(Access, UnreadableInputIsNotOpened) {
    write_file(work_ / "file.zip", ZIP);
    ASSERT_EQ(chmod((work_ / "file.zip").c_str(), 0), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0777), 0);
    expect_run({"file.zip"}, not_opened("file.zip"), io_);
    struct stat input {};
    ASSERT_EQ(stat((work_ / "file.zip").c_str(), &input), 0);
    EXPECT_EQ(input.st_mode & 07777, 0U);
    // Readable again, so that the test, owner or root, sees its bytes.
    ASSERT_EQ(chmod((work_ / "file.zip").c_str(), 0444), 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"file.zip", ZIP}}));
}

TEST_F(Access, ReadOnlyDirectoryGetsNoOutput) {
    write_file(work_ / "file.zip", ZIP);
    ASSERT_EQ(chmod((work_ / "file.zip").c_str(), 0444), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0555), 0);
    expect_run({"file.zip"}, not_created("Fixed_file.zip"), io_);
    EXPECT_EQ(tree_of(work_), (Tree{{"file.zip", ZIP}}));
}

// An existing output that may not be written is not the run's to replace, even in a directory
// where it could be removed and created anew.
TEST_F(Access, AnExistingOutputThatMayNotBeWrittenIsLeftAsItWas) {
    write_file(work_ / "in.zip", ZIP);
    write_file(work_ / "out.zip", "old bytes");
    ASSERT_EQ(chmod((work_ / "in.zip").c_str(), 0444), 0);
    ASSERT_EQ(chmod((work_ / "out.zip").c_str(), 0444), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0777), 0);
    expect_run({"in.zip", "out.zip"}, not_created("out.zip"), io_);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}, {"out.zip", "old bytes"}}));
}

// An output that may be written in a directory that may not: the failed copy cannot be removed,
// so it is left empty rather than half-written.
TEST_F(Access, AnOutputThatCannotBeRemovedIsLeftEmpty) {
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    write_file(work_ / "out.zip", "old bytes");
    ASSERT_EQ(chmod((work_ / "in.zip").c_str(), 0444), 0);
    ASSERT_EQ(chmod((work_ / "out.zip").c_str(), 0666), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0555), 0);
    Io io = io_;
    io.in_child = limit_to_a_block;
    expect_run({"in.zip", "out.zip"}, not_written("out.zip"), io);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", data}, {"out.zip", ""}}));
}

// Refused before the output is opened for writing, which the input does not allow here: a refusal
// found only on opening would say the copy could not be created.
TEST_F(Access, AnInputThatMayNotBeWrittenIsStillTheSameFile) {
    write_file(work_ / "f.zip", ZIP);
    ASSERT_EQ(chmod((work_ / "f.zip").c_str(), 0444), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0777), 0);
    expect_run({"f.zip", "f.zip"}, same_file("f.zip", "f.zip"), io_);
    EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}}));
}

// /dev/fd/N of a file removed meanwhile: the name leads to a file that no name leads to, which
// this run could neither remove after a failure nor hand to the user under OUT.
TEST_F(Trimlead, AnOutputOfADeletedFileIsNotCreated) {
    write_file(work_ / "in.zip", ZIP);
    Io io;
    io.in_child = [] {
        const int fd = open("gone", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || unlink("gone") != 0 || dup2(fd, 5) != 5) {
            _exit(126);
        }
    };
    expect_run({"in.zip", "/dev/fd/5"}, not_created("/dev/fd/5"), io);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}}));
}

// A sparse input past 4 GiB, with marked bytes on both sides of the 2 GiB and 4 GiB boundaries.
TEST_F(Trimlead, RepairsAnInputOver4GiB) {
    constexpr off_t SIZE = (off_t{1} << 32) + 4099;
    const std::string no_room = no_room_for(base_, SIZE);
    if (!no_room.empty()) {
        GTEST_SKIP() << no_room;
    }
    const off_t G2 = off_t{1} << 31;
    const off_t G4 = off_t{1} << 32;
    const std::vector<off_t> marks{0, 1, G2 - 1, G2, G2 + 1, G4 - 1, G4, G4 + 1, SIZE - 1};
    Descriptor input(open((work_ / "big.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(input.valid());
    ASSERT_EQ(ftruncate(input.get(), SIZE), 0);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const char mark = static_cast<char>('a' + i);
        ASSERT_EQ(pwrite(input.get(), &mark, 1, marks[i]), 1);
    }
    ASSERT_TRUE(input.close());

    expect_run({"big.zip", "fixed.zip"}, saved("big.zip", "fixed.zip"));

    EXPECT_EQ(fs::file_size(work_ / "big.zip"), static_cast<std::uintmax_t>(SIZE));
    EXPECT_EQ(fs::file_size(work_ / "fixed.zip"), static_cast<std::uintmax_t>(SIZE - 1));
    const Descriptor output(open((work_ / "fixed.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(output.valid());
    for (std::size_t i = 1; i < marks.size(); ++i) {
        char got = 0;
        EXPECT_EQ(pread(output.get(), &got, 1, marks[i] - 1), 1) << "mark at " << marks[i];
        EXPECT_EQ(got, static_cast<char>('a' + i)) << "mark at " << marks[i];
    }
}

// Sizes around the copy block: a file that fits one block is read once; a larger one goes through
// the pipe, whose first block holds the stray byte. A pipe as input, whose size cannot be taken
// beforehand, is always read.
struct SizeCase {
    std::string what;
    std::size_t size;
    bool piped;  // the input is a pipe on standard input, not a file
};

class Sizes : public Trimlead, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Sizes, CopyEveryByteButTheFirst) {
    const SizeCase& c = GetParam();
    const std::string data = pattern(c.size);
    Tree expected{{"out.zip", data.substr(1)}};
    if (c.piped) {
        expect_run_fed({"/dev/stdin", "out.zip"}, data, saved("/dev/stdin", "out.zip"));
    } else {
        write_file(work_ / "in.zip", data);
        expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"));
        expected["in.zip"] = data;
    }
    EXPECT_EQ(tree_of(work_), expected);
}

// Each size from a file and from a pipe.
std::vector<SizeCase> from_each_source(const std::vector<SizeCase>& sizes) {
    std::vector<SizeCase> all;
    for (const bool piped : {false, true}) {
        for (SizeCase c : sizes) {
            c.what += piped ? " from a pipe" : " from a file";
            c.piped = piped;
            all.push_back(c);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheBlock, Sizes,
    ::testing::ValuesIn(from_each_source({{"one byte", 1, false},
                                          {"one block less one", BLOCK - 1, false},
                                          {"one block", BLOCK, false},
                                          {"one block and one", BLOCK + 1, false},
                                          {"three blocks and seven", 3 * BLOCK + 7, false}})),
    case_name<SizeCase>);

// A file of /proc that says it holds no bytes still gives them to a read. A process's own command
// line is one whose bytes the test knows.
TEST_F(Trimlead, RepairsAProcFileWhoseSizeSaysNothing) {
    expect_run({"/proc/self/cmdline", "out"}, saved("/proc/self/cmdline", "out"));
    const std::string cmdline =
        std::string(TRIMLEAD_BINARY) + '\0' + "/proc/self/cmdline" + '\0' + "out" + '\0';
    EXPECT_EQ(tree_of(work_), (Tree{{"out", cmdline.substr(1)}}));
}

TEST_F(Trimlead, WritesIntoAFifo) {
    const std::string data = pattern();
    write_file(work_ / "big.zip", data);
    ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(work_ / "out.fifo"); });
    expect_run({"big.zip", "out.fifo"}, saved("big.zip", "out.fifo"));
    reader.join();
    EXPECT_EQ(got, data.substr(1));
    EXPECT_EQ(tree_of(work_), (Tree{{"big.zip", data}, {"out.fifo", "<fifo>"}}));
}

// `trimlead in.zip b.zip > b.zip`: the copy and the messages would share one file. Refused before
// a byte is written, so the file holds just the banner and the refusal.
struct OwnFileCase {
    const char* what;
    std::string output;  // names b.zip, where standard output goes
};

class StandardOutputsOwnFile : public Trimlead,
                               public ::testing::WithParamInterface<OwnFileCase> {};

TEST_P(StandardOutputsOwnFile, IsRefusedAsTheOutput) {
    const std::string& output = GetParam().output;
    write_file(work_ / "in.zip", ZIP);
    const Descriptor messages(
        open((work_ / "b.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(messages.valid());
    Io io;
    io.out = messages.get();
    const Result result = run({"in.zip", output}, io);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}, {"b.zip", BANNER + is_stdout(output)}}));
}

INSTANTIATE_TEST_SUITE_P(Spellings, StandardOutputsOwnFile,
                         ::testing::Values(OwnFileCase{"by name", "b.zip"},
                                           OwnFileCase{"/dev/stdout", "/dev/stdout"}),
                         case_name<OwnFileCase>);

// `trimlead in.zip /dev/stdout | cat > d.zip` would mix the messages into the data.
TEST_F(Trimlead, RefusesStandardOutputsPipe) {
    write_file(work_ / "in.zip", ZIP);
    Pipe messages = make_pipe();
    ASSERT_TRUE(messages.write.valid());
    Io io;
    io.out = messages.write.get();
    const Result result = run({"in.zip", "/dev/stdout"}, io);
    messages.write.reset();
    std::string got;
    char chunk[4096];
    ssize_t size = 0;
    while ((size = read(messages.read.get(), chunk, sizeof chunk)) > 0) {
        got.append(chunk, static_cast<std::size_t>(size));
    }
    EXPECT_EQ(got, BANNER + is_stdout("/dev/stdout"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}}));
}

// Whether tcgetsid gives a process that leads a session of its own with a terminal that session,
// as trimlead asks of standard output's: an emulator may answer what no kernel said (qemu-user's
// TIOCGSID). Probed once, in a child, on a pseudo-terminal of its own. Empty when it does.
std::string terminal_session_unknown() {
    static const std::string unknown = [] {
        const Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char name[128];
        if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
            ptsname_r(master.get(), name, sizeof name) != 0) {
            return std::string("needs a pseudo-terminal, and none can be had here");
        }
        const Descriptor terminal(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        const int fd = terminal.get();
        enum { KNOWN, NOT_CONTROLLING, UNKNOWN };
        const int found = !terminal.valid() ? static_cast<int>(NOT_CONTROLLING) : in_a_child([fd] {
            if (setsid() == -1 || ioctl(fd, TIOCSCTTY, 0) != 0) {
                return static_cast<int>(NOT_CONTROLLING);
            }
            return static_cast<int>(tcgetsid(fd) == getsid(0) ? KNOWN : UNKNOWN);
        });
        switch (found) {
            case KNOWN:
                return std::string();
            case UNKNOWN:
                return std::string(
                    "needs tcgetsid to give the session of a controlling terminal, and here, as "
                    "trimlead runs, it gives another than getsid does");
            default:
                return std::string(
                    "needs a pseudo-terminal made the controlling one of a session, and a probe "
                    "here could not make it so");
        }
    }();
    return unknown;
}

// /dev/tty is the controlling terminal under numbers of its own: when standard output is that
// terminal, the copy would be written among the messages, as with /dev/stdout.
TEST_F(Trimlead, RefusesTheControllingTerminalWhenItIsStandardOutput) {
    if (const std::string missing =
            linux_extra_missing("tcgetsid, which tells /dev/tty as standard output's terminal");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string unknown = terminal_session_unknown();
    if (!unknown.empty()) {
        GTEST_SKIP() << unknown;
    }
    write_file(work_ / "in.zip", ZIP);
    const Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    ASSERT_EQ(ptsname_r(master.get(), name, sizeof name), 0);
    Descriptor terminal(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal.valid());
    struct termios raw {};
    ASSERT_EQ(tcgetattr(terminal.get(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal.get(), TCSANOW, &raw), 0);
    Io io;
    io.out = terminal.get();
    // A session of the run's own, whose controlling terminal is the one on standard output.
    io.in_child = [] {
        if (setsid() == -1 || ioctl(STDOUT_FILENO, TIOCSCTTY, 0) != 0) {
            _exit(126);
        }
    };
    const Result result = run({"in.zip", "/dev/tty"}, io);
    terminal.reset();
    std::string shown;
    char chunk[4096];
    ssize_t size = 0;
    while ((size = read(master.get(), chunk, sizeof chunk)) > 0) {
        shown.append(chunk, static_cast<std::size_t>(size));
    }
    EXPECT_EQ(shown, BANNER + is_stdout("/dev/tty"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}}));
}

// `head -c 100 /dev/zero | trimlead big.zip /dev/stdin`: the run holds standard input's reading
// end and never reads it, so a copy written into that pipe would wait for ever once it is full.
// Refused before a byte is written; the hang guard of the paced run catches a run that waits.
struct StdinCase {
    const char* what;
    bool fifo;           // a FIFO named out.fifo, not an unnamed pipe
    std::string output;  // the name trimlead is given
};

class StandardInputsPipe : public PacedRun, public ::testing::WithParamInterface<StdinCase> {};

TEST_P(StandardInputsPipe, IsRefusedAsTheOutput) {
    const StdinCase& c = GetParam();
    const std::string data = pattern();
    write_file(work_ / "big.zip", data);
    int ends[2] = {-1, -1};
    if (c.fifo) {
        ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
        // Without a writer, only a reader that does not wait for one gets in.
        ends[0] = open((work_ / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(ends[0], 0);
    } else {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        // What `head -c 100` leaves in the pipe before it goes.
        ASSERT_TRUE(write_all(ends[1], std::string(100, '\0')));
        ASSERT_EQ(close(ends[1]), 0);
    }
    Io io;
    io.in = ends[0];
    ASSERT_NO_FATAL_FAILURE(start_run({"big.zip", c.output}, io));
    const Result result = complete("given standard input's pipe as its output");
    EXPECT_EQ(close(ends[0]), 0);
    EXPECT_EQ(result.out, BANNER + is_stdin(c.output));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    Tree left{{"big.zip", data}};
    if (c.fifo) {
        left["out.fifo"] = "<fifo>";
    }
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
}

INSTANTIATE_TEST_SUITE_P(Spellings, StandardInputsPipe,
                         ::testing::Values(StdinCase{"a pipe as /dev/stdin", false, "/dev/stdin"},
                                           StdinCase{"a pipe as /dev/fd/0", false, "/dev/fd/0"},
                                           StdinCase{"a FIFO by its name", true, "out.fifo"}),
                         case_name<StdinCase>);

// `trimlead in.zip /dev/null >/dev/null`: the null device drops the copy and the messages alike,
// so it takes the copy whatever else it is. With standard output there, the message is seen in
// strace's record of the writes.
struct NullCase {
    const char* what;
    std::string output;
};

class NullDevice : public Trimlead, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullDevice, TakesTheCopyWhenItIsStandardOutput) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace, to see what goes to /dev/null";
    }
    const std::string& output = GetParam().output;
    write_file(work_ / "in.zip", ZIP);
    const std::string log = (base_ / "strace.log").string();
    Io io;
    io.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(io.out, 0);
    io.prefix = strace_prefix({"-o", log, "-s", "4096", "-e", "trace=write"});
    const Result result = run({"in.zip", output}, io);
    EXPECT_EQ(close(io.out), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const std::string message = "write(1, \"Data in file in.zip saved to " + output + ".\\n\"";
    EXPECT_NE(read_file(log).find(message), std::string::npos) << read_file(log);
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP}}));
}

INSTANTIATE_TEST_SUITE_P(Names, NullDevice,
                         ::testing::Values(NullCase{"by its name", "/dev/null"},
                                           NullCase{"as /dev/stdout", "/dev/stdout"}),
                         case_name<NullCase>);

// A new copy gets the input's permission bits less the umask, as cp gives them; an existing
// output keeps its own.
struct ModeCase {
    const char* what;
    mode_t input;
    mode_t umask;
    int existing;  // the mode of an output already there, or -1
    mode_t copy;
};

class Modes : public Trimlead, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, FollowTheInput) {
    const ModeCase& c = GetParam();
    write_file(work_ / "in.zip", ZIP);
    ASSERT_EQ(chmod((work_ / "in.zip").c_str(), c.input), 0);
    if (c.existing >= 0) {
        write_file(work_ / "out.zip", "old bytes");
        ASSERT_EQ(chmod((work_ / "out.zip").c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    Io io;
    const mode_t mask = c.umask;
    io.in_child = [mask] { umask(mask); };
    expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"), io);
    struct stat copy {};
    ASSERT_EQ(stat((work_ / "out.zip").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, c.copy);
    EXPECT_EQ(read_file(work_ / "out.zip"), REPAIRED);
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, Modes,
    ::testing::Values(ModeCase{"a private input gets a private copy", 0600, 022, -1, 0600},
                      ModeCase{"the umask is taken off", 0666, 027, -1, 0640},
                      ModeCase{"an executable input", 0755, 022, -1, 0755},
                      ModeCase{"set-user-ID is not copied", 04755, 022, -1, 0755},
                      ModeCase{"an existing output keeps its mode", 0600, 022, 0664, 0664}),
    case_name<ModeCase>);

// A link that leads nowhere, as one whose file a failed run removed, gets its file created. (What a
// failure then removes is checked with the other kinds of output in cleanup_test.cpp.)
TEST_F(Trimlead, WritesThroughALinkThatLeadsNowhere) {
    write_file(work_ / "in.zip", ZIP);
    fs::create_directory(work_ / "d");
    fs::create_symlink("d/missing.zip", work_ / "out.zip");
    expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"));
    EXPECT_EQ(tree_of(work_), (Tree{{"in.zip", ZIP},
                                    {"d", "<dir>"},
                                    {"d/missing.zip", REPAIRED},
                                    {"out.zip", "-> d/missing.zip"}}));
}

// Removes the directory name in parent and all it holds, by descriptors: its path may be longer
// than the system takes in one name.
void remove_tree_at(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    DIR* dir = fdopendir(fd);
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string child = entry->d_name;
        if (child == "." || child == "..") {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            remove_tree_at(fd, child.c_str());
        } else {
            EXPECT_EQ(unlinkat(fd, child.c_str(), 0), 0) << child;
        }
    }
    closedir(dir);
    EXPECT_EQ(unlinkat(parent, name, AT_REMOVEDIR), 0) << name;
}

// How deep the deep directories go: 25 times 201 bytes, past PATH_MAX.
constexpr int DEPTH = 25;

// Makes DEPTH directories named part, each in the one before, from parent: the deepest, held.
Descriptor make_deep_directory(int parent, const std::string& part) {
    Descriptor dir(dup(parent));
    for (int level = 0; level < DEPTH; ++level) {
        EXPECT_EQ(mkdirat(dir.get(), part.c_str(), 0755), 0);
        dir = Descriptor(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(dir.valid());
    }
    return dir;
}

// The clean-up after a failure works by the name the output was opened with, whatever the length
// of the working directory's path.
TEST_F(Trimlead, CleansUpInADirectoryDeeperThanPathMax) {
    const std::string part(200, 'd');
    const Descriptor work(open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(work.valid());
    const Descriptor dir = make_deep_directory(work.get(), part);
    ASSERT_TRUE(dir.valid());
    const std::string data = pattern();
    Descriptor input(openat(dir.get(), "in.zip", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(input.valid());
    ASSERT_TRUE(write_all(input.get(), data));
    ASSERT_TRUE(input.close());

    Io io;
    io.in_child = [&part] {
        for (int level = 0; level < DEPTH; ++level) {
            if (chdir(part.c_str()) != 0) {
                _exit(126);
            }
        }
        limit_to_a_block();
    };
    expect_run({"in.zip", "out.zip"}, not_written("out.zip"), io);

    struct stat left {};
    EXPECT_NE(fstatat(dir.get(), "out.zip", &left, 0), 0) << "a partial copy was left";
    ASSERT_EQ(fstatat(dir.get(), "in.zip", &left, 0), 0);
    EXPECT_EQ(left.st_size, static_cast<off_t>(data.size()));
    remove_tree_at(work.get(), part.c_str());
}

// Through a link in a directory deeper than PATH_MAX, whose file the system cannot name in one
// path: the copy is still written where the link leads, as `>` writes it.
TEST_F(Trimlead, WritesThroughALinkInADirectoryDeeperThanPathMax) {
    const std::string part(200, 'd');
    const Descriptor work(open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(work.valid());
    const Descriptor dir = make_deep_directory(work.get(), part);
    ASSERT_TRUE(dir.valid());
    ASSERT_EQ(symlinkat("x.zip", dir.get(), "link.zip"), 0);
    write_file(work_ / "in.zip", ZIP);
    const std::string input = (work_ / "in.zip").string();

    Io io;
    io.in_child = [&part] {
        for (int level = 0; level < DEPTH; ++level) {
            if (chdir(part.c_str()) != 0) {
                _exit(126);
            }
        }
    };
    expect_run({input, "link.zip"}, saved(input, "link.zip"), io);
    const Descriptor copy(openat(dir.get(), "x.zip", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(copy.valid()) << "no copy where the link leads";
    EXPECT_EQ(read_file("/dev/fd/" + std::to_string(copy.get())), REPAIRED);
    remove_tree_at(work.get(), part.c_str());
}

// An output reached through a relative link whose directory and text, joined, are longer than
// the system takes in one name (2,411 and 1,853 bytes here), though each is shorter: the copy goes
// where the link leads, as `echo hi > name` writes it, and a failed copy is removed from there.
struct LongLinkCase {
    const char* what;
    bool target_exists;  // the link leads to an older copy, not nowhere
    bool cut_short;      // a file-size limit fails the copy past its first block
};

class LongLinkPath : public Trimlead, public ::testing::WithParamInterface<LongLinkCase> {};

// "part/part/...": count parts of 200 bytes of letter.
std::string path_of_parts(char letter, int count) {
    std::string path;
    for (int part = 0; part < count; ++part) {
        path += (part == 0 ? "" : "/") + std::string(200, letter);
    }
    return path;
}

// Every directory on a relative path, for a Tree.
void add_directories(Tree& tree, const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        tree[path.substr(0, slash)] = "<dir>";
    }
    tree[path] = "<dir>";
}

TEST_P(LongLinkPath, WritesWhereTheLinkLeads) {
    const LongLinkCase& c = GetParam();
    const std::string link_dir = path_of_parts('d', 12);
    const std::string target_dir = path_of_parts('t', 9);
    std::string text;
    for (int up = 0; up < 12; ++up) {
        text += "../";
    }
    text += target_dir + "/real.zip";
    ASSERT_EQ(link_dir.size(), 2411U);
    ASSERT_GT(link_dir.size() + 1 + text.size(), static_cast<std::size_t>(PATH_MAX));
    fs::create_directories(work_ / link_dir);
    fs::create_directories(work_ / target_dir);
    fs::create_symlink(text, work_ / link_dir / "out.zip");
    const std::string data = c.cut_short ? pattern() : ZIP;
    write_file(work_ / "in.zip", data);
    if (c.target_exists) {
        write_file(work_ / target_dir / "real.zip", "bytes of an older copy");
    }

    const std::string output = link_dir + "/out.zip";
    Io io;
    if (c.cut_short) {
        io.in_child = limit_to_a_block;
    }
    expect_run({"in.zip", output}, c.cut_short ? not_written(output) : saved("in.zip", output), io);

    Tree left{{"in.zip", data}, {output, "-> " + text}};
    add_directories(left, link_dir);
    add_directories(left, target_dir);
    if (!c.cut_short) {
        left[target_dir + "/real.zip"] = data.substr(1);
    } else {
        // The older copy's file was there before the run, and one the run made where the link
        // led nowhere cannot be told from one that was: emptied, not removed.
        left[target_dir + "/real.zip"] = "";
    }
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
}

INSTANTIATE_TEST_SUITE_P(Links, LongLinkPath,
                         ::testing::Values(LongLinkCase{"to an older copy", true, false},
                                           LongLinkCase{"that leads nowhere", false, false},
                                           LongLinkCase{"to an older copy cut short", true, true},
                                           LongLinkCase{"that leads nowhere cut short", false,
                                                        true}),
                         case_name<LongLinkCase>);

}  // namespace
