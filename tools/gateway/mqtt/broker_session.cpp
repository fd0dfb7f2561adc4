#include "mqtt/broker_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "tcp_probe.h"

namespace gateway_mqtt {
namespace {

constexpr int qos = 1;
// How long one turn of the client's loop waits for the socket: the longest a new
// message waits before it goes out.
constexpr int loop_wait_ms = 20;
// What the client itself sends unacknowledged at once (MQTT 3.1.1 has no receive maximum).
constexpr int client_in_flight = 64;
// A broker that does not take the connection in this time is given up for the next: a
// link that drops packets would otherwise hold the attempt for the system's minutes.
constexpr std::chrono::seconds connect_wait{5};
// The same for its answer to the gateway's CONNECT.
constexpr std::chrono::seconds connack_wait{10};
// How long a clean end gives the broker to take what waits.
constexpr std::chrono::seconds farewell_wait{2};

std::once_flag library_ready;

// What follows a failed MQTT 5 connection that a broker of 3.1.1 alone would make.
std::string v311_hint(const Settings& settings)
{
    if (settings.protocol != Settings::Protocol::v5) return "";
    return "; the broker may speak only MQTT 3.1.1: for it, set " + v311_setting() + " in the mqtt section";
}

std::string error_text(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    // libmosquitto has no text of its own for it: a link that went silent.
    if (rc == MOSQ_ERR_KEEPALIVE) return "no answer within the keepalive";
    return mosquitto_strerror(rc);
}

}  // namespace

BrokerSession::BrokerSession(const Settings& settings, Outbox& outbox, Notes& notes, OnMessage on_message)
    : settings_(settings),
      topics_(settings),
      outbox_(outbox),
      notes_(notes),
      on_message_(std::move(on_message)),
      backoff_(settings.reconnect_min),
      delivery_(outbox, settings.message_expiry)
{
    if (settings_.brokers.empty()) throw SettingsError("mqtt: no broker to reach");
    std::call_once(library_ready, [] { mosquitto_lib_init(); });
    // Not a clean session: the broker keeps the subscriptions and what is queued for them.
    client_ = mosquitto_new(settings_.client_id.c_str(), false, this);
    if (client_ == nullptr) throw std::runtime_error("mqtt: cannot make a client: " + error_text(MOSQ_ERR_ERRNO));
    try {
        set_client_up();
    } catch (...) {
        mosquitto_destroy(client_);
        throw;
    }
}

BrokerSession::~BrokerSession() { mosquitto_destroy(client_); }

// Everything the client is told before it connects; again after each lost session, as
// the client is then made anew so that it resends nothing the outbox resends.
void BrokerSession::set_client_up()
{
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                         settings_.protocol == Settings::Protocol::v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_with_flags_callback_set(client_, &BrokerSession::connect_callback);
    mosquitto_disconnect_callback_set(client_, &BrokerSession::disconnect_callback);
    mosquitto_publish_callback_set(client_, &BrokerSession::publish_callback);
    mosquitto_message_callback_set(client_, &BrokerSession::message_callback);
    const std::string will = topics_.gateway_availability();
    int rc = mosquitto_will_set(client_, will.c_str(), static_cast<int>(std::strlen(offline)), offline, qos, true);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_max_inflight_messages_set(client_, client_in_flight);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty())
        rc = mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                       settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !settings_.ca_file.empty()) {
        rc = mosquitto_tls_set(client_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mqtt: cannot set the client up: " + error_text(rc));
}

std::string BrokerSession::broker_text() const { return tools::endpoint_text(broker()); }

void BrokerSession::next_broker() { broker_index_ = (broker_index_ + 1) % settings_.brokers.size(); }

std::chrono::milliseconds BrokerSession::next_wait()
{
    const std::chrono::milliseconds wait = backoff_;
    backoff_ = std::min(backoff_ * 2, settings_.reconnect_max);
    return wait;
}

bool BrokerSession::connect()
{
    attempt_started_ = std::chrono::steady_clock::now();
    refused_ = false;
    const tools::Endpoint& b = broker();
    // The client's own connect would wait for the system's timeout on a link that drops
    // packets, with the publisher's stop held up behind it.
    if (const std::string why = tcp_answers(b.host, b.port, connect_wait); !why.empty()) {
        notes_.failure("cannot reach the broker at " + broker_text() + ": " + why);
        next_broker();
        return false;
    }
    mosquitto_property* properties = nullptr;
    if (settings_.protocol == Settings::Protocol::v5)
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(settings_.session_expiry.count()));
    const int rc = mosquitto_connect_bind_v5(client_, b.host.c_str(), b.port,
                                             static_cast<int>(settings_.keepalive.count()), nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        notes_.failure("cannot reach the broker at " + broker_text() + ": " + error_text(rc));
        next_broker();
        return false;
    }
    socket_open_ = true;
    return true;
}

