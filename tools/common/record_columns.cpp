#include "record_columns.h"

#include <cstdio>

#include "time_text.h"

namespace tools {
namespace {

namespace doc = hr31vnt::document;

bool alarm_set(const doc::Member& member, const HR31VNT_Data_t& record)
{
    return doc::bit_is_set(member, doc::member_word(record, member));
}

}  // namespace

std::optional<std::time_t> record_time(const HR31VNT_Data_t& record)
{
    const ttime& t = record.update_time;
    if (t.year < 1970 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return std::nullopt;
    std::tm local{};
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    // A day the month does not have (31 April) comes back as another one.
    if (when == -1 || local.tm_mday != t.day) return std::nullopt;
    return when;
}

std::string number_text(const doc::Member& member, const HR31VNT_Data_t& record)
{
    const doc::MemberValue value = doc::value_in(record, member);
    const char* format = member.kind == doc::ValueKind::scaled_number ? "%.1f" : "%.0f";
    char number[32];
    std::snprintf(number, sizeof number, format, value.number);
    return number;
}

std::string csv_header()
{
    std::string line = record_table::time_column;
    for (const doc::Member* m : record_table::columns) line += std::string(",") + m->name;
    return line;
}

std::string csv_row(const HR31VNT_Data_t& record)
{
    const std::optional<std::time_t> when = record_time(record);
    std::string row = when ? utc_text(*when) : std::string();
    for (const doc::Member* m : record_table::columns) {
        row += ',';
        if (m->kind == doc::ValueKind::alarm_flag)
            row += alarm_set(*m, record) ? '1' : '0';
        else
            row += number_text(*m, record);
    }
    return row;
}

std::string json_record(const HR31VNT_Data_t& record)
{
    const std::optional<std::time_t> when = record_time(record);
    std::string text = std::string("{\"") + record_table::time_column + "\":";
    text += when ? '"' + utc_text(*when) + '"' : std::string("null");
    for (const doc::Member* m : record_table::columns) {
        text += ",\"";
        text += m->name;
        text += "\":";
        if (m->kind == doc::ValueKind::alarm_flag)
            text += alarm_set(*m, record) ? "true" : "false";
        else
            text += number_text(*m, record);
    }
    return text + '}';
}

}  // namespace tools
