// Checks how names become the paths the wide file calls take: their long form, made full, and
// UTF-16 back to UTF-8.
#include "repair/windows/wide_names.h"
#include "tests/case_name.h"
#include "tests/windows/harness.h"

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

struct FormCase {
    const char* what;
    std::wstring full;
    std::wstring expected;
};

class LongPathForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(LongPathForm, GivesTheLongFormInARoomJustLargeEnough) {
    const FormCase& c = GetParam();
    const std::size_t needed = c.expected.size() + 1;
    std::wstring out(needed, L'#');
    ASSERT_TRUE(long_path_form(c.full.c_str(), out.data(), needed));
    EXPECT_EQ(out, c.expected + L'\0');
    // One character short, the terminating NUL has no room.
    std::wstring short_room(needed - 1, L'#');
    EXPECT_FALSE(long_path_form(c.full.c_str(), short_room.data(), needed - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongPathForm,
    ::testing::Values(FormCase{"a path on a drive", L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
                      FormCase{"a small drive letter", L"z:\\a", L"\\\\?\\z:\\a"},
                      FormCase{"a drive's root", L"C:\\", L"\\\\?\\C:\\"},
                      FormCase{"a UNC path", L"\\\\server\\share\\f.zip",
                               L"\\\\?\\UNC\\server\\share\\f.zip"},
                      FormCase{"the long form already", L"\\\\?\\C:\\a\\b", L"\\\\?\\C:\\a\\b"},
                      FormCase{"the long UNC form already", L"\\\\?\\UNC\\server\\share",
                               L"\\\\?\\UNC\\server\\share"},
                      FormCase{"the device form", L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
                      FormCase{"a device", L"\\\\.\\NUL", L"\\\\.\\NUL"},
                      FormCase{"a relative path", L"a\\b.zip", L"a\\b.zip"},
                      FormCase{"a path relative to a drive's directory", L"C:a.zip", L"C:a.zip"},
                      FormCase{"a path from the root of the drive", L"\\a\\b", L"\\a\\b"},
                      FormCase{"a colon that follows no letter", L"1:\\a", L"1:\\a"},
                      FormCase{"a path of 300 characters", L"C:\\" + std::wstring(297, L'p'),
                               L"\\\\?\\C:\\" + std::wstring(297, L'p')}),
    case_name<FormCase>);

struct PipeCase {
    const char* what;
    std::wstring path;
    bool pipe;
};

class NamesAPipe : public ::testing::TestWithParam<PipeCase> {};

// Any open of a pipe's name takes the connection its server waits for: only these are never
// asked of before the run opens them.
TEST_P(NamesAPipe, TellsThePipesNamespaceOnAnyMachine) {
    EXPECT_EQ(names_a_pipe(GetParam().path.c_str()), GetParam().pipe);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesAPipe,
    ::testing::Values(PipeCase{"a pipe here", L"\\\\.\\pipe\\name", true},
                      PipeCase{"a pipe in the long form", L"\\\\?\\pipe\\name", true},
                      PipeCase{"a pipe in capitals", L"\\\\.\\PIPE\\name", true},
                      PipeCase{"a pipe on another machine", L"\\\\?\\UNC\\server\\pipe\\name",
                               true},
                      PipeCase{"a share called pipes", L"\\\\?\\UNC\\server\\pipes\\name", false},
                      PipeCase{"a directory called pipe", L"\\\\?\\C:\\pipe\\name", false},
                      PipeCase{"a device", L"\\\\.\\NUL", false},
                      PipeCase{"a file named pipe", L"\\\\.\\pipe", false},
                      PipeCase{"a server alone", L"\\\\?\\UNC\\server", false}),
    case_name<PipeCase>);

TEST(LongPathForm, ARoomOfNothingTakesNothing) {
    wchar_t out[1] = {L'#'};
    EXPECT_FALSE(long_path_form(L"", out, 0));
    EXPECT_EQ(out[0], L'#');
    EXPECT_TRUE(long_path_form(L"", out, 1));
    EXPECT_EQ(out[0], L'\0');
}

// wide_path resolves names against the working directory: the scratch directory, for the
// while of each case.
class WidePathIn : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        ASSERT_TRUE(SetCurrentDirectoryW(wide(work_).c_str())) << system_error();
    }
    void TearDown() override {
        // A directory that is some process's working directory cannot be removed.
        wchar_t temp[MAX_PATH + 1];
        if (GetTempPathW(MAX_PATH + 1, temp) > 0) {
            EXPECT_TRUE(SetCurrentDirectoryW(temp)) << system_error();
        }
        Scratch::TearDown();
    }

    // The path wide_path makes of name, or "<refused>".
    static std::wstring made_of(const std::string& name) {
        const auto path = std::make_unique<WidePath>();
        return wide_path(name.c_str(), *path) ? std::wstring(path->text) : L"<refused>";
    }

    std::wstring in_work(const std::string& relative) const {
        return L"\\\\?\\" + wide(work_) + L"\\" + wide(relative);
    }
};

TEST_F(WidePathIn, MakesARelativeNameFullInTheLongForm) {
    EXPECT_EQ(made_of("f.zip"), in_work("f.zip"));
    EXPECT_EQ(made_of(".\\f.zip"), in_work("f.zip"));
    EXPECT_EQ(made_of("sub\\..\\f.zip"), in_work("f.zip"));
    EXPECT_EQ(made_of("./sub/f.zip"), in_work("sub\\f.zip"));
}

TEST_F(WidePathIn, TakesANameOf300Characters) {
    const std::string name(300, 'n');
    EXPECT_EQ(made_of(name), in_work(name));
    const std::string deep = std::string(150, 'd') + "\\" + std::string(150, 'e');
    EXPECT_EQ(made_of(deep), in_work(deep));
    const std::string full = "C:\\" + name;
    EXPECT_EQ(made_of(full), L"\\\\?\\" + wide(full));
}

TEST_F(WidePathIn, KeepsTheLongFormAsItStands) {
    // Resolved again, ".." would name another file than the one the long form names.
    EXPECT_EQ(made_of("\\\\?\\C:\\a\\..\\b"), L"\\\\?\\C:\\a\\..\\b");
}

TEST_F(WidePathIn, GivesUNCAndDevicesTheirForms) {
    EXPECT_EQ(made_of("\\\\server\\share\\f.zip"), L"\\\\?\\UNC\\server\\share\\f.zip");
    EXPECT_EQ(made_of("\\\\.\\pipe\\name"), L"\\\\.\\pipe\\name");
    EXPECT_EQ(made_of("NUL"), L"\\\\.\\NUL");
}

TEST_F(WidePathIn, ConvertsUTF8) {
    // "zip-ü-日本-😀.zip": two bytes, three bytes and four bytes a character in UTF-8.
    const std::string name = "zip-\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80.zip";
    EXPECT_EQ(made_of(name),
              L"\\\\?\\" + wide(work_) + L"\\zip-\u00fc-\u65e5\u672c-\U0001F600.zip");
}

// What to_utf8 makes of a name that holds an unpaired surrogate comes back as that very name: a
// name made of another character would open another file.
TEST_F(WidePathIn, GivesBackAnUnpairedSurrogate) {
    for (const std::wstring& name :
         {std::wstring(L"c") + wchar_t(0xd800) + L".zip", std::wstring(L"c") + wchar_t(0xdfff),
          std::wstring(1, wchar_t(0xdc00)) + wchar_t(0xd800)}) {
        const std::unique_ptr<char, decltype(&std::free)> utf8(to_utf8(name.c_str()), &std::free);
        ASSERT_NE(utf8, nullptr);
        EXPECT_EQ(made_of(utf8.get()), L"\\\\?\\" + wide(work_) + L"\\" + name);
    }
}

TEST_F(WidePathIn, RefusesASurrogatePairWrittenAsTwo) {
    // U+10000 as the three bytes of each of its surrogates: its own form is four bytes.
    EXPECT_EQ(made_of("\xed\xa0\x80\xed\xb0\x80"), L"<refused>");
    EXPECT_NE(made_of("\xf0\x90\x80\x80"), L"<refused>");
}

TEST_F(WidePathIn, RefusesWhatNamesNoPath) {
    EXPECT_EQ(made_of(""), L"<refused>");
    EXPECT_EQ(made_of("bad-\xff.zip"), L"<refused>");
    EXPECT_EQ(made_of("half-\xc3"), L"<refused>");
    // More than any path holds, made full or not.
    EXPECT_EQ(made_of(std::string(WIDE_PATH_SIZE, 'n')), L"<refused>");
    EXPECT_EQ(made_of("\\\\?\\C:\\" + std::string(WIDE_PATH_SIZE, 'n')), L"<refused>");
}

struct Utf8Case {
    const char* what;
    std::wstring text;
    std::string expected;
};

class ToUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ToUtf8, ConvertsInMemoryOfItsOwn) {
    const Utf8Case& c = GetParam();
    char* const made = to_utf8(c.text.c_str());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::string(made), c.expected);
    std::free(made);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToUtf8,
    ::testing::Values(Utf8Case{"nothing", L"", ""}, Utf8Case{"ASCII", L"file.zip", "file.zip"},
                      Utf8Case{"two three and four bytes", L"\u00fc\u65e5\U0001F600",
                               "\xc3\xbc\xe6\x97\xa5\xf0\x9f\x98\x80"},
                      Utf8Case{"an unpaired high surrogate, as its three bytes",
                               std::wstring(L"a") + wchar_t(0xd800) + L"b",
                               "a\xed\xa0\x80"
                               "b"},
                      Utf8Case{"an unpaired low surrogate at the end",
                               std::wstring(L"a") + wchar_t(0xdc00), "a\xed\xb0\x80"},
                      Utf8Case{"a low surrogate before a high one",
                               std::wstring(1, wchar_t(0xdc00)) + wchar_t(0xd800),
                               "\xed\xb0\x80\xed\xa0\x80"}),
    case_name<Utf8Case>);

}  // namespace
