// The host's own keys of a device's configuration, read by SPModbus::InitSetting when the
// plug-in hands the configuration on: the slave address under "modbus".
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <sstream>

#include "host/sp_modbus.h"
#include "plugin_library.h"
#include "standin/device_registry.h"
#include "standin/host_settings.h"
#include "stdout_capture.h"

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::istringstream stream(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, stream, &value, &errors)) throw std::runtime_error(errors);
    return value;
}

}  // namespace

// A usable address is kept for the device; anything else is refused with -1 through the
// plug-in's InitSetting and leaves the address the device had.
TEST(HostSettings, SlaveAddressFromTheModbusKeys)
{
    const struct {
        const char* config;
        int result;
        int slave;  // after the call, starting from slave 9
    } cases[] = {
        {R"({"appSetting":{"b_mode":1}})", 0, 1},
        {R"({"modbus":{"slave":3}})", 0, 3},
        {R"({"modbus":{"slave":1}})", 0, 1},
        {R"({"modbus":{"slave":247}})", 0, 247},
        {R"({"modbus":{"slave":null}})", 0, 1},
        {R"({"modbus":null})", 0, 1},
        {R"({"modbus":{}})", 0, 1},
        {R"({"modbus":{"slave":0}})", -1, 9},
        {R"({"modbus":{"slave":248}})", -1, 9},
        {R"({"modbus":{"slave":-1}})", -1, 9},
        {R"({"modbus":{"slave":"3"}})", -1, 9},
        {R"({"modbus":{"slave":2.5}})", -1, 9},
        {R"({"modbus":{"slave":[3]}})", -1, 9},
        {R"({"modbus":5})", -1, 9},
    };
    testing_support::StdoutCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const auto created = testing_support::PluginLibrary::instance().create_device();
        auto& device = dynamic_cast<SPModbus&>(*created);
        ASSERT_EQ(device.Init({}, 1, parse(R"({"modbus":{"slave":9}})")), 0);
        EXPECT_EQ(device.Init({}, 1, parse(c.config)), c.result);
        EXPECT_EQ(standin::host_settings(device).slave, c.slave);
    }
}

// Each device keeps its own address.
TEST(HostSettings, OneAddressPerDevice)
{
    testing_support::StdoutCapture quiet;
    const auto a = testing_support::PluginLibrary::instance().create_device();
    const auto b = testing_support::PluginLibrary::instance().create_device();
    a->Init({}, 1, parse(R"({"modbus":{"slave":5}})"));
    b->Init({}, 2, parse(R"({"modbus":{"slave":6}})"));
    EXPECT_EQ(standin::host_settings(dynamic_cast<SPModbus&>(*a)).slave, 5);
    EXPECT_EQ(standin::host_settings(dynamic_cast<SPModbus&>(*b)).slave, 6);
}
