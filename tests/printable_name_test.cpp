// Checks how file names are printed in the messages: control bytes escaped, all else unchanged.
#include "repair/printable_name.h"
#include "tests/case_name.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// Runs print_message on an in-memory stream and compares the exact bytes written. One table sends
// single names through a bare "%s" to check the escaping; the other sends whole message formats
// with up to two names to check how placeholders are filled. Both read the buffer only after
// closing the stream and then free it.
struct NameCase {
    const char* what;
    std::string name;
    std::string printed;
};

// The name as a message prints it.
std::string printable_name(const char* name) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    EXPECT_NE(stream, nullptr);
    // EXPECT_NE records the failure but does not return, and the ASSERT macros cannot be used in a
    // function that returns a value, so the null stream is handled by hand.
    if (stream == nullptr) {
        return {};
    }
    print_message(stream, "%s", name);
    // The buffer pointer and size are only up to date after a flush or close, so the stream is
    // closed before they are read.
    EXPECT_EQ(std::fclose(stream), 0);
    std::string printed(text, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller, even after
    // fclose.
    std::free(text);
    return printed;
}

class PrintableName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PrintableName, EscapesOnlyControlBytes) {
    const NameCase& c = GetParam();
    EXPECT_EQ(printable_name(c.name.c_str()), c.printed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableName,
    ::testing::Values(
        NameCase{"a plain name", "file.zip", "file.zip"}, NameCase{"an empty name", "", ""},
        NameCase{"blanks, quotes, backslashes and percent signs stay", "a b'\"\\%s.zip",
                 "a b'\"\\%s.zip"},
        NameCase{"bytes above 0x7f stay, so UTF-8 names print as they are", "r\xc3\xa9sum\xc3\xa9",
                 "r\xc3\xa9sum\xc3\xa9"},
        NameCase{"a newline cannot start a line of its own", "x\nData in file a saved to b.\n",
                 "x\\nData in file a saved to b.\\n"},
        NameCase{"tab and carriage return", "a\tb\rc", "a\\tb\\rc"},
        NameCase{"the C escapes from bell to carriage return", "\a\b\t\n\v\f\r",
                 "\\a\\b\\t\\n\\v\\f\\r"},
        NameCase{"an escape sequence cannot reach the terminal", "\033[2J.zip", "\\033[2J.zip"},
        NameCase{"other control bytes in octal", std::string("\x01\x1f\x7f", 3), "\\001\\037\\177"},
        NameCase{"the C1 controls written in UTF-8",
                 "a\xc2\x85"
                 "b\xc2\x9b"
                 "2J",
                 "a\\302\\205b\\302\\2332J"},
        NameCase{"a C1 control byte on its own",
                 "a\x9b"
                 "2J\x85",
                 "a\\2332J\\205"},
        NameCase{"a lead byte does not carry a C1 control byte through",
                 "\xe2\x9b"
                 "2J \xc0\x9b \xff\x9b",
                 "\xe2\\2332J \xc0\\233 \xff\\233"},
        // A reader that splits lines the Unicode way (Python's splitlines) ends a line there.
        NameCase{"the line and paragraph separators",
                 "x\xe2\x80\xa8"
                 "Data in file a saved to b.\xe2\x80\xa9",
                 "x\\342\\200\\250Data in file a saved to b.\\342\\200\\251"},
        NameCase{"their neighbours in the same block stay",
                 "\xe2\x80\xa7 \xe2\x80\xaa \xe2\x80\xa6",
                 "\xe2\x80\xa7 \xe2\x80\xaa \xe2\x80\xa6"},
        NameCase{"UTF-8 whose later bytes fall in 0x80 to 0x9f stays",
                 "\xc4\x80 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
                 "\xc4\x80 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"}),
    case_name<NameCase>);

// The messages: every "%s" takes the next name in its printable form; the rest of the format
// stands as it is, and a name's own "%s" or "%n" is only text.
struct MessageCase {
    const char* what;
    const char* format;
    const char* first;
    // Null when the format has a single placeholder; it is still passed, but no "%s" takes it.
    const char* second;
    std::string printed;
};

class PrintMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PrintMessage, FillsThePlaceholdersInOrder) {
    const MessageCase& c = GetParam();
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    print_message(stream, c.format, c.first, c.second);
    ASSERT_EQ(std::fclose(stream), 0);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_EQ(printed, c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PrintMessage,
    ::testing::Values(MessageCase{"two names", "Data in file %s saved to %s.\n", "a.zip", "b.zip",
                                  "Data in file a.zip saved to b.zip.\n"},
                      MessageCase{"one name and an empty line", "File %s could not be read !!\n\n",
                                  "a.zip", nullptr, "File a.zip could not be read !!\n\n"},
                      MessageCase{"a name's own placeholders are text",
                                  "Files %s and %s are the same file !!", "%s%n%d", "%%s",
                                  "Files %s%n%d and %%s are the same file !!"},
                      MessageCase{"each name escaped", "Data in file %s saved to %s.\n", "a\nb",
                                  "\033[2J", "Data in file a\\nb saved to \\033[2J.\n"},
                      MessageCase{"a placeholder at either end", "%s and %s", "x", "y", "x and y"},
                      MessageCase{"empty names", "[%s][%s]", "", "", "[][]"}),
    case_name<MessageCase>);

}  // namespace
