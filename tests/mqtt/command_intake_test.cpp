// Commands as they come from the broker, without one: which messages are commands, what
// is taken off the broker, the bound on the commands waiting for a unit, how each command
// reaches the write path and its result is answered, and that one that comes again is
// answered with its earlier result instead of being carried out twice.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <mosquitto.h>

#include "mqtt/command_intake.h"
#include "fixtures/files.h"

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
    explicit Intake(Settings::Protocol protocol = Settings::Protocol::v5, bool commands = true,
                    const std::string& ledger = "")
    {
        settings.commands = commands;
        settings.protocol = protocol;
        settings.commands_file = ledger;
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
            units.size(), [this](const std::string& line) { said.push_back(line); });
    }

    // A message of QoS 0, or of QoS 1 with its message id `mid`.
    void send(std::string topic, std::string payload, bool retain = false, int mid = 0)
    {
        mosquitto_message m{};
        m.topic = topic.data();
        m.payload = payload.data();
        m.payloadlen = static_cast<int>(payload.size());
        m.retain = retain;
        m.mid = mid;
        m.qos = mid > 0 ? 1 : 0;
        intake->take(m, units, clears);
    }
    void send(std::string topic, std::string payload, int mid)
    {
        send(std::move(topic), std::move(payload), false, mid);
    }

    // The oldest command queued answered with `verdict`; the result messages of every
    // outcome since, in order.
    std::vector<std::string> answer_first(runtime::Verdict verdict = runtime::Verdict::confirmed)
    {
        runtime::WriteResult result;
        result.verdict = verdict;
        result.detail = "done";
        queued.front().answer(result);
        queued.erase(queued.begin());
        return results();
    }
    std::vector<std::string> results()
    {
        std::vector<std::string> out;
        for (const CommandIntake::Outcome& o : intake->take_outcomes())
            if (auto m = intake->result_message(o, units)) out.push_back(m->message.payload);
        return out;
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
    std::vector<std::string> said;
};

