#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/command_payloads.h"
#include "mqtt/messages.h"
#include "mqtt/outbox.h"
#include "mqtt/settings.h"

struct mosquitto_message;

namespace gateway_mqtt {

class BrokerSession;

// Commands from the broker (when commands are on): each unit's command topics subscribed
// to, a message on one of them read as a command and handed to the handler (the
// gateway's write path), a refused one too; a few at most for each unit wait for its
// line, and the next is refused as busy. Each result comes back to be the command's
// result message. No command is left on the broker to run again.
class CommandIntake {
public:
    // A command carried out or refused, for the unit by its number.
    struct Outcome {
        std::size_t unit;
        std::string what;
        std::string payload;
        runtime::WriteResult result;
    };

    // For units numbered below `units`; `settings` outlives it.
    CommandIntake(const Settings& settings, CommandHandler handler, std::size_t units);

    // Room for units numbered below `units`, from any thread, before a command can come for them.
    void make_room(std::size_t units);

    // The unit's command topics, with each session and as a unit comes or goes.
    void subscribe(BrokerSession& session, const std::string& unit) const;
    void unsubscribe(BrokerSession& session, const std::string& unit) const;

    // A message from the broker, on the publisher's thread: a command for one of `units`
    // handed to the handler. A topic to take off the broker is added to `clears`.
    void take(const mosquitto_message& message, const std::vector<BrokerUnit>& units,
              std::vector<std::string>& clears);

    // The outcomes that came back since the last call, in the order they came.
    std::deque<Outcome> take_outcomes();
    bool has_outcomes() const;
    // The outcome's result message, for the outbox; none for a unit no longer on the broker.
    std::optional<Outgoing> result_message(const Outcome& outcome, const std::vector<BrokerUnit>& units) const;

    std::uint64_t received() const { return received_; }  // refused ones included

private:
    // Where the command's result goes; `waited` when it took a place among its unit's
    // commands waiting, which the result gives back.
    CommandAnswer answer_to(const Command& command, bool waited);

    const Settings& settings_;
    const Topics topics_;
    const CommandHandler handler_;

    mutable std::mutex mutex_;  // guards what the write path hands back, and the places waiting
    std::deque<Outcome> outcomes_;
    std::vector<int> waiting_;  // commands queued and not yet carried out, by unit

    std::atomic<std::uint64_t> received_{0};
};

}  // namespace gateway_mqtt
