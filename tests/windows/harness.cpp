// The shared fixtures of the Windows tests: expected texts, files by wide names, runs of the .exe.
#include "tests/windows/harness.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <sstream>

// Texts of up to 256 bytes come back as they are, so a failed comparison shows them whole. Longer
// ones shrink to size and hash: 257 bytes give "257 bytes, hash " and 16 hex digits.
std::string digest(const std::string& bytes) {
    constexpr std::size_t SHOWN = 256;
    if (bytes.size() <= SHOWN) {
        return bytes;
    }
    // FNV-1a: any lost, doubled or changed byte changes it.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : bytes) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
        // would flip the upper 56 bits of the hash as well.
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
    }
    std::ostringstream shown;
    // The size goes out before std::hex takes effect, so it stays decimal. The width and the zero
    // fill keep the leading zeros of a small hash.
    shown << bytes.size() << " bytes, hash " << std::hex << std::setw(16) << std::setfill('0')
          << hash;
    return shown.str();
}

// The first call only measures, the second one fills. An empty text has to return early, because
// MultiByteToWideChar takes a length of 0 as an error. The length is passed explicitly, so no
// terminator is counted in the result.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                              size);
    return text;
}

// The inverse of wide(), with the same two calls and the same early return for an empty text.
std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    (void)WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                              size, nullptr, nullptr);
    return utf8;
}

// Gives a path the prefix that lifts the MAX_PATH limit and switches off further parsing of the
// name. "C:\a\..\b" becomes "\\?\C:\b", and "\\server\share\x" becomes "\\?\UNC\server\share\x". A
// name that has a "\\?\" or "\\.\" prefix already is returned unchanged, so applying this twice
// does no harm.
std::wstring long_form(const std::string& path) {
    std::wstring name = wide(path);
    if (name.rfind(L"\\\\?\\", 0) == 0 || name.rfind(L"\\\\.\\", 0) == 0) {
        return name;
    }
    // Made full first: in the long form, "." and ".." are names like any other.
    std::wstring full(name.size() + MAX_PATH + 1, L'\0');
    const DWORD size =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // On success the size leaves out the terminator, so it is below the buffer's. A size at or
    // above it is the room that would be needed, and 0 is a failure; both fall back to the name as
    // given.
    if (size == 0 || size >= full.size()) {
        return name;
    }
    full.resize(size);
    // A device name such as "NUL" can come back in this form, and must not be taken for a server's
    // share by the next test.
    if (full.rfind(L"\\\\.\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return L"\\\\?\\" + full;
    }
    return full;
}

namespace {

// One call moves at most this much.
constexpr DWORD PIECE = DWORD{1} << 20;

// The comparison is made in size_t, before the cast, so a length beyond 32 bits is not cut short.
// With 2.5 MiB left, successive calls get 1 MiB, 1 MiB and 0.5 MiB.
DWORD piece_of(std::size_t left) {
    return left < PIECE ? static_cast<DWORD>(left) : PIECE;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reads until a call fails or brings nothing. For a pipe the failure is the ordinary end: ReadFile
// reports a broken pipe once the last write end is closed and the data is used up.
std::string read_all(HANDLE file) {
    std::string bytes;
    char buffer[64 * 1024];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        bytes.append(buffer, got);
    }
    return bytes;
}

bool is_dot_or_dot_dot(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// Calls visit for each entry of the directory (long form), but "." and "..".
template <class Visit>
bool for_each_entry(const std::wstring& dir, Visit visit) {
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool all = true;
    do {
        if (!is_dot_or_dot_dot(entry.cFileName)) {
            // The visit stands first in the condition, so an earlier failure does not keep the
            // later entries from being visited.
            all = visit(entry) && all;
        }
    } while (FindNextFileW(search, &entry));
    (void)FindClose(search);
    return all;
}

// Removes what dir (long form) holds and dir itself. A link or junction to a directory goes
// as a link: what it leads to is not emptied through it.
bool remove_tree(const std::wstring& dir) {
    const bool emptied = for_each_entry(dir, [&](const WIN32_FIND_DATAW& entry) {
        const std::wstring path = dir + L"\\" + entry.cFileName;
        const DWORD attributes = entry.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // A junction carries both the directory and the reparse attribute. RemoveDirectoryW
            // takes away the link alone, while recursion would delete the files of its target.
            return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                       ? RemoveDirectoryW(path.c_str()) != 0
                       : remove_tree(path);
        }
        // DeleteFileW refuses a read-only file, so the attribute has to go first.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            (void)SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        return DeleteFileW(path.c_str()) != 0;
    });
    // The directory can only go once its entries are gone. The attempt is made even if one of them
    // failed, and the result then stays false.
    return RemoveDirectoryW(dir.c_str()) != 0 && emptied;
}

// Fills the tree depth first, with keys relative to the starting directory: a file "a.txt" in
// "sub" is stored as "sub\a.txt", next to an entry "sub" that holds "<dir>". An empty directory is
// therefore recorded too.
void add_tree(const std::wstring& dir, const std::string& prefix, Tree& tree) {
    (void)for_each_entry(dir, [&](const WIN32_FIND_DATAW& entry) {
        const std::wstring path = dir + L"\\" + entry.cFileName;
        const std::string name = prefix + narrow(entry.cFileName);
        // Tested before the directory attribute, since a link to a directory has both. Following
        // it could lead out of the tree, or round in a circle.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            tree[name] = "<link>";
        } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            tree[name] = "<dir>";
            add_tree(path, name + "\\", tree);
        } else {
            // The path is in the long form already; long_form() inside read_bytes leaves it alone.
            tree[name] = read_bytes(narrow(path)).value_or("<unreadable>");
        }
        return true;
    });
}

