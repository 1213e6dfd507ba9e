// Escapes the bytes of a file name that a terminal or a line-reading script would obey.
#include "repair/printable_name.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace {

void append_escape(std::string& text, unsigned char byte) {
    constexpr char LETTERS[] = "abtnvfr";  // the C escapes of bytes 7 to 13
    if (byte >= 7 && byte <= 13) {
        text += '\\';
        text += LETTERS[byte - 7];
        return;
    }
    char octal[8];
    (void)std::snprintf(octal, sizeof octal, "\\%03o", byte);
    text += octal;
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

}  // namespace

std::string printable_name(const char* name) {
    const auto* at = reinterpret_cast<const unsigned char*>(name);
    std::string text;
    while (*at != '\0') {
        const std::size_t length = utf8_length(at);
        if (length > 0 && !is_line_or_control(at, length)) {
            text.append(reinterpret_cast<const char*>(at), length);
            at += length;
            continue;
        }
        if (length > 0) {
            for (std::size_t i = 0; i < length; ++i) {
                append_escape(text, at[i]);
            }
            at += length;
            continue;
        }
        // Bytes 0x80 to 0x9f outside a character are taken for C1 controls as well.
        const unsigned char byte = *at++;
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) {
            append_escape(text, byte);
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}
