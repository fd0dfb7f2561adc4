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
// Commands the ledger keeps, the newest: far more than a broker redelivers after a lost
// session (those it had sent and not seen acknowledged), or than the brokers known
// (mosquitto, nats-server, RabbitMQ, each numbering its deliveries in turn up to 65535)
// send before they use a message id again.
constexpr std::size_t commands_kept = 1024;

// The start of a ledger key that names a delivery of the broker's session.
constexpr char delivery_key[] = "delivery ";

// The keys a command sent to its unit is kept by: its delivery (its message id with its
// topic and payload, the same in a redelivery), while the broker's session lasts, and its
// sender's command id on its topic. A message of QoS 0 has no id and is never redelivered.
std::vector<std::string> ledger_keys(const mosquitto_message& message, const Command& command)
{
    std::vector<std::string> keys;
    if (message.qos > 0 && message.mid > 0)
        keys.push_back(delivery_key + std::to_string(message.mid) + " " + command.topic + " " +
                       std::string(command.received));
    if (command.id) keys.push_back("id " + command.topic + " " + *command.id);
    return keys;
}

}  // namespace

CommandIntake::CommandIntake(const Settings& settings, CommandHandler handler, std::size_t units,
                             std::function<void(const std::string&)> log)
    : settings_(settings),
      topics_(settings),
      handler_(std::move(handler)),
      log_(std::move(log)),
      ledger_(settings.commands_file, commands_kept, settings.session_expiry, log_),
      waiting_(units, 0)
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

void CommandIntake::session_began(bool kept)
{
    if (!kept) ledger_.forget(delivery_key);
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
        const std::string_view received(static_cast<const char*>(message.payload), length);
        // No command is left on the broker to run again at the next session: a retained
        // one is refused and cleared; over MQTT 3.1.1, whose brokers clear the retain flag
        // of what they deliver live, every command topic is cleared after a command.
        if (message.retain || settings_.protocol == Settings::Protocol::v311) clears.push_back(topic);
        ReadCommand read = read_command(what, received);
        Command command{u,
                        units[u].name,
                        topic,
                        what,
                        std::move(read.value),
                        std::move(read.id),
                        received,
                        message.retain ? Asked(std::string("a retained command is not carried out"))
                                       : std::move(read.asked)};
        std::vector<std::string> keys;
        bool waits = false;
        if (std::holds_alternative<runtime::ControlWrite>(command.asked)) {
            keys = ledger_keys(message, command);
            if (const auto earlier = keys.empty() ? std::nullopt : ledger_.find(keys))
                return again(command, *earlier, message.mid);
            // A write takes one of its unit's places waiting for the line, if one is free.
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                waits = waiting_[u] < most_commands_waiting;
                if (waits) ++waiting_[u];
            }
            if (!waits)
                command.asked = "busy: " + std::to_string(most_commands_waiting) + " commands wait for this unit";
            else if (!keys.empty())
                ledger_.take(keys);  // on disk before the unit hears of it
        }
        handler_(command, answer_to(command, waits, waits && !keys.empty() ? keys.front() : std::string()));
        return;
    }
}

// Answered with the next collection of outcomes, outside the client's callbacks, like
// every result.
CommandAnswer CommandIntake::answer_to(const Command& command, bool waited, std::string ledger_key)
{
    return [this, unit = command.unit, what = command.what, payload = command.payload, id = command.id, waited,
            ledger_key = std::move(ledger_key)](const runtime::WriteResult& result) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (waited) --waiting_[unit];
        outcomes_.push_back({unit, what, payload, id, result, ledger_key, std::nullopt});
    };
}

void CommandIntake::again(const Command& command, const gateway_ledger::CommandLedger::Earlier& earlier, int mid)
{
    const std::string which = command.topic + " (message id " + std::to_string(mid) +
                              (command.id ? ", command id " + *command.id : std::string()) + ")";
    if (!earlier.result) {
        if (log_)
            log_("a command on " + which + " came again, taken before and with no result yet: not carried out twice");
        return;
    }
    if (log_)
        log_("a command on " + which +
             " came again, carried out before: its result published again, not carried out twice");
    const std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back({command.unit, command.what, command.payload, command.id, {}, {}, earlier.result});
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

std::optional<Outgoing> CommandIntake::result_message(const Outcome& o, const std::vector<BrokerUnit>& units)
{
    const auto now = std::chrono::system_clock::now();
    std::string text = o.earlier ? *o.earlier : result_payload(o.what, o.payload, o.result, now, o.id);
    if (!o.earlier && !o.ledger_key.empty()) ledger_.finish(o.ledger_key, text);
    if (o.unit >= units.size() || units[o.unit].name.empty()) return std::nullopt;
    return Outgoing{Kind::result, now, {topics_.result(units[o.unit].name), std::move(text), false}};
}

}  // namespace gateway_mqtt