// Handles made inheritable for one child are made, handed on and closed under this lock, so
// that no other child started meanwhile inherits them (and keeps a pipe open past the end of
// the run it belongs to).
std::mutex inheriting;

// A child's end of a standard stream: a pipe whose other end the harness reads, or the named
// file, opened as a shell's ">>" opens it.
bool child_stream(const std::string& file, Handle& child_end, Handle& read_end,
                  std::string& error) {
    // TRUE makes the handles inheritable, which is how the child gets them. The caller must hold
    // the inheriting lock.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!file.empty()) {
        child_end.reset(CreateFileW(long_form(file).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER none{};
        // The position belongs to the open file and not to the process, so the child goes on
        // writing from the end set here. The file has to exist beforehand, and read_end stays
        // invalid, as there is nothing to drain.
        if (!child_end.valid() || SetFilePointerEx(child_end.get(), none, nullptr, FILE_END) == 0) {
            error = "cannot open " + file + ": " + system_error();
            return false;
        }
        return true;
    }
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (CreatePipe(&read, &write, &inherit, 0) == 0) {
        error = "CreatePipe: " + system_error();
        return false;
    }
    // Both ends go to their owners before the next call that can fail, so that the early return
    // below leaks neither.
    read_end.reset(read);
    child_end.reset(write);
    // CreatePipe made both ends inheritable. The read end is taken back, so that the child is
    // handed only the end it writes to.
    if (SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0) == 0) {
        error = "SetHandleInformation: " + system_error();
        return false;
    }
    return true;
}

// Moves the pipe into a thread that reads it to its end and closes it. The string is held by
// reference: it must outlive the thread and may be looked at only after the join. An invalid pipe
// gives a thread that is not joinable, which finish() skips.
std::thread reader(Handle& pipe, std::string& bytes) {
    if (!pipe.valid()) {
        return {};
    }
    return std::thread([handle = pipe.release(), &bytes] {
        bytes = read_all(handle);
        (void)CloseHandle(handle);
    });
}

}  // namespace

// Replaces an existing file's contents. For empty bytes the loop does not run, and an empty file
// is left behind.
bool write_bytes(const std::string& path, const std::string& bytes) {
    const Handle file(CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        DWORD put = 0;
        if (WriteFile(file.get(), bytes.data() + done, piece_of(bytes.size() - done), &put,
                      nullptr) == 0 ||
            put == 0) {
            // A write that succeeds but moves nothing counts as a failure, since the loop would
            // otherwise never advance.
            return false;
        }
        done += put;
    }
    return true;
}

