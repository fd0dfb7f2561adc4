#pragma once

#include <string>
#include <vector>

#include "device/hr31vnt_data.h"
#include "status/document_members.h"

namespace host_tool {

// The record's view by the document's members: what the tool shows of a record.

// A member's value as text: a state text, or a number in tenths with one decimal.
std::string member_text(const hr31vnt::document::Member& member, const HR31VNT_Data_t& record);

// "key=value" for the poll line's key values.
std::string key_values(const HR31VNT_Data_t& record);

// The names of the alarms that stand, in the document's order.
std::vector<std::string> standing_alarms(const HR31VNT_Data_t& record);

}  // namespace host_tool
