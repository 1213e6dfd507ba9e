// Tests the progress line's text and the schedule of its redrawing, without a terminal or a clock.
#include "repair/progress.h"
#include "tests/case_name.h"

#include <climits>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// One call of progress_text and the exact text it must give. A total of -1 stands for a total that
// is not known, and a width of 0 for a terminal width that is not known.
struct TextCase {
    const char* what;
    unsigned long long done;
    long long total;
    double rate;
    unsigned width;
    const char* text;
};

// Units, Totals, Rates and Widths all run through this one fixture, so a change to the body of
// Reads changes what each of them checks.
class ProgressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProgressText, Reads) {
    const TextCase& c = GetParam();
    const ProgressLineText text = progress_text(c.done, c.total, c.rate, c.width);
    // The string comparison stops at the first NUL, so the text has to be terminated. The size
    // check below then holds size to the characters before that NUL, also when the line was cut.
    EXPECT_STREQ(text.text, c.text);
    EXPECT_EQ(text.size, std::strlen(c.text));
}

// Unsigned long long from the start, so that the shifts below are done in 64 bits: TIB is 2 to the
// 40th and would not fit in 32.
constexpr unsigned long long KIB = 1024;
constexpr unsigned long long MIB = KIB << 10;
constexpr unsigned long long GIB = MIB << 10;
constexpr unsigned long long TIB = GIB << 10;

// The header's own example: 1.2 GiB of 3.0 GiB at 85.3 MiB/s, 36 characters.
constexpr unsigned long long EXAMPLE_DONE = 1288490189;
// Signed, because a total can be -1. 40% of these 3221225472 bytes is 1288490188.8, so
// EXAMPLE_DONE is the smallest whole count that reaches 40%; one byte less would show 39%, as
// shares are rounded down.
constexpr long long EXAMPLE_TOTAL = 3 * static_cast<long long>(GIB);
constexpr double EXAMPLE_RATE = 85.3 * MIB;
constexpr char EXAMPLE[] = "1.2 GiB of 3.0 GiB (40%), 85.3 MiB/s";

INSTANTIATE_TEST_SUITE_P(
    Units, ProgressText,
    ::testing::Values(
        TextCase{"nothing yet", 0, -1, 0, 0, "0 B, 0 B/s"},
        TextCase{"bytes below a KiB are whole", 1023, -1, 1023, 0, "1023 B, 1023 B/s"},
        TextCase{"a KiB shows a tenth", KIB, -1, KIB, 0, "1.0 KiB, 1.0 KiB/s"},
        TextCase{"1023.5 bytes show as 1.0 KiB not 1024 B", 2047, -1, 1023.5, 0,
                 "2.0 KiB, 1.0 KiB/s"},
        TextCase{"a tenth is rounded to the nearest", 1588, -1, 1588, 0, "1.6 KiB, 1.6 KiB/s"},
        TextCase{"just under 1023.95 KiB stays in KiB", 1048524, -1, 1048524, 0,
                 "1023.9 KiB, 1023.9 KiB/s"},
        TextCase{"1023.95 KiB shows as 1.0 MiB not 1024.0 KiB", 1048525, -1, 1048525, 0,
                 "1.0 MiB, 1.0 MiB/s"},
        TextCase{"gibibytes", 3 * GIB, -1, 3.0 * GIB, 0, "3.0 GiB, 3.0 GiB/s"},
        TextCase{"tebibytes are the largest unit", 2048 * TIB, -1, 2048.0 * TIB, 0,
                 "2048.0 TiB, 2048.0 TiB/s"}),
    case_name<TextCase>);