BrokerSession::Turn BrokerSession::turn()
{
    const int rc = mosquitto_loop(client_, loop_wait_ms, 1);
    const bool was_up = up_;
    // A broker of MQTT 3.1.1 alone may drop an MQTT 5 CONNECT unanswered, or answer it
    // in a form the client cannot read.
    const bool unanswered = !was_up && (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL);
    if (rc != MOSQ_ERR_SUCCESS)
        close(was_up ? "lost the broker at " + broker_text() + ": " + error_text(rc)
                     : error_text(rc) + (unanswered ? v311_hint(settings_) : ""));
    else if (!up_ && std::chrono::steady_clock::now() - attempt_started_ > connack_wait)
        close("no answer to the connection in " + std::to_string(connack_wait.count()) + " s");
    if (socket_open_) return Turn::going;
    return was_up ? Turn::lost : Turn::failed;
}

// Whatever the outbox handed out and the broker did not acknowledge goes out again in
// the next session, and the client is made anew so that it does not resend it too.
void BrokerSession::close(const std::string& why)
{
    const bool was_up = up_;
    const std::string at = broker_text();
    socket_open_ = false;
    up_ = false;
    delivery_.lost();
    unacknowledged_ = 0;
    next_broker();
    const int rc = mosquitto_reinitialise(client_, settings_.client_id.c_str(), false, this);
    try {
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mqtt: cannot make the client anew: " + error_text(rc));
        set_client_up();
    } catch (const std::exception& e) {
        notes_.note(e.what());
    }
    if (was_up)
        notes_.failure(why);
    else if (!refused_)  // a refusal was said already
        notes_.failure("no session with the broker at " + at + ": " + why);
}

void BrokerSession::connect_callback(mosquitto* /*client*/, void* self, int rc, int flags)
{
    auto& s = *static_cast<BrokerSession*>(self);
    if (rc != 0) {
        s.refused_ = true;
        // The broker closes the connection after refusing it; the loop then tries again.
        s.notes_.failure("the broker at " + s.broker_text() + " refused the connection: " +
                         (s.settings_.protocol == Settings::Protocol::v5 ? mosquitto_reason_string(rc)
                                                                          : mosquitto_connack_string(rc)) +
                         (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ? v311_hint(s.settings_) : ""));
        return;
    }
    s.up_ = true;
    ++s.connects_;
    s.backoff_ = s.settings_.reconnect_min;
    s.notes_.recovered();
    s.unacknowledged_ = 0;
    s.begun_ = true;
    // Without the gateway's session the broker may have lost what it retained as well.
    const bool session_kept = (flags & 1) != 0;
    s.republish_ = !session_kept;
    s.delivered_topics_.clear();
    // QoS 0: a birth message sent while the gateway is away is not worth queuing, as a
    // new session announces everything anyway.
    if (!s.settings_.discovery_prefix.empty() && !s.settings_.status_topic.empty())
        mosquitto_subscribe(s.client_, nullptr, s.settings_.status_topic.c_str(), 0);
    s.notes_.note("connected to the broker at " + s.broker_text() + " (MQTT " + protocol_name(s.settings_.protocol) +
                  (s.settings_.ca_file.empty() ? "" : ", TLS") + (session_kept ? ", session kept)" : ", new session)"));
}

// The loop's own result tells the same, and close() says it.
void BrokerSession::disconnect_callback(mosquitto* /*client*/, void* /*self*/, int /*rc*/) {}

