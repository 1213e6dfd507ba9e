// The run's text on Windows: the characters of its UTF-8 on a console, UTF-8 with CR LF lines
// anywhere else.
#include "repair/console.h"

#include <cstddef>
#include <cstdio>

#include <io.h>
#include <windows.h>

#include "repair/windows/handle.h"

namespace {

// A piece of text converted at a time, cut where a character starts.
constexpr std::size_t PIECE = 1024;

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

void write_on_console(HANDLE console, const char* text, std::size_t size) {
    // A piece's characters (no more than its bytes), then the same with a CR before each LF.
    static wchar_t wide[PIECE];
    static wchar_t lines[2 * PIECE];
    while (size > 0) {
        std::size_t piece = size < PIECE ? size : PIECE;
        while (piece < size && piece > 1 && is_continuation(text[piece])) {
            --piece;
        }
        const int count = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(piece), wide,
                                              static_cast<int>(PIECE));
        std::size_t length = 0;
        for (int i = 0; i < count; ++i) {
            if (wide[i] == L'\n') {
                lines[length++] = L'\r';
            }
            lines[length++] = wide[i];
        }
        DWORD written = 0;
        (void)WriteConsoleW(console, lines, static_cast<DWORD>(length), &written, nullptr);
        text += piece;
        size -= piece;
    }
}

}  // namespace

void write_text(std::FILE* stream, const char* text, std::size_t size) {
    const HANDLE handle = handle_of(_fileno(stream));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != FALSE) {
        // What the stream holds goes first, so that the text keeps its place after it.
        (void)std::fflush(stream);
        write_on_console(handle, text, size);
        return;
    }
    // The standard streams are in text mode: each LF goes out as CR LF.
    (void)std::fwrite(text, 1, size, stream);
}
