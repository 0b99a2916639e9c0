/*
 * Checks conversions of a moment between three forms. TDateTime is a floating-point count of days
 * from 30 December 1899 with the time of day as its fraction, TFileTime counts nanoseconds from
 * 1970 in UTC, and the packed date is a 32-bit value with two-second steps. Expected values come
 * from utc(), which does not depend on the local zone, or from calendar fields handed to
 * expectFields(). TFileTime and TDateTime are converted through the local zone, so the tests with
 * fixed file times first set it with ZoneGuard, which changes the environment of the whole
 * process.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace platform;

namespace {

// Sets the zone for one test and puts the old one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // The old value is copied before setenv(), which may invalidate the pointer getenv()
        // returned. tzset() then makes the C library take up the new zone.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        // A variable that was unset is removed again and not set to an empty string, which the C
        // library would read as UTC instead of the system's zone.
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> old_;
};

constexpr TFileTime kSec = 1'000'000'000;

// Seconds since 1970 of a UTC calendar moment.
TFileTime utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm() reads the fields as UTC whatever TZ says, and the factor turns its seconds into
    // nanoseconds.
    return static_cast<TFileTime>(::timegm(&tm)) * kSec;
}

struct Fields {
    int y, mo, d, h, mi, s, ms;
};

Fields decode(TDateTime v) {
    Fields f{};
    // Date and time are taken from the same value by separate calls, so a rounding that carries
    // past midnight has to show in both.
    DecodeDate(v, f.y, f.mo, f.d);
    DecodeTime(v, f.h, f.mi, f.s, f.ms);
    return f;
}

void expectFields(TDateTime v, Fields want) {
    const Fields f = decode(v);
    EXPECT_EQ(f.y, want.y);
    EXPECT_EQ(f.mo, want.mo);
    EXPECT_EQ(f.d, want.d);
    EXPECT_EQ(f.h, want.h);
    EXPECT_EQ(f.mi, want.mi);
    EXPECT_EQ(f.s, want.s);
    EXPECT_EQ(f.ms, want.ms);
}

} // namespace

TEST(DateTime, encodeDate_countsDaysFrom18991230) {
    struct Case {
        int y, m, d;
        double days;
    } cases[] = {
        {1899, 12, 30, 0},   {1899, 12, 31, 1},   {1900, 1, 1, 2},       {1900, 3, 1, 61},
        {1980, 1, 1, 29221}, {2000, 1, 1, 36526}, {2000, 2, 29, 36585},  {2024, 2, 29, 45351},
        {2024, 3, 1, 45352}, {1899, 12, 29, -1},  {2107, 12, 31, 75971},
    };
    // Exact comparison is fine because whole days have no rounding error. 1900 was no leap year: 1
    // January is day 2, 1 February day 33, and 28 days later 1 March is day 61.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
        EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.days);
        int y = 0, m = 0, d = 0;
        DecodeDate(c.days, y, m, d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

TEST(DateTime, timeOfDay_roundTripsAndRoundsToTheMillisecond) {
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    expectFields(EncodeDate(2024, 7, 14) + EncodeTime(23, 59, 59, 999),
                 {2024, 7, 14, 23, 59, 59, 999});
    expectFields(EncodeDate(2024, 7, 14) + EncodeTime(0, 0, 0, 1), {2024, 7, 14, 0, 0, 0, 1});
    // Less than half a millisecond before midnight is midnight, and the date
    // must agree with the time.
    expectFields(EncodeDate(2024, 12, 31) + (86'400'000 - 0.2) / 86'400'000.0,
                 {2025, 1, 1, 0, 0, 0, 0});
    // Before day 0 the fraction is still the time of day.
    expectFields(-1.25, {1899, 12, 29, 6, 0, 0, 0});
}

TEST(DateTime, packedDate_roundTripsAtTwoSecondsAndClamps) {
    struct Case {
        Fields in;
        Fields out;
    } cases[] = {
        {{2024, 3, 31, 2, 59, 58, 0}, {2024, 3, 31, 2, 59, 58, 0}},
        {{2024, 3, 31, 10, 15, 3, 999}, {2024, 3, 31, 10, 15, 2, 0}}, // odd second truncated
        {{1980, 1, 1, 0, 0, 0, 0}, {1980, 1, 1, 0, 0, 0, 0}},
        {{1979, 12, 31, 23, 59, 59, 0}, {1980, 1, 1, 0, 0, 0, 0}},
        {{1899, 12, 30, 12, 0, 0, 0}, {1980, 1, 1, 0, 0, 0, 0}},
        {{2107, 12, 31, 23, 59, 59, 0}, {2107, 12, 31, 23, 59, 58, 0}},
        {{2150, 6, 1, 8, 0, 0, 0}, {2107, 12, 31, 23, 59, 58, 0}},
        {{2000, 2, 29, 13, 37, 42, 0}, {2000, 2, 29, 13, 37, 42, 0}},
    };
    // The year has seven bits counted from 1980, so it ends at 1980 + 127 = 2107. Moments outside
    // go to the nearest end: 1979 becomes the first moment of 1980, and 2150 the last even second
    // of 2107.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in.y) + "-" + std::to_string(c.in.mo) + "-" +
                     std::to_string(c.in.d) + " " + std::to_string(c.in.h) + ":" +
                     std::to_string(c.in.mi) + ":" + std::to_string(c.in.s));
        const TDateTime v =
            EncodeDate(c.in.y, c.in.mo, c.in.d) + EncodeTime(c.in.h, c.in.mi, c.in.s, c.in.ms);
        expectFields(FileDateToDateTime(DateTimeToFileDate(v)), c.out);
    }
    // The layout itself: date high, time low, seconds halved.
    EXPECT_EQ(DateTimeToFileDate(EncodeDate(1980, 1, 1)), 0x00210000);
    // 2024 is stored as 44 and second 2 as 1. Compared as unsigned because the shifts are, and
    // because years from 2044 on (64 << 25) reach the sign bit.
    EXPECT_EQ(static_cast<std::uint32_t>(
                  DateTimeToFileDate(EncodeDate(2024, 3, 31) + EncodeTime(10, 15, 2, 0))),
              (44u << 25 | 3u << 21 | 31u << 16 | 10u << 11 | 15u << 5 | 1u));
}

TEST(DateTime, packedDate_withFieldsOutOfRangeHasNoMoment) {
    // Four bits hold months up to 15 and five bits hold hours up to 31, so a packed value can name
    // a moment that does not exist. The answer 0 is 30 December 1899, which no valid packed date
    // can yield, as those start in 1980.
    const std::int32_t month13 = static_cast<std::int32_t>(44u << 25 | 13u << 21 | 1u << 16);
    const std::int32_t feb30 = static_cast<std::int32_t>(44u << 25 | 2u << 21 | 30u << 16);
    const std::int32_t hour24 =
        static_cast<std::int32_t>(44u << 25 | 1u << 21 | 1u << 16 | 24u << 11);
    EXPECT_EQ(FileDateToDateTime(0), 0);
    EXPECT_EQ(FileDateToDateTime(month13), 0);
    EXPECT_EQ(FileDateToDateTime(feb30), 0);
    EXPECT_EQ(FileDateToDateTime(hour24), 0);
}

TEST(DateTime, fileTimes_followTheLocalZoneAcrossDaylightSaving) {
    ZoneGuard zone("Europe/Paris");
    // Spring 2024: at 01:00 UTC the clocks went from 02:00 to 03:00.
    expectFields(FileTimeToDateTime(utc(2024, 3, 31, 0, 59, 59)), {2024, 3, 31, 1, 59, 59, 0});
    // One second after the case above, yet the local reading jumps from 01:59:59 to 03:00:00 as
    // the offset goes from one hour to two.
    expectFields(FileTimeToDateTime(utc(2024, 3, 31, 1, 0, 0)), {2024, 3, 31, 3, 0, 0, 0});
    expectFields(FileTimeToDateTime(utc(2024, 1, 15, 11, 0, 0)), {2024, 1, 15, 12, 0, 0, 0});
    expectFields(FileTimeToDateTime(utc(2024, 7, 15, 10, 0, 0)), {2024, 7, 15, 12, 0, 0, 0});

    // The way back has to use the offset in force on the given date, one hour in winter and two in
    // summer, not the one in force today.
    EXPECT_EQ(DateTimeToFileTime(EncodeDate(2024, 3, 31) + EncodeTime(3, 0, 0, 0)),
              utc(2024, 3, 31, 1, 0, 0));
    EXPECT_EQ(DateTimeToFileTime(EncodeDate(2024, 3, 31) + EncodeTime(1, 59, 59, 0)),
              utc(2024, 3, 31, 0, 59, 59));
    EXPECT_EQ(DateTimeToFileTime(EncodeDate(2024, 7, 15) + EncodeTime(12, 0, 0, 0)),
              utc(2024, 7, 15, 10, 0, 0));

    // 02:30 on the autumn night comes twice, and in spring not at all: either
    // reading is a real moment an hour apart, never a failure.
    const TFileTime twice = DateTimeToFileTime(EncodeDate(2024, 10, 27) + EncodeTime(2, 30, 0, 0));
    // 02:30 less the summer offset of two hours is 00:30 UTC, less the winter offset of one hour
    // 01:30 UTC.
    EXPECT_TRUE(twice == utc(2024, 10, 27, 0, 30, 0) || twice == utc(2024, 10, 27, 1, 30, 0));
    const TFileTime never = DateTimeToFileTime(EncodeDate(2024, 3, 31) + EncodeTime(2, 30, 0, 0));
    EXPECT_TRUE(never == utc(2024, 3, 31, 0, 30, 0) || never == utc(2024, 3, 31, 1, 30, 0));

    // Local midnight of a summer day is 22:00 UTC the day before.
    EXPECT_EQ(DateTimeToFileTime(EncodeDate(2024, 7, 15)), utc(2024, 7, 14, 22, 0, 0));
}

TEST(DateTime, fileTimes_keepSubsecondsToTheMicrosecond) {
    ZoneGuard zone("Europe/Paris");
    // Outside the repeated hour of that night, where a local reading has two
    // moments and the round trip may land on the other one.
    const TFileTime t = utc(2024, 10, 27, 3, 45, 12) + 123'456'789;
    // The 123,456,789 ns come back as 123,457,000. A double near day 45,592 has steps of about 0.6
    // microseconds, too coarse to carry nanoseconds.
    EXPECT_EQ(DateTimeToFileTime(FileTimeToDateTime(t)),
              utc(2024, 10, 27, 3, 45, 12) + 123'457'000);
    // Before 1970 the nanoseconds still count forward from the second.
    ZoneGuard utcZone("UTC");
    // Half a second before 1970 is second -1 plus 500 ms; cutting towards zero would give second 0
    // and a negative rest. The inner guard is destroyed first, so Paris is put back before the
    // original zone.
    expectFields(FileTimeToDateTime(-kSec / 2), {1969, 12, 31, 23, 59, 59, 500});
    EXPECT_EQ(DateTimeToFileTime(EncodeDate(1969, 12, 31) + EncodeTime(23, 59, 59, 500)),
              -kSec / 2);
}

TEST(DateTime, nowAndDate_agreeWithTheClock) {
    const TFileTime before = FileTimeNow();
    const TDateTime now = Now();
    const TDateTime today = Date();
    const TFileTime after = FileTimeNow();
    EXPECT_EQ(today, std::floor(today));
    EXPECT_LE(today, now);
    EXPECT_LT(now - today, 1.0);
    const TFileTime back = DateTimeToFileTime(now);
    // The two file time readings bracket the call to Now(). The margin of 1000 ns is one
    // microsecond, for the rounding on the way through TDateTime.
    EXPECT_GE(back, before - 1000);
    EXPECT_LE(back, after + 1000);
}
