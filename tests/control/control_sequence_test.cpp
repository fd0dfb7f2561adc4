// Control requests against a unit that answers them, followed by a polling cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include "control_fixture.h"
#include "json_text.h"

using standin::HostCall;
using testing_support::ControlUnderTest;
using testing_support::parse_json;
using testing_support::text;
using testing_support::words;

namespace {

// Power on, a setpoint by identifier and a raw multiple write, each confirmed by the
// unit, then a raw write the unit answers otherwise: the next polling cycle brings the
// written registers into the record and the document, and the last result survives it.
// Request 801 then hands out that cycle's document as one line of JSON, with its length
// and nothing past it; 803 the address of the same document.
TEST(ControlSequence, WritesReachTheRecordAndTheResultSurvivesPolling)
{
    ControlUnderTest t;
    std::vector<std::uint16_t> unit = testing_support::distinct_registers();
    auto read_back = [&t] {
        std::int32_t value = 0;
        int output_len = 0;
        EXPECT_EQ(t.request(5, nullptr, 0, &value, 4, output_len), 42);
        return value;
    };

    EXPECT_EQ(t.request(100, {}), 42);
    EXPECT_EQ(read_back(), -1);
    EXPECT_EQ(t.host.drain(unit), 1u);
    EXPECT_EQ(t.device.control_result, 1);
    EXPECT_EQ(read_back(), 1);

    EXPECT_EQ(t.request(310, text(R"({"signal_id":"150800310010","SetValue":"22.36"})")), 0);
    EXPECT_EQ(t.host.drain(unit), 1u);
    EXPECT_EQ(t.device.control_result, 1);

    EXPECT_EQ(t.request(210, words({5, 200, 300})), 0);
    EXPECT_EQ(t.host.drain(unit), 1u);
    EXPECT_EQ(t.device.control_result, 1);

    EXPECT_EQ(t.request(206, words({9, 7})), 0);
    EXPECT_EQ(t.host.respond({8}), 0);
    EXPECT_EQ(t.device.control_result, 3);
    EXPECT_EQ(t.host.count(HostCall::reset), 4u);

    // The unit now holds what was written and confirmed.
    EXPECT_EQ(unit[0], 1);
    EXPECT_EQ(unit[1], 224);
    EXPECT_EQ(unit[5], 200);
    EXPECT_EQ(unit[6], 300);

    EXPECT_EQ(t.device.RefreshStatus(), 1);
    EXPECT_EQ(t.host.drain(unit), 5u);
    ASSERT_EQ(t.host.published.size(), 1u);
    EXPECT_EQ(t.host.published[0].bytes, t.record_bytes());
    const HR31VNT_Status_t& status = t.device.record.status_block;
    EXPECT_EQ(status.power_switch, 1);
    EXPECT_EQ(status.ret_temp_set, 224);
    EXPECT_EQ(status.sup_temp_set, 200);  // register 5
    EXPECT_EQ(status.sup_humi_set, 300);  // register 6
    EXPECT_EQ(t.device.current_tab, 15);
    EXPECT_EQ(t.device.control_result, 3);
    EXPECT_EQ(read_back(), 3);

    std::vector<char> buffer(64 * 1024, '\xA5');
    int output_len = 0;
    EXPECT_EQ(t.request(801, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()),
                        output_len),
              0);
    ASSERT_GT(output_len, 0);
    const std::string handed_out(buffer.data(), static_cast<std::size_t>(output_len));
    EXPECT_EQ(handed_out.find('\n'), handed_out.size() - 1) << handed_out;
    EXPECT_EQ(buffer[static_cast<std::size_t>(output_len)], '\xA5');  // nothing past the length
    const Json::Value document = parse_json(handed_out);
    EXPECT_EQ(document["开关机"], Json::Value("开机"));
    EXPECT_EQ(document["设定回风温度"], Json::Value(static_cast<double>(224 / 10.0f)));
    EXPECT_EQ(document["设定送风温度"], Json::Value(20.0));
    EXPECT_EQ(document["设定送风湿度"], Json::Value(30.0));
    EXPECT_EQ(t.device.control_result, 3);

    const Json::Value* address = nullptr;
    EXPECT_EQ(t.request(803, nullptr, 0, &address, static_cast<int>(sizeof address), output_len), 0);
    EXPECT_EQ(output_len, static_cast<int>(sizeof address));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(*address, document);
}

}  // namespace
