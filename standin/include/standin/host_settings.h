#pragma once

#include <optional>
#include <string>

#include <json/forwards.h>

namespace standin {

// What the host itself reads from a device's configuration, under "modbus":
//   {"modbus": {"slave": 3}}      the unit's slave address on its line, 1 to 247 (default 1)
// The plug-in reads only its own keys and hands the whole configuration on to
// SPModbus::InitSetting, which reads these.
struct HostSettings {
    int slave = 1;
};

constexpr int lowest_slave = 1;
constexpr int highest_slave = 247;  // 0 is the broadcast address, 248 to 255 are reserved

// The host keys of `config`, or nothing when they are unusable; `why` then says what is wrong.
std::optional<HostSettings> read_host_settings(const Json::Value& config, std::string* why = nullptr);

// What SPModbus::InitSetting accepted is kept for each device in the device registry
// (host_settings() in device_registry.h).

}  // namespace standin
