// Commands as they come from the broker, without one: which messages are commands, what
// is taken off the broker, the bound on the commands waiting for a unit, and how each
// command reaches the write path and its result is answered.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <mosquitto.h>

#include "mqtt/command_intake.h"

using namespace gateway_mqtt;

namespace {

// The same control request: its code, payload and read-back.
bool same_write(const Asked& asked, const runtime::ControlWrite& expected)
{
    const auto* write = std::get_if<runtime::ControlWrite>(&asked);
    return write && write->code == expected.code && write->payload == expected.payload &&
           write->read_back == expected.read_back;
}

// The intake with a stand-in for the gateway's write path: a refused command is answered
// at once with its refusal, a write is queued until the test answers it.
struct Intake {
    explicit Intake(Settings::Protocol protocol = Settings::Protocol::v5, bool commands = true)
    {
        settings.commands = commands;
        settings.protocol = protocol;
        intake = std::make_unique<CommandIntake>(
            settings,
            [this](const Command& command, CommandAnswer answer) {
                handled.push_back(command);
                if (const auto* why = std::get_if<std::string>(&command.asked))
                    answer(runtime::refused(*why));
                else if (!refuse_with.empty())
                    answer(runtime::refused(refuse_with));
                else
                    queued.push_back({command, std::move(answer)});
            },
            units.size());
    }

    void send(std::string topic, std::string payload, bool retain = false)
    {
        mosquitto_message m{};
        m.topic = topic.data();
        m.payload = payload.data();
        m.payloadlen = static_cast<int>(payload.size());
        m.retain = retain;
        intake->take(m, units, clears);
    }

    // The details of the outcomes that came back since, in order.
    std::vector<std::string> details()
    {
        std::vector<std::string> out;
        for (const CommandIntake::Outcome& o : intake->take_outcomes()) out.push_back(o.result.detail);
        return out;
    }

    struct Queued {
        Command command;
        CommandAnswer answer;
    };
    Settings settings;
    std::vector<BrokerUnit> units{{"unit-a", "line-1", 1}, {"unit-b", "line-1", 2}};
    std::unique_ptr<CommandIntake> intake;
    std::vector<Command> handled;  // every command, refused ones too
    std::vector<Queued> queued;
    std::vector<std::string> clears;
    std::string refuse_with;  // set: the write path refuses the writes it is given
};

}  // namespace

