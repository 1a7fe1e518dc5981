/*
 * Checks time spans, points in time, the two C-style conversions gmtime_s and localtime_s, and the
 * millisecond tick. The fixture sets the zone to UTC before a test, so expected local parts can be
 * written as plain numbers; tests that compare no local parts use ordinary TEST cases. Expected
 * values are worked out by hand from seconds since 1970. Much of the weight lies on the edges:
 * negative times, years too large for an int, null pointers and output that is too long.
 */
#include "ToolsModule/XTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "ExpectInvalidArg.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {
namespace {

// Local-time results depend on the zone: these tests pin it to UTC.
class XTimeTest : public ::testing::Test {
protected:
    // The C library caches the zone, so tzset must follow setenv for the new value to count. Both
    // act on the whole process, not on one test.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The total is 86400 + 2 * 3600 + 3 * 60 + 4 = 93784 for the first row. GetHours, GetMinutes and
// GetSeconds give what is left after the larger units, while GetTotalHours counts the days too: 24
// + 2 = 26.
TEST(CXDurationTest, PartsOfASpan) {
    struct {
        CXDuration span;
        int64_t total, days, hours, minutes, seconds, totalMinutes, totalHours;
    } const rows[] = {
        {CXDuration(1, 2, 3, 4), 93784, 1, 2, 3, 4, 1563, 26},
        {CXDuration(-90), -90, 0, 0, -1, -30, -1, 0},  // parts truncate towards zero
        {CXDuration(0, 0, 0, 59), 59, 0, 0, 0, 59, 0, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.span.GetTotalSeconds(), row.total);
        EXPECT_EQ(row.span.GetDuration(), row.total);
        EXPECT_EQ(row.span.GetDays(), row.days) << row.total;
        EXPECT_EQ(row.span.GetHours(), row.hours) << row.total;
        EXPECT_EQ(row.span.GetMinutes(), row.minutes) << row.total;
        EXPECT_EQ(row.span.GetSeconds(), row.seconds) << row.total;
        EXPECT_EQ(row.span.GetTotalMinutes(), row.totalMinutes) << row.total;
        EXPECT_EQ(row.span.GetTotalHours(), row.totalHours) << row.total;
    }
}

// The compound operators change the span itself (100 + 20 - 5 = 115), while + and - return a new
// one. That is why the second of the two sums still starts from 115.
TEST(CXDurationTest, ArithmeticAndOrder) {
    CXDuration span(100);
    span += CXDuration(20);
    span -= CXDuration(5);
    EXPECT_EQ(span.GetDuration(), 115);
    EXPECT_EQ((span + CXDuration(5)).GetDuration(), 120);
    EXPECT_EQ((span - CXDuration(15)).GetDuration(), 100);
    EXPECT_TRUE(CXDuration(1) < CXDuration(2));
    EXPECT_TRUE(CXDuration(2) >= CXDuration(2));
    EXPECT_TRUE(CXDuration(3) != CXDuration(2));
}

TEST_F(XTimeTest, PartsOfALocalTimeRoundTrip) {
    CXTime const time(2024, 2, 29, 13, 45, 30);
    // 19782 whole days are 1709164800 seconds; 13:45:30 adds 49530. The same division gives the
    // elapsed days checked below.
    EXPECT_EQ(time.GetTime(), 1709214330);
    EXPECT_EQ(time.GetYear(), 2024);
    EXPECT_EQ(time.GetMonth(), 2);
    EXPECT_EQ(time.GetDay(), 29);
    EXPECT_EQ(time.GetHour(), 13);
    EXPECT_EQ(time.GetMinute(), 45);
    EXPECT_EQ(time.GetSecond(), 30);
    EXPECT_EQ(time.GetDayOfWeek(), 5);  // a Thursday; Sunday is 1
    EXPECT_EQ(time.GetElapsedDays(), 19782);

    tm record{};
    ASSERT_TRUE(time.GetLocalTm(&record));
    // Feeding the broken-down record back must give the same second, so GetLocalTm and the
    // constructor have to agree on zone and field offsets.
    EXPECT_EQ(CXTime(&record), time);
    EXPECT_EQ(time.Format("%Y-%m-%d %H:%M:%S"), CXTString<char>("2024-02-29 13:45:30"));
}

TEST_F(XTimeTest, ConstructorNormalisesTheRecord) {
    tm record{};
    record.tm_year = 2023 - 1900;
    record.tm_mon = 12;  // one past December
    record.tm_mday = 1;
    // A negative tm_isdst leaves it to the C library to find out whether summer time applies.
    record.tm_isdst = -1;
    EXPECT_EQ(CXTime(&record).GetYear(), 2024);
    // A null record is accepted and gives time 0, unlike a record that cannot be converted, which
    // throws.
    EXPECT_EQ(CXTime(static_cast<tm const*>(nullptr)).GetTime(), 0);
}

TEST_F(XTimeTest, UnrepresentableTimeThrows) {
    tm record{};
    record.tm_year = INT_MAX;  // December's successor overflows the year
    record.tm_mon = 12;
    record.tm_mday = 1;
    EXPECT_INVALID_ARG(CXTime{&record});
}

// Invalid times are told apart by value: year, month, day and weekday become 0, which no real date
// has, but the clock parts become -1, because 0 is a real hour, minute and second. Format hands
// the pattern back unexpanded.
TEST_F(XTimeTest, NegativeTimeIsInvalid) {
    CXTime const time(-1);
    EXPECT_EQ(time.GetYear(), 0);
    EXPECT_EQ(time.GetMonth(), 0);
    EXPECT_EQ(time.GetDay(), 0);
    EXPECT_EQ(time.GetDayOfWeek(), 0);
    EXPECT_EQ(time.GetHour(), -1);
    EXPECT_EQ(time.GetMinute(), -1);
    EXPECT_EQ(time.GetSecond(), -1);
    tm record{};
    EXPECT_FALSE(time.GetUTCTm(&record));
    EXPECT_FALSE(time.GetLocalTm(&record));
    EXPECT_EQ(time.Format("%Y"), CXTString<char>("%Y"));
}

// The C library stores the year as an int counted from 1900, so it can convert years up to INT_MAX
// + 1900 = 2147485547. GetYear returns the full year as an int and so runs out 1900 years earlier.
// Going back 3000 years from the last convertible second lands below INT_MAX; going back 100 does
// not, and the year must read 0 rather than a wrapped number.
TEST_F(XTimeTest, YearsThatDoNotFitAnIntAreInvalid) {
    // 2147485547-12-31 23:59:59 UTC: the last second the C library converts.
    long const lastConvertible = 67768036191676799L;
    long const yearSeconds = 31556952L;  // an average Gregorian year
    const struct {
        long seconds;
        bool yearFits;
    } cases[] = {
        {lastConvertible - 3000 * yearSeconds, true},  // about year 2147482547
        {lastConvertible - 100 * yearSeconds, false},  // past INT_MAX
        {lastConvertible, false},
        {lastConvertible + 1, false},  // no broken-down time at all
        {LONG_MAX, false},
    };
    for (const auto& c : cases) {
        CXTime const time(c.seconds);
        if (c.yearFits)
            EXPECT_GT(time.GetYear(), 2147482000) << c.seconds;
        else
            EXPECT_EQ(time.GetYear(), 0) << c.seconds;
    }
}

TEST_F(XTimeTest, FormatEdges) {
    // Time 0 is a valid moment, so these results come from the format argument and not from an
    // invalid time.
    CXTime const epoch(0);
    EXPECT_EQ(epoch.FormatGmt("%Y"), CXTString<char>("1970"));
    EXPECT_EQ(epoch.Format(nullptr), CXTString<char>());
    EXPECT_EQ(epoch.FormatGmt(nullptr), CXTString<char>());
    // The output must fit 256 bytes, its terminator included.
    CXTString<char> const longFormat(std::string(300, 'x').c_str());
    EXPECT_EQ(epoch.FormatGmt(longFormat.GetString()), CXTString<char>());
}

TEST(XTimeConversionTest, NullOrNegativeInputIsRefused) {
    tm record{};
    // The 77 is a marker: a refused call must leave the record alone, and only the successful one
    // at the end replaces it, with 70 for 1970.
    record.tm_year = 77;
    long const good = 0, negative = -5;
    EXPECT_EQ(gmtime_s(nullptr, &good), 22);
    EXPECT_EQ(localtime_s(nullptr, &good), 22);
    EXPECT_EQ(gmtime_s(&record, nullptr), 22);
    EXPECT_EQ(gmtime_s(&record, &negative), 22);
    EXPECT_EQ(localtime_s(&record, &negative), 22);
    EXPECT_EQ(record.tm_year, 77);  // untouched
    EXPECT_EQ(gmtime_s(&record, &good), 0);
    EXPECT_EQ(record.tm_year, 70);
    EXPECT_INVALID_ARG(CXTime(0).GetUTCTm(nullptr));
    EXPECT_INVALID_ARG(CXTime(0).GetLocalTm(nullptr));
}

TEST(XTimeArithmeticTest, TimesAndSpans) {
    CXTime const start(1000);
    // One hour is 3600 seconds, so 1000 becomes 4600, and taking 600 away leaves 4000.
    CXTime const later = start + CXDuration(0, 1, 0, 0);
    EXPECT_EQ(later.GetTime(), 4600);
    EXPECT_EQ((later - start).GetTotalHours(), 1);
    EXPECT_EQ((later - CXDuration(600)).GetTime(), 4000);
    EXPECT_TRUE(start < later && later > start && start <= start && later >= later);
    EXPECT_TRUE(start != later && !(start == later));
    CXTime assigned;
    assigned = 77L;
    EXPECT_EQ(assigned.GetTime(), 77);
    // Holds as long as the machine's clock is set later than November 2023.
    EXPECT_LE(CXTime(1700000000).GetTime(), CXTime::GetCurrentTime().GetTime());
}

TEST(TickTest, TickIsMonotonicMilliseconds) {
    uint64_t const first = timeGetTick();
    xThreadSleepCurrentThread(50);
    uint64_t const second = timeGetTick();
    // The subtraction is unsigned, so a tick that ran backwards would give a huge difference and
    // pass the lower bound. The upper bound catches that case.
    EXPECT_GE(second - first, 50u);
    EXPECT_LT(second - first, 60000u);  // a real difference, not a wrap
    EXPECT_GE(timeGetTick(), second);
}

}  // namespace
}  // namespace kelvane
