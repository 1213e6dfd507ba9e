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

// The UTF-8 of text, into out when it is not null; the bytes it takes, its NUL with them. It is
// WTF-8: an unpaired surrogate, which a Windows name may hold, is written as the three bytes its
// number would take in UTF-8, so that the name comes back whole.
std::size_t from_wide(const wchar_t* text, char* out) noexcept {
    std::size_t size = 0;
    const auto put = [&](unsigned value) {
        if (out != nullptr) {
            out[size] = static_cast<char>(value);
        }
        ++size;
    };
    for (const wchar_t* at = text; *at != L'\0'; ++at) {
        unsigned code = static_cast<unsigned>(*at) & 0xffffU;
        if (code >= 0xd800 && code <= 0xdbff && at[1] >= 0xdc00 && at[1] <= 0xdfff) {
            code = 0x10000 + ((code - 0xd800) << 10) +
                   ((static_cast<unsigned>(at[1]) & 0xffffU) - 0xdc00);
            ++at;
        }
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xc0 | (code >> 6));
            put(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            // An unpaired surrogate too, as the three bytes its number would take.
            put(0xe0 | (code >> 12));
            put(0x80 | ((code >> 6) & 0x3f));
            put(0x80 | (code & 0x3f));
        } else {
            put(0xf0 | (code >> 18));
            put(0x80 | ((code >> 12) & 0x3f));
            put(0x80 | ((code >> 6) & 0x3f));
            put(0x80 | (code & 0x3f));
        }
    }
    put(0);
    return size;
}

// The UTF-16 of the WTF-8 text into out, of room characters with its NUL: false for bytes that
// are no WTF-8, or a text too long.
bool to_wide(const char* text, wchar_t* out, std::size_t room) noexcept {
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    std::size_t size = 0;
    const auto put = [&](unsigned unit) {
        if (size == room) {
            return false;
        }
        out[size++] = static_cast<wchar_t>(unit);
        return true;
    };
    const auto continuation = [](unsigned char byte) { return (byte & 0xc0) == 0x80; };
    while (*at != 0) {
        const unsigned lead = *at;
        unsigned code = 0;
        std::size_t length = 0;
        unsigned least = 0;  // the smallest number its length may hold: no overlong forms
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            code = lead & 0x1f;
            length = 2;
            least = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            code = lead & 0x0f;
            length = 3;
            least = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            code = lead & 0x07;
            length = 4;
            least = 0x10000;
        } else {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if (!continuation(at[i])) {
                return false;
            }
            code = (code << 6) | (at[i] & 0x3fU);
        }
        if (code < least || code > 0x10ffff) {
            return false;
        }
        // A pair of surrogates written as two is the character they make, which has a form of its
        // own: taken as it, one name would have two spellings.
        if (code >= 0xdc00 && code <= 0xdfff && size > 0 && out[size - 1] >= 0xd800 &&
            out[size - 1] <= 0xdbff) {
            return false;
        }
        if (code >= 0x10000) {
            if (!put(0xd800 + ((code - 0x10000) >> 10)) ||
                !put(0xdc00 + ((code - 0x10000) & 0x3ff))) {
                return false;
            }
        } else if (!put(code)) {
            return false;
        }
        at += length;
    }
    return put(0);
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
    if (name[0] == '\0' || !to_wide(name, given.text, WIDE_PATH_SIZE)) {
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
    auto* const made = static_cast<char*>(std::malloc(from_wide(text, nullptr)));
    if (made != nullptr) {
        (void)from_wide(text, made);
    }
    return made;
}