// An empty file gives an empty string, and only a failed open gives nullopt. Sharing everything
// lets a test read a file that the program still has open, provided that the program shares
// reading.
std::optional<std::string> read_bytes(const std::string& path) {
    const Handle file(CreateFileW(long_form(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return std::nullopt;
    }
    return read_all(file.get());
}

// Makes the last directory of the path only. It fails if a parent is missing or if the name is
// taken.
bool make_directory(const std::string& path) {
    return CreateDirectoryW(long_form(path).c_str(), nullptr) != 0;
}

// True for directories as well as files, and for a link whose target is gone, because the
// attributes are those of the link itself.
bool exists(const std::string& path) {
    return GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string system_error(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer; LocalFree releases it after the copy. IGNORE_INSERTS leaves placeholders such as %1
    // alone, as there are no arguments to fill them.
    const DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring said = size > 0 ? std::wstring(text, size) : std::wstring();
    (void)LocalFree(text);
    // System messages end in a line break, which would split the test's output. Code 5 becomes
    // "error 5 (Access is denied.)" on an English system, and a code without a text just "error"
    // and its number.
    while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r' || said.back() == L' ')) {
        said.pop_back();
    }
    std::string shown = "error " + std::to_string(code);
    if (!said.empty()) {
        shown += " (" + narrow(said) + ")";
    }
    return shown;
}

bool FileId::operator==(const FileId& other) const {
    return volume == other.volume && std::memcmp(id, other.id, sizeof id) == 0;
}

// Names the file behind a path, so that two hard links to one file compare equal. Links are
// followed, so a symbolic link gives the identity of its target.
std::optional<FileId> file_id(const std::string& path) {
    // Backup semantics: a directory opens too; the attributes alone, which no share mode refuses.
    const Handle file(CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        return std::nullopt;
    }
    FileId made;
    FILE_ID_INFO id{};
    BY_HANDLE_FILE_INFORMATION information{};
    // The 128-bit id is asked for first. Where the file system does not provide it, the older
    // 64-bit index takes its place.
    if (GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id) != 0) {
        made.volume = id.VolumeSerialNumber;
        std::memcpy(made.id, id.FileId.Identifier, sizeof made.id);
    } else if (GetFileInformationByHandle(file.get(), &information) != 0) {
        made.volume = information.dwVolumeSerialNumber;
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. High 1 and low 2 give 0x100000002.
        const unsigned long long index =
            (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
            information.nFileIndexLow;
        std::memcpy(made.id, &index, sizeof index);
    } else {
        return std::nullopt;
    }
    return made;
}

// The keys do not contain dir itself, so trees of two different directories can be compared
// directly. A directory that cannot be listed gives an empty tree, like an empty one.
Tree tree_of(const std::string& dir) {
    Tree tree;
    add_tree(long_form(dir), "", tree);
    return tree;
}

// Shortens the contents for comparisons of large files. Markers such as "<dir>" are below the
// limit of digest() and stay readable.
Tree digests(Tree tree) {
    for (auto& entry : tree) {
        entry.second = digest(entry.second);
    }
    return tree;
}

// dir must exist already. An assertion that fails ends this function only, not the test that
// called it.
void make_tree(const std::string& dir, const Tree& tree) {
    // The result of making a parent is ignored, since it may be there from an earlier entry. A
    // "<dir>" entry has to come before the entries inside it: making a directory a second time
    // fails the assertion.
    for (const auto& [name, bytes] : tree) {
        // The directories on the way first, whether the tree names them or not.
        for (std::size_t at = name.find('\\'); at != std::string::npos;
             at = name.find('\\', at + 1)) {
            (void)make_directory(dir + "\\" + name.substr(0, at));
        }
        std::string path = dir;
        path += '\\';
        path += name;
        if (bytes == "<dir>") {
            ASSERT_TRUE(make_directory(path)) << path << ": " << system_error();
        } else {
            ASSERT_TRUE(write_bytes(path, bytes)) << path << ": " << system_error();
        }
    }
}

// Quotes one word so that the C runtime's argument parsing gives it back unchanged. An empty word
// must become a pair of quotes, or it would vanish from the line.
std::wstring quoted_argument(const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return word;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        // Backslashes are only counted here, because how many to write depends on the character
        // that follows the run of them.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are plain but before a quote, where each pair of them stands for one.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        // For a\"b the count is 1 at the quote, so three backslashes go out before it: one pair
        // for the real backslash, and one to escape the quote.
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& words) {
    // The program's name is read up to the next quote, backslashes and all.
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& word : words) {
        line += L" " + quoted_argument(word);
    }
    return line;
}

// Turns the built-in path of the binary into one that CreateProcessW takes, whether the tests run
// on Windows or under wine.
std::wstring trimlead_path() {
    const std::string built = TRIMLEAD_BINARY;
    if (built.empty() || built[0] != '/') {
        std::wstring path = wide(built);
        for (wchar_t& c : path) {
            c = c == L'/' ? L'\\' : c;
        }
        return path;
    }
    // A path of the host that wine runs on: wine's own name for it, or else one on drive Z:,
    // which wine gives the host's root.
    using DosName = wchar_t*(__cdecl*)(const char*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found =
        kernel != nullptr ? GetProcAddress(kernel, "wine_get_dos_file_name") : nullptr;
    // Windows itself does not export this function, so the pointer is null there and the drive Z:
    // form is used.
    if (found != nullptr) {
        // Through the one function type that any other converts from and to unchecked.
        const auto dos_name = reinterpret_cast<DosName>(reinterpret_cast<void (*)()>(found));
        // The name is copied before it is freed, since wine allocates it on the process heap.
        if (wchar_t* const name = dos_name(built.c_str())) {
            std::wstring path = name;
            (void)HeapFree(GetProcessHeap(), 0, name);
            return path;
        }
    }
    std::wstring path = L"Z:" + wide(built);
    for (wchar_t& c : path) {
        c = c == L'/' ? L'\\' : c;
    }
    return path;
}

// Starts the program and returns without waiting for it. On a failure error_ says why and process_
// stays null, which finish() and the destructor both check.
TrimleadRun::TrimleadRun(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::wstring> words;
    words.reserve(args.size());
    for (const std::string& arg : args) {
        words.push_back(wide(arg));
    }
    const std::wstring program = trimlead_path();
    std::wstring line = command_line(program, words);
    const std::wstring directory = wide(options.directory);

    // Taken before the first inheritable handle is made. The handles below are declared after it
    // and so are destroyed first, still under the lock. That closes the harness's copies of the
    // write ends, without which the readers would never see the end of their pipes.
    const std::lock_guard<std::mutex> lock(inheriting);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Reading from NUL ends at once, so a run that reads its standard input does not wait for the
    // harness.
    const Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
    if (!input.valid()) {
        error_ = "cannot open NUL: " + system_error();
        return;
    }
    Handle out_child;
    Handle out_read;
    Handle err_child;
    Handle err_read;
    // With console streams no pipe or file is made: the handles stay invalid, the flag below is
    // left out, and the readers are never started.
    if (!options.console_streams &&
        (!child_stream(options.stdout_file, out_child, out_read, error_) ||
         !child_stream(options.stderr_file, err_child, err_read, error_))) {
        return;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = options.console_streams ? 0 : STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = out_child.get();
    startup.hStdError = err_child.get();
    PROCESS_INFORMATION started{};
    const DWORD flags = options.new_console ? CREATE_NEW_CONSOLE : 0;
    // The line is passed through data() because CreateProcessW may write to its buffer. Handle
    // inheritance must be TRUE, or the child could not use the stream handles.
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       directory.empty() ? nullptr : directory.c_str(), &startup, &started) == 0) {
        error_ = "CreateProcessW " + narrow(line) + ": " + system_error();
        return;
    }
    (void)CloseHandle(started.hThread);
    process_ = started.hProcess;
    id_ = started.dwProcessId;
    // Each pipe drained by a thread of its own: a run that fills one while the harness waits on
    // the other would never end.
    out_reader_ = reader(out_read, out_);
    err_reader_ = reader(err_read, err_);
}

TrimleadRun::~TrimleadRun() {
    // finish() is needed after the kill as well: it joins the readers, and destroying a
    // std::thread that is still joinable ends the whole test program.
    if (process_ != nullptr && !finished_) {
        // A test that failed half-way leaves no run behind it.
        (void)TerminateProcess(process_, 1);
        (void)finish();
    }
    if (process_ != nullptr) {
        (void)CloseHandle(process_);
    }
}

// Waits without a time limit. A second call returns the same result, since the process handle
// stays signalled and the readers are no longer joinable. Without a process it returns a default
// result.
RunResult TrimleadRun::finish() {
    RunResult result;
    if (process_ == nullptr) {
        return result;
    }
    (void)WaitForSingleObject(process_, INFINITE);
    (void)GetExitCodeProcess(process_, &result.status);
    // The strings are complete only after the join: the process may have ended while its last
    // output is still in the pipe.
    if (out_reader_.joinable()) {
        out_reader_.join();
    }
    if (err_reader_.joinable()) {
        err_reader_.join();
    }
    finished_ = true;
    result.out = out_;
    result.err = err_;
    return result;
}

RunResult run_trimlead(const std::vector<std::string>& args, const RunOptions& options) {
    TrimleadRun run(args, options);
    // An expectation, not an assertion, because this function returns a value. After a failed
    // start finish() still returns, with the default result.
    EXPECT_EQ(run.error(), "");
    return run.finish();
}

PipeInput::PipeInput(bool messages) {
    // The process id keeps names apart between test programs running at once, and the counter
    // between the pipes of this one.
    static std::atomic<unsigned> made{0};
    name_ = "\\\\.\\pipe\\trimlead-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(made++);
    // One instance, and the first: a pipe of that name made elsewhere is an error, not joined.
    pipe_ = CreateNamedPipeW(
        wide(name_).c_str(),
        PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        (messages ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE) | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        64 * 1024, 64 * 1024, 0, nullptr);
    // A manual-reset event, as overlapped calls expect. Each operation resets it first, and the
    // pipe's operations run one at a time because they share it.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << name_ << ": " << system_error();
    EXPECT_NE(event_, nullptr) << system_error();
}

PipeInput::~PipeInput() {
    close(false);
    if (event_ != nullptr) {
        (void)CloseHandle(event_);
    }
}

// Waits for a reader to open the pipe, but gives up if the process ends first, which would
// otherwise leave the test hanging.
bool PipeInput::wait_connected(HANDLE process) {
    OVERLAPPED connect{};
    connect.hEvent = event_;
    (void)ResetEvent(event_);
    // ERROR_PIPE_CONNECTED means that the reader came between the pipe's creation and this call,
    // which is a success.
    if (ConnectNamedPipe(pipe_, &connect) != 0 || GetLastError() == ERROR_PIPE_CONNECTED) {
        connected_ = true;
        return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        ADD_FAILURE() << "ConnectNamedPipe: " << system_error();
        return false;
    }
    const HANDLE either[] = {event_, process};
    const DWORD woken = WaitForMultipleObjects(2, either, FALSE, INFINITE);
    DWORD count = 0;
    if (woken != WAIT_OBJECT_0) {
        (void)CancelIoEx(pipe_, &connect);
    }
    // Waits even after a cancel, because the system may use the OVERLAPPED on this stack until the
    // operation is over. A reader that connected just before the cancel still counts as connected.
    connected_ = GetOverlappedResult(pipe_, &connect, &count, TRUE) != 0;
    return connected_;
}

// Sends a write of zero bytes, which write() cannot do, as its loop skips an empty string. On a
// message pipe the reader sees a successful read of 0 bytes that is not the end.
bool PipeInput::write_nothing() {
    OVERLAPPED at{};
    at.hEvent = event_;
    (void)ResetEvent(event_);
    DWORD put = 0;
    const bool started = WriteFile(pipe_, "", 0, nullptr, &at) != 0;
    return (started || GetLastError() == ERROR_IO_PENDING) &&
           GetOverlappedResult(pipe_, &at, &put, TRUE) != 0;
}

// Returns once the pipe has accepted all bytes, which can mean waiting for the reader to make
// room. On a message pipe each piece is a message of its own, so only strings up to PIECE arrive
// as one.
bool PipeInput::write(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        OVERLAPPED at{};
        at.hEvent = event_;
        (void)ResetEvent(event_);
        DWORD put = 0;
        const bool started =
            WriteFile(pipe_, bytes.data() + done, piece_of(bytes.size() - done), nullptr, &at) != 0;
        if ((!started && GetLastError() != ERROR_IO_PENDING) ||
            GetOverlappedResult(pipe_, &at, &put, TRUE) == 0 || put == 0) {
            return false;
        }
        done += put;
    }
    return true;
}

