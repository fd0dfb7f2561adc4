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

#include "ledger/command_ledger.h"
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
// result message. No command is left on the broker to run again, and none runs twice:
// each sent to a unit is kept in the command ledger, by its delivery (the broker's
// message id, with its topic and payload: a redelivery after a lost acknowledgement has
// the same) and by its sender's command id, so that one that comes again has its earlier
// result published again instead.
class CommandIntake {
public:
    // A command carried out or refused, for the unit by its number.
    struct Outcome {
        std::size_t unit;
        std::string what;
        std::string payload;
        std::optional<std::string> id;
        runtime::WriteResult result;
        std::string ledger_key;  // a command sent to its unit: the key its result is kept by
        std::optional<std::string> earlier;  // a command that came again: the result it had
    };

    // For units numbered below `units`; `settings` outlives it. The ledger is in
    // settings.commands_file; `log` hears its lines, and of each command that came again.
    // Throws gateway_ledger::LedgerError when the ledger's file cannot be opened or read.
    CommandIntake(const Settings& settings, CommandHandler handler, std::size_t units,
                  std::function<void(const std::string&)> log = {});

    // Room for units numbered below `units`, from any thread, before a command can come for them.
    void make_room(std::size_t units);

    // The unit's command topics, with each session and as a unit comes or goes.
    void subscribe(BrokerSession& session, const std::string& unit) const;
    void unsubscribe(BrokerSession& session, const std::string& unit) const;
    // A session began: a new one numbers its deliveries anew, so that those of the
    // sessions before tell nothing any more; one the broker kept may redeliver them.
    void session_began(bool kept);

    // A message from the broker, on the publisher's thread: a command for one of `units`
    // handed to the handler. A topic to take off the broker is added to `clears`.
    void take(const mosquitto_message& message, const std::vector<BrokerUnit>& units,
              std::vector<std::string>& clears);

    // The outcomes that came back since the last call, in the order they came.
    std::deque<Outcome> take_outcomes();
    bool has_outcomes() const;
    // The outcome's result message, for the outbox, on the publisher's thread: the ledger
    // keeps it beside its command. None for a unit no longer on the broker.
    std::optional<Outgoing> result_message(const Outcome& outcome, const std::vector<BrokerUnit>& units);

    std::uint64_t received() const { return received_; }  // refused ones included

private:
    // Where the command's result goes; `waited` when it took a place among its unit's
    // commands waiting, which the result gives back.
    CommandAnswer answer_to(const Command& command, bool waited, std::string ledger_key);
    // A command taken before came again: its earlier result published again, if it had one.
    void again(const Command& command, const gateway_ledger::CommandLedger::Earlier& earlier, int mid);

    const Settings& settings_;
    const Topics topics_;
    const CommandHandler handler_;
    const std::function<void(const std::string&)> log_;
    gateway_ledger::CommandLedger ledger_;  // the publisher thread's

    mutable std::mutex mutex_;  // guards what the write path hands back, and the places waiting
    std::deque<Outcome> outcomes_;
    std::vector<int> waiting_;  // commands queued and not yet carried out, by unit

    std::atomic<std::uint64_t> received_{0};
};

}  // namespace gateway_mqtt
