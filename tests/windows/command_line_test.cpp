// Checks the harness's quoting of a command line: each word reaches the program as it was.
#include "tests/case_name.h"
#include "tests/windows/harness.h"

#include <string>
#include <vector>

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

struct QuoteCase {
    const char* what;
    std::wstring word;
    std::wstring quoted;
};

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

// What the system's own reader of command lines gives back, the program's name left out.
std::vector<std::wstring> words_of(const std::wstring& line) {
    int count = 0;
    wchar_t** const words = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> read;
    for (int i = 1; words != nullptr && i < count; ++i) {
        read.emplace_back(words[i]);
    }
    (void)LocalFree(words);
    return read;
}

TEST_P(Quoting, QuotesTheWordAndTheSystemReadsItBack) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(quoted_argument(c.word), c.quoted);
    // Between two other words, so that a quote left open or a blank unquoted shows.
    const std::wstring line =
        command_line(L"C:\\Program Files\\trimlead.exe", {L"a", c.word, L"z"});
    EXPECT_EQ(words_of(line), (std::vector<std::wstring>{L"a", c.word, L"z"})) << narrow(line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quoting,
    ::testing::Values(
        QuoteCase{"a plain word", L"file.zip", L"file.zip"},
        QuoteCase{"an empty word", L"", L"\"\""},
        QuoteCase{"a blank", L"my file.zip", L"\"my file.zip\""},
        QuoteCase{"a tab", L"a\tb", L"\"a\tb\""}, QuoteCase{"a line feed", L"a\nb", L"\"a\nb\""},
        QuoteCase{"a quote", L"a\"b", L"\"a\\\"b\""},
        QuoteCase{"backslashes alone stay plain", L"C:\\dir\\f.zip", L"C:\\dir\\f.zip"},
        QuoteCase{"a closing backslash without a blank", L"dir\\", L"dir\\"},
        QuoteCase{"a closing backslash with a blank", L"my dir\\", L"\"my dir\\\\\""},
        QuoteCase{"two closing backslashes with a blank", L"a b\\\\", L"\"a b\\\\\\\\\""},
        QuoteCase{"a backslash before a quote", L"a\\\"b", L"\"a\\\\\\\"b\""},
        QuoteCase{"backslashes inside a quoted word", L"a b\\c", L"\"a b\\c\""},
        QuoteCase{"the long form", L"\\\\?\\C:\\d\\f.zip", L"\\\\?\\C:\\d\\f.zip"},
        QuoteCase{"a UNC path with a blank", L"\\\\server\\my share", L"\"\\\\server\\my share\""},
        QuoteCase{"a word of quotes", L"\"\"", L"\"\\\"\\\"\""},
        QuoteCase{"characters past ASCII", L"zip-\u00fc-\u65e5\u672c-\U0001F600.zip",
                  L"zip-\u00fc-\u65e5\u672c-\U0001F600.zip"}),
    case_name<QuoteCase>);

}  // namespace
