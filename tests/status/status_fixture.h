#pragma once

// Helpers shared by the status-document suites: record words by register number, cycles
// steered through last_update, and readable differences between two documents.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>
#include <json/writer.h>

#include "device/hr31vnt.h"

namespace status_testing {

// Where the word of register `reg` lies in the record (least significant byte first).
inline std::size_t record_offset_of(int reg)
{
    if (reg >= 0 && reg <= 18) return 4 + 2 * static_cast<std::size_t>(reg);
    if (reg >= 30 && reg <= 42) return 42 + 2 * static_cast<std::size_t>(reg - 30);
    if (reg >= 45 && reg <= 52) return 68 + 2 * static_cast<std::size_t>(reg - 45);
    if (reg >= 57 && reg <= 62) return 84 + 2 * static_cast<std::size_t>(reg - 57);
    if (reg == 64) return 96;
    throw std::invalid_argument("register " + std::to_string(reg) + " is not in the record");
}

inline void set_register(HR31VNT_Data_t& record, int reg, std::uint16_t word)
{
    const unsigned char bytes[2] = {static_cast<unsigned char>(word & 0xFF),
                                    static_cast<unsigned char>(word >> 8)};
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + record_offset_of(reg), bytes, 2);
}

// Marks a newly completed cycle, as RoundDone does: one more completion, and last_update
// moves on by a second.
inline void complete_cycle(HR31VNT& device)
{
    using namespace boost::posix_time;
    const ptime first(boost::gregorian::date(2020, 3, 5), hours(8) + minutes(7) + seconds(9));
    device.last_update =
        device.last_update.is_not_a_date_time() ? first : device.last_update + seconds(1);
    ++device.completed_cycles;
}

// Completes a cycle and asks for the document, which the request then rebuilds.
inline const Json::Value& rebuilt(HR31VNT& device)
{
    complete_cycle(device);
    device.GenJsonData();
    return device.status_document;
}

// The document of a device whose record is all zero bytes.
inline Json::Value zero_document()
{
    HR31VNT device;
    return rebuilt(device);
}

// A value as compact JSON with its texts left in UTF-8, for failure messages.
inline std::string readable(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// One line for each member, top-level or in "AlertArray", that differs between the two
// documents; empty when they are equal.
inline std::vector<std::string> differences(const Json::Value& actual, const Json::Value& expected)
{
    std::vector<std::string> lines;
    if (!actual.isObject() || !expected.isObject()) {
        if (actual != expected)
            lines.push_back(readable(actual) + " instead of " + readable(expected));
        return lines;
    }
    // Members of `e` missing or different in `a`, then members of `a` that `e` lacks;
    // "AlertArray" is compared member by member one level down.
    const auto compare = [&lines](const std::string& where, const Json::Value& a,
                                  const Json::Value& e, const auto& self) -> void {
        for (const std::string& key : e.getMemberNames()) {
            if (!a.isMember(key)) {
                lines.push_back(where + key + ": missing");
            } else if (where.empty() && key == "AlertArray" && a[key].isObject() &&
                       e[key].isObject()) {
                self(key + "/", a[key], e[key], self);
            } else if (a[key] != e[key]) {
                lines.push_back(where + key + ": " + readable(a[key]) + " instead of " +
                                readable(e[key]));
            }
        }
        for (const std::string& key : a.getMemberNames())
            if (!e.isMember(key)) lines.push_back(where + key + ": not expected");
    };
    compare("", actual, expected, compare);
    return lines;
}

}  // namespace status_testing
