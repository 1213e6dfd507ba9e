// The repair pass on Windows, in the order a run takes: the input, held against writers, its first
// block, the output, the copy, the input's size, the close.
#include "repair/pass.h"

#include <optional>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "repair/copy.h"
#include "repair/descriptor.h"
#include "repair/progress.h"
#include "repair/windows/file_identity.h"
#include "repair/windows/handle.h"
#include "repair/windows/output.h"
#include "repair/windows/wide_names.h"

namespace {

// The input, or why it cannot be read. Opened sharing reading alone: a program that holds it open
// for writing makes the open fail, and while the run holds it no program can open it for writing,
// so the copy is of one version of it.
std::optional<Outcome> open_input(const char* name, Descriptor& input) {
    static WidePath path;
    if (!wide_path(name, path)) {
        return Outcome::not_opened;
    }
    // A directory does not open without backup semantics: it holds no bytes to copy.
    const HANDLE file = CreateFileW(path.text, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_SHARING_VIOLATION) {
            return Outcome::not_opened;
        }
        // Standard output's own file is held open for writing too; then nothing may be printed
        // there. Standard error's is the run's own doing, no other program's.
        const FileIdentity held = identity_of_path(path.text);
        if (const std::optional<Outcome> refused = input_refusal(held)) {
            return *refused;
        }
        return is_own_stream(held) ? Outcome::not_opened : Outcome::input_in_use;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        (void)CloseHandle(file);
        return Outcome::not_opened;
    }
    input.reset(fd);
    return std::nullopt;
}

}  // namespace

Outcome repair(const char* input_name, const char* output_name) {
    Descriptor input;
    if (const std::optional<Outcome> refused = open_input(input_name, input)) {
        return *refused;
    }
    const HANDLE file = handle_of(input.get());
    const FileIdentity identity = identity_of(file);
    if (const std::optional<Outcome> refused = input_refusal(identity)) {
        return *refused;
    }
    // A file on a disk has a size beforehand; a pipe or a device is read to its end.
    const bool regular = GetFileType(file) == FILE_TYPE_DISK;
    FILE_STANDARD_INFO standard{};
    if (regular &&
        GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) == FALSE) {
        return Outcome::not_read;
    }
    const LARGE_INTEGER size = standard.EndOfFile;
    // A size with no space behind it says nothing of the bytes (the files a system makes up as
    // they are read, as Linux's /proc and /sys under wine): as on Linux, such a file's bytes are
    // not held against it.
    const bool size_tells = size.QuadPart > 0 && standard.AllocationSize.QuadPart > 0;
    Copy copy(input.get(), regular, regular ? size.QuadPart : 0);
    // The input is tried before the output is touched: an empty or unreadable input leaves an
    // existing output as it was, and creates none.
    if (const std::optional<Outcome> failed = copy.take_first_block()) {
        return *failed;
    }
    Output output;
    std::optional<Outcome> failed = output.open(output_name, identity);
    if (failed) {
        return *failed;
    }
    // Erased when the pass returns, after the copy is removed or closed: a console whose output
    // is paused holds up the erase, and must not hold those up with it.
    ProgressLine line(copy.total());
    failed = copy.copy_rest(output.descriptor(), line);
    // No writer could open the input meanwhile; a size other than the one it had, or than the
    // bytes read where it tells them, would still mean the copy is not of the file as it stands.
    LARGE_INTEGER now{};
    if (!failed && regular) {
        if (GetFileSizeEx(file, &now) == FALSE) {
            failed = Outcome::not_read;
        } else if (now.QuadPart != size.QuadPart ||
                   (size_tells && copy.written() + 1 != size.QuadPart)) {
            failed = Outcome::changed;
        }
    }
    if (failed) {
        output.abandon();
        return *failed;
    }
    return output.close() ? Outcome::saved : Outcome::not_written;
}
