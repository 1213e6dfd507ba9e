// Names and prints a parameterised test case by the description in its `what` field.
#ifndef TRIMLEAD_TESTS_CASE_NAME_H
#define TRIMLEAD_TESTS_CASE_NAME_H

#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

// "a long name is not cut" becomes "ALongNameIsNotCut": the name CTest and failures show.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    bool word_start = true;
    for (const char ch : std::string(info.param.what)) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
            word_start = true;
        } else {
            name +=
                word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
            word_start = false;
        }
    }
    return name;
}

// How gtest shows a case in a failure: by its description. A test file's cases live in its
// anonymous namespace, where gtest looks for a way to print them; `using
// case_printing::operator<<;` there puts this one in reach.
namespace case_printing {
template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(os << c.what) {
    return os << c.what;
}
}  // namespace case_printing

#endif
