#pragma once
// A unit's values as the gateway shows them: each made from the unit's record by the
// protocol's decoders, exactly as the document of that record shows it. The document's
// text is served as it is and never read back, but for the one member no decoder makes.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "device/hr31vnt_data.h"
#include "runtime/unit_state.h"
#include "status/document_members.h"

namespace gateway {

// The members the trend shows: return and supply air temperature, return air humidity.
const hr31vnt::document::Member& return_air_member();
const hr31vnt::document::Member& supply_air_member();
const hr31vnt::document::Member& humidity_member();

// The members a unit's summary leads with: power, the return-air setpoint, return and
// supply air temperature and humidity, in that order.
const std::array<const hr31vnt::document::Member*, 6>& main_members();

// The record a snapshot holds; nothing before its first, or when its bytes are no record.
std::optional<HR31VNT_Data_t> record_in(const runtime::UnitSnapshot& snapshot);

// The document's update time, as its text holds it: the one member that no decoder makes
// from the record. Nothing when the text has none.
std::optional<std::string> update_time_in(std::string_view document);

// What the unit list shows of a unit, made when a list asks for it (not in every cycle):
// every top-level number and text of the document of `record` ("AlertArray" left out),
// the update time taken from `document`, that record's text; the keys of the alarms that
// stand, in the tables' order.
Json::Value listed_values(const HR31VNT_Data_t& record, std::string_view document);
Json::Value standing_alarms(const HR31VNT_Data_t& record);

}  // namespace gateway