void BrokerSession::publish_callback(mosquitto* /*client*/, void* self, int mid)
{
    auto& s = *static_cast<BrokerSession*>(self);
    if (s.unacknowledged_ > 0) --s.unacknowledged_;
    const std::optional<std::string> topic = s.delivery_.acknowledged(mid);
    if (topic && s.republish_) s.delivered_topics_.insert(*topic);
}

void BrokerSession::message_callback(mosquitto* /*client*/, void* self, const mosquitto_message* message)
{
    auto& s = *static_cast<BrokerSession*>(self);
    if (message == nullptr) return;
    if (message->topic != nullptr && !s.settings_.status_topic.empty() && s.settings_.status_topic == message->topic) {
        s.heard_status(*message);
        return;
    }
    if (s.on_message_) s.on_message_(*message);
}

// Home Assistant online again: it may have found nothing retained (a broker that hands
// retained messages to no wildcard subscription), so the session is announced again and,
// once the outbox is through, the units' messages republished. A retained status is an
// old one, handed over with the subscription.
void BrokerSession::heard_status(const mosquitto_message& message)
{
    const std::string payload(static_cast<const char*>(message.payload), static_cast<std::size_t>(message.payloadlen));
    if (message.retain || payload != home_assistant_online) return;
    birth_ = true;
    republish_ = true;
    delivered_topics_.clear();
    notes_.note("Home Assistant is online (" + settings_.status_topic +
                "): discovery and every unit's messages published again");
}

bool BrokerSession::birth_heard()
{
    const bool birth = birth_;
    birth_ = false;
    return birth;
}

bool BrokerSession::begun()
{
    const bool begun = begun_;
    begun_ = false;
    return begun;
}

std::set<std::string> BrokerSession::republishing()
{
    republish_ = false;
    std::set<std::string> delivered;
    delivered.swap(delivered_topics_);
    return delivered;
}

bool BrokerSession::publish(const Message& message)
{
    return publish(message.topic, message.payload, message.retain, nullptr, std::nullopt);
}

bool BrokerSession::say_online() { return publish({topics_.gateway_availability(), online, true}); }

bool BrokerSession::publish(const std::string& topic, const std::string& payload, bool retain, int* mid,
                            std::optional<std::chrono::seconds> expiry)
{
    mosquitto_property* properties = nullptr;
    if (expiry)
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(expiry->count()));
    const int rc = mosquitto_publish_v5(client_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        qos, retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        close("cannot publish: " + error_text(rc));
        return false;
    }
    ++unacknowledged_;
    ++messages_;
    return true;
}

bool BrokerSession::deliver()
{
    return delivery_.deliver([this](const Message& m, std::optional<std::chrono::seconds> expiry, int& mid) {
        return publish(m.topic, m.payload, m.retain, &mid, expiry);
    });
}

void BrokerSession::subscribe(const std::string& filter, std::optional<int> v5_options)
{
    if (v5_options)
        mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), qos, *v5_options, nullptr);
    else
        mosquitto_subscribe(client_, nullptr, filter.c_str(), qos);
}

void BrokerSession::unsubscribe(const std::string& filter) { mosquitto_unsubscribe(client_, nullptr, filter.c_str()); }

// Gives the broker a moment to take what waits, the units' farewell among it, before the
// connection closes.
void BrokerSession::farewell(const std::function<void()>& flush)
{
    const auto deadline = std::chrono::steady_clock::now() + farewell_wait;
    const auto leave = [&] {
        if (!up_) return;
        while (up_ && std::chrono::steady_clock::now() < deadline) {
            flush();
            if (!up_ || (outbox_.waiting() == 0 && unacknowledged_ == 0)) break;
            if (mosquitto_loop(client_, loop_wait_ms, 1) != MOSQ_ERR_SUCCESS) return;
        }
        if (!up_ || !publish({topics_.gateway_availability(), offline, true})) return;
        while (unacknowledged_ > 0 && std::chrono::steady_clock::now() < deadline)
            if (mosquitto_loop(client_, loop_wait_ms, 1) != MOSQ_ERR_SUCCESS) break;
    };
    leave();
    if (socket_open_) mosquitto_disconnect(client_);
    socket_open_ = false;
    up_ = false;
}

}  // namespace gateway_mqtt
