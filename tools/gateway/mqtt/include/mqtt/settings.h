#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "config_keys.h"
#include "parsers.h"

namespace gateway_mqtt {

// A setting that cannot be used; the message is one line that names it.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the gateway reaches its broker and what it publishes there.
inline constexpr char default_broker_host[] = "localhost";
inline constexpr int default_broker_port = 1883;
// A broker in "hosts": HOST:PORT, the port MQTT's own unless given.
constexpr tools::EndpointForm broker_form{tools::port_range, default_broker_port, nullptr};

struct Settings {
    // Tried in turn, the next one after each failed attempt or lost session: nodes of one
    // clustered broker, which share the gateway's session.
    std::vector<tools::Endpoint> brokers{{default_broker_host, default_broker_port}};
    std::string client_id = "hr31vnt-gateway";
    std::string prefix = "hr31vnt";                  // PREFIX/UNIT/...
    std::string discovery_prefix = "homeassistant";  // empty: no discovery configs
    // Where Home Assistant says it is online (its birth message), whereupon it is told
    // everything again: a broker may have handed it nothing retained. Empty: not listened to.
    std::string status_topic = "homeassistant/status";
    // What every unit's device suggests as its Home Assistant area (one a site), and its
    // manufacturer; empty: none.
    std::string area;
    std::string manufacturer;
    std::string username;
    std::string password;  // read from password_file; never logged
    std::string ca_file;   // set: TLS, the broker's certificate checked against it
    bool commands = false;  // off unless the configuration turns them on
    // MQTT 5 lets the gateway see a command's retain flag as it was published; brokers of
    // 3.1.1 alone clear it on live delivery, so there every command topic is cleared
    // after a command instead.
    enum class Protocol { v5, v311 } protocol = Protocol::v5;
    std::chrono::seconds keepalive{30};
    // Waits between attempts to reach the broker: doubling from the least to the most.
    std::chrono::milliseconds reconnect_min{500};
    std::chrono::milliseconds reconnect_max{30000};
    // How long the broker keeps the gateway's session (its subscriptions and the commands
    // queued for it) while it is away: MQTT 5's session expiry; MQTT 3.1.1 brokers keep a
    // session that is not clean until they are told otherwise.
    std::chrono::seconds session_expiry{24 * 3600};
    // MQTT 5: how long a message is worth delivering, counted from the time it stands
    // for: a message sent late from the outbox goes with what is left of it (the broker
    // drops it for a subscriber away longer, a retained one included), one older is not
    // sent at all. Zero: for ever.
    std::chrono::seconds message_expiry{0};
    // Every message on its way to the broker waits in the outbox: a file of the state
    // folder that outlives a restart (empty: a temporary one that does not), bounded.
    std::string outbox_file;
    std::uint64_t outbox_bytes = std::uint64_t{64} * 1024 * 1024;
    // The outbox's file is synced to its disk at most this long after each write: what a
    // power cut can lose. Zero: after every message, which then waits for the disk.
    std::chrono::seconds outbox_sync{5};
    // "all": every state made while the broker is away is sent once it is back; "latest":
    // only each unit's newest.
    enum class OutboxKeep { all, latest } outbox_keep = OutboxKeep::all;
};

// The outbox's file in the state folder.
inline constexpr char outbox_file_name[] = "mqtt-outbox";

// What the configuration may set them to.
constexpr tools::Range keepalive_seconds_range{5, 3600};
constexpr tools::Range reconnect_max_seconds_range{1, 3600};
// Under 2 GiB: the outbox's file offsets are those of the 32-bit target's files.
constexpr tools::Range outbox_mb_range{1, 2047};
// Longer would bound little: the kernel writes back what is half a minute old anyway.
constexpr tools::Range outbox_sync_seconds_range{0, 30};
constexpr tools::Range session_expiry_seconds_range{60, 4294967295};
constexpr tools::Range message_expiry_seconds_range{0, 4294967295};

// "5" or "3.1.1", as the configuration and the help text write it.
const char* protocol_name(Settings::Protocol protocol);
// The setting for a broker of MQTT 3.1.1 alone, as the configuration writes it:
// "protocol": "3.1.1".
std::string v311_setting();
// "all" or "latest".
const char* outbox_keep_name(Settings::OutboxKeep keep);
// The brokers as the log and the help text write them: "a:1883, b:1883".
std::string brokers_text(const std::vector<tools::Endpoint>& brokers);

// The keys of the "mqtt" section; a restart takes a change to any.
const tools::ConfigTable& settings_keys();

// Reads the "mqtt" object of the gateway's configuration, whose key is `key` ("mqtt"),
// as the rest of the configuration is read: every fault is one line in `faults` naming
// its key ("mqtt.port: must be a whole number from 1 to 65535"), and what is at fault
// keeps its default. The password file is read here: its first line is the password.
Settings read_settings(const Json::Value& section, const std::string& key,
                       std::vector<std::string>& faults);

// True when `name` can stand as one topic level and in discovery ids: the names of
// lines and units (tools::usable_name).
using tools::usable_name;

}  // namespace gateway_mqtt
