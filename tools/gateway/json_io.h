#pragma once
// The gateway's JSON in and out: the one reader of the texts clients send it (request
// bodies), and the one writer of what it answers and records.

#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

namespace gateway {

// How deeply a request body may nest arrays and objects: {"a":[1]} is 2 deep. The writes
// take 2 at most; the bound keeps a hostile body from costing a reader's stack.
inline constexpr int max_body_depth = 8;

// `text` read as RFC 8259 JSON and nothing beyond it: no comments, no trailing commas, no
// key twice in one object, nothing after the value but white space, numbers as the
// grammar writes them (no "01", "+1", "1." or "-"), strings of valid UTF-8 with every
// control character escaped, and no byte-order mark; nested no deeper than
// max_body_depth. Nothing, with the reason in `error` ("a trailing comma at byte 14"),
// when the text breaks any of that.
std::optional<Json::Value> read_strict_json(std::string_view text, std::string& error);

// Significant digits of the numbers the gateway writes: 23.1 stays 23.1, not its nearest
// double.
inline constexpr unsigned json_precision = 6;

// `value` as compact JSON: UTF-8 as it is, numbers with json_precision significant digits.
std::string json_text(const Json::Value& value);
// The same in ASCII, everything beyond it escaped (\u00e9), bytes that are no UTF-8 as
// U+FFFD: for lines that any reader of a log takes.
std::string json_ascii(const Json::Value& value);

}  // namespace gateway
