// The control session with the plug-in's own device on a line inside the test: what a
// write sends, the verdict and detail it gets from what the unit answers, and what it
// reads back.
#include <gtest/gtest.h>

#include <optional>

#include "control/control_protocol.h"
#include "fake_bus.h"
#include "plugin_library.h"
#include "runtime/control_session.h"
#include "stdout_capture.h"

using runtime::ControlWrite;
using runtime::Verdict;
using runtime::WriteResult;
using modbus_line::LinkError;
using modbus_line::LinkOutcome;

namespace {

// The fake line, with the answer to the next write given by the test.
class ScriptedBus : public testing_support::FakeBus {
public:
    std::optional<LinkOutcome> write_answer;

    LinkOutcome execute(int slave, const modbus_line::ModbusRequest& request) override
    {
        if (request.function != modbus_line::ModbusFunction::read_holding_registers && write_answer) {
            LinkOutcome answer = *write_answer;
            write_answer.reset();
            return answer;
        }
        return FakeBus::execute(slave, request);
    }
};

LinkOutcome answer(LinkError error, std::string message, std::vector<std::uint16_t> words = {},
                   int echo_address = -1, int exception_code = 0)
{
    LinkOutcome outcome;
    outcome.error = error;
    outcome.message = std::move(message);
    outcome.words = std::move(words);
    outcome.echo_address = echo_address;
    outcome.exception_code = exception_code;
    return outcome;
}

// One unit at slave 1, switched on, its setpoint 24.0 degrees.
struct SessionFixture {
    SessionFixture()
    {
        auto owned = std::make_unique<ScriptedBus>();
        bus = owned.get();
        std::vector<std::uint16_t> registers(70);
        registers[hr31vnt::control::power_switch_register] = 1;
        registers[hr31vnt::control::setpoint_register] = 240;
        registers[hr31vnt::document::named("unit_running").register_number] = 1;
        bus->serve(1, registers);
        line = std::make_unique<runtime::Line>(std::move(owned), runtime::Line::Options{});
        providers = testing_support::PluginLibrary::instance().get_providers();
        Json::Value config;
        config["appSetting"]["b_mode"] = 1;
        config["modbus"]["slave"] = 1;
        line->add_unit(dynamic_cast<const QDXSPDeviceProvider&>(*providers.at(0)), 1, config);
    }

    WriteResult carry_out(const ControlWrite& write)
    {
        runtime::UnitAccess unit = line->access(0);
        return runtime::carry_out(unit, write);
    }

    testing_support::StdoutCapture quiet;  // the device's diagnostic lines
    std::vector<std::shared_ptr<Provider>> providers;
    ScriptedBus* bus = nullptr;
    std::unique_ptr<runtime::Line> line;
};

std::string text_of(const std::vector<unsigned char>& payload)
{
    return std::string(payload.begin(), payload.end());
}

}  // namespace

