#include "config.h"

#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "api/tokens.h"
#include "audit.h"
#include "config_file.h"
#include "config_reader.h"
#include "device_defaults.h"
#include "file_checks.h"
#include "http_config.h"
#include "line_config.h"
#include "runtime/plugin.h"
#include "whole_file.h"

namespace gateway {
namespace {

using tools::ConfigSection;
using namespace tools::key_rows;

// Where the gateway's HTTP server listens: HOST:PORT, port 0 for any free one.
constexpr tools::EndpointForm listen_form{tools::listen_port_range, std::nullopt, nullptr};
constexpr tools::Range retention_days_range{0, 36500};  // a century
constexpr tools::Range write_deadline_ms_range{100, 600000};
constexpr tools::Range audit_max_bytes_range{65536, 1LL << 30};

using ReadAccess = GatewayConfig::ReadAccess;
struct ReadAccessName {
    ReadAccess access;
    const char* name;
};
constexpr ReadAccessName read_access_names[] = {{ReadAccess::open, "open"}, {ReadAccess::token, "token"}};

const char* read_access_name(ReadAccess access)
{
    for (const ReadAccessName& a : read_access_names)
        if (a.access == access) return a.name;
    return "";
}

tools::Parsed<ReadAccess> parse_read_access(const std::string& text)
{
    for (const ReadAccessName& a : read_access_names)
        if (text == a.name) return tools::Parsed<ReadAccess>::good(a.access);
    return tools::Parsed<ReadAccess>::broken("must be " + tools::quoted(read_access_name(ReadAccess::open)) + " or " +
                                             tools::quoted(read_access_name(ReadAccess::token)));
}

// The top level. A reload takes the token files, read access, the page and the write
// deadline, and the lines; the rest is the server, the files the gateway keeps open and
// the broker, as they were made at the start.
struct GatewayKeys {
    const GatewayConfig d;
    const Key listen{"listen", Kind::form, restart,
                     "\"HOST:PORT\" to serve HTTP on; an address other machines reach takes \"tls\" or "
                     "\"insecure_http\"",
                     tools::quoted(tools::endpoint_text({d.listen_host, d.listen_port})) +
                         "; port 0: any free port, shown in the ready line"};
    const Key tls{"tls", Kind::object, restart, "HTTPS only, TLS 1.2 and later", "none: HTTP", std::nullopt,
                  optional, &tls_keys()};
    const Key insecure_http{"insecure_http", Kind::flag, restart,
                            "true: plain HTTP on an address other than loopback, tokens crossing the network in "
                            "clear",
                            tools::flag_text(d.insecure_http)};
    const Key token_file{"token_file", Kind::text, takes,
                         std::string("file holding one token, named ") + TokenStore::legacy_name +
                             ", of scope write",
                         ""};
    const Key tokens_file{"tokens_file", Kind::text, takes,
                          "file of named tokens, one a line: NAME SCOPE TOKEN, SCOPE read or write (write may "
                          "read too), TOKEN as sent or \"sha256:\" and its digest (printf %s TOKEN | sha256sum); "
                          "'#' starts a comment. With neither file writes are off",
                          ""};
    const Key read_access{"read_access", Kind::form, takes,
                          tools::quoted(read_access_name(ReadAccess::open)) + ": the units and /metrics for anyone; " +
                              tools::quoted(read_access_name(ReadAccess::token)) +
                              ": for a token of either scope (the page and /healthz stay open)",
                          tools::quoted(read_access_name(d.read_access))};
    const Key audit_file{"audit_file", Kind::text, restart,
                         "every write attempt, one JSON line each, also in the log; set aside as FILE.1 to FILE." +
                             number(Audit::files_set_aside) +
                             " at each new day and at a quarter of audit_max_bytes, removed after retention_days",
                         "none: the log alone"};
    const Key audit_max_bytes{"audit_max_bytes", Kind::whole, restart, "the audit files together",
                              number(static_cast<long long>(d.audit_max_bytes)), audit_max_bytes_range};
    const Key history_folder{"history_folder", Kind::text, restart, "folder of the history files",
                             "none: no history"};
    // The outbox's file cannot move under a running publisher.
    const Key state_folder{"state_folder", Kind::text, restart, "what outlives a restart: the MQTT outbox",
                           "none: the outbox goes with the process"};
    const Key retention_days{"retention_days", Kind::whole, restart, "days of history kept, today included",
                             number(d.retention_days) + "; 0 keeps all", retention_days_range};
    const Key page_folder{"page_folder", Kind::text, takes, "the page's files", "the page installed with the program"};
    const Key plugin{"plugin", Kind::text, restart, "the plug-in to load", "hr31vnt.so installed with the program"};
    const Key write_deadline_ms{"write_deadline_ms", Kind::whole, takes,
                                "the longest a write (HTTP or MQTT) waits for its unit's line; longer, or once its "
                                "HTTP client has gone, it is refused unsent",
                                number(d.write_deadline.count()), write_deadline_ms_range};
    const Key http{"http", Kind::object, restart, "what the server takes from clients", "", std::nullopt,
                   optional, &http_keys()};
    const Key mqtt{"mqtt", Kind::object, restart, "the units on an MQTT broker", "none: no broker", std::nullopt,
                   optional, &gateway_mqtt::settings_keys()};
    const Key lines{"lines", Kind::array, takes, "array of lines, each", "", std::nullopt, optional,
                    &line_keys()};
    const tools::ConfigTable table{{&listen, &tls, &insecure_http, &token_file, &tokens_file, &read_access,
                                    &audit_file, &audit_max_bytes, &history_folder, &state_folder, &retention_days,
                                    &page_folder, &plugin, &write_deadline_ms, &http, &mqtt, &lines}};
};

const GatewayKeys& keys()
{
    static const GatewayKeys keys;
    return keys;
}

}  // namespace

const tools::ConfigTable& config_keys() { return keys().table; }

std::size_t GatewayConfig::unit_count() const
{
    std::size_t count = 0;
    for (const LineConfig& line : lines) count += line.units.size();
    return count;
}

std::string unit_key(std::size_t line, std::size_t unit)
{
    return line_unit_key(keys().lines.name + "[" + std::to_string(line) + "]", unit);
}

const std::string& tokens_file_key() { return keys().tokens_file.name; }

std::string plugin_path(const GatewayConfig& config)
{
    return config.plugin.empty() ? runtime::default_plugin_path() : config.plugin;
}

std::string plugin_fault(const GatewayConfig& config, const std::string& what)
{
    return (config.plugin.empty() ? "the plug-in: " : keys().plugin.name + ": ") + what;
}

std::string unit_config_fault(std::size_t line, std::size_t unit, const std::string& what)
{
    return unit_key(line, unit) + "." + unit_config_name() + ": " + what;
}

GatewayConfig parse_config(const Json::Value& root, std::vector<std::string>& errors)
{
    const GatewayKeys& k = keys();
    GatewayConfig config;
    ConfigSection top(root, "", k.table, errors);
    if (!root.isObject()) return config;
    config.source = root;

    tools::Endpoint listen;
    if (top.setting(k.listen, listen,
                    [](const std::string& text) { return tools::parse_endpoint(text, listen_form); })) {
        config.listen_host = listen.host;
        config.listen_port = listen.port;
    }
    top.text(k.token_file, config.token_file);
    top.text(k.tokens_file, config.tokens_file);
    if (top.setting(k.read_access, config.read_access, parse_read_access) &&
        config.read_access == ReadAccess::token && config.token_file.empty() && config.tokens_file.empty())
        top.fault(k.read_access, tools::quoted(read_access_name(ReadAccess::token)) + " takes " + k.tokens_file.name +
                                     " or " + k.token_file.name);
    top.text(k.audit_file, config.audit_file);
    top.whole(k.audit_max_bytes, config.audit_max_bytes);
    top.text(k.history_folder, config.history_folder);
    top.text(k.state_folder, config.state_folder);
    top.whole(k.retention_days, config.retention_days);
    top.text(k.page_folder, config.page_folder);
    top.text(k.plugin, config.plugin);
    top.duration(k.write_deadline_ms, config.write_deadline);
    if (const Json::Value* http = top.member(k.http)) config.http = read_http_limits(*http, top.key(k.http), errors);
    if (const Json::Value* tls = top.member(k.tls)) config.tls = read_tls(*tls, top.key(k.tls), errors);
    top.flag(k.insecure_http, config.insecure_http);
    if (!config.tls && !config.insecure_http && !is_loopback(config.listen_host))
        top.fault(k.listen, "\"" + config.listen_host + "\" is no loopback address: serving it takes \"" + k.tls.name +
                                "\", or \"" + k.insecure_http.name +
                                "\": true to send tokens over the network in clear");
    if (const Json::Value* mqtt = top.member(k.mqtt)) {
        config.mqtt = gateway_mqtt::read_settings(*mqtt, top.key(k.mqtt), errors);
        if (!config.state_folder.empty())
            config.mqtt->outbox_file = config.state_folder + "/" + gateway_mqtt::outbox_file_name;
    }

    const Json::Value* lines = top.member(k.lines);
    if (lines == nullptr || !lines->isArray() || lines->empty()) {
        top.fault(k.lines, "must be a non-empty array of lines: add the lines of units to poll");
        return config;
    }
    config.lines = read_lines(*lines, top.key(k.lines), config.mqtt.has_value(), errors);
    return config;
}

void check_files(const GatewayConfig& config, std::vector<std::string>& faults)
{
    const GatewayKeys& k = keys();
    const std::pair<const Key&, std::optional<std::string>> checked[] = {
        {k.audit_file, config.audit_file.empty() ? std::nullopt : appendable_fault(config.audit_file)},
        {k.history_folder,
         config.history_folder.empty() ? std::nullopt : folder_fault(config.history_folder, MakeFolder::yes)},
        {k.state_folder, config.state_folder.empty() ? std::nullopt : folder_fault(config.state_folder, MakeFolder::no)},
        {k.page_folder, config.page_folder.empty() ? std::nullopt : readable_folder_fault(config.page_folder)},
    };
    for (const auto& [key, fault] : checked)
        if (fault) faults.push_back(key.name + ": " + *fault);
}

std::vector<std::string> needs_restart(const GatewayConfig& running, const GatewayConfig& next)
{
    return tools::restart_keys(keys().table, running.source, next.source);
}

GatewayConfig load_config(const std::string& path, std::vector<std::string>& errors)
{
    const std::optional<Json::Value> root = tools::read_config_file(path, errors);
    return root ? parse_config(*root, errors) : GatewayConfig{};
}

}  // namespace gateway
