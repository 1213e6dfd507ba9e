// Runs the built trimlead.exe in a scratch directory and checks what it prints, its exit status
// and the files it leaves, under Windows' rules for names, share modes and consoles.
#include "tests/case_name.h"
#include "tests/windows/harness.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <windows.h>

#include <winioctl.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// "zip-ü-日本-😀.zip": characters of two, three and four bytes in UTF-8, the last one outside
// the Basic Multilingual Plane (two UTF-16 units).
const std::string UNICODE_NAME = "zip-\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80.zip";

// The status a process ends with when a console's event ends it, 0xC000013A.
constexpr DWORD CONTROL_C_STATUS = CONTROL_C_EXIT;

struct UsageCase {
    const char* what;
    std::vector<std::string> args;
    std::string usage;
};

class Usage : public Scratch, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, PrintsBannerAndUsageAndTouchesNoFile) {
    const Tree files{{"a", ZIP}, {"b", "bytes of b"}, {"c", "bytes of c"}};
    make_tree(work_, files);
    expect_run(GetParam().args, BANNER + GetParam().usage);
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

class Files : public Scratch, public ::testing::WithParamInterface<FileCase> {};

TEST_P(Files, PrintsOneMessageAndLeavesExactlyTheseFiles) {
    const FileCase& c = GetParam();
    make_tree(work_, c.before);
    expect_run(c.args, BANNER + c.message);
    EXPECT_EQ(tree_of(work_), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Repairs, Files,
    ::testing::Values(
        FileCase{"one name",
                 {{"file.zip", ZIP}},
                 {"file.zip"},
                 saved("file.zip", "Fixed_file.zip"),
                 {{"file.zip", ZIP}, {"Fixed_file.zip", REPAIRED}}},
        FileCase{"two names",
                 {{"file.zip", ZIP}},
                 {"file.zip", "fixed.zip"},
                 saved("file.zip", "fixed.zip"),
                 {{"file.zip", ZIP}, {"fixed.zip", REPAIRED}}},
        FileCase{"an existing longer output is replaced",
                 {{"file.zip", ZIP}, {"fixed.zip", std::string(5000, 'o')}},
                 {"file.zip", "fixed.zip"},
                 saved("file.zip", "fixed.zip"),
                 {{"file.zip", ZIP}, {"fixed.zip", REPAIRED}}},
        FileCase{"the prefix goes before the directory part",
                 {{"dl\\file.zip", ZIP}, {"Fixed_dl", "<dir>"}},
                 {"dl\\file.zip"},
                 saved("dl\\file.zip", "Fixed_dl\\file.zip"),
                 {{"dl", "<dir>"},
                  {"dl\\file.zip", ZIP},
                  {"Fixed_dl", "<dir>"},
                  {"Fixed_dl\\file.zip", REPAIRED}}},
        FileCase{"a forward slash divides a name too",
                 {{"dl\\file.zip", ZIP}, {"Fixed_dl", "<dir>"}},
                 {"dl/file.zip"},
                 saved("dl/file.zip", "Fixed_dl/file.zip"),
                 {{"dl", "<dir>"},
                  {"dl\\file.zip", ZIP},
                  {"Fixed_dl", "<dir>"},
                  {"Fixed_dl\\file.zip", REPAIRED}}},
        FileCase{"names with blanks reach the tool whole",
                 {{"my file.zip", ZIP}, {"my dir", "<dir>"}},
                 {"my file.zip", "my dir\\fixed copy.zip"},
                 saved("my file.zip", "my dir\\fixed copy.zip"),
                 {{"my file.zip", ZIP}, {"my dir", "<dir>"}, {"my dir\\fixed copy.zip", REPAIRED}}},
        FileCase{"a Unicode name",
                 {{UNICODE_NAME, ZIP}},
                 {UNICODE_NAME},
                 saved(UNICODE_NAME, "Fixed_" + UNICODE_NAME),
                 {{UNICODE_NAME, ZIP}, {"Fixed_" + UNICODE_NAME, REPAIRED}}},
        FileCase{"a Unicode directory and output",
                 {{"file.zip", ZIP}, {"\xc3\xa9t\xc3\xa9", "<dir>"}},
                 {"file.zip", "\xc3\xa9t\xc3\xa9\\" + UNICODE_NAME},
                 saved("file.zip", "\xc3\xa9t\xc3\xa9\\" + UNICODE_NAME),
                 {{"file.zip", ZIP},
                  {"\xc3\xa9t\xc3\xa9", "<dir>"},
                  {"\xc3\xa9t\xc3\xa9\\" + UNICODE_NAME, REPAIRED}}}),
    case_name<FileCase>);

INSTANTIATE_TEST_SUITE_P(
    Refusals, Files,
    ::testing::Values(
        FileCase{"a missing input", {}, {"missing.zip"}, not_opened("missing.zip"), {}},
        FileCase{"an empty input name", {}, {""}, not_opened(""), {}},
        FileCase{
            "a directory as input", {{"d", "<dir>"}}, {"d"}, not_opened("d"), {{"d", "<dir>"}}},
        FileCase{"a directory with a blank and a closing backslash as input",
                 {{"my dir", "<dir>"}},
                 {"my dir\\", "out.zip"},
                 not_opened("my dir\\"),
                 {{"my dir", "<dir>"}}},
        // A quote is no character of a Windows name, but it reaches the tool as one all the same.
        FileCase{"a name with a quote", {}, {"a\"b.zip"}, not_opened("a\"b.zip"), {}},
        FileCase{"a directory as output",
                 {{"file.zip", ZIP}, {"d", "<dir>"}},
                 {"file.zip", "d"},
                 not_created("d"),
                 {{"file.zip", ZIP}, {"d", "<dir>"}}},
        FileCase{"a missing Fixed_dl directory",
                 {{"dl\\file.zip", ZIP}},
                 {"dl\\file.zip"},
                 not_created("Fixed_dl\\file.zip"),
                 {{"dl", "<dir>"}, {"dl\\file.zip", ZIP}}},
        FileCase{"an empty input", {{"e.zip", ""}}, {"e.zip"}, empty("e.zip"), {{"e.zip", ""}}},
        FileCase{"an empty input leaves an existing output as it was",
                 {{"e.zip", ""}, {"old.zip", "old"}},
                 {"e.zip", "old.zip"},
                 empty("e.zip"),
                 {{"e.zip", ""}, {"old.zip", "old"}}}),
    case_name<FileCase>);

// Sizes around the 1 MiB block: every byte but the first arrives, none twice.
struct SizeCase {
    const char* what;
    std::size_t size;
};

class Sizes : public Scratch, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Sizes, CopiesAllButTheFirstByte) {
    const std::string input = pattern(GetParam().size);
    ASSERT_TRUE(write_bytes(at("in.bin"), input)) << system_error();
    expect_run({"in.bin", "out.bin"}, BANNER + saved("in.bin", "out.bin"));
    EXPECT_EQ(digests(tree_of(work_)),
              digests(Tree{{"in.bin", input}, {"out.bin", input.substr(1)}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Sizes,
                         ::testing::Values(SizeCase{"one byte", 1}, SizeCase{"two bytes", 2},
                                           SizeCase{"a block", BLOCK},
                                           SizeCase{"a block and a byte", BLOCK + 1},
                                           SizeCase{"a block and two bytes", BLOCK + 2},
                                           SizeCase{"three blocks and five bytes", 3 * BLOCK + 5}),
                         case_name<SizeCase>);

// The output names the input under another spelling. setup makes what the spelling needs in
// dir and gives the output's name, or, when the system cannot make it, says why in skip.
struct SameFileCase {
    const char* what;
    std::string input;
    std::function<std::string(const std::string& dir, std::string& skip)> setup;
};

class SameFile : public Scratch, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFile, IsRefusedAndEveryFileKept) {
    const SameFileCase& c = GetParam();
    make_tree(work_, {{c.input, ZIP}});
    std::string skip;
    const std::string output = c.setup(work_, skip);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    // The spelling leads to the input itself, or the case shows nothing.
    ASSERT_TRUE(file_id(at(c.input)).has_value());
    ASSERT_EQ(file_id(output[1] == ':' || output[0] == '\\' ? output : at(output)),
              file_id(at(c.input)))
        << output;
    const Tree before = tree_of(work_);
    expect_run({c.input, output}, BANNER + same_file(c.input, output));
    EXPECT_EQ(tree_of(work_), before);
}

// The same name, the spelling being the test's.
std::function<std::string(const std::string&, std::string&)> as(const std::string& name) {
    return [name](const std::string&, std::string&) { return name; };
}

std::string hard_link(const std::string& dir, const std::string& link, const std::string& target,
                      std::string& skip) {
    if (CreateHardLinkW(long_form(dir + "\\" + link).c_str(),
                        long_form(dir + "\\" + target).c_str(), nullptr) == 0) {
        skip = "CreateHardLinkW: " + system_error();
    }
    return link;
}

// A symbolic link, as a user may make one without the privilege where developer mode is on.
std::string symbolic_link(const std::string& dir, const std::string& link,
                          const std::string& target, std::string& skip) {
    const std::string path = dir + "\\" + link;
    if (CreateSymbolicLinkW(long_form(path).c_str(), wide(target).c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
        skip =
            "CreateSymbolicLinkW (which needs the privilege or developer mode): " + system_error();
        return link;
    }
    const DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        skip =
            "CreateSymbolicLinkW said it made the link, but there is none (as under wine 8, "
            "which only pretends to)";
    }
    return link;
}

// A junction: a directory's reparse point that leads to another directory, made as mklink /J
// makes one.
std::string junction(const std::string& dir, const std::string& link, const std::string& target,
                     std::string& skip) {
    const std::string path = dir + "\\" + link;
    if (!make_directory(path)) {
        skip = "CreateDirectoryW: " + system_error();
        return link;
    }
    const Handle file(CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!file.valid()) {
        skip = "CreateFileW of the junction's directory: " + system_error();
        return link;
    }
    // The mount point's reparse data: the target in the system's own form, then the form shown.
    const std::wstring substitute = L"\\??\\" + wide(dir + "\\" + target);
    const std::wstring shown = wide(dir + "\\" + target);
    const auto bytes_of = [](const std::wstring& text) {
        return static_cast<WORD>(text.size() * sizeof(wchar_t));
    };
    std::vector<WORD> data;
    data.push_back(0);  // where the substitute name starts in the path buffer
    data.push_back(bytes_of(substitute));
    data.push_back(static_cast<WORD>(bytes_of(substitute) + sizeof(wchar_t)));
    data.push_back(bytes_of(shown));
    std::wstring names = substitute;
    names += L'\0';
    names += shown;
    names += L'\0';
    for (const wchar_t c : names) {
        data.push_back(static_cast<WORD>(c));
    }
    std::vector<BYTE> buffer(8 + data.size() * sizeof(WORD));
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD data_size = static_cast<WORD>(data.size() * sizeof(WORD));
    std::memcpy(buffer.data(), &tag, sizeof tag);
    std::memcpy(buffer.data() + 4, &data_size, sizeof data_size);
    std::memcpy(buffer.data() + 8, data.data(), data_size);
    DWORD returned = 0;
    if (DeviceIoControl(file.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) == 0) {
        skip = "FSCTL_SET_REPARSE_POINT: " + system_error();
    }
    return link;
}

std::string full_name(const std::string& dir, const std::string& name) {
    return dir + "\\" + name;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SameFile,
    ::testing::Values(
        SameFileCase{"the same name", "f.zip", as("f.zip")},
        SameFileCase{"a dot directory", "f.zip", as(".\\f.zip")},
        SameFileCase{"forward slashes", "f.zip", as("./f.zip")},
        SameFileCase{"a detour through a parent", "f.zip",
                     [](const std::string& dir, std::string& skip) {
                         if (!make_directory(dir + "\\sub")) {
                             skip = "CreateDirectoryW: " + system_error();
                         }
                         return std::string("sub\\..\\f.zip");
                     }},
        SameFileCase{"the full path", "f.zip",
                     [](const std::string& dir, std::string&) { return full_name(dir, "f.zip"); }},
        SameFileCase{"the long form", "f.zip",
                     [](const std::string& dir, std::string&) {
                         return "\\\\?\\" + full_name(dir, "f.zip");
                     }},
        SameFileCase{"other case", "f.zip",
                     [](const std::string& dir, std::string& skip) {
                         if (!file_id(dir + "\\F.ZIP")) {
                             skip = "this directory tells names apart by case";
                         }
                         return std::string("F.ZIP");
                     }},
        SameFileCase{"a hard link", "f.zip",
                     [](const std::string& dir, std::string& skip) {
                         return hard_link(dir, "link.zip", "f.zip", skip);
                     }},
        SameFileCase{"a symbolic link", "f.zip",
                     [](const std::string& dir, std::string& skip) {
                         return symbolic_link(dir, "link.zip", "f.zip", skip);
                     }},
        SameFileCase{"a junction", "real\\f.zip",
                     [](const std::string& dir, std::string& skip) {
                         return junction(dir, "j", "real", skip) + "\\f.zip";
                     }},
        SameFileCase{"a short name", "long file name.zip",
                     [](const std::string& dir, std::string& skip) {
                         const std::wstring full = wide(full_name(dir, "long file name.zip"));
                         wchar_t made[MAX_PATH + 1];
                         const DWORD size = GetShortPathNameW(full.c_str(), made, MAX_PATH + 1);
                         if (size == 0 || size > MAX_PATH) {
                             skip = "GetShortPathNameW: " + system_error();
                             return std::string();
                         }
                         if (full == made) {
                             skip = "this volume makes no short names";
                         }
                         return narrow(made);
                     }}),
    case_name<SameFileCase>);

// The same file with the roles turned round: the input is the other spelling.
class SameFileAsInput : public Scratch {};

TEST_F(SameFileAsInput, AHardLinkAsTheInputIsRefused) {
    ASSERT_TRUE(write_bytes(at("f.zip"), ZIP)) << system_error();
    std::string skip;
    (void)hard_link(work_, "link.zip", "f.zip", skip);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    expect_run({"link.zip", "f.zip"}, BANNER + same_file("link.zip", "f.zip"));
    EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}, {"link.zip", ZIP}}));
}

