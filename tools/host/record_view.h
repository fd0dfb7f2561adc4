#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/hr31vnt_data.h"
#include "status/document_keys.h"

namespace host_tool {

// The record's view by the document's key tables: what the tool shows of a record.

// The member shown for register `reg` (and, for a bit of a word, `bit`), or nullptr.
const hr31vnt::document::Member* member_at(int reg, int bit = -1);

// The word of register `reg` as the record holds it; false when the record has no place
// for that register.
bool register_word(const HR31VNT_Data_t& record, int reg, std::uint16_t& word);

// A member's value as text: a state text, or a number in tenths with one decimal.
std::string member_text(const hr31vnt::document::Member& member, const HR31VNT_Data_t& record);

// "key=value" for the poll line's key values.
std::string key_values(const HR31VNT_Data_t& record);

// The names of the alarms that stand, in the table's order.
std::vector<std::string> standing_alarms(const HR31VNT_Data_t& record);

}  // namespace host_tool