// A command topic's message is a command for its unit unless it is retained (refused, and
// cleared off the broker); over MQTT 3.1.1, where a retained one cannot be told apart,
// every command topic is cleared after a command. An empty message, a deeper topic or
// another unit's is no command at all, and nothing comes of any with commands off.
TEST(MqttCommandIntake, TakesCommandsAndLeavesNoneOnTheBroker)
{
    const std::string power = "hr31vnt/unit-b/set/power";
    const struct {
        const char* name;
        Settings::Protocol protocol;
        bool commands;
        std::string topic;
        std::string payload;
        bool retain;
        std::size_t queued;  // to unit-b
        std::vector<std::string> clears;
        std::vector<std::string> refusals;
        std::uint64_t received;
    } cases[] = {
        {"live over 5", Settings::Protocol::v5, true, power, "ON", false, 1, {}, {}, 1},
        {"retained over 5", Settings::Protocol::v5, true, power, "ON", true, 0, {power},
         {"a retained command is not carried out"}, 1},
        {"live over 3.1.1", Settings::Protocol::v311, true, power, "ON", false, 1, {power}, {}, 1},
        {"malformed", Settings::Protocol::v5, true, power, "maybe", false, 0, {}, {"power takes ON or OFF"}, 1},
        {"oversized", Settings::Protocol::v5, true, power, std::string(100, 'x'), false, 0, {},
         {"the payload is 100 bytes, more than 64"}, 1},
        {"empty clears a retained one", Settings::Protocol::v311, true, power, "", false, 0, {}, {}, 0},
        {"deeper topic", Settings::Protocol::v5, true, power + "/x", "ON", false, 0, {}, {}, 0},
        {"unknown unit", Settings::Protocol::v5, true, "hr31vnt/unit-z/set/power", "ON", false, 0, {}, {}, 0},
        {"commands off", Settings::Protocol::v5, false, power, "ON", false, 0, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Intake in(c.protocol, c.commands);
        in.send(c.topic, c.payload, c.retain);
        ASSERT_EQ(in.queued.size(), c.queued);
        if (c.queued > 0) {
            EXPECT_EQ(in.queued[0].command.unit, 1u);
            EXPECT_TRUE(same_write(in.queued[0].command.asked, runtime::power_write(true)));
        }
        EXPECT_EQ(in.clears, c.clears);
        EXPECT_EQ(in.details(), c.refusals);
        EXPECT_EQ(in.intake->received(), c.received);
    }
}

// A unit takes at most four commands waiting for its line: the next is refused as busy
// (and handed to the write path as refused), while another unit's are counted apart; one
// carried out, or one the write path could not queue, makes room again.
TEST(MqttCommandIntake, BoundsTheCommandsWaitingForAUnit)
{
    Intake in;
    for (int i = 0; i < 4; ++i) in.send("hr31vnt/unit-a/set/power", "ON");
    EXPECT_TRUE(in.details().empty());
    in.send("hr31vnt/unit-a/set/setpoint", "22.5");
    EXPECT_EQ(in.details(), std::vector<std::string>{"busy: 4 commands wait for this unit"});
    in.send("hr31vnt/unit-b/set/power", "OFF");
    ASSERT_EQ(in.queued.size(), 5u);
    EXPECT_EQ(in.queued[4].command.unit, 1u);

    in.queued[0].answer(runtime::refused("carried out"));
    EXPECT_EQ(in.details(), std::vector<std::string>{"carried out"});
    in.refuse_with = "no unit named unit-a any more";
    in.send("hr31vnt/unit-a/set/power", "ON");
    EXPECT_EQ(in.details(), std::vector<std::string>{"no unit named unit-a any more"});
    in.refuse_with.clear();
    in.send("hr31vnt/unit-a/set/setpoint", "22.5");
    ASSERT_EQ(in.queued.size(), 6u);
    EXPECT_TRUE(same_write(in.queued[5].command.asked, runtime::setpoint_write("22.5")));
    EXPECT_TRUE(in.details().empty());
}

// Every command goes to the write path, a refused one with its refusal, as it came: its
// unit's number and name, its topic (the audit's source), the command and its payload.
// Its result is answered on its unit's result topic, not retained; one for a unit no
// longer on the broker has no message.
TEST(MqttCommandIntake, HandsEveryCommandToTheWritePathAndAnswersItsResult)
{
    Intake in;
    in.send("hr31vnt/unit-b/set/mode", "sideways");
    in.send("hr31vnt/unit-a/set/setpoint", "40");
    ASSERT_EQ(in.handled.size(), 2u);
    const Command& refused = in.handled[0];
    EXPECT_EQ(refused.unit, 1u);
    EXPECT_EQ(refused.name, "unit-b");
    EXPECT_EQ(refused.topic, "hr31vnt/unit-b/set/mode");
    EXPECT_EQ(refused.what, "mode");
    EXPECT_EQ(refused.payload, "sideways");
    EXPECT_EQ(std::get<std::string>(refused.asked), "mode takes off or auto");
    // The device judges a setpoint's range.
    EXPECT_EQ(in.handled[1].topic, "hr31vnt/unit-a/set/setpoint");
    EXPECT_TRUE(same_write(in.handled[1].asked, runtime::setpoint_write("40")));

    const auto outcomes = in.intake->take_outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const auto answer = in.intake->result_message(outcomes[0], in.units);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::result);
    EXPECT_EQ(answer->message.topic, "hr31vnt/unit-b/result");
    EXPECT_FALSE(answer->message.retain);
    EXPECT_EQ(answer->message.payload, result_payload("mode", "sideways", outcomes[0].result, answer->time));

    in.units[1].name.clear();
    EXPECT_FALSE(in.intake->result_message(outcomes[0], in.units));
}
