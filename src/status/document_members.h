#pragma once
// The document's members for every reader of a record: all of them in one list, found by
// key, ASCII name or register, and the one decoder of each kind of value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "device/hr31vnt_data.h"
#include "device/register_map.h"
#include "status/document_keys.h"

namespace hr31vnt::document {

// One key table and the read block whose registers its rows show.
struct MemberTable {
    const Member* first;
    std::size_t size;
    const ReadBlock& block;

    constexpr const Member* begin() const { return first; }
    constexpr const Member* end() const { return first + size; }
};

// The key tables in the document's order, which is the poll's.
inline constexpr std::array<MemberTable, 5> member_tables{{
    {status_members.data(), status_members.size(), read_blocks[0]},
    {analog_members.data(), analog_members.size(), read_blocks[1]},
    {limit_members.data(), limit_members.size(), read_blocks[2]},
    {electrical_members.data(), electrical_members.size(), read_blocks[3]},
    {alarm_clear_members.data(), alarm_clear_members.size(), read_blocks[4]},
}};

// The members made from registers: every top-level member but the update time and
// "AlertArray".
inline constexpr std::size_t member_count = top_level_member_count - 2;

// Every member, in the document's order.
inline constexpr std::array<const Member*, member_count> members = [] {
    std::array<const Member*, member_count> all{};
    std::size_t n = 0;
    for (const MemberTable& table : member_tables)
        for (const Member& m : table) all[n++] = &m;
    return all;
}();

constexpr bool has_bit(ValueKind kind)
{
    return kind == ValueKind::state_bit || kind == ValueKind::alarm_flag;
}

constexpr bool is_number(ValueKind kind)
{
    return kind == ValueKind::scaled_number || kind == ValueKind::plain_number;
}

// The member of register `reg` (and, for one bit of a word, `bit`); nullptr when none.
constexpr const Member* member_at(int reg, int bit = -1)
{
    for (const Member* m : members)
        if (m->register_number == reg && m->bit == bit) return m;
    return nullptr;
}

// The member of that (Chinese) key; nullptr when none.
constexpr const Member* member_with_key(std::string_view key)
{
    for (const Member* m : members)
        if (key == m->key) return m;
    return nullptr;
}

// The member of that ASCII name; nullptr when none.
constexpr const Member* member_named(std::string_view name)
{
    for (const Member* m : members)
        if (name == m->name) return m;
    return nullptr;
}

// The member of that ASCII name, for readers that name one in their code: a name that
// no member has fails the build. (No pointer is compared with null here: GCC's
// undefined-behaviour sanitizer makes such a comparison no constant expression.)
constexpr const Member& named(std::string_view name)
{
    for (const Member* m : members)
        if (name == m->name) return *m;
    throw "no document member has that name";
}

// The word of register `reg` as `record` holds it; nothing when the record holds no
// such register.
inline std::optional<std::uint16_t> register_word(const HR31VNT_Data_t& record, int reg)
{
    for (const ReadBlock& block : read_blocks) {
        if (reg < block.first_register || reg >= block.first_register + block.count) continue;
        std::uint16_t word;
        std::memcpy(&word,
                    reinterpret_cast<const unsigned char*>(&record) + block.record_offset +
                        2 * static_cast<std::size_t>(reg - block.first_register),
                    sizeof word);
        return word;
    }
    return std::nullopt;
}

// The word member `m` is made from, as `record` holds it. Every member's register lies in
// the record (rows_fit_their_blocks below), so a member always has one.
inline std::uint16_t member_word(const HR31VNT_Data_t& record, const Member& m)
{
    return register_word(record, m.register_number).value_or(0);
}

// The decoders, one per kind of value, exactly as the document shows each.

constexpr bool bit_is_set(const Member& m, std::uint16_t word) { return (word >> m.bit & 1u) != 0; }

// A code word: codes 0 and 1 have their own texts; every other code is shown as invalid.
constexpr const char* code_text(const Member& m, std::uint16_t word)
{
    return word <= 1 ? m.texts[word] : invalid_code_text;
}

// A state bit or an alarm flag, as a text.
constexpr const char* bit_text(const Member& m, std::uint16_t word)
{
    return m.texts[bit_is_set(m, word) ? 1 : 0];
}

// A scaled number: tenths, divided in single precision on purpose. The document holds
// the single-precision quotient, widened (raw 231 gives 23.100000381469727, not 23.1).
constexpr float tenths(std::uint16_t word) { return static_cast<float>(word) / 10.0f; }

// One member's value made from its word: a text, or a number.
struct MemberValue {
    const char* text = nullptr;  // code words, state bits, alarm flags (their top-level text)
    double number = 0;           // scaled and plain numbers

    constexpr bool is_text() const { return text != nullptr; }
};

constexpr MemberValue decode(const Member& m, std::uint16_t word)
{
    switch (m.kind) {
    case ValueKind::code_word: return {code_text(m, word), 0};
    case ValueKind::state_bit:
    case ValueKind::alarm_flag: return {bit_text(m, word), 0};
    case ValueKind::scaled_number: return {nullptr, static_cast<double>(tenths(word))};
    case ValueKind::plain_number: return {nullptr, static_cast<double>(word)};
    }
    return {};
}

// Member `m`'s value in `record`, as the document of that record shows it.
inline MemberValue value_in(const HR31VNT_Data_t& record, const Member& m)
{
    return decode(m, member_word(record, m));
}

// What the tables promise every reader.
namespace checks {

constexpr bool same_text(const char* a, const char* b)
{
    return (a == nullptr || b == nullptr) ? a == b : std::string_view(a) == b;
}

// Every row reads a register of its own block, and a bit only where its kind has one.
constexpr bool rows_fit_their_blocks()
{
    for (const MemberTable& table : member_tables)
        for (const Member& row : table) {
            if (row.register_number < table.block.first_register ||
                row.register_number >= table.block.first_register + table.block.count)
                return false;
            if (has_bit(row.kind) ? row.bit < 0 || row.bit > 15 : row.bit != -1) return false;
        }
    return true;
}

// Keys, ASCII names, metric names and places are each one member's.
constexpr bool each_one_members()
{
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = i + 1; j < members.size(); ++j) {
            const Member& a = *members[i];
            const Member& b = *members[j];
            if (same_text(a.key, b.key) || same_text(a.name, b.name)) return false;
            if (a.metric != nullptr && same_text(a.metric, b.metric)) return false;
            if (a.register_number == b.register_number && a.bit == b.bit) return false;
        }
    return true;
}

// Numbers, and only numbers, have a metric name and a quantity with a unit.
constexpr bool numbers_have_units()
{
    for (const Member* m : members) {
        const bool number = is_number(m->kind);
        if ((m->metric != nullptr) != number) return false;
        if ((unit_of(m->quantity).symbol != nullptr) != number) return false;
    }
    return true;
}

static_assert(rows_fit_their_blocks(), "every row within its block");
static_assert(each_one_members(), "keys, names, metrics and places are unique");
static_assert(numbers_have_units(), "numbers, and only numbers, have a metric and a unit");

}  // namespace checks

}  // namespace hr31vnt::document
