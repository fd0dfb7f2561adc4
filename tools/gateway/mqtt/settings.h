#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <json/value.h>

namespace gateway_mqtt {

// A setting that cannot be used; the message is one line that names the key.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the gateway reaches its broker and what it publishes there.
struct Settings {
    std::string host = "localhost";
    int port = 1883;
    std::string client_id = "hr31vnt-gateway";
    std::string prefix = "hr31vnt";                  // PREFIX/UNIT/...
    std::string discovery_prefix = "homeassistant";  // empty: no discovery configs
    std::string username;
    std::string password;  // read from password_file; never logged
    std::string ca_file;   // set: TLS, the broker's certificate checked against it
    bool commands = false;  // off unless the configuration turns them on
    std::chrono::seconds keepalive{30};
    // Waits between attempts to reach the broker: doubling from the least to the most.
    std::chrono::milliseconds reconnect_min{500};
    std::chrono::milliseconds reconnect_max{30000};
};

// Reads the "mqtt" object of the gateway's configuration; `where` is its key path, for
// messages ("mqtt"). Throws SettingsError naming the key at fault. The password file is
// read here: its first line is the password.
Settings read_settings(const Json::Value& section, const std::string& where = "mqtt");

// True when `name` can stand as one topic level and in discovery ids: ASCII letters,
// digits, '-' and '_', 1 to 64 characters.
bool usable_name(const std::string& name);

}  // namespace gateway_mqtt