// Another program's handle on the input, opened with these rights and share modes.
struct HolderCase {
    const char* what;
    DWORD access;
    DWORD share;
    bool refused;  // the run finds the input in use, or copies it
};

class InputHeld : public Scratch, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(InputHeld, IsRefusedWhileAnotherProgramMayWriteIt) {
    const HolderCase& c = GetParam();
    ASSERT_TRUE(write_bytes(at("f.zip"), ZIP)) << system_error();
    const Handle holder(CreateFileW(long_form(at("f.zip")).c_str(), c.access, c.share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid()) << system_error();
    if (c.refused) {
        expect_run({"f.zip", "out.zip"}, BANNER + in_use("f.zip"));
        EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}}));
    } else {
        expect_run({"f.zip", "out.zip"}, BANNER + saved("f.zip", "out.zip"));
        EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}, {"out.zip", REPAIRED}}));
    }
}

// The rights and share modes of the tables, named outside them.
constexpr DWORD READING = GENERIC_READ;
constexpr DWORD WRITING = GENERIC_WRITE;
constexpr DWORD APPENDING = FILE_APPEND_DATA;
constexpr DWORD SHARE_READ = FILE_SHARE_READ;
constexpr DWORD SHARE_READ_WRITE = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD SHARE_NONE = 0;