// Amounts are rounded to the nearest tenth but the share is rounded down, so 3 GiB less one byte
// reads "3.0 GiB of 3.0 GiB (99%)". The LLONG_MAX pair guards the arithmetic: done times 100 does
// not fit in 64 bits, and as doubles LLONG_MAX - 1 and LLONG_MAX are the same number, so neither
// simple way could tell 99% from 100%.
INSTANTIATE_TEST_SUITE_P(
    Totals, ProgressText,
    ::testing::Values(
        TextCase{"a known total shows the share done", EXAMPLE_DONE, EXAMPLE_TOTAL, EXAMPLE_RATE, 0,
                 EXAMPLE},
        TextCase{"nothing done of a known total", 0, 200, 0, 0, "0 B of 200 B (0%), 0 B/s"},
        TextCase{"the share is rounded down", 199, 200, 199, 0, "199 B of 200 B (99%), 199 B/s"},
        TextCase{"100 percent only when done", 200, 200, 200, 0, "200 B of 200 B (100%), 200 B/s"},
        TextCase{"one byte short of a large total is not 100 percent", 3 * GIB - 1, EXAMPLE_TOTAL,
                 3.0 * GIB, 0, "3.0 GiB of 3.0 GiB (99%), 3.0 GiB/s"},
        TextCase{"the largest total short of its last byte is not 100 percent", LLONG_MAX - 1,
                 LLONG_MAX, 8388608.0 * TIB, 0,
                 "8388608.0 TiB of 8388608.0 TiB (99%), 8388608.0 TiB/s"},
        TextCase{"the largest total done is 100 percent", LLONG_MAX, LLONG_MAX, 8388608.0 * TIB, 0,
                 "8388608.0 TiB of 8388608.0 TiB (100%), 8388608.0 TiB/s"},
        TextCase{"an unknown total shows no share", 3040870, -1, 1.9 * MIB, 0,
                 "2.9 MiB, 1.9 MiB/s"},
        TextCase{"a total of zero shows no share", 0, 0, 0, 0, "0 B, 0 B/s"},
        TextCase{"a file that grew past its size shows no share", 300, 200, 300, 0,
                 "300 B, 300 B/s"}),
    case_name<TextCase>);

// The rate is an argument of its own and is not worked out from the bytes done: 10 MiB done goes
// with 2.5 MiB/s here.
INSTANTIATE_TEST_SUITE_P(Rates, ProgressText,
                         ::testing::Values(TextCase{"the rate as given", 10 * MIB, -1, 2.5 * MIB, 0,
                                                    "10.0 MiB, 2.5 MiB/s"},
                                           TextCase{"a rate below zero shows as zero", 4 * KIB, -1,
                                                    -1, 0, "4.0 KiB, 0 B/s"}),
                         case_name<TextCase>);

// Samples of (seconds, bytes done) in the order a copy takes them, and the rate they give.
struct RateCase {
    const char* what;
    // Seconds rise from sample to sample and are counted from the start of the copy; the bytes are
    // totals so far, not steps.
    std::vector<std::pair<double, unsigned long long>> samples;
    double rate;
};

class CurrentRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(CurrentRate, IsTakenOverTheLastThreeSeconds) {
    const RateCase& c = GetParam();
    // Fresh for each case, so the case with no samples checks the answer before the first add().
    RecentRate rate;
    for (const auto& [elapsed, done] : c.samples) {
        rate.add(elapsed, done);
    }
    // Allows only a few units in the last place, so the samples are chosen to give rates that come
    // out even.
    EXPECT_DOUBLE_EQ(rate.rate(), c.rate);
}

// A copy drawn four times a second, at a steady bytes_per_second up to stall seconds, then
// nothing more, sampled up to until seconds.
std::vector<std::pair<double, unsigned long long>> drawn(double bytes_per_second, double stall,
                                                         double until) {
    std::vector<std::pair<double, unsigned long long>> samples;
    // Starts at quarter 4, the one-second mark where the first line is drawn. Up to 7 seconds this
    // gives quarters 4 to 28, which is 25 samples. Quarters are exact in binary, so a sample falls
    // exactly three seconds before the last one when the run is long enough.
    for (int quarter = 4; quarter <= static_cast<int>(until * 4); ++quarter) {
        const double elapsed = quarter / 4.0;
        // From stall on, the count stays at bytes_per_second * stall. A stall later than until,
        // such as 100 with 10, gives a copy that never stalls.
        samples.emplace_back(elapsed, static_cast<unsigned long long>(
                                          bytes_per_second * (elapsed < stall ? elapsed : stall)));
    }
    return samples;
}

// The base is the latest sample at least three seconds old, or the start at 0 bytes if there is
// none. For drawn(3000, 6, 7) the last sample is 18000 bytes at 7 s and the base 12000 at 4 s, so
// 6000 / 3 = 2000. With samples at 1, 10 and 20 s the base is the one at 10 s: 20000 bytes over 10
// s is again 2000.
INSTANTIATE_TEST_SUITE_P(
    Samples, CurrentRate,
    ::testing::Values(
        RateCase{"no time passed yet", {}, 0},
        RateCase{"the first line takes the rate since the start", {{1.0, 1000}}, 1000},
        RateCase{"younger than three seconds: since the start", {{1.0, 1000}, {2.0, 5000}}, 2500},
        RateCase{"a steady copy shows its rate", drawn(4096, 100, 10), 4096},
        RateCase{"a copy stalled for three seconds shows nothing moving", drawn(4096, 6, 9), 0},
        RateCase{"a stall of one second shows in the rate at once", drawn(3000, 6, 7), 2000},
        RateCase{"a copy that sped up shows the new rate",
                 {{1.0, 100},
                  {2.0, 200},
                  {3.0, 300},
                  {4.0, 400},
                  {5.0, 10400},
                  {6.0, 20400},
                  {7.0, 30400}},
                 10000},
        RateCase{"draws held up for longer than the window take the last two",
                 {{1.0, 1000}, {10.0, 10000}, {20.0, 30000}},
                 2000},
        RateCase{"more samples than are kept", drawn(512, 100, 60), 512}),
    case_name<RateCase>);

