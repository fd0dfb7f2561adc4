#include "unit_values.h"

#include <cstring>

#include <json/writer.h>

namespace gateway {
namespace {

namespace doc = hr31vnt::document;
using doc::Member;
using doc::ValueKind;

// Found while compiling: a name that no member has fails the build.
constexpr const Member& return_air = doc::named("ret_temp");
constexpr const Member& supply_air = doc::named("sup_temp");
constexpr const Member& return_humidity = doc::named("ret_humi");
constexpr std::array<const Member*, 6> summary_members{
    &doc::named("power_switch"), &doc::named("ret_temp_set"), &return_air,
    &return_humidity,            &supply_air,                 &doc::named("sup_humi"),
};

std::size_t after_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

}  // namespace

const Member& return_air_member() { return return_air; }
const Member& supply_air_member() { return supply_air; }
const Member& humidity_member() { return return_humidity; }
const std::array<const Member*, 6>& main_members() { return summary_members; }

std::optional<HR31VNT_Data_t> record_in(const runtime::UnitSnapshot& snapshot)
{
    if (snapshot.record.size() != sizeof(HR31VNT_Data_t)) return std::nullopt;
    HR31VNT_Data_t record;
    std::memcpy(&record, snapshot.record.data(), sizeof record);
    return record;
}

// The key is found as the document's writer spells it: each character beyond ASCII
// escaped (the plug-in's compact writer), or in UTF-8 as it is. No other member has that
// key, and no text of the document holds it.
std::optional<std::string> update_time_in(std::string_view document)
{
    static const std::string spellings[] = {Json::valueToQuotedString(doc::update_time_key),
                                            std::string("\"") + doc::update_time_key + '"'};
    for (const std::string& key : spellings) {
        const std::size_t at = document.find(key);
        if (at == std::string_view::npos) continue;
        std::size_t value = after_space(document, at + key.size());
        if (value >= document.size() || document[value] != ':') continue;
        value = after_space(document, value + 1);
        if (value >= document.size() || document[value] != '"') return std::nullopt;
        // The time is digits, '-', ':' and a space: a text with an escape is no time.
        const std::size_t end = document.find_first_of("\"\\", value + 1);
        if (end == std::string_view::npos || document[end] != '"') return std::nullopt;
        return std::string(document.substr(value + 1, end - value - 1));
    }
    return std::nullopt;
}

Json::Value listed_values(const HR31VNT_Data_t& record, std::string_view document)
{
    Json::Value values(Json::objectValue);
    for (const Member* m : doc::members) {
        const doc::MemberValue value = doc::value_in(record, *m);
        values[m->key] = value.is_text() ? Json::Value(value.text) : Json::Value(value.number);
    }
    if (const std::optional<std::string> time = update_time_in(document))
        values[doc::update_time_key] = *time;
    return values;
}

Json::Value standing_alarms(const HR31VNT_Data_t& record)
{
    Json::Value alarms(Json::arrayValue);
    for (const Member* m : doc::members)
        if (m->kind == ValueKind::alarm_flag && doc::bit_is_set(*m, doc::member_word(record, *m)))
            alarms.append(m->key);
    return alarms;
}

}  // namespace gateway
