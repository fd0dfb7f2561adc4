#include "record_view.h"

#include <cstdio>
#include <cstring>

#include "device/register_map.h"

namespace host_tool {
namespace {

using hr31vnt::document::Member;
using hr31vnt::document::ValueKind;

// The registers whose values the poll line shows: on/off, setpoint, return and supply
// air, phase A voltage and mains frequency.
constexpr int key_registers[] = {0, 1, 3, 4, 7, 8, 59, 62};

// The first member of the document's tables that `matches`.
template <typename Match>
const Member* find_member(Match matches)
{
    using namespace hr31vnt::document;
    const Member* found = nullptr;
    const auto search = [&](const auto& table) {
        for (const Member& m : table)
            if (found == nullptr && matches(m)) found = &m;
    };
    search(status_members);
    search(analog_members);
    search(limit_members);
    search(electrical_members);
    search(alarm_clear_members);
    return found;
}

}  // namespace

const Member* member_at(int reg, int bit)
{
    return find_member([&](const Member& m) { return m.register_number == reg && m.bit == bit; });
}

bool register_word(const HR31VNT_Data_t& record, int reg, std::uint16_t& word)
{
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks) {
        if (reg < block.first_register || reg >= block.first_register + block.count) continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        std::memcpy(&word, bytes + block.record_offset + 2 * (reg - block.first_register),
                    sizeof word);
        return true;
    }
    return false;
}

std::string member_text(const Member& member, const HR31VNT_Data_t& record)
{
    std::uint16_t word = 0;
    register_word(record, member.register_number, word);
    const bool bit_set = member.bit >= 0 && ((word >> member.bit) & 1);
    char number[32];
    switch (member.kind) {
    case ValueKind::code_word:
        return word <= 1 ? member.texts[word] : hr31vnt::document::invalid_code_text;
    case ValueKind::state_bit:
    case ValueKind::alarm_flag:
        return member.texts[bit_set ? 1 : 0];
    case ValueKind::scaled_number:
        std::snprintf(number, sizeof number, "%.1f", static_cast<double>(word / 10.0f));
        return number;
    case ValueKind::plain_number:
        return std::to_string(word);
    }
    return {};
}

std::string key_values(const HR31VNT_Data_t& record)
{
    std::string text;
    for (const int reg : key_registers) {
        const Member* m = member_at(reg);
        if (m == nullptr) continue;
        if (!text.empty()) text += ' ';
        text += std::string(m->key) + '=' + member_text(*m, record);
    }
    return text;
}

std::vector<std::string> standing_alarms(const HR31VNT_Data_t& record)
{
    std::vector<std::string> names;
    for (const Member& m : hr31vnt::document::status_members)
        if (m.kind == ValueKind::alarm_flag && member_text(m, record) == m.texts[1])
            names.push_back(m.key);
    return names;
}

}  // namespace host_tool
