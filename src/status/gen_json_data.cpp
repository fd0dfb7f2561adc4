// The status document: every member rebuilt from the record, once per completed cycle.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>

#include <json/value.h>

#include "device/hr31vnt.h"
#include "device/register_map.h"
#include "status/document_members.h"

namespace {

using hr31vnt::ReadBlock;
using hr31vnt::document::Member;
using hr31vnt::document::ValueKind;

// The read blocks in the order the poll reads them: each is copied out of the record as
// one piece before its members are written.
constexpr const ReadBlock& status_registers = hr31vnt::read_blocks[0];
constexpr const ReadBlock& analog_registers = hr31vnt::read_blocks[1];
constexpr const ReadBlock& limit_registers = hr31vnt::read_blocks[2];
constexpr const ReadBlock& electrical_registers = hr31vnt::read_blocks[3];
constexpr const ReadBlock& alarm_clear_register = hr31vnt::read_blocks[4];
static_assert(status_registers.first_register == 0 && analog_registers.first_register == 30 &&
                  limit_registers.first_register == 45 &&
                  electrical_registers.first_register == 57 &&
                  alarm_clear_register.first_register == 64,
              "the blocks in poll order");

constexpr std::size_t largest_block_words = [] {
    int words = 0;
    for (const ReadBlock& block : hr31vnt::read_blocks)
        if (block.count > words) words = block.count;
    return static_cast<std::size_t>(words);
}();

// An alarm shows twice under its name: a text at the top level, then a boolean in
// "AlertArray".
void write_alarm_flag(Json::Value& document, const Member& row, std::uint16_t word)
{
    const bool alarm = hr31vnt::document::bit_is_set(row, word);
    document[row.key] = Json::Value(row.texts[alarm ? 1 : 0]);
    document[hr31vnt::document::alert_array_key][row.key] = Json::Value(alarm);
}

void write_member(Json::Value& document, const Member& row, std::uint16_t word)
{
    if (row.kind == ValueKind::alarm_flag) {
        write_alarm_flag(document, row, word);
        return;
    }
    const hr31vnt::document::MemberValue value = hr31vnt::document::decode(row, word);
    document[row.key] = value.is_text() ? Json::Value(value.text) : Json::Value(value.number);
}

// Copies the block's words out of the record, then writes every row from that one copy.
template <std::size_t Rows>
void write_block(Json::Value& document, const HR31VNT_Data_t& record, const ReadBlock& block,
                 const std::array<Member, Rows>& rows)
{
    std::array<std::uint16_t, largest_block_words> words;
    std::memcpy(words.data(), reinterpret_cast<const unsigned char*>(&record) + block.record_offset,
                static_cast<std::size_t>(block.count) * sizeof words[0]);
    for (const Member& row : rows) {
        const auto index = static_cast<std::size_t>(row.register_number - block.first_register);
        write_member(document, row, words[index]);
    }
}

// year-month-day hour:minute:second in plain decimal, no padding: 2020-3-5 8:7:9.
std::string update_time_text(const ttime& time)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());  // plain digits, whatever the host's global locale
    // The one-byte fields are widened so that they print as numbers, not as characters.
    text << time.year << '-' << unsigned{time.month} << '-' << unsigned{time.day} << ' '
         << unsigned{time.hour} << ':' << unsigned{time.minute} << ':' << unsigned{time.second};
    return text.str();
}

}  // namespace

void HR31VNT::GenJsonData()
{
    namespace document = hr31vnt::document;
    std::lock_guard<std::mutex> lock(document_mutex);
    if (completed_cycles == document_cycles) return;
    // Advanced first, so that a rebuild that fails part-way is not retried before the next cycle.
    document_cycles = completed_cycles;
    last_document_time = last_update;

    write_block(status_document, record, status_registers, document::status_members);
    write_block(status_document, record, analog_registers, document::analog_members);
    write_block(status_document, record, limit_registers, document::limit_members);
    write_block(status_document, record, electrical_registers, document::electrical_members);
    write_block(status_document, record, alarm_clear_register, document::alarm_clear_members);
    status_document[document::update_time_key] = Json::Value(update_time_text(record.update_time));
}
