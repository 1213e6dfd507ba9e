// Names as Windows takes them: UTF-16, and in the long form that lifts the 260-character limit.
#ifndef TRIMLEAD_REPAIR_WINDOWS_WIDE_NAMES_H
#define TRIMLEAD_REPAIR_WINDOWS_WIDE_NAMES_H

#include <cstddef>

// Room for the longest path the wide calls take, with its terminating NUL.
constexpr std::size_t WIDE_PATH_SIZE = 32768;

// A path in the form the file calls are given it. Large: a run keeps its few in static storage,
// so that no name needs memory once the banner is out.
struct WidePath {
    wchar_t text[WIDE_PATH_SIZE];
};

// The long form of a full path: "C:\dir\f" as "\\?\C:\dir\f", "\\server\share\f" as
// "\\?\UNC\server\share\f"; one already in the long or the device form ("\\?\", "\\.\") and
// anything else as it stands. False when the result does not fit in out.
bool long_path_form(const wchar_t* full, wchar_t* out, std::size_t room) noexcept;

// Whether the path (in the form wide_path gives) names a pipe, on this machine or another one: any
// open of one, even of its attributes alone, takes the connection its server waits for.
bool names_a_pipe(const wchar_t* path) noexcept;

// The name as the file calls take it: the UTF-8 name made full (relative to the working directory,
// "." and ".." resolved, as the system resolves them for any program) and put in the long form.
// A device name ("NUL", "CON") comes out in the device form. False for a name that is not UTF-8
// (WTF-8, as to_utf8 makes it), is empty, or is too long for any path.
bool wide_path(const char* name, WidePath& path) noexcept;

// The UTF-16 text converted to UTF-8 in memory of its own, which the caller frees with std::free.
// An unpaired surrogate, which a Windows name may hold, is kept as the three bytes its number
// takes (WTF-8): wide_path gives it back, so the name opens the file it names. The messages print
// those bytes as any bytes that are no UTF-8. Null when there is no memory to be had.
char* to_utf8(const wchar_t* text) noexcept;

#endif
