#pragma once
// A line of the gateway's configuration: its keys, those of its serial device ("rtu"),
// its transceiver ("rs485") and its units, and their reader. A reload takes every one.

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "config.h"
#include "config_keys.h"

namespace gateway {

// The keys of each of "lines".
const tools::ConfigTable& line_keys();

// Reads the lines of the array `lines`, whose key is `key` ("lines"): every fault is one
// line in `errors`, as parse_config's. A unit's device id is numbered on from the one
// before where none is given; lines and units take names none other has, and on a
// broker (`on_broker`) a unit is not named as the gateway's own topic level.
std::vector<LineConfig> read_lines(const Json::Value& lines, const std::string& key, bool on_broker,
                                   std::vector<std::string>& errors);

// The key of unit `unit` of the line of key `line_key`: "lines[1].units[0]".
std::string line_unit_key(const std::string& line_key, std::size_t unit);
// The name of a unit's key that holds the plug-in's configuration: "config".
const std::string& unit_config_name();

}  // namespace gateway
