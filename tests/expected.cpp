// What a run prints, byte for byte, and the inputs the tests give it, on every system.
#include "tests/expected.h"

#include <cstddef>
#include <string>

namespace {

// The text with each LF as the system's text ends a line.
std::string lines(const std::string& text) {
#ifdef _WIN32
    std::string ended;
    for (const char c : text) {
        // Only LF is expanded: "a\n" becomes the three bytes a, CR, LF. A CR already in the text
        // would stay as it is.
        ended += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return ended;
#else
    return text;
#endif
}

}  // namespace

const std::string BANNER = lines(
    "trimLead 0.001 - January, 25 2002\n"
    "Fix files downloaded from downloads.example.org\n"
    "=====================================================\n"
    "This fix is used to remove an extra byte infront of\n"
    "files downloaded from downloads.example.org.\n"
    "\n"
    "Lets hope its no longer needed really soon...\n"
    "=====================================================\n"
    "Written by the trimlead authors, free to use and to share.\n"
    "\n");
// The space before the last LF is part of the expected output, as the comparison is byte for byte.
const std::string USAGE_NO_NAME =
    lines("You must specify filename\nFor example: trimlead file.zip fixed.zip \n");
const std::string USAGE_TOO_MANY_NAMES =
    lines("You must specify filename\nFor example: trimlead file.zip (newname.zip) \n");

// Only the fixed tail passes through lines(), so a file name is expected exactly as given, even
// one holding an LF.
std::string saved(const std::string& in, const std::string& out) {
    return "Data in file " + in + " saved to " + out + lines(".\n");
}
// Two LFs end this message, leaving an empty line after it, where saved() has just one.
std::string not_opened(const std::string& in) {
    return "File " + in + lines(" could not be opened !!\n\n");
}
std::string not_created(const std::string& out) {
    return "File " + out + lines(" could not be created !!\n\n");
}
std::string not_read(const std::string& in) {
    return "File " + in + lines(" could not be read !!\n\n");
}
std::string not_written(const std::string& out) {
    return "File " + out + lines(" could not be written !!\n\n");
}
std::string same_file(const std::string& in, const std::string& out) {
    return "Files " + in + " and " + out + lines(" are the same file !!\n\n");
}
std::string is_stdout(const std::string& name) {
    return "File " + name + lines(" is the standard output, where the messages go !!\n\n");
}
std::string is_stdin(const std::string& out) {
    return "File " + out +
           lines(" is the standard input's pipe, which this run does not read !!\n\n");
}
std::string empty(const std::string& in) {
    return "File " + in + lines(" is empty, it has no first byte to remove !!\n\n");
}
std::string in_use(const std::string& name) {
    return "File " + name + lines(" is in use by another program !!\n\n");
}
std::string changed(const std::string& in) {
    return "File " + in + lines(" changed while it was copied !!\n\n");
}

// The length is given because the first byte is NUL: without it the string would end there and be
// empty.
const std::string ZIP("\0PK\x03\x04\r\n\x1a\n\xff", 10);
// Must stay below ZIP: constants in one file are initialized in order. It holds the nine bytes
// from 'P' on.
const std::string REPAIRED = ZIP.substr(1);

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps the low eight bits: indexes 0, 1 and 2 give 0, 131 and 6. The product
        // alone repeats every 256 bytes, which would make all blocks equal; i / 251 shifts it, so
        // the byte at BLOCK is 81, not 0.
        bytes[i] = static_cast<char>(i * 131 + i / 251);
    }
    return bytes;
}
