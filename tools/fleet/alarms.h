#pragma once
// The units' alarms as the centre keeps them: the protocol's alarm flags in the
// document's order, a unit's standing ones as a set of bits.

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "status/document_members.h"

namespace fleet {

// The alarm flags of the document, in its order.
const std::vector<const hr31vnt::document::Member*>& alarm_members();

inline constexpr std::size_t most_alarms = 64;
using AlarmSet = std::bitset<most_alarms>;

// The alarm's place among alarm_members() by its ASCII name (an alarm subject's last
// token); nothing for a name no alarm has.
std::optional<std::size_t> alarm_index(std::string_view name);

// The alarms `document` (a unit's, as its state carries it) shows standing, by its
// "AlertArray".
AlarmSet standing_alarms(const Json::Value& document);

}  // namespace fleet
