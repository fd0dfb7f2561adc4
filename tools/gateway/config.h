#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "config_keys.h"
#include "http/settings.h"
#include "mqtt/settings.h"
#include "runtime/schedule.h"
#include "modbus_line/modbus_link.h"

namespace gateway {

// One unit on a line: its address, its device id for the plug-in, the name it is known
// by (in URLs, metrics and history files) and the plug-in's own configuration.
// A unit's own pause, longer than its line's, is in its line's link settings.
struct UnitConfig {
    std::string name;
    int slave = modbus_line::default_slave;
    unsigned device_id = 0;
    Json::Value plugin_config;  // with the host key modbus.slave set to `slave`
    runtime::BackOff back_off;  // the line's unless the unit has its own
    // Its values are stale once its latest record is older: the line's unless it has its own.
    std::chrono::milliseconds stale_after = runtime::default_stale_after(runtime::default_poll_interval);
};

struct LineConfig {
    std::string name;
    modbus_line::LinkSettings link;
    // From the start of one round of the line's units to the start of the next.
    std::chrono::milliseconds poll_interval = runtime::default_poll_interval;
    runtime::BackOff back_off;  // for its units
    // For its units: runtime::default_stale_after(poll_interval) unless configured.
    std::optional<std::chrono::seconds> stale_after;
    std::vector<UnitConfig> units;
    Json::Value source;  // the line as the file gives it: what a reload compares
};

struct GatewayConfig {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8031;
    std::string token_file;      // the one write token of older configurations
    std::string tokens_file;     // named tokens with their scopes; with neither, writes are off
    // Whether reading the API, the page's data and /metrics takes a token.
    enum class ReadAccess { open, token } read_access = ReadAccess::open;
    std::string audit_file;      // empty: the audit goes to the log alone
    std::uint64_t audit_max_bytes = 8 * 1024 * 1024;
    std::string history_folder;  // empty: no history files
    // What the gateway keeps across restarts (the MQTT outbox); empty: nothing.
    std::string state_folder;
    int retention_days = 30;     // 0 keeps every day
    std::string page_folder;     // empty: the page installed with the program
    std::string plugin;          // empty: the plug-in installed with the program
    // The longest a write (HTTP or MQTT) may wait for its unit's line before it is
    // refused unsent.
    std::chrono::milliseconds write_deadline{10000};
    HttpLimits http;  // the "http" section
    std::optional<TlsFiles> tls;  // set: HTTPS only
    // Plain HTTP on an address other machines reach: the token would cross the network
    // as it is, so only when asked for.
    bool insecure_http = false;
    std::vector<LineConfig> lines;
    std::optional<gateway_mqtt::Settings> mqtt;  // none: no broker
    Json::Value source;  // the configuration as the file gives it

    std::size_t unit_count() const;
};

// Reads a configuration from its JSON value. Every fault is one line in `errors`,
// "KEY: what is wrong" with KEY written as in the file (lines[0].units[2].slave).
GatewayConfig parse_config(const Json::Value& root, std::vector<std::string>& errors);

// Reads and parses the file at `path`; a file that cannot be read or is not JSON is
// one error naming the file.
GatewayConfig load_config(const std::string& path, std::vector<std::string>& errors);

// The files and folders `config` names, each checked as the gateway will use it, with
// nothing made: the audit file (appended to, set aside beside itself), the history
// folder (made when missing), the state folder and the page folder (there). Each fault
// is one line in `faults`, "history_folder: cannot make ...".
void check_files(const GatewayConfig& config, std::vector<std::string>& faults);

// The configuration's keys, a table a section: what the reader takes, what --help lists
// and which keys a reload leaves for a restart.
const tools::ConfigTable& config_keys();

// The keys of `running` that differ in `next` and that config_keys() marks as taking a
// restart (where the server listens and how, the plug-in, the files kept open, the
// broker). A reload leaves them as they are.
std::vector<std::string> needs_restart(const GatewayConfig& running, const GatewayConfig& next);

// The configuration key of unit `unit` of line `line`: "lines[1].units[0]".
std::string unit_key(std::size_t line, std::size_t unit);

// The key of the file of named tokens: "tokens_file".
const std::string& tokens_file_key();

// The plug-in `config` loads: its "plugin", else the one installed with the program.
std::string plugin_path(const GatewayConfig& config);
// The plug-in's fault `what` as a line naming its key ("plugin: ...", "the plug-in: ..."
// where the configuration names none).
std::string plugin_fault(const GatewayConfig& config, const std::string& what);
// The plug-in refusing the configuration of unit `unit` of line `line`:
// "lines[1].units[0].config: ...".
std::string unit_config_fault(std::size_t line, std::size_t unit, const std::string& what);

}  // namespace gateway
