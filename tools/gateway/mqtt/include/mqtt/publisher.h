#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/command_payloads.h"
#include "mqtt/messages.h"
#include "mqtt/outbox.h"
#include "mqtt/settings.h"
#include "runtime/unit_state.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway_mqtt {

// The gateway's MQTT client, on a thread of its own: the lines hand it each unit's
// snapshot after every cycle and never wait for the broker. Every message it makes of
// them (a state per cycle, each change of an alarm or of availability, each command's
// result) goes through the outbox, which keeps it on disk until the broker has it, and
// out in the order it was made: while no broker answers, while a session is lost with
// messages unacknowledged, across a restart of the gateway. It tries the brokers in turn
// with a doubling wait, in one persistent session, so that the broker keeps its
// subscriptions and the commands sent while it was away. Commands (when on) go to the
// handler, which queues them to the unit's line; their verdicts come back to be published.
class Publisher {
public:
    using Log = std::function<void(const std::string&)>;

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

    // Called on the publisher's thread with every command's outcome, refused or carried
    // out, as its result goes to the broker: what the gateway audits. Before start().
    using Outcomes = std::function<void(const std::string& topic, std::size_t unit, const std::string& what,
                                        const std::string& payload, const runtime::WriteResult& result)>;
    void audit_with(Outcomes audit) { audit_ = std::move(audit); }

    void start();
    // Publishes the gateway and its units offline, disconnects and joins.
    void stop();

    // The units from now on, numbered as for the constructor, from any thread (a reload):
    // a unit gone or renamed has every retained topic of its own cleared on the broker
    // (Home Assistant then drops its device), a unit added or changed is announced.
    // Throws SettingsError as the constructor does, nothing changed.
    void set_units(std::vector<BrokerUnit> units);
    // The name of unit `unit`, on the publisher's thread (in the command handler and the
    // outcomes' audit); empty for none.
    const std::string& unit_name(std::size_t unit) const;

    // The unit's snapshot after a cycle, from any thread (a line's); cheap and never
    // blocking on the broker.
    void update(std::size_t unit, std::shared_ptr<const runtime::UnitSnapshot> snapshot);

    bool connected() const { return session_up_; }
    Stats stats() const;

private:
    struct Outcome {
        std::size_t unit;
        std::string what;
        std::string payload;
        runtime::WriteResult result;
    };
    struct Published {  // what the outbox holds or the broker has of a unit
        std::string availability;
        std::chrono::steady_clock::time_point record{};
        std::map<std::string, bool> alarms;
    };

    static void check_units(const std::vector<BrokerUnit>& units);
    void set_client_up();
    void adopt(std::vector<BrokerUnit> units);
    void run();
    void collect();
    void wait_before_next_attempt();
    bool open_session();
    void close_session(const std::string& why);
    void flush();
    void resync();
    void republish();
    void make_unit_messages(std::size_t unit, const runtime::UnitSnapshot& snapshot);
    void make(Kind kind, std::chrono::system_clock::time_point time, std::string topic, std::string payload,
              bool retain);
    bool publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr,
                 std::optional<std::chrono::seconds> expiry = std::nullopt);
    void farewell();
    void note(const std::string& line);
    void failure(const std::string& why);
    const tools::Endpoint& broker() const { return settings_.brokers[broker_index_]; }
    std::string broker_text() const;
    void on_message(const mosquitto_message& message);
    void refuse(std::size_t unit, const std::string& what, const std::string& payload,
                const std::string& why);

    static void connect_callback(mosquitto*, void* self, int rc, int flags);
    static void disconnect_callback(mosquitto*, void* self, int rc);
    static void publish_callback(mosquitto*, void* self, int mid);
    static void message_callback(mosquitto*, void* self, const mosquitto_message* message);

    const Settings settings_;
    const Topics topics_;
    std::vector<BrokerUnit> units_;  // the publisher thread's, once started
    const CommandHandler commands_;
    const Log log_;
    Outcomes audit_;

    mosquitto* client_ = nullptr;
    std::thread thread_;

    std::mutex mutex_;  // guards what the lines and the command handler hand over
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<std::pair<std::size_t, std::shared_ptr<const runtime::UnitSnapshot>>> incoming_;
    std::deque<Outcome> outcomes_;
    std::vector<int> commands_waiting_;  // per unit
    std::optional<std::vector<BrokerUnit>> next_units_;  // set_units()'s, until the thread takes them

    // The publisher thread's own.
    Outbox outbox_;
    struct InFlight {
        Outbox::Id id;
        Kind kind;
        std::string topic;
    };
    std::unordered_map<int, InFlight> in_flight_;  // by message id
    // Topics whose message from the outbox this session's broker acknowledged: what a
    // republish need not send again.
    std::set<std::string> delivered_topics_;
    std::vector<std::shared_ptr<const runtime::UnitSnapshot>> latest_;
    std::vector<Published> published_;
    std::vector<std::string> clears_;  // command topics to clear with the next flush
    std::size_t broker_index_ = 0;
    bool socket_open_ = false;
    bool resync_ = false;
    bool republish_ = false;  // the broker had no session of the gateway's: it may hold nothing
    bool refused_ = false;  // the broker refused this attempt's connection
    std::chrono::steady_clock::time_point attempt_started_{};
    std::int64_t unacknowledged_ = 0;
    std::chrono::milliseconds backoff_;
    std::string last_failure_;

    std::atomic<bool> session_up_{false};
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::uint64_t> connects_{0};
    std::atomic<std::uint64_t> superseded_{0};
    std::atomic<std::uint64_t> commands_received_{0};
    std::array<std::atomic<std::uint64_t>, kinds.size()> delivered_{};
};

}  // namespace gateway_mqtt