// A setpoint of whole degrees goes by request 106 as one word, any other by request 310
// with "SetValue" as the text given (a number as its shortest text): one builder for
// the tool's text, MQTT's text and HTTP's number.
TEST(ControlSession, SetpointRequests)
{
    const std::string by_identifier = R"({"SetValue":"22.36","signal_id":"6016A2101001"})";
    const struct Case {
        ControlWrite write;
        int code;
        std::string payload;
    } cases[] = {
        {runtime::setpoint_write("25"), 106, std::string("\x19\x00", 2)},
        {runtime::setpoint_write(25.0), 106, std::string("\x19\x00", 2)},
        {runtime::setpoint_write("22.36"), 310, by_identifier},
        {runtime::setpoint_write(22.36), 310, by_identifier},
        {runtime::setpoint_write("65536"), 310, R"({"SetValue":"65536","signal_id":"6016A2101001"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(c.write.code, c.code);
        EXPECT_EQ(c.write.read_back, ControlWrite::ReadBack::setpoint);
        EXPECT_EQ(text_of(c.write.payload), c.payload);
    }
}

// The verdict and the detail come from what the unit answered and how the device judged
// it; only a link that could not be opened or broke counts as the link down.
TEST(ControlSession, VerdictOfEachAnswer)
{
    struct Case {
        const char* name;
        ControlWrite write;
        std::optional<LinkOutcome> answer;  // none: the unit answers as its registers do
        Verdict verdict;
        std::string detail;
        bool link_down;
    } cases[] = {
        {"echoed", runtime::power_write(false), std::nullopt, Verdict::confirmed,
         "register 0 := 0; the unit echoed register 0 = 0 (control result 1)", false},
        {"echoed several", runtime::register_write(20, {7, 8}), std::nullopt, Verdict::confirmed,
         "registers 20 to 21 := 7 8; the unit echoed function 16, 2 registers from 20 (control "
         "result 1)",
         false},
        {"echo the device judges different", runtime::setpoint_write("25"),
         answer(LinkError::none, "", {251}, 1), Verdict::mismatch,
         "register 1 := 250; the unit echoed register 1 = 251 (control result 3)", false},
        {"echo of another register", runtime::power_write(false),
         answer(LinkError::wrong_echo, "wrong reply to the write to register 0: the unit "
                                       "answered for register 1, not 0",
                {0}, 1),
         Verdict::mismatch,
         "register 0 := 0; wrong reply to the write to register 0: the unit answered for "
         "register 1, not 0 (control result -1)",
         false},
        {"exception", runtime::power_write(true),
         answer(LinkError::exception,
                "the unit refused the write to register 0: Slave device or server failure", {}, -1,
                4),
         Verdict::exception,
         "register 0 := 1; the unit refused the write to register 0: Slave device or server "
         "failure (exception 4, control result -1)",
         false},
        {"no reply", runtime::power_write(false),
         answer(LinkError::timeout, "no reply to the write to register 0: Connection timed out"),
         Verdict::no_answer,
         "register 0 := 0; no reply to the write to register 0: Connection timed out (control "
         "result -1)",
         false},
        {"another unit", runtime::power_write(false),
         answer(LinkError::bad_reply, "wrong reply to the write to register 0: unit 2 answered, not 1"),
         Verdict::no_answer,
         "register 0 := 0; wrong reply to the write to register 0: unit 2 answered, not 1 "
         "(control result -1)",
         false},
        {"link broken", runtime::power_write(false),
         answer(LinkError::broken, "link broken during the write to register 0: Broken pipe"),
         Verdict::no_answer,
         "register 0 := 0; link broken during the write to register 0: Broken pipe (control "
         "result -1)",
         true},
        {"not put on the wire", runtime::power_write(false),
         answer(LinkError::bad_request, "cannot send the write to register 0"), Verdict::refused,
         "register 0 := 0; cannot send the write to register 0 (control result -1)", false},
        {"setpoint out of range", runtime::setpoint_write("40"), std::nullopt, Verdict::refused,
         "request 106 gave result -1 and started no write; the unit accepts setpoints from 15 "
         "to 35 degrees",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.bus->write_answer = c.answer;
        const WriteResult r = f.carry_out(c.write);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.link_down(), c.link_down);
        EXPECT_EQ(r.code, c.write.code);
        // Nothing sent, nothing read back: no cycle either.
        EXPECT_EQ(r.written.has_value(), c.verdict != Verdict::refused || c.answer.has_value());
        EXPECT_EQ(r.next_cycle.has_value(), r.written.has_value());
    }
}

// After the write the next cycle's record gives the values read back (power: the switch
// and the running bit; setpoint: the return-air setpoint), a register write reads its
// registers from the unit; the gateway's JSON shows the written member's value or the
// words.
TEST(ControlSession, ReadBackAfterTheWrite)
{
    using hr31vnt::document::member_at;
    {
        SessionFixture f;
        const WriteResult r = f.carry_out(runtime::power_write(false));
        ASSERT_TRUE(r.read_back) << r.read_back_failure;
        ASSERT_EQ(r.members.size(), 2u);
        EXPECT_EQ(r.members[0].member, member_at(hr31vnt::control::power_switch_register));
        EXPECT_STREQ(r.members[0].value.text, "关机");
        EXPECT_EQ(r.members[1].member, &hr31vnt::document::named("unit_running"));
        EXPECT_STREQ(r.members[1].value.text, "开机");  // the fake unit's running bit stays
        EXPECT_EQ(runtime::result_json(r)["read_back"], "关机");
        EXPECT_EQ(runtime::result_json(r)["verdict"], "confirmed");
    }
    {
        SessionFixture f;
        const WriteResult r = f.carry_out(runtime::setpoint_write(22.5));
        ASSERT_EQ(r.members.size(), 1u);
        EXPECT_EQ(r.members[0].word, 225);
        EXPECT_DOUBLE_EQ(runtime::result_json(r)["read_back"].asDouble(), 22.5);
    }
    {
        SessionFixture f;
        const WriteResult r = f.carry_out(runtime::register_write(30, {7, 8}));
        EXPECT_EQ(r.registers, (std::vector<std::uint16_t>{7, 8}));
        Json::Value words(Json::arrayValue);
        words.append(7);
        words.append(8);
        EXPECT_EQ(runtime::result_json(r)["read_back"], words);
    }
    {
        SessionFixture f;
        f.bus->mute(1, true);
        const WriteResult r = f.carry_out(runtime::power_write(true));
        EXPECT_EQ(r.verdict, Verdict::no_answer);
        EXPECT_FALSE(r.read_back);
        EXPECT_EQ(r.read_back_failure, "the cycle failed");
        EXPECT_TRUE(runtime::result_json(r)["read_back"].isNull());
    }
}

// Every verdict has a word of its own, and the help paragraph names each one.
TEST(ControlSession, VerdictWordsAreOneEach)
{
    const std::string lines = runtime::verdict_lines();
    for (std::size_t i = 0; i < runtime::verdict_words.size(); ++i) {
        const runtime::VerdictWord& w = runtime::verdict_words[i];
        EXPECT_EQ(static_cast<std::size_t>(w.verdict), i);
        EXPECT_NE(lines.find("  " + std::string(w.word) + "  "), std::string::npos) << w.word;
        for (std::size_t j = i + 1; j < runtime::verdict_words.size(); ++j)
            EXPECT_STRNE(w.word, runtime::verdict_words[j].word);
    }
    for (std::size_t at = 0, end; at < lines.size(); at = end + 1) {
        end = lines.find('\n', at);
        EXPECT_LE(end - at, 79u) << lines.substr(at, end - at);
    }
    EXPECT_EQ(runtime::verdict_list(),
              "confirmed, mismatch, exception, no answer, unconfirmed, refused");
}