INSTANTIATE_TEST_SUITE_P(
    Cases, InputHeld,
    ::testing::Values(
        HolderCase{"open for writing", WRITING, SHARE_ALL, true},
        HolderCase{"open for reading and writing", READING | WRITING, SHARE_ALL, true},
        HolderCase{"open for appending", APPENDING, SHARE_ALL, true},
        HolderCase{"open for reading by one that shares reading", READING, SHARE_READ, false},
        HolderCase{"open for reading by one that shares everything", READING, SHARE_ALL, false}),
    case_name<HolderCase>);

// Another program's handle on an existing output: the run may not take it, and leaves it as it
// was.
class OutputHeld : public Scratch, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(OutputHeld, IsInUseAndLeftAsItWas) {
    const HolderCase& c = GetParam();
    make_tree(work_, {{"f.zip", ZIP}, {"out.zip", "old output"}});
    {
        const Handle holder(CreateFileW(long_form(at("out.zip")).c_str(), c.access, c.share,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder.valid()) << system_error();
        expect_run({"f.zip", "out.zip"}, BANNER + in_use("out.zip"));
    }
    // Looked at once the holder, which may share no reading, has let it go.
    EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}, {"out.zip", "old output"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputHeld,
    ::testing::Values(
        HolderCase{"open for reading by one that shares nothing", READING, SHARE_NONE, true},
        HolderCase{"open for writing by one that shares reading and writing", WRITING,
                   SHARE_READ_WRITE, true},
        HolderCase{"open for reading by one that shares everything", READING, SHARE_ALL, true}),
    case_name<HolderCase>);

// Runs whose input is a named pipe that the test writes: held in the pipe's read, with the
// output open, for as long as the test needs.
class HeldRun : public Scratch {
  protected:
    // Starts the run on the pipe, gives it the first bytes and waits until its output (which
    // existed with other bytes when old is given) is the run's.
    void start(TrimleadRun& run, PipeInput& pipe, const std::string& first,
               const std::optional<std::string>& old = std::nullopt,
               const std::string& output = "out.zip") {
        ASSERT_EQ(run.error(), "");
        ASSERT_TRUE(pipe.wait_connected(run.process()))
            << "the run ended before it opened " << pipe.name() << said(run);
        // The run has closed the pipe when this fails, and ends by itself.
        ASSERT_TRUE(pipe.write(first)) << system_error() << said(run);
        // A new output is claimed as it is made; an existing one once it is emptied, which
        // changes its size.
        const auto claimed = [&] {
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (GetFileAttributesExW(long_form(at(output)).c_str(), GetFileExInfoStandard, &data) ==
                0) {
                // Windows refuses to open a new copy marked for removal until it is saved, where
                // wine lets its attributes be read.
                return !old && GetLastError() == ERROR_ACCESS_DENIED;
            }
            return !old || data.nFileSizeHigh != 0 || data.nFileSizeLow != old->size();
        };
        ASSERT_TRUE(wait_for_change(work_, claimed, run.process()))
            << "the run ended before it took " << output << said(run);
    }

