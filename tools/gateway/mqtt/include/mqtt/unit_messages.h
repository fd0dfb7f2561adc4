#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mqtt/messages.h"
#include "mqtt/outbox.h"
#include "mqtt/settings.h"
#include "runtime/unit_state.h"

namespace gateway_mqtt {

// What the broker is to hear of each unit, made from the snapshots the lines hand over: a
// state per record, its availability and each alarm as they change, its discovery configs,
// and what a broker that may have lost its retained messages is told again. It remembers
// what it made of each unit and knows no client: its owner puts the messages in the outbox
// or hands them to the session.
class UnitMessages {
public:
    // Units by their number (the gateway's, in snapshots); a unit without a name stands for
    // none. `settings` outlives it. Throws SettingsError as check() does.
    UnitMessages(const Settings& settings, std::vector<BrokerUnit> units);

    // Throws SettingsError when a unit's name cannot be a topic level, is the gateway's own
    // or is given twice.
    static void check(const std::vector<BrokerUnit>& units);

    // What a new list of units changes on the broker.
    struct Change {
        std::vector<BrokerUnit> gone;        // no longer there under its name
        std::vector<std::size_t> announced;  // new, or described otherwise: numbers in units()
    };
    // The units from now on, checked: a unit new or changed starts with nothing made.
    Change adopt(std::vector<BrokerUnit> units);
    const std::vector<BrokerUnit>& units() const { return units_; }

    // The messages unit `unit`'s snapshot makes at `now`, appended to `out`: its availability
    // when it changed, its state when the record is new, each alarm that changed with it.
    void update(std::size_t unit, std::shared_ptr<const runtime::UnitSnapshot> snapshot,
                std::chrono::steady_clock::time_point now, std::vector<Outgoing>& out);
    // A record grows old without a cycle to say so: each unit still online whose latest
    // record is stale at `now` is made offline.
    void age(std::chrono::steady_clock::time_point now, std::vector<Outgoing>& out);
    // A clean end: every unit offline.
    void farewell(std::vector<Outgoing>& out);

    // The retained discovery configs of every unit, or of unit `unit`.
    std::vector<Message> discovery() const;
    std::vector<Message> discovery(std::size_t unit) const;
    // Each unit's availability, state (with its own time) and alarms as last made, retained,
    // but for the topics in `delivered`, whose latest message the broker has already.
    std::vector<Message> republish(const std::set<std::string>& delivered) const;

private:
    struct Made {  // what the outbox holds or the broker has of a unit
        std::string availability;
        std::chrono::steady_clock::time_point record{};
        std::map<std::string, bool> alarms;
    };

    void make(std::size_t unit, const runtime::UnitSnapshot& snapshot, std::chrono::steady_clock::time_point now,
              std::vector<Outgoing>& out);

    const Settings& settings_;
    const Topics topics_;
    std::vector<BrokerUnit> units_;
    std::vector<std::shared_ptr<const runtime::UnitSnapshot>> latest_;
    std::vector<Made> made_;
};

}  // namespace gateway_mqtt
