// The device's configuration as the host hands it over, through the loaded plug-in:
// which settings it takes and the diagnostic lines it prints while doing so.
#include <gtest/gtest.h>

#include <json/value.h>

#include "host/sp_modbus.h"
#include "json_text.h"
#include "plugin_library.h"
#include "standin/recording_host.h"
#include "stdout_capture.h"

using standin::HostCall;
using testing_support::parse_json;
using testing_support::StdoutCapture;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = testing_support::PluginLibrary::instance().create_device();
        host.bind(dynamic_cast<SPModbus&>(*device));
        host.init_setting_result = 7;
        device->device_id = 258;
    }

    // Runs InitSetting on `config` and returns what it printed.
    std::string init(const std::string& config)
    {
        StdoutCapture capture;
        EXPECT_EQ(device->InitSetting(parse_json(config)), 7);
        return capture.text();
    }

    std::unique_ptr<QDXSPDevice> device;
    standin::RecordingHost host;
};

struct LinesCase {
    const char* name;
    const char* config;
    const char* lines;
};

const LinesCase lines_cases[] = {
    {"no_app_setting", R"({})", ""},
    {"app_setting_text", R"({"appSetting":"3"})", ""},
    {"app_setting_without_mode", R"({"appSetting":{}})", ""},
    {"null_mode", R"({"appSetting":{"b_mode":null}})", ""},
    {"mode_text_3", R"({"appSetting":{"b_mode":"3"}})", "InitSetting 258 b_mode_:3\nhere 1\n"},
    {"mode_number_3", R"({"appSetting":{"b_mode":3}})", "InitSetting 258 b_mode_:3\nhere 1\n"},
    {"mode_real_3_9", R"({"appSetting":{"b_mode":3.9}})", "InitSetting 258 b_mode_:3\nhere 1\n"},
    {"mode_signed_text", R"({"appSetting":{"b_mode":"  -7x"}})", "InitSetting 258 b_mode_:-7\n"},
    {"mode_boolean", R"({"appSetting":{"b_mode":true}})", "InitSetting 258 b_mode_:0\n"},
    {"mode_letters_skips_thresholds",
     R"({"appSetting":{"b_mode":"abc"},"thresholdSetting":{"t":{"ID":1}}})",
     "InitSetting 258 b_mode_:0\n"},
    {"mode_1_skips_thresholds", R"({"appSetting":{"b_mode":1},"thresholdSetting":{"t":{}}})",
     "InitSetting 258 b_mode_:1\n"},
    {"thresholds_null", R"({"appSetting":{"b_mode":3},"thresholdSetting":null})",
     "InitSetting 258 b_mode_:3\nhere 1\n"},
    {"thresholds_text", R"({"appSetting":{"b_mode":3},"thresholdSetting":"t"})",
     "InitSetting 258 b_mode_:3\nhere 1\nhere 2\n"},
    {"thresholds_number", R"({"appSetting":{"b_mode":3},"thresholdSetting":5})",
     "InitSetting 258 b_mode_:3\nhere 1\nhere 2\n"},
    {"threshold_member_number", R"({"appSetting":{"b_mode":3},"thresholdSetting":{"t":5}})",
     "InitSetting 258 b_mode_:3\nhere 1\nhere 2\nhere t\n"},
    {"threshold_only_signal_name",
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"t1":{"SignalName":"回风温度"}}})",
     "InitSetting 258 b_mode_:3\nhere 1\nhere 2\nhere t1\n"
     "258 NMAlarmID is missing\n258 ID is missing\n258 SignalNumber is missing\n"
     "mobile:t1:;;; level:0 value:0\n"},
    {"threshold_fields_as_text",
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"k":{"NMAlarmID":"A1","ID":12,"SignalNumber":true}}})",
     "InitSetting 258 b_mode_:3\nhere 1\nhere 2\nhere k\nmobile:k:A1;12;true; level:0 value:0\n"},
    {"threshold_null_field_is_missing",
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"k":{"NMAlarmID":null,"ID":"7","SignalNumber":3}}})",
     "InitSetting 258 b_mode_:3\nhere 1\nhere 2\nhere k\n258 NMAlarmID is missing\n"
     "mobile:k:;7;3; level:0 value:0\n"},
    {"members_in_byte_order",
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"b":1,"a":2,"B":3}})",
     "InitSetting 258 b_mode_:3\nhere 1\nhere 2\nhere B\nhere a\nhere b\n"},
};

class SettingsLines : public SettingsTest, public ::testing::WithParamInterface<LinesCase> {};

}  // namespace

// Each configuration prints exactly its lines and ends in the host's own InitSetting.
TEST_P(SettingsLines, PrintsExactly)
{
    EXPECT_EQ(init(GetParam().config), GetParam().lines);
    EXPECT_EQ(host.count(HostCall::init_setting), 1u);
}

INSTANTIATE_TEST_SUITE_P(Configurations, SettingsLines, ::testing::ValuesIn(lines_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The "mobile:" line shows the host's level and value for the key, and a key the host
// did not hold is added to its maps with 0.
TEST_F(SettingsTest, MobileLineShowsTheHostsThresholds)
{
    device->threshold_levels["hi"] = 2;
    device->threshold_values["hi"] = 30.5f;
    device->threshold_values["big"] = 1234567.0f;
    const std::string lines = init(
        R"({"appSetting":{"b_mode":3},"thresholdSetting":{"hi":{"NMAlarmID":1,"ID":2,"SignalNumber":3},
           "big":{"NMAlarmID":1,"ID":2,"SignalNumber":3},"new":{"NMAlarmID":1,"ID":2,"SignalNumber":3}}})");
    EXPECT_NE(lines.find("mobile:hi:1;2;3; level:2 value:30.5\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("mobile:big:1;2;3; level:0 value:1.23457e+06\n"), std::string::npos) << lines;
    EXPECT_EQ(device->threshold_levels.at("new"), 0);
    EXPECT_EQ(device->threshold_values.at("new"), 0.0f);
}

// The mode stays from one configuration to the next when "b_mode" is absent.
TEST_F(SettingsTest, ModeKeptWhenAbsent)
{
    init(R"({"appSetting":{"b_mode":3}})");
    EXPECT_EQ(init(R"({"appSetting":{}})"), "here 1\n");
}

// A value the JSON library cannot turn into text throws its type error: the settings
// applied before stay, and the host's InitSetting is not reached.
TEST_F(SettingsTest, TypeErrorLeavesEarlierSettings)
{
    init(R"({"appSetting":{"b_mode":3}})");
    host.clear();
    EXPECT_THROW(device->InitSetting(parse_json(R"({"appSetting":{"b_mode":[1]}})")), Json::LogicError);
    EXPECT_EQ(host.count(HostCall::init_setting), 0u);
    EXPECT_EQ(init(R"({})"), "here 1\n");
}