// A known width leaves room for width - 1 characters. The example has 36, so 37 shows it whole, 36
// drops the final "s", 10 keeps nine characters and 1 keeps none.
INSTANTIATE_TEST_SUITE_P(
    Widths, ProgressText,
    ::testing::Values(
        TextCase{"width 0 is not known and does not cut", EXAMPLE_DONE, EXAMPLE_TOTAL, EXAMPLE_RATE,
                 0, EXAMPLE},
        TextCase{"width 1 leaves nothing", EXAMPLE_DONE, EXAMPLE_TOTAL, EXAMPLE_RATE, 1, ""},
        TextCase{"a line that just fits is whole", EXAMPLE_DONE, EXAMPLE_TOTAL, EXAMPLE_RATE, 37,
                 EXAMPLE},
        TextCase{"a line as wide as the terminal stops short of the last column", EXAMPLE_DONE,
                 EXAMPLE_TOTAL, EXAMPLE_RATE, 36, "1.2 GiB of 3.0 GiB (40%), 85.3 MiB/"},
        TextCase{"a narrow terminal cuts the line", EXAMPLE_DONE, EXAMPLE_TOTAL, EXAMPLE_RATE, 10,
                 "1.2 GiB o"}),
    case_name<TextCase>);

// Calls to due() at the given seconds into a copy, what each answers, and next() after them.
struct ScheduleCase {
    const char* what;
    std::vector<double> calls;
    // One answer for each entry of calls, in the same order; a different length fails the
    // comparison.
    std::vector<bool> due;
    double next;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, DrawsWhenDue) {
    const ScheduleCase& c = GetParam();
    // One schedule serves all the calls of a case, because an answer depends on the lines already
    // granted: a true answer moves the next time to a quarter second after that call, and a false
    // one leaves it alone. After 3.0 the next is 3.25, so 3.249 is refused, 3.25 is granted and
    // next() ends at 3.5.
    RedrawSchedule schedule;
    std::vector<bool> due;
    for (const double elapsed : c.calls) {
        due.push_back(schedule.due(elapsed));
    }
    EXPECT_EQ(due, c.due);
    // Read after the last call, or on an untouched schedule when calls is empty, which checks the
    // starting value of 1.0.
    EXPECT_DOUBLE_EQ(schedule.next(), c.next);
}

// The contract the manual states: the first line after one second of copying, then four a
// second.
INSTANTIATE_TEST_SUITE_P(
    Times, Schedule,
    ::testing::Values(
        ScheduleCase{"the first line is due after one second", {}, {}, 1.0},
        ScheduleCase{
            "nothing within the first second", {0, 0.5, 0.999}, {false, false, false}, 1.0},
        ScheduleCase{"the first line at exactly one second", {1.0}, {true}, 1.25},
        ScheduleCase{"not again until a quarter second later",
                     {1.0, 1.001, 1.249, 1.25},
                     {true, false, false, true},
                     1.5},
        ScheduleCase{
            "a late call counts from its own time", {3.0, 3.249, 3.25}, {true, false, true}, 3.5},
        ScheduleCase{"a call between two redraws moves nothing", {1.0, 1.125}, {true, false}, 1.25},
        // Asked 16 times a second, from just before the first line to two seconds in: lines at
        // 1, 1.25, 1.5, 1.75 and 2 seconds, and the next due at 2.25.
        ScheduleCase{"four lines a second however often it is asked",
                     {0.9375, 1.0, 1.0625, 1.125, 1.1875, 1.25, 1.3125, 1.375, 1.4375, 1.5, 1.5625,
                      1.625, 1.6875, 1.75, 1.8125, 1.875, 1.9375, 2.0},
                     {false, true, false, false, false, true, false, false, false, true, false,
                      false, false, true, false, false, false, true},
                     2.25}),
    case_name<ScheduleCase>);

}  // namespace
