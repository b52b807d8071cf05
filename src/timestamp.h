// SER time stamps: signed 64-bit counts of 100-ns ticks since 0001-01-01 00:00:00 of the
// proleptic Gregorian calendar.
#pragma once

//   timestamp2date(t, &y, &mo, &d, &h, &mi, &s, &us);  // 630822816000000000 -> 2000-01-01 00:00
//
// The calendar date and time of `ticks`. Writes all seven fields on every call, for any value
// (a negative count reads as 0001-01-01 00:00:00); applies no time-zone offset.
void timestamp2date(long ticks, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* microsecond);
