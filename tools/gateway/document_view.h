#pragma once

#include <optional>
#include <string>

#include <json/value.h>

#include "status/document_keys.h"

namespace gateway {

// Every member of the document's key tables, in the tables' order.
template <typename Visit>
void for_each_member(Visit visit)
{
    using namespace hr31vnt::document;
    for (const Member& m : status_members) visit(m);
    for (const Member& m : analog_members) visit(m);
    for (const Member& m : limit_members) visit(m);
    for (const Member& m : electrical_members) visit(m);
    for (const Member& m : alarm_clear_members) visit(m);
}

// The member for register `reg` (and, for one bit of a word, `bit`); nullptr when none.
const hr31vnt::document::Member* member_at(int reg, int bit = -1);

// The members the trend shows: return and supply air temperature, return air humidity.
const hr31vnt::document::Member& return_air_member();
const hr31vnt::document::Member& supply_air_member();
const hr31vnt::document::Member& humidity_member();

// What the gateway keeps of one document: parsed, with what the unit list shows of it.
struct DocumentView {
    std::string text;        // exactly as request 801 gave it
    Json::Value document;    // the same, parsed
    Json::Value values;      // top-level numbers and texts, "AlertArray" left out
    Json::Value alarms;      // names of the alarms that stand, in the tables' order
};

// Parses a document text; nothing when it is not a JSON object.
std::optional<DocumentView> view_document(std::string text);

// A numeric member's value in a document; nothing when it is absent or not a number.
std::optional<double> number_in(const Json::Value& document, const hr31vnt::document::Member& m);

// True when the member is an alarm flag and the document shows it raised.
bool alarm_stands(const Json::Value& document, const hr31vnt::document::Member& m);

}  // namespace gateway
