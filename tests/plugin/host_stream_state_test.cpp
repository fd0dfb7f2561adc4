// The plug-in's text under a host that changed std::cout's flags and installed a global
// locale that groups digits: none of it reaches the lines or the document's update time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/sp_modbus.h"
#include "json_text.h"
#include "plugin_library.h"
#include "standin/recording_host.h"
#include "standin/ttime_hook.h"
#include "stdout_capture.h"

using testing_support::parse_json;
using testing_support::StdoutCapture;

namespace {

// Groups digits in threes with a comma: 4294967295 prints as 4,294,967,295.
class GroupingPunct : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// The host's stream state while it lives: std::cout in hex, two digits, a sign on every
// number, and the grouping locale both global and on std::cout. All restored afterwards.
class ForeignStreamState {
public:
    ForeignStreamState()
        : grouping_(std::locale::classic(), new GroupingPunct),
          previous_global_(std::locale::global(grouping_)),
          previous_cout_locale_(std::cout.imbue(grouping_)),
          previous_flags_(std::cout.flags()),
          previous_precision_(std::cout.precision())
    {
        std::cout << std::hex << std::setprecision(2) << std::showpos;
    }
    ~ForeignStreamState()
    {
        std::cout.flags(previous_flags_);
        std::cout.precision(previous_precision_);
        std::cout.imbue(previous_cout_locale_);
        std::locale::global(previous_global_);
    }

private:
    std::locale grouping_;
    std::locale previous_global_;
    std::locale previous_cout_locale_;
    std::ios_base::fmtflags previous_flags_;
    std::streamsize previous_precision_;
};

ttime fixed_stamp(boost::posix_time::ptime) { return ttime{2020, 3, 5, 8, 7, 9}; }

class HostStreamState : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = testing_support::PluginLibrary::instance().create_device();
        host.bind(dynamic_cast<SPModbus&>(*device));
        device->device_id = 4294967295u;
        device->threshold_levels["k"] = 1234;
        device->threshold_values["k"] = 12345.67f;
        standin::set_ttime_hook(fixed_stamp);
    }
    void TearDown() override { standin::set_ttime_hook(nullptr); }

    std::unique_ptr<QDXSPDevice> device;
    standin::RecordingHost host;
};

// Every diagnostic line keeps plain decimal and the default number format: the settings
// lines, the completion line and the request line.
TEST_F(HostStreamState, LinesInPlainDecimal)
{
    std::string lines;
    {
        ForeignStreamState foreign;
        StdoutCapture capture;
        device->InitSetting(parse_json(
            R"({"appSetting":{"b_mode":3},"thresholdSetting":{"k":{"ID":1000,"SignalNumber":2}}})"));
        const std::vector<unsigned char> image(105, 0);
        device->LoadFromCache(image.data(), 105);
        int output_len = 0;
        unsigned char output[4];
        device->DeviceIoControl(12345, nullptr, 0, output, sizeof output, output_len);
        lines = capture.text();
    }
    EXPECT_EQ(lines,
              "InitSetting 4294967295 b_mode_:3\n"
              "here 1\nhere 2\nhere k\n"
              "4294967295 NMAlarmID is missing\n"
              "mobile:k:;1000;2; level:1234 value:12345.7\n"
              "rvSize is 0\n"
              "HR31VNT::DeviceIoControl 12345\n");
}

// The update time is written in plain decimal whatever the global locale.
TEST_F(HostStreamState, UpdateTimeInPlainDecimal)
{
    std::string text(65536, '\0');
    int length = 0;
    int result = -1;
    {
        StdoutCapture quiet;
        const std::vector<unsigned char> image(105, 0);
        device->LoadFromCache(image.data(), 105);
        ForeignStreamState foreign;
        result = device->DeviceIoControl(801, nullptr, 0, text.data(),
                                         static_cast<int>(text.size()), length);
    }
    ASSERT_EQ(result, 0);
    text.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(parse_json(text)["更新时间"].asString(), "2020-3-5 8:7:9");
}

}  // namespace