Json::Value json(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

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

// A payload is the command's value alone, or the value with its sender's command id as
// {"id":"ID","value":"VALUE"}; the result of a command with an id names it.
TEST(MqttCommands, ReadsACommandIdWhenItsSenderGivesOne)
{
    const std::string form =
        R"(a command with an id is {"id":"ID","value":"VALUE"}, ID printable ASCII without spaces)";
    const struct {
        std::string payload;
        std::string value;
        std::optional<std::string> id;
        std::string refusal;  // empty: a write
    } cases[] = {
        {"22.5", "22.5", std::nullopt, ""},
        {R"({"id":"c-1","value":"22.5"})", "22.5", "c-1", ""},
        {R"({"value":"22.5","id":"7f3c/1"})", "22.5", "7f3c/1", ""},
        {R"({"id":"c-1","value":"hot"})", "hot", "c-1", "setpoint takes degrees from 15 to 35 degrees, such as 22.5"},
        {R"({"id":"c 1","value":"22.5"})", R"({"id":"c 1","value":"22.5"})", std::nullopt, form},
        {R"({"id":"","value":"22.5"})", R"({"id":"","value":"22.5"})", std::nullopt, form},
        {R"({"id":7,"value":"22.5"})", R"({"id":7,"value":"22.5"})", std::nullopt, form},
        {R"({"id":"c-1","value":22.5})", R"({"id":"c-1","value":22.5})", std::nullopt, form},
        {R"({"id":"c-1","value":"22.5","x":1})", R"({"id":"c-1","value":"22.5","x":1})", std::nullopt, form},
        {R"({"id":"c-1","value":"22.5"} x)", R"({"id":"c-1","value":"22.5"} x)", std::nullopt, form},
        {std::string(65, '2'), std::string(65, '2'), std::nullopt, "the payload is 65 bytes, more than 64"},
        {std::string(300, '2'), std::string(65, '2'), std::nullopt, "the payload is 300 bytes, more than 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const ReadCommand read = read_command("setpoint", c.payload);
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.id, c.id);
        if (c.refusal.empty())
            EXPECT_TRUE(std::holds_alternative<runtime::ControlWrite>(read.asked));
        else
            EXPECT_EQ(std::get<std::string>(read.asked), c.refusal);
    }
    const Json::Value result = json(
        result_payload("setpoint", "22.5", runtime::refused("bad"), std::chrono::system_clock::time_point{}, "c-1"));
    EXPECT_EQ(result["id"], "c-1");
    EXPECT_EQ(result["payload"], "22.5");
}

// A command sent to its unit is not carried out again when its delivery comes again (the
// same message id, topic and payload: the broker's redelivery after a lost
// acknowledgement) or its command id does (on another message): its earlier result is
// answered again, word for word, and the log says so; one that comes again before it has
// a result gets nothing more. Another payload, another message id or a message of QoS 0
// is another command.
TEST(MqttCommandIntake, CarriesOutACommandThatComesAgainOnce)
{
    Intake in;
    const std::string setpoint = "hr31vnt/unit-a/set/setpoint";
    in.send(setpoint, "22.5", 7);
    in.send(setpoint, "22.5", 7);
    EXPECT_EQ(in.handled.size(), 1u);
    EXPECT_TRUE(in.results().empty());
    EXPECT_EQ(in.said, std::vector<std::string>{"a command on " + setpoint +
                                                " (message id 7) came again, taken before and with no result "
                                                "yet: not carried out twice"});
    const std::vector<std::string> first = in.answer_first();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(json(first[0])["verdict"], "confirmed");

    in.send(setpoint, "22.5", 7);
    EXPECT_EQ(in.handled.size(), 1u);
    EXPECT_EQ(in.results(), first);
    EXPECT_EQ(in.said.back(), "a command on " + setpoint +
                                  " (message id 7) came again, carried out before: its result published again, not "
                                  "carried out twice");

    in.send(setpoint, "23", 7);
    in.send(setpoint, "22.5", 8);
    in.send(setpoint, "22.5");
    in.send(setpoint, "22.5");
    EXPECT_EQ(in.handled.size(), 5u);

    const std::string with_id = R"({"id":"c-1","value":"ON"})";
    in.send("hr31vnt/unit-b/set/power", with_id, 20);
    EXPECT_EQ(in.handled.size(), 6u);
    in.queued.erase(in.queued.begin(), in.queued.begin() + 4);
    const std::vector<std::string> by_id = in.answer_first();
    ASSERT_EQ(by_id.size(), 1u);
    EXPECT_EQ(json(by_id[0])["id"], "c-1");
    in.send("hr31vnt/unit-b/set/power", with_id, 21);
    EXPECT_EQ(in.handled.size(), 6u);
    EXPECT_EQ(in.results(), by_id);
    // The id is the command's on its own topic.
    in.send("hr31vnt/unit-a/set/power", with_id, 22);
    EXPECT_EQ(in.handled.size(), 7u);
}

// A new session numbers its deliveries anew: a message id of the sessions before is
// another command in it, while a command id is still known; a session the broker kept
// redelivers, and is told by its message ids. A restart of the gateway keeps all of it.
TEST(MqttCommandIntake, KnowsDeliveriesForTheSessionAndCommandIdsBeyond)
{
    const fixtures::TempDir dir;
    const std::string ledger = dir.file("mqtt-commands");
    const std::string setpoint = "hr31vnt/unit-a/set/setpoint";
    const std::string with_id = R"({"id":"c-1","value":"22.5"})";
    std::vector<std::string> before;
    {
        Intake in(Settings::Protocol::v5, true, ledger);
        in.send(setpoint, "22.5", 7);
        in.send(setpoint, with_id, 8);
        before = in.answer_first();
        const std::vector<std::string> second = in.answer_first();
        before.insert(before.end(), second.begin(), second.end());
    }
    Intake in(Settings::Protocol::v5, true, ledger);
    in.intake->session_began(true);
    in.send(setpoint, "22.5", 7);
    in.send(setpoint, with_id, 8);
    EXPECT_TRUE(in.handled.empty());
    EXPECT_EQ(in.results(), before);

    in.intake->session_began(false);
    in.send(setpoint, "22.5", 7);
    in.send(setpoint, with_id, 8);
    ASSERT_EQ(in.handled.size(), 1u);
    EXPECT_EQ(in.handled[0].payload, "22.5");
    EXPECT_FALSE(in.handled[0].id);
    EXPECT_EQ(in.results(), std::vector<std::string>{before[1]});
}

// A command refused before it reached its unit (busy, malformed) is not kept: when it
// comes again it is judged again, and carried out once there is room.
TEST(MqttCommandIntake, KeepsOnlyCommandsSentToTheirUnit)
{
    Intake in;
    for (int mid = 1; mid <= 4; ++mid) in.send("hr31vnt/unit-a/set/power", "ON", mid);
    in.send("hr31vnt/unit-a/set/setpoint", "22.5", 5);
    EXPECT_EQ(in.results().size(), 1u);
    in.answer_first();
    in.send("hr31vnt/unit-a/set/setpoint", "22.5", 5);
    EXPECT_EQ(in.queued.size(), 4u);
    EXPECT_EQ(in.handled.size(), 6u);
}
