#include "mqtt/command_intake.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "mqtt/broker_session.h"

namespace gateway_mqtt {
namespace {

// Commands of one unit waiting for its line beyond which another is refused.
constexpr int most_commands_waiting = 4;

}  // namespace

CommandIntake::CommandIntake(const Settings& settings, CommandHandler handler, std::size_t units)
    : settings_(settings), topics_(settings), handler_(std::move(handler)), waiting_(units, 0)
{
}

void CommandIntake::make_room(std::size_t units)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() < units) waiting_.resize(units, 0);
}

// Over MQTT 5 a command comes with its retain flag as published (a retained one is seen
// even while it is delivered live), and the gateway's own clearing of a command topic
// does not come back to it; MQTT 3.1.1 has no such options.
void CommandIntake::subscribe(BrokerSession& session, const std::string& unit) const
{
    if (!settings_.commands || unit.empty()) return;
    std::optional<int> options;
    if (settings_.protocol == Settings::Protocol::v5) options = MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_NO_LOCAL;
    session.subscribe(topics_.command(unit, "+"), options);
}

void CommandIntake::unsubscribe(BrokerSession& session, const std::string& unit) const
{
    if (settings_.commands) session.unsubscribe(topics_.command(unit, "+"));
}

void CommandIntake::take(const mosquitto_message& message, const std::vector<BrokerUnit>& units,
                         std::vector<std::string>& clears)
{
    if (message.topic == nullptr || !settings_.commands) return;
    const std::string topic = message.topic;
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (units[u].name.empty()) continue;
        const std::string base = topics_.command(units[u].name, "");
        if (topic.compare(0, base.size(), base) != 0) continue;
        const std::string what = topic.substr(base.size());
        if (what.find('/') != std::string::npos) return;
        const std::size_t length = message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
        // An empty message is no command: it clears a retained one (the gateway's own,
        // over MQTT 3.1.1).
        if (length == 0) return;
        ++received_;
        // Only as much of a long payload as is needed to refuse it.
        const std::string payload(static_cast<const char*>(message.payload), std::min(length, max_command_payload + 1));
        // No command is left on the broker to run again at the next session: a retained
        // one is refused and cleared; over MQTT 3.1.1, whose brokers clear the retain flag
        // of what they deliver live, every command topic is cleared after a command.
        if (message.retain || settings_.protocol == Settings::Protocol::v311) clears.push_back(topic);
        Command command{u, units[u].name, topic, what, payload,
                        message.retain ? Asked(std::string("a retained command is not carried out"))
                                       : parse_command(what, length > max_command_payload ? std::string(length, ' ') : payload)};
        // A write takes one of its unit's places waiting for the line, if one is free.
        bool waits = false;
        if (std::holds_alternative<runtime::ControlWrite>(command.asked)) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                waits = waiting_[u] < most_commands_waiting;
                if (waits) ++waiting_[u];
            }
            if (!waits)
                command.asked = "busy: " + std::to_string(most_commands_waiting) + " commands wait for this unit";
        }
        handler_(command, answer_to(command, waits));
        return;
    }
}

// Answered with the next collection of outcomes, outside the client's callbacks, like
// every result.
CommandAnswer CommandIntake::answer_to(const Command& command, bool waited)
{
    return [this, unit = command.unit, what = command.what, payload = command.payload,
            waited](const runtime::WriteResult& result) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (waited) --waiting_[unit];
        outcomes_.push_back({unit, what, payload, result});
    };
}

std::deque<CommandIntake::Outcome> CommandIntake::take_outcomes()
{
    std::deque<Outcome> taken;
    const std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(outcomes_);
    return taken;
}

bool CommandIntake::has_outcomes() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return !outcomes_.empty();
}

std::optional<Outgoing> CommandIntake::result_message(const Outcome& o, const std::vector<BrokerUnit>& units) const
{
    if (o.unit >= units.size() || units[o.unit].name.empty()) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    return Outgoing{Kind::result, now,
                    {topics_.result(units[o.unit].name), result_payload(o.what, o.payload, o.result, now), false}};
}

}  // namespace gateway_mqtt
