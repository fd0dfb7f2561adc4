#pragma once

#include <array>
#include <optional>
#include <string>

#include <json/value.h>

#include "status/document_members.h"

namespace gateway {

// The members the trend shows: return and supply air temperature, return air humidity.
const hr31vnt::document::Member& return_air_member();
const hr31vnt::document::Member& supply_air_member();
const hr31vnt::document::Member& humidity_member();

// The members a unit's summary leads with: power, the return-air setpoint, return and
// supply air temperature and humidity, in that order.
const std::array<const hr31vnt::document::Member*, 6>& main_members();

// What the gateway keeps of one document: its text and the text parsed.
struct DocumentView {
    std::string text;        // exactly as request 801 gave it
    Json::Value document;    // the same, parsed
};

// Parses a document text; nothing when it is not a JSON object.
std::optional<DocumentView> view_document(std::string text);

// What the unit list shows of a document, made when a list asks for it (not in every
// cycle): its top-level numbers and texts, "AlertArray" left out; the names of the alarms
// that stand, in the tables' order.
Json::Value listed_values(const Json::Value& document);
Json::Value standing_alarms(const Json::Value& document);

// A numeric member's value in a document; nothing when it is absent or not a number.
std::optional<double> number_in(const Json::Value& document, const hr31vnt::document::Member& m);

// True when the member is an alarm flag and the document shows it raised.
bool alarm_stands(const Json::Value& document, const hr31vnt::document::Member& m);

}  // namespace gateway
