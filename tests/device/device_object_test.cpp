// A device's members as construction and configuration leave them.
#include <gtest/gtest.h>

#include <cstdint>

#include "device_under_test.h"
#include "json_text.h"
#include "stdout_capture.h"

using testing_support::DeviceUnderTest;
using testing_support::parse_json;

namespace {

void init_quietly(HR31VNT& device, const std::string& config)
{
    testing_support::StdoutCapture quiet;
    device.InitSetting(parse_json(config));
}

}  // namespace

// A new device starts from the documented initial values.
TEST(DeviceObject, InitialMembers)
{
    const HR31VNT device;
    EXPECT_EQ(device.DeviceType(), "hr31vnt");
    EXPECT_EQ(device.b_mode_, 1);
    EXPECT_EQ(device.control_result, -1);
    EXPECT_EQ(device.pending_value, -1);
    EXPECT_EQ(device.baud_rate, 9600u);
    EXPECT_EQ(device.modbus_setting, 1);
    EXPECT_TRUE(device.alarm_id_map.empty());
    EXPECT_TRUE(device.signal_name_map.empty());
    EXPECT_TRUE(device.status_document.isNull());
    EXPECT_TRUE(device.last_document_time.is_not_a_date_time());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&device.record);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 105), std::vector<unsigned char>(105, 0));
}

// InitSetting copies the host's device_id into the record's first field, little-endian,
// and touches nothing else of the record.
TEST(DeviceObject, InitSettingStampsTheDeviceId)
{
    DeviceUnderTest t;
    t.device.device_id = 258;
    init_quietly(t.device, "{}");
    std::vector<unsigned char> expected(105, 0);
    expected[0] = 0x02;
    expected[1] = 0x01;
    EXPECT_EQ(t.record_bytes(), expected);
    // Compared as a copy: the packed record need not lie at a 4-byte boundary.
    EXPECT_EQ(std::uint32_t{t.device.record.device_id}, t.device.DataId());
}

// A threshold member yields its signal name and its "NMAlarmID;ID;SignalNumber;" text;
// missing fields leave their place empty.
TEST(DeviceObject, ThresholdMaps)
{
    HR31VNT device;
    init_quietly(device, R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{
        "only_name":{"SignalName":"回风温度"},
        "full":{"SignalName":7,"NMAlarmID":"N1","ID":12,"SignalNumber":false},
        "not_object":[1,2]}})");
    EXPECT_EQ(device.b_mode_, 3);
    EXPECT_EQ(device.signal_name_map,
              (std::map<std::string, std::string>{{"only_name", "回风温度"}, {"full", "7"}}));
    EXPECT_EQ(device.alarm_id_map,
              (std::map<std::string, std::string>{{"only_name", ";;;"}, {"full", "N1;12;false;"}}));
}

// A second configuration overwrites the keys it visits and keeps all others; a member
// without "SignalName" keeps the name stored before.
TEST(DeviceObject, SecondConfigurationOverwritesOnlyItsKeys)
{
    HR31VNT device;
    init_quietly(device, R"({"appSetting":{"b_mode":3},"thresholdSetting":{
        "a":{"SignalName":"A","ID":1},"b":{"SignalName":"B","ID":2}}})");
    init_quietly(device, R"({"thresholdSetting":{"a":{"ID":9}}})");
    EXPECT_EQ(device.signal_name_map, (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));
    EXPECT_EQ(device.alarm_id_map, (std::map<std::string, std::string>{{"a", ";9;;"}, {"b", ";2;;"}}));
}

// A type error part-way keeps what was applied before it: the record's device_id, the
// mode, and the members visited earlier.
TEST(DeviceObject, TypeErrorKeepsEarlierSettings)
{
    HR31VNT device;
    device.device_id = 5;
    testing_support::StdoutCapture quiet;
    EXPECT_THROW(device.InitSetting(parse_json(R"({"appSetting":{"b_mode":3},"thresholdSetting":{
        "a":{"SignalName":"A","ID":1},"b":{"SignalName":{"x":1},"ID":2}}})")),
                 Json::LogicError);
    EXPECT_EQ(std::uint32_t{device.record.device_id}, 5u);  // a copy: the record is packed
    EXPECT_EQ(device.b_mode_, 3);
    EXPECT_EQ(device.signal_name_map, (std::map<std::string, std::string>{{"a", "A"}}));
    EXPECT_EQ(device.alarm_id_map, (std::map<std::string, std::string>{{"a", ";1;;"}}));
}

// Numbers in "b_mode" beyond the range of int are held to it instead of overflowing.
TEST(DeviceObject, ModeBeyondIntIsHeldToRange)
{
    HR31VNT device;
    init_quietly(device, R"({"appSetting":{"b_mode":"99999999999"}})");
    EXPECT_EQ(device.b_mode_, 2147483647);
    init_quietly(device, R"({"appSetting":{"b_mode":-99999999999}})");
    EXPECT_EQ(device.b_mode_, -2147483647 - 1);
}
