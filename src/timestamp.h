// SER time stamps: signed 64-bit counts of 100-ns ticks since 0001-01-01 00:00:00 of the
// proleptic Gregorian calendar.
#pragma once

// Writes all seven fields on every call; applies no time-zone offset.
void timestamp2date(long ticks, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* microsecond);