    // What an ended run said, for a failure's message.
    static std::string said(TrimleadRun& run) {
        const RunResult result = run.finish();
        return "\nthe run ended with status " + std::to_string(result.status) + ", its output:\n" +
               result.out + "its errors:\n" + result.err;
    }
};

// Where the run's messages go while its input is a pipe.
struct PipeCase {
    const char* what;
    bool stdout_to_file;
};

class PipeInputRun : public HeldRun, public ::testing::WithParamInterface<PipeCase> {};

// The pipe's one connection is the run's own open of it: a program that serves its data once,
// to one reader, serves it to the run.
TEST_P(PipeInputRun, ReadsThePipeToItsEnd) {
    const std::string input = pattern(BLOCK + 3);
    RunOptions options;
    options.directory = work_;
    if (GetParam().stdout_to_file) {
        ASSERT_TRUE(write_bytes(at("log"), "")) << system_error();
        options.stdout_file = at("log");
    }
    PipeInput pipe;
    TrimleadRun run({pipe.name(), "out.zip"}, options);
    ASSERT_EQ(run.error(), "");
    ASSERT_TRUE(pipe.wait_connected(run.process())) << said(run);
    // Operands of << are taken in order: the log is read once the run has ended.
    ASSERT_TRUE(pipe.write(input))
        << "the client that took the pipe's connection has gone: " << system_error() << said(run)
        << "its log:\n"
        << read_bytes(at("log")).value_or("");
    pipe.close(true);
    const RunResult result = run.finish();
    const std::string messages =
        GetParam().stdout_to_file ? read_bytes(at("log")).value_or("<none>") : result.out;
    EXPECT_EQ(messages, BANNER + saved(pipe.name(), "out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(digest(read_bytes(at("out.zip")).value_or("<none>")), digest(input.substr(1)));
}

// An empty message is a message like any other: the pipe ends when its writer closes it.
TEST_F(HeldRun, AnEmptyMessageIsNoEndOfAPipe) {
    const std::string first = pattern(1000);
    const std::string rest = pattern(2000).substr(1000);
    RunOptions options;
    options.directory = work_;
    PipeInput pipe(true);
    TrimleadRun run({pipe.name(), "out.zip"}, options);
    // Sent once the first message's bytes are in the copy, when the run is on its way to its next
    // read: an empty message that a read waits for ends that read with nothing.
    start(run, pipe, first, std::string());
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(pipe.write_nothing()) << system_error() << said(run);
    ASSERT_TRUE(pipe.write(rest)) << system_error() << said(run);
    pipe.close(true);
    const RunResult result = run.finish();
    EXPECT_EQ(result.out, BANNER + saved(pipe.name(), "out.zip"));
    EXPECT_EQ(read_bytes(at("out.zip")).value_or("<none>"), (first + rest).substr(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeInputRun,
                         ::testing::Values(PipeCase{"messages to a pipe", false},
                                           PipeCase{"messages to a file", true}),
                         case_name<PipeCase>);

TEST_F(HeldRun, ASecondRunOnTheSameOutputFindsItInUse) {
    const std::string input = pattern(2 * BLOCK + 3);
    ASSERT_TRUE(write_bytes(at("second.zip"), ZIP)) << system_error();
    PipeInput pipe;
    RunOptions options;
    options.directory = work_;
    TrimleadRun first({pipe.name(), "out.zip"}, options);
    start(first, pipe, input.substr(0, 1000));
    if (HasFatalFailure()) {
        return;
    }
    const RunResult second = run({"second.zip", "out.zip"});
    EXPECT_EQ(second.out, BANNER + in_use("out.zip"));
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0u);
    EXPECT_TRUE(exists(at("out.zip"))) << "the second run removed the first one's copy";
    // The first run goes on as if the second had never been.
    ASSERT_TRUE(pipe.write(input.substr(1000))) << system_error();
    pipe.close(true);
    const RunResult result = first.finish();
    EXPECT_EQ(result.out, BANNER + saved(pipe.name(), "out.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(digests(tree_of(work_)),
              digests(Tree{{"second.zip", ZIP}, {"out.zip", input.substr(1)}}));
}

// The console's events: the test takes them too, on the console it attaches to, and goes on.
BOOL WINAPI take_event(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// A run the system ends at once, with no handler run (the task manager, taskkill /f), leaves no
// copy it created: the copy is marked for removal until it is saved.
TEST_F(HeldRun, AnEndedRunLeavesNoCopyItCreated) {
    PipeInput pipe;
    RunOptions options;
    options.directory = work_;
    TrimleadRun held({pipe.name(), "out.zip"}, options);
    // Ended once the first bytes are in the copy: it is marked just after it is made, before
    // anything is written to it.
    start(held, pipe, pattern(100), std::string());
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_NE(TerminateProcess(held.process(), 1), 0) << system_error();
    pipe.close(false);
    EXPECT_EQ(held.finish().status, 1U);
    EXPECT_EQ(tree_of(work_), Tree{});
}

// Leaves the test's console, if any, for the console of the process with the given id; why it
// could not, or empty.
std::string attach_to_console_of(DWORD id) {
    // Taken for good: an event may arrive after the test has left the console again.
    static const bool taken = SetConsoleCtrlHandler(take_event, TRUE) != 0;
    if (!taken) {
        return "SetConsoleCtrlHandler: " + system_error();
    }
    (void)FreeConsole();
    if (AttachConsole(id) == 0) {
        return "AttachConsole to the run's console: " + system_error();
    }
    return "";
}

// Sends the event to every process on the console of the run with the given id, the test
// among them; why it could not, or empty once sent.
std::string send_console_event(DWORD event, const char* event_name, DWORD run_id) {
    std::string why = attach_to_console_of(run_id);
    if (why.empty() && GenerateConsoleCtrlEvent(event, 0) == 0) {
        why = std::string("GenerateConsoleCtrlEvent(") + event_name + "): " + system_error();
    }
    (void)FreeConsole();
    return why;
}

struct EventCase {
    const char* what;
    DWORD event;
    const char* event_name;
    bool output_existed;
};

class ConsoleEvent : public HeldRun, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ConsoleEvent, RemovesTheCopyAndEndsAsTheDefaultHandlerDoes) {
    const EventCase& c = GetParam();
    const std::string old(500, 'o');
    if (c.output_existed) {
        ASSERT_TRUE(write_bytes(at("out.zip"), old)) << system_error();
    }
    PipeInput pipe;
    RunOptions options;
    options.directory = work_;
    options.new_console = true;
    TrimleadRun held({pipe.name(), "out.zip"}, options);
    start(held, pipe, pattern(100),
          c.output_existed ? std::optional<std::string>(old) : std::nullopt);
    if (HasFatalFailure()) {
        return;
    }
    const std::string why = send_console_event(c.event, c.event_name, held.id());
    if (!why.empty()) {
        pipe.close(false);
        (void)held.finish();
        GTEST_SKIP() << why;
    }
    const RunResult result = held.finish();
    EXPECT_EQ(result.status, CONTROL_C_STATUS);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "");
    // A copy this run made is gone; one that was there before is left empty, not removed.
    EXPECT_EQ(tree_of(work_), (c.output_existed ? Tree{{"out.zip", ""}} : Tree{}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleEvent,
    ::testing::Values(EventCase{"Ctrl-C", CTRL_C_EVENT, "CTRL_C_EVENT", false},
                      EventCase{"Ctrl-C on an existing output", CTRL_C_EVENT, "CTRL_C_EVENT", true},
                      EventCase{"Ctrl-Break", CTRL_BREAK_EVENT, "CTRL_BREAK_EVENT", false},
                      EventCase{"Ctrl-Break on an existing output", CTRL_BREAK_EVENT,
                                "CTRL_BREAK_EVENT", true}),
    case_name<EventCase>);

// The console's screen, which the test reads; why there is none to read, or empty.
std::string open_screen(Handle& screen) {
    screen.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr));
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (!screen.valid() || GetConsoleScreenBufferInfo(screen.get(), &information) == 0) {
        // wine without a display gives a new console no screen at all.
        return "the run's console has no screen to read (GetConsoleScreenBufferInfo: " +
               system_error() + ")";
    }
    return "";
}

// The text of the screen from its top to the cursor's line, each line without the blanks that
// fill it to the screen's width; why it cannot be read, as the error.
std::string read_screen(const Handle& screen, std::string& error) {
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (GetConsoleScreenBufferInfo(screen.get(), &information) == 0) {
        error = "GetConsoleScreenBufferInfo: " + system_error();
        return {};
    }
    std::wstring text;
    std::wstring line(static_cast<std::size_t>(information.dwSize.X), L' ');
    for (SHORT row = 0; row <= information.dwCursorPosition.Y; ++row) {
        DWORD read = 0;
        if (ReadConsoleOutputCharacterW(screen.get(), line.data(), static_cast<DWORD>(line.size()),
                                        COORD{0, row}, &read) == 0) {
            error = "ReadConsoleOutputCharacterW: " + system_error();
            return {};
        }
        const std::size_t end = line.find_last_not_of(L' ', read == 0 ? 0 : read - 1);
        text += (end == std::wstring::npos || read == 0 ? L"" : line.substr(0, end + 1)) + L"\n";
    }
    return narrow(text);
}

// The text as a screen shows it: lines without their CR, and no empty line at the end.
std::string as_screen(const std::string& text) {
    std::string lines;
    for (const char c : text) {
        if (c != '\r') {
            lines += c;
        }
    }
    while (lines.size() >= 2 && lines.compare(lines.size() - 2, 2, "\n\n") == 0) {
        lines.pop_back();
    }
    return lines;
}

// On a console, the names are its characters, which WriteConsoleW puts there; and each line
// starts where a line starts.
TEST_F(HeldRun, ANameOnAConsoleShowsAsItsCharacters) {
    // One cell a character on any console: no wide East Asian characters, none outside the
    // Basic Multilingual Plane.
    const std::string name = "zip-\xc3\xbc-\xc3\xb1-\xd0\xb6-\xce\xbb.zip";  // zip-ü-ñ-ж-λ.zip
    PipeInput pipe;
    RunOptions options;
    options.directory = work_;
    options.new_console = true;
    options.console_streams = true;
    TrimleadRun held({pipe.name(), name}, options);
    start(held, pipe, ZIP, std::nullopt, name);
    if (HasFatalFailure()) {
        return;
    }
    // Attached while the run still holds the console, which then outlives it.
    std::string why = attach_to_console_of(held.id());
    Handle screen;
    if (why.empty()) {
        why = open_screen(screen);
    }
    if (!why.empty()) {
        (void)FreeConsole();
        pipe.close(false);
        (void)held.finish();
        GTEST_SKIP() << why;
    }
    pipe.close(true);
    const RunResult result = held.finish();
    std::string error;
    const std::string text = read_screen(screen, error);
    screen.reset();
    (void)FreeConsole();
    ASSERT_EQ(error, "");
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(text, as_screen(BANNER + saved(pipe.name(), name)));
    EXPECT_EQ(read_bytes(at(name)), REPAIRED);
}

// Names past 260 characters: nested directories, none of the names in the long form.
class LongPath : public Scratch {
  protected:
    // Makes directories of 30 characters, each in the one before, under the scratch directory
    // and under prefix + its name, past 300 characters; gives the relative path.
    std::string make_deep(const std::string& prefix = "") {
        std::string relative;
        for (char letter = 'a'; letter < 'a' + 10; ++letter) {
            relative += (relative.empty() ? "" : "\\") + std::string(30, letter);
            EXPECT_TRUE(make_directory(at(relative))) << system_error();
            if (!prefix.empty()) {
                EXPECT_TRUE(make_directory(at(prefix + relative))) << system_error();
            }
        }
        return relative;
    }
};

TEST_F(LongPath, TwoFullNamesPast260Characters) {
    const std::string deep = make_deep();
    const std::string in = at(deep + "\\in.zip");
    const std::string out = at(deep + "\\out.zip");
    ASSERT_GT(in.size(), 300u);
    ASSERT_TRUE(write_bytes(in, ZIP)) << system_error();
    expect_run({in, out}, BANNER + saved(in, out));
    EXPECT_EQ(read_bytes(out), REPAIRED);
    EXPECT_EQ(read_bytes(in), ZIP);
}

TEST_F(LongPath, OneRelativeNamePast260Characters) {
    const std::string deep = make_deep("Fixed_");
    const std::string in = deep + "\\in.zip";
    ASSERT_TRUE(write_bytes(at(in), ZIP)) << system_error();
    expect_run({in}, BANNER + saved(in, "Fixed_" + in));
    EXPECT_EQ(read_bytes(at("Fixed_" + in)), REPAIRED);
}

TEST_F(LongPath, TheLongFormOfTheSameFileIsTheSameFile) {
    const std::string in = at(make_deep() + "\\in.zip");
    ASSERT_TRUE(write_bytes(in, ZIP)) << system_error();
    const std::string out = "\\\\?\\" + in;
    expect_run({in, out}, BANNER + same_file(in, out));
    EXPECT_EQ(read_bytes(in), ZIP);
}

// Standard output or error sent to a file by the one who runs the tool, as `>> file` does.
class Streams : public Scratch {};

TEST_F(Streams, TheInputAsStandardOutputGetsNothingAndTheMessageGoesToStandardError) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"f.zip"}, std::vector<std::string>{"f.zip", "out.zip"}}) {
        SCOPED_TRACE(args.size() == 1 ? "one name" : "two names");
        ASSERT_TRUE(write_bytes(at("f.zip"), ZIP)) << system_error();
        RunOptions options;
        options.stdout_file = at("f.zip");
        const RunResult result = run(args, options);
        EXPECT_EQ(result.err, is_stdout("f.zip"));
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}}));
    }
}

