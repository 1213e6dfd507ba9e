// Checks how the repaired copy is named from the arguments.
#include "cli/cli.h"
#include "tests/case_name.h"

#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// Feeds pairs of command-line names to make_output_name and compares the string it returns with
// the expected one. Each row of the table reaches the single test body through GetParam.
struct NameCase {
    const char* what;
    std::string input;
    const char* output;  // null: no second name was given
    std::string expected;
};

class MakeOutputName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MakeOutputName, NamesTheCopy) {
    const NameCase& c = GetParam();
    char* const made = make_output_name(c.input.c_str(), c.output);
    // Stops here on null, because building a std::string from a null pointer is undefined.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::string(made), c.expected) << c.what;
    // The caller owns the returned string and releases it with free, even when it equals the
    // second name.
    std::free(made);
}

// Must outlive the table, since one row keeps only its c_str() pointer. With the prefix, the
// expected name is 306 characters.
const std::string LONG_NAME(300, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeOutputName,
    ::testing::Values(
        NameCase{"one name", "file.zip", nullptr, "Fixed_file.zip"},
        NameCase{"the prefix goes before the directory part", "dl/file.zip", nullptr,
                 "Fixed_dl/file.zip"},
        NameCase{"an empty name", "", nullptr, "Fixed_"},
        NameCase{"format directives are plain bytes", "%s%n.zip", nullptr, "Fixed_%s%n.zip"},
        NameCase{"a long name is not cut", LONG_NAME, nullptr, "Fixed_" + LONG_NAME},
        NameCase{"a second name is used unchanged", "file.zip", "fixed.zip", "fixed.zip"},
        NameCase{"a second name that names a directory", "file.zip", "../out/", "../out/"},
        NameCase{"a long second name is not cut", "file.zip", LONG_NAME.c_str(), LONG_NAME},
        NameCase{"an empty second name", "file.zip", "", ""}),
    case_name<NameCase>);

}  // namespace
