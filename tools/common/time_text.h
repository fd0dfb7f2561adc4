#pragma once
// Every time and duration as the programs write and read them, in one place: UTC times
// for files, answers and messages, the HTTP Date field, local days for day files, and
// the seconds that limits and measurements are said in.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace tools {

using SystemTime = std::chrono::system_clock::time_point;

// "2025-01-31T08:30:00Z": a record's time in UTC.
std::string utc_text(std::time_t when);
// The same to the millisecond: "2026-12-19T10:00:00.123Z".
std::string utc_text_ms(SystemTime when);
// A time in either of those forms, from the year 1970, as milliseconds since the Unix
// epoch; nothing for any other text, a day the month does not have included.
std::optional<std::int64_t> read_utc_time(const std::string& text);

// "Sun, 06 Nov 1994 08:49:37 GMT": the Date field's form (RFC 9110 §5.6.7).
std::string http_date(SystemTime when);

// "2025-01-31 08:30:00", the local time `when` falls in.
std::string local_time_text(std::time_t when);
// "2025-01-31", the local day `when` falls in.
std::string local_day_text(SystemTime when);
// The same day as one number, 20250131.
int local_day_number(SystemTime when);
// The local midnight that begins the day `when` falls in, or `days_later` days after it
// (which is not always 24 hours later: summer time).
SystemTime local_midnight(SystemTime when, int days_later);

// A limit in seconds, tenths where it has them: "10 s", "2.5 s".
std::string seconds_text(std::chrono::milliseconds limit);
// A measured duration to the hundredth: "0.23 s".
std::string elapsed_text(std::chrono::steady_clock::duration measured);

}  // namespace tools
