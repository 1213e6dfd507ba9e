// Names as Windows takes them: UTF-8 to UTF-16 and back, and the long form of a path.
#include "repair/windows/wide_names.h"

#include <cstddef>
#include <cstdlib>
#include <cwchar>

#include <windows.h>

namespace {

bool starts_with(const wchar_t* text, const wchar_t* start) {
    return std::wcsncmp(text, start, std::wcslen(start)) == 0;
}

bool is_letter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool join(wchar_t* out, std::size_t room, const wchar_t* prefix, const wchar_t* rest) {
    const std::size_t prefix_size = std::wcslen(prefix);
    const std::size_t rest_size = std::wcslen(rest);
    if (prefix_size + rest_size + 1 > room) {
        return false;
    }
    // The terminating NUL comes with the rest.
    std::wmemcpy(out, prefix, prefix_size);  // NOLINT(bugprone-not-null-terminated-result)
    std::wmemcpy(out + prefix_size, rest, rest_size + 1);
    return true;
}

}  // namespace

bool long_path_form(const wchar_t* full, wchar_t* out, std::size_t room) noexcept {
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) {
        return join(out, room, L"", full);
    }
    if (starts_with(full, L"\\\\")) {
        return join(out, room, L"\\\\?\\UNC\\", full + 2);
    }
    if (is_letter(full[0]) && full[1] == L':' && full[2] == L'\\') {
        return join(out, room, L"\\\\?\\", full);
    }
    return join(out, room, L"", full);
}

bool names_a_pipe(const wchar_t* path) noexcept {
    // Past "\\.\" or "\\?\" on this machine, or "\\?\UNC\server\" on another, comes "pipe\", in
    // any case.
    const wchar_t* rest = nullptr;
    if (starts_with(path, L"\\\\?\\UNC\\")) {
        rest = std::wcschr(path + 8, L'\\');
        rest = rest != nullptr ? rest + 1 : nullptr;
    } else if (starts_with(path, L"\\\\.\\") || starts_with(path, L"\\\\?\\")) {
        rest = path + 4;
    }
    return rest != nullptr && _wcsnicmp(rest, L"pipe\\", 5) == 0;
}

bool wide_path(const char* name, WidePath& path) noexcept {
    // The name as given, then made full: two buffers, since the system's call may not write over
    // the name it reads.
    static WidePath given;
    if (name[0] == '\0' || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, given.text,
                                               static_cast<int>(WIDE_PATH_SIZE)) == 0) {
        return false;
    }
    // A name already in the long form is the system's own, taken as it stands: resolving it
    // again would change what it names.
    if (starts_with(given.text, L"\\\\?\\")) {
        return join(path.text, WIDE_PATH_SIZE, L"", given.text);
    }
    static WidePath full;
    const DWORD size =
        GetFullPathNameW(given.text, static_cast<DWORD>(WIDE_PATH_SIZE), full.text, nullptr);
    if (size == 0 || size >= WIDE_PATH_SIZE) {
        return false;
    }
    return long_path_form(full.text, path.text, WIDE_PATH_SIZE);
}

char* to_utf8(const wchar_t* text) noexcept {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return nullptr;
    }
    auto* const made = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    if (made != nullptr &&
        WideCharToMultiByte(CP_UTF8, 0, text, -1, made, size, nullptr, nullptr) != size) {
        std::free(made);
        return nullptr;
    }
    return made;
}
