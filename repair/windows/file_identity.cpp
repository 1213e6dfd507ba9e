// Which file is which on Windows: identities of handles, of names, and of the standard streams.
#include "repair/windows/file_identity.h"

#include <cstring>
#include <optional>

#include <windows.h>

#include "repair/streams.h"
#include "repair/windows/wide_names.h"

namespace {

FileIdentity standard_file(DWORD which) noexcept {
    const HANDLE stream = GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) {
        return {};
    }
    return identity_of(stream);
}

// A console's handle opened for writing alone does not answer GetConsoleMode, which needs it
// readable; an empty write to it succeeds, and writes nothing.
bool is_console(HANDLE handle) noexcept {
    DWORD mode = 0;
    DWORD written = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           (GetConsoleMode(handle, &mode) != FALSE ||
            WriteConsoleW(handle, L"", 0, &written, nullptr) != FALSE);
}

}  // namespace

bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept {
    if (!a.known || !b.known || std::memcmp(a.id, b.id, sizeof a.id) != 0) {
        return false;
    }
    if (a.volume != 0 && b.volume != 0) {
        return a.volume == b.volume;
    }
    return a.size == b.size && a.written_at == b.written_at;
}

FileIdentity identity_of(HANDLE handle) noexcept {
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return {};
    }
    FileIdentity identity;
    // The 128-bit identifier that ReFS needs (Windows 8 on); the 64-bit index where the system
    // has no other.
    FILE_ID_INFO id{};
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != FALSE) {
        identity.volume = id.VolumeSerialNumber;
        static_assert(sizeof id.FileId.Identifier == sizeof identity.id, "a 128-bit identifier");
        std::memcpy(identity.id, id.FileId.Identifier, sizeof identity.id);
    } else if (GetFileInformationByHandle(handle, &information) != FALSE) {
        identity.volume = information.dwVolumeSerialNumber;
        const unsigned long long index =
            (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
            information.nFileIndexLow;
        std::memcpy(identity.id, &index, sizeof index);
    } else {
        return {};
    }
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) !=
        FALSE) {
        identity.size = standard.EndOfFile.QuadPart;
    }
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != FALSE) {
        identity.written_at = basic.LastWriteTime.QuadPart;
    }
    identity.known = true;
    return identity;
}

FileIdentity identity_of_path(const wchar_t* path) noexcept {
    // Backup semantics: a directory opens too, and is told apart like any file.
    const HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    const FileIdentity identity = identity_of(handle);
    (void)CloseHandle(handle);
    return identity;
}

std::optional<Outcome> input_refusal(const FileIdentity& input) noexcept {
    if (!same_file(input, standard_file(STD_OUTPUT_HANDLE))) {
        return std::nullopt;
    }
    // Standard error is the one other stream a person reads, unless it is the damaged file too.
    return same_file(input, standard_file(STD_ERROR_HANDLE)) ? Outcome::input_on_both_streams
                                                             : Outcome::input_on_standard_output;
}

bool is_own_stream(const FileIdentity& file) noexcept {
    return same_file(file, standard_file(STD_INPUT_HANDLE)) ||
           same_file(file, standard_file(STD_ERROR_HANDLE));
}

std::optional<Outcome> output_refusal(const FileIdentity& input, HANDLE output) noexcept {
    const FileIdentity file = identity_of(output);
    if (same_file(input, file)) {
        return Outcome::same_file;
    }
    // The console is standard output's under any name ("CON", "CONOUT$"): the copy would be
    // drawn between the messages.
    if (same_file(file, standard_file(STD_OUTPUT_HANDLE)) ||
        (is_console(output) && is_console(GetStdHandle(STD_OUTPUT_HANDLE)))) {
        return Outcome::output_on_standard_output;
    }
    return std::nullopt;
}

std::optional<Outcome> input_name_refusal(const char* input_name) {
    // Only a file on a disk can be both; a pipe is not asked, as asking would take its connection.
    static WidePath path;
    if (!standard_file(STD_OUTPUT_HANDLE).known || !wide_path(input_name, path) ||
        names_a_pipe(path.text)) {
        return std::nullopt;
    }
    return input_refusal(identity_of_path(path.text));
}
