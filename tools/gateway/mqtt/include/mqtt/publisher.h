#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/broker_session.h"
#include "mqtt/command_intake.h"
#include "mqtt/command_payloads.h"
#include "mqtt/messages.h"
#include "mqtt/notes.h"
#include "mqtt/outbox.h"
#include "mqtt/settings.h"
#include "mqtt/unit_messages.h"
#include "runtime/unit_state.h"

namespace gateway_mqtt {

// The gateway's MQTT client, on a thread of its own: the lines hand it each unit's
// snapshot after every cycle and never wait for the broker. Every message it makes of
// them (a state per cycle, each change of an alarm or of availability, each command's
// result) goes through the outbox, which keeps it on disk until the broker has it, and
// out in the order it was made: while no broker answers, while a session is lost with
// messages unacknowledged, across a restart of the gateway. It tries the brokers in turn
// with a doubling wait, in one persistent session, so that the broker keeps its
// subscriptions and the commands sent while it was away. Commands (when on), refused ones
// too, go to the handler (the gateway's write path); their results come back to be
// published.
//
// The rooms it wires: UnitMessages makes the units' messages, CommandIntake takes the
// commands, BrokerSession holds the client and delivers the outbox.
class Publisher {
public:
    using Log = Notes::Log;

    struct Stats {
        std::uint64_t messages = 0;    // handed to the broker
        std::uint64_t connects = 0;    // sessions the broker accepted
        // States dropped for newer ones before publishing: by the outbox ("latest"), or
        // before it when the publisher is thousands of snapshots behind the lines.
        std::uint64_t superseded = 0;
        std::uint64_t commands = 0;    // commands received, refused ones included
        bool connected = false;
        // Messages of the outbox the broker acknowledged, each once, by Kind.
        std::array<std::uint64_t, kinds.size()> delivered{};
        Outbox::Figures outbox;
    };

    // Units by their number (the gateway's, in snapshots, commands and outcomes); a unit
    // without a name stands for none. Throws SettingsError when a unit's name cannot be a
    // topic level or two are alike, OutboxError when the outbox cannot be opened.
    Publisher(Settings settings, std::vector<BrokerUnit> units, CommandHandler commands, Log log);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    void start();
    // Publishes the gateway and its units offline, disconnects and joins.
    void stop();

    // The units from now on, numbered as for the constructor, from any thread (a reload):
    // a unit gone or renamed has every retained topic of its own cleared on the broker
    // (Home Assistant then drops its device), a unit added or changed is announced.
    // Throws SettingsError as the constructor does, nothing changed.
    void set_units(std::vector<BrokerUnit> units);

    // The unit's snapshot after a cycle, from any thread (a line's); cheap and never
    // blocking on the broker.
    void update(std::size_t unit, std::shared_ptr<const runtime::UnitSnapshot> snapshot);

    bool connected() const { return session_.up(); }
    Stats stats() const;

private:
    void run();
    void collect();
    void adopt(std::vector<BrokerUnit> units);
    void keep();
    void wait_before_next_attempt();
    void flush();
    void begin_session();
    void announce();
    void farewell();

    const Settings settings_;
    Notes notes_;
    Outbox outbox_;
    UnitMessages messages_;  // the publisher thread's, once started
    CommandIntake intake_;
    BrokerSession session_;
    std::thread thread_;

    std::mutex mutex_;  // guards what the lines hand over
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<std::pair<std::size_t, std::shared_ptr<const runtime::UnitSnapshot>>> incoming_;
    std::optional<std::vector<BrokerUnit>> next_units_;  // set_units()'s, until the thread takes them

    // The publisher thread's own.
    std::vector<std::string> clears_;  // retained topics to clear with the next flush
    std::vector<Outgoing> made_;       // messages made, on their way into the outbox (keep())

    std::atomic<std::uint64_t> superseded_{0};
};

}  // namespace gateway_mqtt
