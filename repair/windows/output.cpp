// The output on Windows: created or opened sharing nothing, checked by identity, emptied, and
// removed through its handle on failure.
#include "repair/windows/output.h"

#include <optional>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "repair/interrupt.h"
#include "repair/windows/file_identity.h"
#include "repair/windows/wide_names.h"

namespace {

// The file claimed, for the console's handler; changed only with it held off.
HANDLE claimed_file = INVALID_HANDLE_VALUE;
bool claimed_created = false;  // by this run: a failure removes it

// A name that keeps vanishing between the two opens (another program creating and removing it)
// is given up after this many tries.
constexpr int OPEN_TRIES = 8;

bool is_disk_file(HANDLE file) {
    return GetFileType(file) == FILE_TYPE_DISK;
}

bool set_end_at_start(HANDLE file) {
    FILE_END_OF_FILE_INFO end{};
    LARGE_INTEGER start{};
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != FALSE &&
           SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != FALSE;
}

// Whether the file goes once its last handle is closed. Asked of the file itself, not its name.
bool set_removal(HANDLE file, bool removed) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = removed ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Through the handle, not the name: whatever the name leads to by now, only the file this run
// created goes. It is gone once its last handle is closed.
void remove_or_empty(HANDLE file, bool created) {
    if (!is_disk_file(file)) {
        return;
    }
    if (!created || !set_removal(file, true)) {
        (void)set_end_at_start(file);
    }
}

// Why an open met a file some other handle holds: the input this run reads, standard output's
// file, the run's own standard input's or error's (which it cannot share as the copy must), or
// another program's (a second run's) file.
Outcome held_by_another(const wchar_t* path, const FileIdentity& input) {
    const FileIdentity file = identity_of_path(path);
    if (same_file(file, input)) {
        return Outcome::same_file;
    }
    const HANDLE messages = GetStdHandle(STD_OUTPUT_HANDLE);
    if (messages != nullptr && messages != INVALID_HANDLE_VALUE &&
        same_file(file, identity_of(messages))) {
        return Outcome::output_on_standard_output;
    }
    return is_own_stream(file) ? Outcome::not_created : Outcome::locked;
}

// The system's own status of the thread's last failed call, which tells a file marked for removal
// (as a run's new copy is until it is saved) from one the caller may not open: Windows answers
// "denied" to both. Looked up before the open it is asked after, so that nothing comes between.
using LastStatus = LONG(WINAPI*)();
LastStatus last_status_call() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC call = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetLastNtStatus") : nullptr;
    return reinterpret_cast<LastStatus>(reinterpret_cast<void*>(call));
}
constexpr LONG STATUS_DELETE_PENDING = static_cast<LONG>(0xC0000056UL);

}  // namespace

Output::~Output() {
    if (fd_.valid()) {
        abandon();
    }
}

std::optional<Outcome> Output::open(const char* name, const FileIdentity& input) {
    static WidePath path;
    if (!wide_path(name, path)) {
        return Outcome::not_created;
    }
    static const LastStatus last_status = last_status_call();
    // Sharing nothing: no other handle may read, write or delete it until the run closes it.
    constexpr DWORD SHARE_NONE = 0;
    for (int tries = 0; tries < OPEN_TRIES; ++tries) {
        HANDLE file = INVALID_HANDLE_VALUE;
        {
            // Created and claimed with the console's handler held off, so that a Ctrl-C never
            // leaves a file this run made unclaimed.
            const HeldInterruptions held;
            file = CreateFileW(path.text, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, SHARE_NONE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                return claim(file, true, input);
            }
        }
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            return held_by_another(path.text, input);
        }
        // Exists already (a device answers "denied" to being made anew).
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
            error != ERROR_ACCESS_DENIED) {
            return Outcome::not_created;
        }
        file = CreateFileW(path.text, GENERIC_WRITE | FILE_READ_ATTRIBUTES, SHARE_NONE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const LONG status =
            file == INVALID_HANDLE_VALUE && last_status != nullptr ? last_status() : 0;
        if (file != INVALID_HANDLE_VALUE) {
            const HeldInterruptions held;
            return claim(file, false, input);
        }
        const DWORD open_error = GetLastError();
        if (open_error == ERROR_SHARING_VIOLATION) {
            return held_by_another(path.text, input);
        }
        if (open_error == ERROR_ACCESS_DENIED && status == STATUS_DELETE_PENDING) {
            return Outcome::locked;
        }
        // Removed between the two opens: made anew.
        if (open_error != ERROR_FILE_NOT_FOUND) {
            return Outcome::not_created;
        }
    }
    return Outcome::not_created;
}

// Takes the open file for the copy once it is known to be neither the input nor where the
// messages go, and empties one that was there before. The caller holds the console's handler off.
std::optional<Outcome> Output::claim(HANDLE file, bool created, const FileIdentity& input) {
    if (const std::optional<Outcome> refused = output_refusal(input, file)) {
        if (created) {
            remove_or_empty(file, true);
        }
        (void)CloseHandle(file);
        return refused;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        remove_or_empty(file, created);
        (void)CloseHandle(file);
        return Outcome::not_created;
    }
    fd_.reset(fd);
    claimed_file = file;
    claimed_created = created;
    // A copy this run made stays marked for removal until it is saved: a run the system ends
    // without its handler (TerminateProcess, the task manager) leaves none behind either.
    if (created && is_disk_file(file)) {
        (void)set_removal(file, true);
    }
    if (!created && is_disk_file(file) && !set_end_at_start(file)) {
        return Outcome::not_created;
    }
    return std::nullopt;
}

bool Output::close() {
    const HeldInterruptions held;
    const bool kept =
        !claimed_created || !is_disk_file(claimed_file) || set_removal(claimed_file, false);
    claimed_file = INVALID_HANDLE_VALUE;
    if (!kept) {
        // Still marked: closing removes it.
        fd_.reset();
        return false;
    }
    // The system takes the handle back whatever the answer: a failed close leaves the file as the
    // writes made it, and the run says it could not be written.
    return fd_.close();
}

void Output::abandon() {
    const HeldInterruptions held;
    if (claimed_file != INVALID_HANDLE_VALUE) {
        remove_or_empty(claimed_file, claimed_created);
        claimed_file = INVALID_HANDLE_VALUE;
    }
    fd_.reset();
}

void Output::remove_claimed() {
    if (claimed_file != INVALID_HANDLE_VALUE) {
        remove_or_empty(claimed_file, claimed_created);
    }
}
