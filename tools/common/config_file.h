#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace tools {

// A configuration file read as JSON (no key twice in an object, nothing after the value);
// nothing, with one error naming the file in `errors`, when it cannot be read or is no
// JSON: "PATH: not JSON: Line 1, Column 2: Missing '}' or object member name".
std::optional<Json::Value> read_config_file(const std::string& path, std::vector<std::string>& errors);

}  // namespace tools
