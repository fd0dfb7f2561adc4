#include "standin/host_settings.h"

#include <json/value.h>

namespace standin {
namespace {

bool refuse(std::string* why, const std::string& reason)
{
    if (why != nullptr) *why = reason;
    return false;
}

bool read_slave(const Json::Value& modbus, modbus_line::AddressRange addresses, HostSettings& settings,
                std::string* why)
{
    const Json::Value* slave = modbus.find("slave", "slave" + 5);
    if (slave == nullptr || slave->isNull()) return true;
    if (!slave->isIntegral())
        return refuse(why, "\"modbus\" \"slave\" is not a whole number: " + slave->toStyledString());
    const Json::LargestInt value = slave->asLargestInt();
    if (value < addresses.lowest || value > addresses.highest)
        return refuse(why, "\"modbus\" \"slave\" " + std::to_string(value) +
                               " is not an address from " + std::to_string(addresses.lowest) +
                               " to " + std::to_string(addresses.highest));
    settings.slave = static_cast<int>(value);
    return true;
}

}  // namespace

std::optional<HostSettings> read_host_settings(const Json::Value& config, modbus_line::AddressRange addresses,
                                               std::string* why)
{
    HostSettings settings;
    if (!config.isObject()) return settings;
    const Json::Value* modbus = config.find("modbus", "modbus" + 6);
    if (modbus == nullptr || modbus->isNull()) return settings;
    if (!modbus->isObject()) {
        refuse(why, "\"modbus\" is not an object");
        return std::nullopt;
    }
    if (!read_slave(*modbus, addresses, settings, why)) return std::nullopt;
    return settings;
}

}  // namespace standin