TEST_F(Streams, TheInputAsBothStreamsGetsNothing) {
    ASSERT_TRUE(write_bytes(at("f.zip"), ZIP)) << system_error();
    RunOptions options;
    options.stdout_file = at("f.zip");
    options.stderr_file = at("f.zip");
    const RunResult result = run({"f.zip", "out.zip"}, options);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}}));
}

// Standard error's file holds it open for writing, as another program would; but no other
// program holds it, and the run does not say so: it cannot open the file as the copy needs.
TEST_F(Streams, AFileStandardErrorWritesIsNoOtherProgramsFile) {
    make_tree(work_, {{"f.zip", ZIP}, {"out.zip", "before\r\n"}});
    RunOptions options;
    options.stderr_file = at("f.zip");
    EXPECT_EQ(run({"f.zip", "out.zip"}, options).out, BANNER + not_opened("f.zip"));
    options.stderr_file = at("out.zip");
    EXPECT_EQ(run({"f.zip", "out.zip"}, options).out, BANNER + not_created("out.zip"));
    EXPECT_EQ(tree_of(work_), (Tree{{"f.zip", ZIP}, {"out.zip", "before\r\n"}}));
}

TEST_F(Streams, TheOutputAsStandardOutputIsRefusedThere) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"f.zip"}, std::vector<std::string>{"f.zip", "Fixed_f.zip"}}) {
        SCOPED_TRACE(args.size() == 1 ? "one name" : "two names");
        make_tree(work_, {{"f.zip", ZIP}, {"Fixed_f.zip", "before\r\n"}});
        RunOptions options;
        options.stdout_file = at("Fixed_f.zip");
        const RunResult result = run(args, options);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(tree_of(work_),
                  (Tree{{"f.zip", ZIP},
                        {"Fixed_f.zip", "before\r\n" + BANNER + is_stdout("Fixed_f.zip")}}));
    }
}

}  // namespace
