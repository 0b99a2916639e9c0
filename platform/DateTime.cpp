/*
 * Converts moments between local date-times (a double), UTC file times in nanoseconds and packed
 * MS-DOS values. The calendar arithmetic is done here on day numbers, while the C library supplies
 * the time zone rules through localtime_r and mktime. Decoding goes through split, which separates
 * day and time of day, then civilFromDays; encoding goes through daysFromCivil, and combine joins
 * the two parts where the day may be negative. The packed format has no zone and is converted by
 * way of the date-time fields alone.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <ctime>

namespace platform {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kUsPerDay = 86'400'000'000;
constexpr std::int64_t kNsPerSec = 1'000'000'000;
// 1899-12-30 is day 0 of a date-time; 1970-01-01 is day 25569.
constexpr std::int64_t kUnixEpochDay = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last.
    y -= m <= 2;
    // Division truncates toward zero; the 399 makes it round down for negative years, so that yoe
    // stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from 1 March. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 gives 0.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365, so the last day of a leap year does not
    // spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Day 306 gives 10, which the lines below turn into January,
    // day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; FileDateToDateTime tests the month before it calls
// this.
int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A date-time before day 0 keeps its time of day as a positive fraction
// (-1.25 is 1899-12-29 06:00), so date and time are combined by sign.
TDateTime combine(std::int64_t day, double dayFraction) {
    const double d = static_cast<double>(day);
    return day < 0 ? d - dayFraction : d + dayFraction;
}

// Splits into the day and the time of day, rounded to the given unit.
void split(TDateTime value, std::int64_t unitsPerDay, std::int64_t& day, std::int64_t& units) {
    // Truncated, not floored, to match combine: -1.25 splits into day -1 and a quarter of a day,
    // 06:00.
    const double whole = std::trunc(value);
    units = std::llround(std::fabs(value - whole) * static_cast<double>(unitsPerDay));
    day = static_cast<std::int64_t>(whole);
    if (units >= unitsPerDay) { // rounding reached the next day
        units -= unitsPerDay;
        day += value < 0 ? -1 : 1;
    }
}

// Uses the wall clock fields as they stand, so noon is .5 even on a day that a clock change makes
// shorter or longer.
TDateTime fromLocalTm(const std::tm& tm, std::int64_t nsOfSecond) {
    const std::int64_t day = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                           static_cast<unsigned>(tm.tm_mday)) +
                             kUnixEpochDay;
    const double seconds = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec +
                           static_cast<double>(nsOfSecond) / kNsPerSec;
    return combine(day, seconds / 86400.0);
}

} // namespace

TDateTime Now() {
    return FileTimeToDateTime(FileTimeNow());
}

TDateTime Date() {
    return std::floor(Now());
}

TDateTime EncodeDate(int year, int month, int day) {
    return static_cast<double>(
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
        kUnixEpochDay);
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    // 60LL makes the sum 64-bit. 06:00 is 21,600,000 ms, which gives 0.25.
    const std::int64_t ms = ((hour * 60LL + min) * 60 + sec) * 1000 + msec;
    return static_cast<double>(ms) / kMsPerDay;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    std::int64_t d = 0, ms = 0;
    split(value, kMsPerDay, d, ms);
    civilFromDays(d - kUnixEpochDay, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
    std::int64_t d = 0, ms = 0;
    split(value, kMsPerDay, d, ms);
    msec = static_cast<int>(ms % 1000);
    sec = static_cast<int>(ms / 1000 % 60);
    min = static_cast<int>(ms / 60'000 % 60);
    hour = static_cast<int>(ms / 3'600'000);
}

TDateTime FileDateToDateTime(std::int32_t packed) {
    // Unsigned, because years from 2044 on set the top bit and a signed shift would drag it along.
    // 0x585D6DAF is 2024-02-29 13:45:30.
    const auto u = static_cast<std::uint32_t>(packed);
    const int year = static_cast<int>(u >> 25) + 1980;
    const int month = static_cast<int>((u >> 21) & 0x0F);
    const int day = static_cast<int>((u >> 16) & 0x1F);
    const int hour = static_cast<int>((u >> 11) & 0x1F);
    const int min = static_cast<int>((u >> 5) & 0x3F);
    // Stored in units of two seconds; the raw values 30 and 31 give 60 and 62, which the check
    // below refuses.
    const int sec = static_cast<int>(u & 0x1F) * 2;
    // Only a corrupt value has fields out of range; it has no moment.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        min > 59 || sec > 59)
        return 0;
    // Plain addition is enough here: the year is at least 1980, so the day number is positive.
    return EncodeDate(year, month, day) + EncodeTime(hour, min, sec, 0);
}

std::int32_t DateTimeToFileDate(TDateTime value) {
    int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, msec = 0;
    // Both decoders round to the same millisecond, so the date and the time agree when rounding
    // passes midnight.
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, min, sec, msec);
    if (year < 1980) {
        year = 1980;
        month = day = 1;
        hour = min = sec = 0;
    } else if (year > 2107) { // the last moment the format holds
        year = 2107;
        month = 12;
        day = 31;
        hour = 23;
        min = 59;
        sec = 58;
    }
    const std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) |
                               (static_cast<std::uint32_t>(month) << 5) |
                               static_cast<std::uint32_t>(day);
    // An odd second is rounded down: 59 is stored as 29 and reads back as 58.
    const std::uint32_t time = (static_cast<std::uint32_t>(hour) << 11) |
                               (static_cast<std::uint32_t>(min) << 5) |
                               static_cast<std::uint32_t>(sec / 2);
    return static_cast<std::int32_t>((date << 16) | time);
}

TDateTime FileTimeToDateTime(TFileTime utc) {
    std::int64_t secs = utc / kNsPerSec;
    std::int64_t ns = utc % kNsPerSec;
    // Before 1970 the remainder is negative; borrowing a second makes -1 ns into second -1 plus
    // 999,999,999 ns.
    if (ns < 0) {
        ns += kNsPerSec;
        --secs;
    }
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!::localtime_r(&t, &tm))
        return 0;
    return fromLocalTm(tm, ns);
}

TFileTime DateTimeToFileTime(TDateTime local) {
    // A double holds a moment of this era to about a microsecond; finer
    // digits would be noise.
    std::int64_t day = 0, us = 0;
    split(local, kUsPerDay, day, us);
    int year = 0, month = 0, mday = 0;
    civilFromDays(day - kUnixEpochDay, year, month, mday);
    const std::int64_t secOfDay = us / 1'000'000;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = mday;
    tm.tm_hour = static_cast<int>(secOfDay / 3600);
    tm.tm_min = static_cast<int>(secOfDay / 60 % 60);
    tm.tm_sec = static_cast<int>(secOfDay % 60);
    // Leaves it to mktime to find out whether daylight saving time applies at that moment.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime works in whole seconds, so the microseconds left over are added back as nanoseconds.
    return static_cast<TFileTime>(t) * kNsPerSec + (us % 1'000'000) * 1000;
}

TFileTime FileTimeNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<TFileTime>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

} // namespace platform
