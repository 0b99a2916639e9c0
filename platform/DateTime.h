#pragma once
// Date-time: days since 1899-12-30 00:00 local time; the integral part is the
// date, the fractional part the time of day (also before day 0: -1.25 is
// 1899-12-29 06:00). Decoding rounds to the millisecond. Every function here
// is thread-safe.

#include <cstdint>

namespace platform {

using TDateTime = double;

// A file time: nanoseconds since 1970-01-01 00:00 UTC, full precision.
using TFileTime = std::int64_t;

TDateTime Now();  // local date and time
TDateTime Date(); // today, 00:00 local

TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);

// MS-DOS packed date-time (date in the high 16 bits, time in the low 16 bits,
// 2-second resolution), local time.
// A value whose fields are out of range (month 13, 30 February) yields 0.
TDateTime FileDateToDateTime(std::int32_t packed);
// Clamps before 1980 to 1980-01-01 00:00 and after 2107 to its last moment.
std::int32_t DateTimeToFileDate(TDateTime value);

// Conversions between UTC file times and local date-times. Local wall clock
// moments that are ambiguous or missing across a daylight-saving change
// resolve the way mktime does with tm_isdst = -1, so a round trip through
// local time can land an hour off inside the repeated hour of an autumn
// night: compare moments as file times, not as date-times.
TDateTime FileTimeToDateTime(TFileTime utc);
TFileTime DateTimeToFileTime(TDateTime local); // to the microsecond, what a double holds
TFileTime FileTimeNow();                       // the present moment, UTC

} // namespace platform
