#pragma once

#include <optional>
#include <string>

#include <json/forwards.h>

#include "modbus_line/line_settings.h"

namespace standin {

// What the host itself reads from a device's configuration, under "modbus":
//   {"modbus": {"slave": 3}}      the unit's slave address: on a serial line one of
//                                 rtu_slaves, over TCP one of tcp_unit_ids
// The plug-in reads only its own keys and hands the whole configuration on to
// SPModbus::InitSetting, which reads these.
struct HostSettings {
    int slave = modbus_line::default_slave;
};

// The host keys of `config` for a line whose units have `addresses`, or nothing when they
// are unusable; `why` then says what is wrong.
std::optional<HostSettings> read_host_settings(const Json::Value& config,
                                               modbus_line::AddressRange addresses = modbus_line::rtu_slaves,
                                               std::string* why = nullptr);

// What SPModbus::InitSetting accepted is kept for each device in the device registry
// (host_settings() in device_registry.h).

}  // namespace standin
