#include "time_text.h"

#include <cstdio>

namespace tools {
namespace {

std::tm utc_of(std::time_t when)
{
    std::tm utc{};
    gmtime_r(&when, &utc);
    return utc;
}

std::tm local_of(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

// The digits of `text` from `at`, `count` of them; nothing when one is no digit.
std::optional<int> digits(const std::string& text, std::size_t at, std::size_t count)
{
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string utc_text(std::time_t when)
{
    const std::tm utc = utc_of(when);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string utc_text_ms(SystemTime when)
{
    const std::tm utc = utc_of(std::chrono::system_clock::to_time_t(when));
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

std::optional<std::int64_t> read_utc_time(const std::string& text)
{
    // YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DDTHH:MM:SS.mmmZ
    //   0    5  8  11 14 17 19
    const bool whole = text.size() == 20;
    if (!whole && text.size() != 24) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text.back() != 'Z' || (!whole && text[19] != '.'))
        return std::nullopt;
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    const auto ms = whole ? std::optional<int>(0) : digits(text, 20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !ms) return std::nullopt;
    if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = *year - 1900;
    utc.tm_mon = *month - 1;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    const std::time_t seconds = ::timegm(&utc);
    // A day the month does not have (31 April) comes back as another one.
    if (utc.tm_mday != *day || utc.tm_mon != *month - 1) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000 + *ms;
}

std::string http_date(SystemTime when)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm utc = utc_of(std::chrono::system_clock::to_time_t(when));
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string local_time_text(std::time_t when)
{
    const std::tm local = local_of(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string local_day_text(SystemTime when)
{
    const std::tm local = local_of(std::chrono::system_clock::to_time_t(when));
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

int local_day_number(SystemTime when)
{
    const std::tm local = local_of(std::chrono::system_clock::to_time_t(when));
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

SystemTime local_midnight(SystemTime when, int days_later)
{
    std::tm local = local_of(std::chrono::system_clock::to_time_t(when));
    local.tm_mday += days_later;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::string seconds_text(std::chrono::milliseconds limit)
{
    const long long whole = limit.count() / 1000;
    const long long tenths = limit.count() % 1000 / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

std::string elapsed_text(std::chrono::steady_clock::duration measured)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(measured).count());
    return text;
}

}  // namespace tools
