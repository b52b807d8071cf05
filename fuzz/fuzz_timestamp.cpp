// timestamp2date on any 64-bit tick count. Every field must lie in its range, and for counts
// from the calendar's origin on, the date must name the same day as the count: checked by
// counting the days back from the date with a separate algorithm (the inverse direction).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timestamp.h"

namespace {

constexpr int64_t kTicksPerDay = 864000000000;

// Days from 1970-01-01 of a proleptic Gregorian date (the era method, no month table).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int year, int month) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

[[noreturn]] void fail(int64_t ticks, const char* what) {
    fprintf(stderr, "timestamp2date(%lld): %s\n", static_cast<long long>(ticks), what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(int64_t)) return 0;
    int64_t ticks;
    memcpy(&ticks, data, sizeof ticks);

    int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, micro = -1;
    timestamp2date(ticks, &year, &month, &day, &hour, &minute, &second, &micro);

    if (month < 1 || month > 12) fail(ticks, "month out of range");
    if (day < 1 || day > daysInMonth(year, month)) fail(ticks, "day out of range");
    if (year < 1 || year > 29228) fail(ticks, "year out of range");
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        fail(ticks, "time of day out of range");
    if (micro < 0 || micro > 999999) fail(ticks, "microsecond out of range");

    // Counts before the origin read as the origin itself.
    const int64_t counted = ticks < 0 ? 0 : ticks;
    if (daysFromCivil(year, month, day) - daysFromCivil(1, 1, 1) != counted / kTicksPerDay)
        fail(ticks, "the date is not the count's day");
    const int64_t ofDay = counted % kTicksPerDay;
    const int64_t clock = ((hour * 60LL + minute) * 60 + second) * 1000000LL + micro;
    if (clock != ofDay / 10) fail(ticks, "the time of day is not the count's");
    return 0;
}
