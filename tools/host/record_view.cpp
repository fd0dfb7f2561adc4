#include "record_view.h"

#include <array>
#include <cstdint>

#include "record_columns.h"

namespace host_tool {
namespace {

namespace doc = hr31vnt::document;
using doc::Member;
using doc::ValueKind;

// What the poll line shows: on/off, setpoint, return and supply air, phase A voltage
// and mains frequency.
constexpr std::array<const Member*, 8> key_members{
    &doc::named("power_switch"),    &doc::named("ret_temp_set"), &doc::named("ret_temp"),
    &doc::named("ret_humi"),        &doc::named("sup_temp"),     &doc::named("sup_humi"),
    &doc::named("phase_a_voltage"), &doc::named("grid_frequency"),
};

// Every member's register lies in the record (the protocol checks it at build time).
std::uint16_t word_of(const Member& member, const HR31VNT_Data_t& record)
{
    return doc::register_word(record, member.register_number).value_or(0);
}

}  // namespace

std::string member_text(const Member& member, const HR31VNT_Data_t& record)
{
    const doc::MemberValue value = doc::decode(member, word_of(member, record));
    if (value.is_text()) return value.text;
    return tools::number_text(member, record);
}

std::string key_values(const HR31VNT_Data_t& record)
{
    std::string text;
    for (const Member* m : key_members) {
        if (!text.empty()) text += ' ';
        text += std::string(m->key) + '=' + member_text(*m, record);
    }
    return text;
}

std::vector<std::string> standing_alarms(const HR31VNT_Data_t& record)
{
    std::vector<std::string> names;
    for (const Member* m : doc::members)
        if (m->kind == ValueKind::alarm_flag && doc::bit_is_set(*m, word_of(*m, record)))
            names.push_back(m->key);
    return names;
}

}  // namespace host_tool
