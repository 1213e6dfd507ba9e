// What the Windows tests share: the texts trimlead prints, a scratch directory, files by wide
// names, and runs of trimlead.exe through CreateProcessW.
#ifndef TRIMLEAD_TESTS_WINDOWS_HARNESS_H
#define TRIMLEAD_TESTS_WINDOWS_HARNESS_H

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/expected.h"

// Closes a handle when it goes.
class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid()) {
            (void)CloseHandle(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

// Bytes as a comparison shows them: in full when short, by size and hash when large.
std::string digest(const std::string& bytes);

// UTF-8 to UTF-16 and back; the tests name files in UTF-8, as the tool takes them inside.
std::wstring wide(const std::string& utf8);
std::string narrow(const std::wstring& text);

// A path made full and put in the long form ("C:\d\f" as "\\?\C:\d\f"), in which no call stops at
// 260 characters; one in the long or the device form as it stands. The harness's own, so as not
// to test the tool's version of it with itself.
std::wstring long_form(const std::string& path);

// Files by name, any length. read_bytes: nullopt when there is no file to read.
bool write_bytes(const std::string& path, const std::string& bytes);
std::optional<std::string> read_bytes(const std::string& path);
bool make_directory(const std::string& path);
// Whether the name leads to anything, looked up without opening it.
bool exists(const std::string& path);
// The text of GetLastError()'s code, for a failure's or a skip's reason.
std::string system_error(DWORD code = GetLastError());

// Which file a name leads to, as the system tells it: volume and 128-bit identifier. nullopt
// when the name opens nothing.
struct FileId {
    unsigned long long volume = 0;
    unsigned char id[16] = {};
    bool operator==(const FileId& other) const;
};
std::optional<FileId> file_id(const std::string& path);

// A directory's contents: relative path (with '\') -> bytes, or "<dir>" for a directory.
using Tree = std::map<std::string, std::string>;
Tree tree_of(const std::string& dir);
// The tree with every file's bytes digested.
Tree digests(Tree tree);
// Makes the files and directories of tree in dir.
void make_tree(const std::string& dir, const Tree& tree);

// One word of a command line, quoted so that the C runtime's reading of the line (and
// CommandLineToArgvW's) gives it back unchanged: as it stands when it has no blank or quote,
// otherwise between quotes, each quote in it and the backslashes before one or before the
// closing quote escaped.
std::wstring quoted_argument(const std::wstring& word);
// The command line that starts program (quoted whole: a path has no quote) with these words.
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& words);

// trimlead.exe, as a path that CreateProcessW takes.
std::wstring trimlead_path();

// How a run is started. Standard output and error go to pipes the harness reads, unless a file
// is named for them: an existing file, written at its end, as a shell's ">>" opens it.
struct RunOptions {
    std::string directory;  // the working directory; empty: the test program's
    std::string stdout_file;
    std::string stderr_file;
    // A console of its own, to which the test attaches to send it a console event.
    bool new_console = false;
    // The console for all three streams, in place of NUL and the pipes (with new_console).
    bool console_streams = false;
};

struct RunResult {
    std::string out;  // what went to standard output's pipe (nothing when it went to a file)
    std::string err;
    DWORD status = 0;
};

// A run of trimlead.exe under way. Standard input is NUL.
class TrimleadRun {
  public:
    TrimleadRun(const std::vector<std::string>& args, const RunOptions& options);
    ~TrimleadRun();
    TrimleadRun(const TrimleadRun&) = delete;
    TrimleadRun& operator=(const TrimleadRun&) = delete;

    // Empty once it has started; otherwise why it could not.
    const std::string& error() const { return error_; }
    HANDLE process() const { return process_; }
    DWORD id() const { return id_; }
    // Waits for the run's end and for its last bytes on the pipes.
    RunResult finish();

  private:
    std::string error_;
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
    bool finished_ = false;
};

// A run from start to end.
RunResult run_trimlead(const std::vector<std::string>& args, const RunOptions& options);

// A named pipe, \\.\pipe\..., that a run takes as its input: the test writes it piece by piece,
// so that a run is held in its read with its output open until the test sends the rest.
class PipeInput {
  public:
    // messages: a message pipe, each write one message, rather than a stream of bytes.
    explicit PipeInput(bool messages = false);
    ~PipeInput();
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;

    const std::string& name() const { return name_; }
    // Waits for the run to open the pipe; false when the process ends first.
    bool wait_connected(HANDLE process);
    bool write(const std::string& bytes);
    // A write of no bytes: on a message pipe, an empty message.
    bool write_nothing();
    // The end of the input: once the run has read every byte written (flush), or at once.
    void close(bool flush);

  private:
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    bool connected_ = false;
};

// Waits, without a timed delay, until ready() holds: it is asked again each time the system
// tells of a change to a name, a size or a write in dir. False when the process ends first (and
// ready() still does not hold).
bool wait_for_change(const std::string& dir, const std::function<bool()>& ready, HANDLE process);

// Each test in a scratch directory of its own, under the system's temporary directory, removed
// with everything in it afterwards.
class Scratch : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A name in the scratch directory, as a full path.
    std::string at(const std::string& relative) const { return work_ + "\\" + relative; }
    // A run in the scratch directory.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const;
    // Runs and checks what standard output shows byte for byte, that nothing goes to standard
    // error, and the exit status 0.
    void expect_run(const std::vector<std::string>& args, const std::string& out) const;

    std::string work_;  // its full path, without a closing backslash
};

#endif
