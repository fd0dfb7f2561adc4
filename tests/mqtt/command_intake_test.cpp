// Commands as they come from the broker, without one: which messages are commands, what
// is taken off the broker, the bound on the commands waiting for a unit, and how each
// outcome is answered and audited.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "mqtt/command_intake.h"

using namespace gateway_mqtt;

namespace {

using Done = std::function<void(runtime::WriteResult)>;

struct Intake {
    explicit Intake(Settings::Protocol protocol = Settings::Protocol::v5, bool commands = true)
    {
        settings.commands = commands;
        settings.protocol = protocol;
        intake = std::make_unique<CommandIntake>(
            settings,
            [this](const Command& command, Done done) {
                if (!refuse_with.empty()) throw std::runtime_error(refuse_with);
                queued.push_back({command, std::move(done)});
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
        Done done;
    };
    Settings settings;
    std::vector<BrokerUnit> units{{"unit-a", "line-1", 1}, {"unit-b", "line-1", 2}};
    std::unique_ptr<CommandIntake> intake;
    std::vector<Queued> queued;
    std::vector<std::string> clears;
    std::string refuse_with;  // set: the handler cannot queue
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
            EXPECT_TRUE(in.queued[0].command.on);
        }
        EXPECT_EQ(in.clears, c.clears);
        EXPECT_EQ(in.details(), c.refusals);
        EXPECT_EQ(in.intake->received(), c.received);
    }
}

// A unit takes at most four commands waiting for its line: the next is refused as busy
// and never reaches the handler, while another unit's are counted apart; one carried
// out, or one the handler could not queue, makes room again.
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

    in.queued[0].done(runtime::refused("carried out"));
    EXPECT_EQ(in.details(), std::vector<std::string>{"carried out"});
    in.refuse_with = "the line stopped";
    in.send("hr31vnt/unit-a/set/power", "ON");
    EXPECT_EQ(in.details(), std::vector<std::string>{"not queued: the line stopped"});
    in.refuse_with.clear();
    in.send("hr31vnt/unit-a/set/setpoint", "22.5");
    ASSERT_EQ(in.queued.size(), 6u);
    EXPECT_EQ(in.queued[5].command.degrees, "22.5");
    EXPECT_TRUE(in.details().empty());
}

// Each outcome is audited with its command topic and answered on its unit's result
// topic, not retained; an outcome for a unit no longer on the broker is audited alone.
TEST(MqttCommandIntake, AnswersAndAuditsEachOutcome)
{
    Intake in;
    std::vector<std::string> audited;
    in.intake->audit_with([&](const std::string& topic, std::size_t unit, const std::string& what,
                              const std::string& payload, const runtime::WriteResult& result) {
        audited.push_back(topic + " " + std::to_string(unit) + " " + what + " " + payload + " " + result.detail);
    });
    in.send("hr31vnt/unit-b/set/mode", "sideways");
    in.send("hr31vnt/unit-a/set/power", "ON");
    const auto outcomes = in.intake->take_outcomes();
    ASSERT_EQ(outcomes.size(), 1u);

    const auto answer = in.intake->answer(outcomes[0], in.units);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::result);
    EXPECT_EQ(answer->message.topic, "hr31vnt/unit-b/result");
    EXPECT_FALSE(answer->message.retain);
    EXPECT_EQ(answer->message.payload, result_payload("mode", "sideways", outcomes[0].result, answer->time));

    in.units[1].name.clear();
    EXPECT_FALSE(in.intake->answer(outcomes[0], in.units));
    ASSERT_EQ(audited.size(), 2u);
    EXPECT_EQ(audited[0], "hr31vnt/unit-b/set/mode 1 mode sideways mode takes off or auto");
}
