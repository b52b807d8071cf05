#include "timestamp.h"

namespace {

// Month lengths, January first: row 0 for common years, row 1 for leap years.
const int monthdays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

constexpr long ticksPerMicrosecond = 10;
constexpr long ticksPerSecond = 10000000;
constexpr long ticksPerMinute = 600000000;
constexpr long ticksPerHour = 36000000000;
constexpr long ticksPerDay = 864000000000;

constexpr int daysPer400Years = 146097;
constexpr int daysPer100Years = 36524;
constexpr int daysPer4Years = 1461;
constexpr int daysPerYear = 365;

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

void timestamp2date(long ticks, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* microsecond) {
    // Recordings never hold times before the calendar's origin; such counts read as the origin,
    // which keeps every field in its range and every month index inside the table.
    if (ticks < 0) ticks = 0;

    *microsecond = static_cast<int>((ticks / ticksPerMicrosecond) % 1000000);
    *second = static_cast<int>((ticks / ticksPerSecond) % 60);
    *minute = static_cast<int>((ticks / ticksPerMinute) % 60);
    *hour = static_cast<int>((ticks / ticksPerHour) % 24);

    // Below 10675200 for every 64-bit count, so it fits an int.
    const int dayNumber = static_cast<int>(ticks / ticksPerDay);

    const int cycles = dayNumber / daysPer400Years;
    int rest = dayNumber % daysPer400Years;
    // The fourth century of a cycle and the fourth year of a group are one day longer: the caps
    // keep their last day inside them instead of starting a fifth.
    int centuries = rest / daysPer100Years;
    if (centuries > 3) centuries = 3;
    rest -= daysPer100Years * centuries;
    const int groups = rest / daysPer4Years;
    rest %= daysPer4Years;
    int years = rest / daysPerYear;
    if (years > 3) years = 3;
    rest -= daysPerYear * years;

    *year = 400 * cycles + 100 * centuries + 4 * groups + years + 1;

    const int* lengths = monthdays[isLeapYear(*year) ? 1 : 0];
    int m = 0;
    while (m < 11 && rest >= lengths[m]) {
        rest -= lengths[m];
        ++m;
    }
    *month = m + 1;
    *day = rest + 1;
}
