#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "mqtt/messages.h"
#include "mqtt/notes.h"
#include "mqtt/outbox.h"
#include "mqtt/outbox_delivery.h"
#include "mqtt/settings.h"

struct mosquitto;
struct mosquitto_message;

namespace gateway_mqtt {

// The gateway's session with its broker, through one libmosquitto client: the client set
// up (protocol, credentials, TLS, the gateway's last will), the brokers tried in turn with
// a doubling wait, each probed first so that one that drops packets holds nothing up, one
// persistent session that survives the gateway's absence, the outbox delivered through
// it. It tells its owner when a session begins and whether the broker kept the
// gateway's: without it the broker may hold nothing, and what it retained is to be
// published again; the same when Home Assistant says it is online (its birth message).
//
// Not thread-safe, but for up() and the figures: its owner's thread alone uses it.
class BrokerSession {
public:
    using OnMessage = std::function<void(const mosquitto_message&)>;

    // Messages the broker delivers go to `on_message`; `settings`, `outbox` and `notes`
    // outlive the session. Throws SettingsError without a broker, std::runtime_error when
    // the client cannot be made.
    BrokerSession(const Settings& settings, Outbox& outbox, Notes& notes, OnMessage on_message);
    ~BrokerSession();
    BrokerSession(const BrokerSession&) = delete;
    BrokerSession& operator=(const BrokerSession&) = delete;

    bool open() const { return socket_open_; }  // connected, or waiting for the broker's answer
    bool up() const { return up_; }             // the broker accepted the session

    // How long to wait before the next attempt: doubling from the least to the most, the
    // least again once a session began.
    std::chrono::milliseconds next_wait();
    // One attempt at the broker whose turn it is; false, said, when it cannot be reached.
    bool connect();
    // How one turn of the client's loop ended: the connection goes on; a session was lost
    // (the next broker is tried at once); an attempt failed (the next one waits).
    enum class Turn { going, lost, failed };
    Turn turn();

    // True once for each session the broker accepted: what a new session needs goes first.
    bool begun();
    // True once each time Home Assistant said on its status topic that it is online: it is
    // to be told of the gateway and its units again (the republish is then due too).
    bool birth_heard();
    // Whether the broker had no session of the gateway's, so that what it retained is to
    // be published again once the outbox is through.
    bool republish_due() const { return republish_; }
    // The republish begun: the topics whose latest message this session delivered from
    // the outbox, which need not be sent again.
    std::set<std::string> republishing();

    // False, the session closed and said, when the client cannot take it.
    bool publish(const Message& message);
    // The gateway's own availability, online for this session.
    bool say_online();
    // The outbox's messages waiting (OutboxDelivery); false when the session closed or the
    // outbox failed.
    bool deliver();

    // Over MQTT 5 with `v5_options`, over 3.1.1 without.
    void subscribe(const std::string& filter, std::optional<int> v5_options);
    void unsubscribe(const std::string& filter);

    // A clean end: for a moment `flush` hands the broker what waits, then the gateway says
    // it is offline; the connection closes.
    void farewell(const std::function<void()>& flush);

    std::uint64_t messages() const { return messages_; }  // handed to the broker
    std::uint64_t connects() const { return connects_; }  // sessions the broker accepted
    // Messages of the outbox the broker acknowledged, each once, by Kind.
    std::array<std::uint64_t, kinds.size()> delivered() const { return delivery_.delivered(); }

private:
    void set_client_up();
    void close(const std::string& why);
    bool publish(const std::string& topic, const std::string& payload, bool retain, int* mid,
                 std::optional<std::chrono::seconds> expiry);
    const tools::Endpoint& broker() const { return settings_.brokers[broker_index_]; }
    std::string broker_text() const;
    void next_broker();

    static void connect_callback(mosquitto*, void* self, int rc, int flags);
    static void disconnect_callback(mosquitto*, void* self, int rc);
    static void publish_callback(mosquitto*, void* self, int mid);
    static void message_callback(mosquitto*, void* self, const mosquitto_message* message);
    void heard_status(const mosquitto_message& message);

    const Settings& settings_;
    const Topics topics_;
    const Outbox& outbox_;  // what waits, for the farewell
    Notes& notes_;
    const OnMessage on_message_;

    mosquitto* client_ = nullptr;
    std::size_t broker_index_ = 0;
    bool socket_open_ = false;
    bool begun_ = false;
    bool birth_ = false;  // Home Assistant said it is online
    bool republish_ = false;  // the broker had no session of the gateway's: it may hold nothing
    bool refused_ = false;    // the broker refused this attempt's connection
    std::chrono::steady_clock::time_point attempt_started_{};
    std::chrono::milliseconds backoff_;
    std::int64_t unacknowledged_ = 0;

    OutboxDelivery delivery_;
    // Topics whose message from the outbox this session's broker acknowledged.
    std::set<std::string> delivered_topics_;

    std::atomic<bool> up_{false};
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::uint64_t> connects_{0};
};

}  // namespace gateway_mqtt
