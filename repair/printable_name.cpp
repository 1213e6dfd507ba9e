// Escapes the bytes of a file name that a terminal or a line-reading script would obey.
#include "repair/printable_name.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "repair/console.h"

namespace {

void put(std::FILE* stream, const char* piece, std::size_t size) {
    write_text(stream, piece, size);
}

void put_escape(std::FILE* stream, unsigned char byte) {
    constexpr char LETTERS[] = "abtnvfr";  // the C escapes of bytes 7 to 13
    if (byte >= 7 && byte <= 13) {
        const char escape[] = {'\\', LETTERS[byte - 7]};
        put(stream, escape, sizeof escape);
        return;
    }
    const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                          static_cast<char>('0' + ((byte >> 3) & 7)),
                          static_cast<char>('0' + (byte & 7))};
    put(stream, octal, sizeof octal);
}

// The length of the well-formed UTF-8 character at text (RFC 3629: no overlong forms, nothing past
// U+10FFFF, no surrogates), or 0 when there is none there.
std::size_t utf8_length(const unsigned char* text) {
    const unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range the second byte must fall in
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xbf) {
            return 0;
        }
    }
    return length;
}

// The C1 controls, U+0080 to U+009F: some terminals obey them as they obey the C0 ones (NEL starts
// a line, CSI a command). The line and paragraph separators, U+2028 and U+2029: what splits lines
// the Unicode way (Python's splitlines, for one) starts a line at them.
bool is_line_or_control(const unsigned char* character, std::size_t length) {
    const bool c1 = length == 2 && character[0] == 0xc2 && character[1] <= 0x9f;
    const bool separator = length == 3 && character[0] == 0xe2 && character[1] == 0x80 &&
                           (character[2] == 0xa8 || character[2] == 0xa9);
    return c1 || separator;
}

// Writes the printable form of name, a run of bytes as they stand or one escape at a time.
void put_printable(std::FILE* stream, const char* name) {
    const auto* at = reinterpret_cast<const unsigned char*>(name);
    while (*at != '\0') {
        const unsigned char* const plain = at;
        // As many bytes as print as they stand, in one piece.
        for (;;) {
            const std::size_t length = utf8_length(at);
            if (length > 0 && !is_line_or_control(at, length)) {
                at += length;
            } else if (length == 0 && *at >= 0x20 && *at != 0x7f && (*at < 0x80 || *at > 0x9f)) {
                ++at;
            } else {
                break;
            }
        }
        if (at > plain) {
            put(stream, reinterpret_cast<const char*>(plain), static_cast<std::size_t>(at - plain));
            continue;
        }
        // A control or separator character is escaped byte by byte; bytes 0x80 to 0x9f outside
        // a character are taken for C1 controls as well.
        const std::size_t length = utf8_length(at);
        for (const unsigned char* const end = at + (length > 0 ? length : 1); at < end; ++at) {
            put_escape(stream, *at);
        }
    }
}

}  // namespace

void print_message(std::FILE* stream, const char* format, const char* first_name,
                   const char* second_name) {
    const char* const names[] = {first_name, second_name};
    std::size_t next = 0;
    for (const char* at = format; *at != '\0';) {
        const char* const placeholder = std::strstr(at, "%s");
        const std::size_t size =
            placeholder != nullptr ? static_cast<std::size_t>(placeholder - at) : std::strlen(at);
        put(stream, at, size);
        at += size;
        if (placeholder != nullptr) {
            if (next < 2 && names[next] != nullptr) {
                put_printable(stream, names[next]);
            }
            ++next;
            at += 2;
        }
    }
}
