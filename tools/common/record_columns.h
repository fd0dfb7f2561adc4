#pragma once
// A record read back as a table: the columns of the gateway's history answers and of
// `hr31vnt-host replay --csv`, defined once here for both. The columns are the record's
// time, then every number and alarm flag of the document, in the document's order,
// each headed by the member's ASCII name.

#include <array>
#include <cstddef>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "device/hr31vnt_data.h"
#include "status/document_members.h"

namespace tools {

namespace record_table {

namespace doc = hr31vnt::document;

constexpr bool is_column(const doc::Member& m)
{
    return doc::is_number(m.kind) || m.kind == doc::ValueKind::alarm_flag;
}

inline constexpr std::size_t column_count = [] {
    std::size_t n = 0;
    for (const doc::Member* m : doc::members) n += is_column(*m);
    return n;
}();

// The members that are columns, after the time.
inline constexpr std::array<const doc::Member*, column_count> columns = [] {
    std::array<const doc::Member*, column_count> chosen{};
    std::size_t n = 0;
    for (const doc::Member* m : doc::members)
        if (is_column(*m)) chosen[n++] = m;
    return chosen;
}();

// The header of the first column.
inline constexpr char time_column[] = "time";

}  // namespace record_table

// The time a record was stamped with (the host's local calendar time when its cycle
// completed), as seconds since the Unix epoch; nothing when its fields are no calendar
// time. An hour that the end of summer time repeats is taken as mktime takes it.
std::optional<std::time_t> record_time(const HR31VNT_Data_t& record);

// A number member's value as text: a scaled number in tenths with one decimal ("23.1"),
// a plain number whole ("1450").
std::string number_text(const hr31vnt::document::Member& member, const HR31VNT_Data_t& record);

// "time,ret_temp_set,...": the header line, without its line end.
std::string csv_header();
// One record's row, without its line end: its UTC time (empty when it has none), each
// number as number_text() writes it, each alarm flag 0 or 1.
std::string csv_row(const HR31VNT_Data_t& record);
// The same as a JSON object, members in the columns' order: {"time":"...","ret_temp_set":
// 22.0,...,"smoke":false}; the time null when it has none.
std::string json_record(const HR31VNT_Data_t& record);

}  // namespace tools
