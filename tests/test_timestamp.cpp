/*
 * Checks timestamp2date, which turns a count of 100 ns ticks since 0001-01-01 into calendar
 * fields. Results pass through convert() and text() and are compared as strings, either with
 * written-out dates or with expectedText(), which gets the date from civilFromDays(). The day
 * sweep compares the fields directly instead. ticksOfDate() goes the other way and builds the
 * input counts from dates. The helpers use plain truncating division, so they hold for counts from
 * 0 up; negative counts are checked against a fixed string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

#include "timestamp.h"

namespace {

constexpr int64_t ticksPerDay = 864000000000;

struct Civil {
    int year, month, day;
};

// Howard Hinnant's civil-from-days, shifted to count days from 0001-01-01: an algorithm of a
// different shape (March-based years, era arithmetic) from the cycle walk under test.
Civil civilFromDays(int64_t daysSince0001) {
    // The two constants are the distances of 0001-01-01 and 0000-03-01 from 1970-01-01. Their
    // difference of 306 days keeps z positive, so the divisions need no care for negative values.
    const int64_t z = daysSince0001 - 719162 + 719468;  // days since 0000-03-01
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this
    // gives (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year. Day 31 gives
    // (155 + 2) / 153 = 1, April, and then 31 - 31 + 1 = day 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year that began the year before, hence the
    // extra 1.
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

int64_t daysFromCivil(int y, int m, int d) {
    // January and February move into the previous March-based year, the reverse of the step in
    // civilFromDays().
    y -= m <= 2;
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 719162;
}

int64_t ticksOfDate(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return daysFromCivil(y, mo, d) * ticksPerDay + h * 36000000000LL + mi * 600000000LL +
           s * 10000000LL + us * 10LL;
}

struct Fields {
    int year, month, day, hour, minute, second, microsecond;
};

Fields convert(int64_t ticks) {
    // No field can properly be -1, so one that the conversion leaves unset shows up in the
    // comparison.
    Fields f{-1, -1, -1, -1, -1, -1, -1};
    // The cast keeps the full count only where long has 64 bits, which the largest case depends
    // on.
    timestamp2date(static_cast<long>(ticks), &f.year, &f.month, &f.day, &f.hour, &f.minute,
                   &f.second, &f.microsecond);
    return f;
}

std::string text(const Fields& f) {
    char out[64];
    // The widths are minimums: year 400 prints as 0400, while 29228 keeps its five digits.
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%06d", f.year, f.month, f.day,
                  f.hour, f.minute, f.second, f.microsecond);
    return out;
}

// Needs ticks of 0 or more, since the remainder of a negative count would be negative too.
std::string expectedText(int64_t ticks) {
    const Civil c = civilFromDays(ticks / ticksPerDay);
    const int64_t inDay = ticks % ticksPerDay;
    Fields f{c.year,
             c.month,
             c.day,
             static_cast<int>(inDay / 36000000000LL),
             static_cast<int>(inDay / 600000000LL % 60),
             static_cast<int>(inDay / 10000000LL % 60),
             static_cast<int>(inDay / 10 % 1000000)};
    return text(f);
}

}  // namespace

TEST(Timestamp_Conversion, CalendarCornersAndTimeOfDay) {
    struct Case {
        int64_t ticks;
        const char* expected;
    };
    // The dates sit where a walk through 400-, 100-, 4- and 1-year cycles can slip. 2000-12-31 is
    // day 146096 of its 400-year cycle, and 146096 / 36524 = 4 would name a fifth century.
    const Case cases[] = {
        {0, "0001-01-01 00:00:00.000000"},
        {9, "0001-01-01 00:00:00.000000"},  // the sub-microsecond digit is dropped
        {10, "0001-01-01 00:00:00.000001"},
        {ticksOfDate(2024, 2, 29), "2024-02-29 00:00:00.000000"},
        {ticksOfDate(2024, 3, 1), "2024-03-01 00:00:00.000000"},
        {ticksOfDate(2024, 12, 31), "2024-12-31 00:00:00.000000"},  // day 366 of a leap year
        {ticksOfDate(2025, 1, 1), "2025-01-01 00:00:00.000000"},
        {ticksOfDate(2000, 2, 29), "2000-02-29 00:00:00.000000"},
        {ticksOfDate(2000, 12, 31), "2000-12-31 00:00:00.000000"},  // last day of a 400-year cycle
        {ticksOfDate(2000, 12, 31) + ticksPerDay, "2001-01-01 00:00:00.000000"},
        {ticksOfDate(2100, 2, 28) + ticksPerDay, "2100-03-01 00:00:00.000000"},
        {ticksOfDate(1900, 2, 28) + ticksPerDay, "1900-03-01 00:00:00.000000"},
        {ticksOfDate(400, 12, 31), "0400-12-31 00:00:00.000000"},  // end of the first cycle
        {ticksOfDate(100, 12, 31), "0100-12-31 00:00:00.000000"},  // end of a common century
        {ticksOfDate(2023, 12, 31, 23, 59, 59, 999999), "2023-12-31 23:59:59.999999"},
        {ticksOfDate(2023, 12, 31, 23, 59, 59, 999999) + 10, "2024-01-01 00:00:00.000000"},
        {ticksOfDate(2024, 2, 28, 23, 59, 59, 999999) + 10, "2024-02-29 00:00:00.000000"},
        {ticksOfDate(2024, 8, 12, 21, 30, 15, 123456) + 7, "2024-08-12 21:30:15.123456"},
        {std::numeric_limits<int64_t>::max(), "29228-09-14 02:48:05.477580"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(convert(c.ticks)), c.expected) << "ticks " << c.ticks;
    }
}

// Every day the 64-bit count can reach, checked against the independent computation.
TEST(Timestamp_Conversion, EveryDayAgreesWithIndependentCalendar) {
    // This is day 10675199; its midnight still fits in 64 bits, so the product in the loop cannot
    // overflow.
    const int64_t lastDay = std::numeric_limits<int64_t>::max() / ticksPerDay;
    int mismatches = 0;
    std::ostringstream first;
    for (int64_t day = 0; day <= lastDay; ++day) {
        const Fields f = convert(day * ticksPerDay);
        const Civil c = civilFromDays(day);
        if (f.year != c.year || f.month != c.month || f.day != c.day || f.hour != 0 ||
            f.minute != 0 || f.second != 0 || f.microsecond != 0) {
            // Keeps the text of the first mismatch and counts the rest, so a broken calendar gives
            // one failure instead of millions.
            if (mismatches++ == 0)
                first << "day " << day << ": " << text(f) << " expected " << c.year << "-"
                      << c.month << "-" << c.day;
        }
    }
    EXPECT_EQ(mismatches, 0) << first.str();
}

// Times of day everywhere in the range, including the ticks just before and after midnight.
TEST(Timestamp_Conversion, ScatteredCountsAgreeWithIndependentCalendar) {
    // The fixed start repeats the same counts in each run, and unsigned arithmetic wraps without
    // undefined behaviour.
    uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state;
    };
    for (int i = 0; i < 200000; ++i) {
        const int64_t ticks = static_cast<int64_t>(next() >> 1);  // 0 to INT64_MAX
        ASSERT_EQ(text(convert(ticks)), expectedText(ticks)) << "ticks " << ticks;
        const int64_t midnight = ticks / ticksPerDay * ticksPerDay;
        // The three counts before midnight share the microsecond 23:59:59.999999, and the two from
        // midnight on share 00:00:00.000000.
        for (int64_t t : {midnight - 10, midnight - 9, midnight - 1, midnight, midnight + 9}) {
            // Happens when the count lies in the very first day, whose midnight is 0.
            if (t < 0) continue;
            ASSERT_EQ(text(convert(t)), expectedText(t)) << "ticks " << t;
        }
    }
}

// Recordings never hold negative counts; they read as the calendar's origin rather than as
// out-of-range fields.
TEST(Timestamp_Conversion, NegativeCountsGiveTheOrigin) {
    // -1 and -9 vanish when divided by 10, and -10 is the first to reach a whole microsecond. The
    // minimum has no positive counterpart, so negating it would overflow.
    for (int64_t ticks : {int64_t{-1}, int64_t{-9}, int64_t{-10}, -ticksPerDay, -ticksPerDay - 1,
                          int64_t{-638280000000000000}, std::numeric_limits<int64_t>::min() + 1,
                          std::numeric_limits<int64_t>::min()}) {
        EXPECT_EQ(text(convert(ticks)), "0001-01-01 00:00:00.000000") << "ticks " << ticks;
    }
}