// Can be called twice: the handle is marked invalid, so the destructor's call does nothing after a
// test's own. The destructor does not flush, since that could wait forever on a reader that has
// stopped reading.
void PipeInput::close(bool flush) {
    if (pipe_ == INVALID_HANDLE_VALUE) {
        return;
    }
    if (flush && connected_) {
        // Returns once the reader has taken every byte: closing at once could throw away what
        // is still in the pipe.
        EXPECT_TRUE(FlushFileBuffers(pipe_)) << system_error();
    }
    (void)CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
}

// Returns the last answer of ready(), which is called repeatedly and must stand that. Only changes
// directly in dir wake the wait, not those in its subdirectories.
bool wait_for_change(const std::string& dir, const std::function<bool()>& ready, HANDLE process) {
    const HANDLE change = FindFirstChangeNotificationW(
        long_form(dir).c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (change == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "FindFirstChangeNotificationW " << dir << ": " << system_error();
        return false;
    }
    // Asked after each arming: a change before it shows in the answer, one after it wakes the
    // wait.
    bool held = ready();
    while (!held) {
        const HANDLE either[] = {change, process};
        if (WaitForMultipleObjects(2, either, FALSE, INFINITE) != WAIT_OBJECT_0 ||
            FindNextChangeNotification(change) == 0) {
            // Asked once more when the process has ended, because its last change may have come
            // just before.
            held = ready();
            break;
        }
        held = ready();
    }
    (void)FindCloseChangeNotification(change);
    return held;
}

void Scratch::SetUp() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD size = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(size, 0u) << system_error();
    ASSERT_LE(size, MAX_PATH);
    // Its long name: what the system shows as the working directory's, whatever TEMP says.
    wchar_t full[MAX_PATH + 1];
    const DWORD long_size = GetLongPathNameW(temp, full, MAX_PATH + 1);
    // GetLongPathNameW can fail, and the path is then used as TEMP gives it.
    std::wstring base = long_size > 0 && long_size <= MAX_PATH ? full : temp;
    if (base.back() == L'\\') {
        base.pop_back();
    }
    static unsigned made = 0;
    for (;;) {
        const std::string dir = narrow(base) + "\\trimlead-" +
                                std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(made++);
        if (make_directory(dir)) {
            work_ = dir;
            return;
        }
        // A name that is taken, say by a directory left from an earlier process with the same id,
        // leads to the next number. Any other error would repeat forever, so it ends the setup
        // with work_ still empty.
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
            << dir << ": " << system_error();
    }
}

void Scratch::TearDown() {
    // work_ is empty if the setup failed, and there is nothing to remove then. The runs must have
    // ended by now: Windows does not remove a directory that is some process's working directory.
    if (!work_.empty()) {
        EXPECT_TRUE(remove_tree(long_form(work_))) << work_ << ": " << system_error();
    }
}

// The options are taken by value, so that the scratch directory can be filled in without touching
// the caller's. A directory the test chose itself is kept.
RunResult Scratch::run(const std::vector<std::string>& args, RunOptions options) const {
    if (options.directory.empty()) {
        options.directory = work_;
    }
    return run_trimlead(args, options);
}

// For runs that must succeed silently. These are expectations, so a failing run shows its output,
// its errors and its status together.
void Scratch::expect_run(const std::vector<std::string>& args, const std::string& out) const {
    const RunResult result = run(args);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0u);
}
