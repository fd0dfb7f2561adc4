#include "config.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <json/reader.h>

#include "config_reader.h"
#include "device_defaults.h"
#include "http_config.h"
#include "whole_file.h"

namespace gateway {
namespace {

using tools::ConfigSection;
using Need = ConfigSection::Need;

// Where the gateway's HTTP server listens: HOST:PORT, port 0 for any free one.
constexpr tools::EndpointForm listen_form{tools::listen_port_range, std::nullopt, nullptr};
constexpr tools::Range retention_days_range{0, 36500};  // a century
constexpr tools::Range write_deadline_ms_range{100, 600000};
constexpr tools::Range audit_max_bytes_range{65536, 1LL << 30};

tools::Parsed<GatewayConfig::ReadAccess> parse_read_access(const std::string& text)
{
    using Access = GatewayConfig::ReadAccess;
    if (text == "open") return tools::Parsed<Access>::good(Access::open);
    if (text == "token") return tools::Parsed<Access>::good(Access::token);
    return tools::Parsed<Access>::broken("must be \"open\" or \"token\"");
}

// "rtu": {"device": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8,
// "stop_bits": 1}
void parse_rtu(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
               modbus_line::LinkSettings& link)
{
    ConfigSection rtu(value, key, errors);
    link.transport = modbus_line::LinkSettings::Transport::rtu;
    rtu.text("device", link.device, Need::required);
    rtu.whole("baud", link.baud, tools::baud_range);
    rtu.setting("parity", link.parity, tools::parse_parity);
    rtu.whole("data_bits", link.data_bits, tools::data_bits_range);
    rtu.whole("stop_bits", link.stop_bits, tools::stop_bits_range);
}

// "offline_after" and "offline_retry_s", of a line or of a unit.
void parse_back_off(ConfigSection& section, runtime::BackOff& back_off)
{
    section.whole("offline_after", back_off.offline_after, tools::offline_after_range);
    section.duration("offline_retry_s", back_off.offline_retry, tools::offline_retry_s_range);
}

void parse_unit(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
                LineConfig& line, UnitConfig& unit)
{
    ConfigSection u(value, key, errors);
    unit.slave = -1;  // none until a good one is read
    u.setting("name", unit.name, tools::parse_name, Need::required);
    const modbus_line::AddressRange addresses = line.link.addresses();
    u.whole("slave", unit.slave, {addresses.lowest, addresses.highest}, Need::required);
    u.whole("device_id", unit.device_id, {0, 0xFFFFFFFFLL});
    std::chrono::milliseconds pause{};
    if (u.duration("pause_ms", pause, tools::pause_ms_range) && unit.slave >= 0)
        line.link.unit_pauses[unit.slave] = pause;
    unit.back_off = line.back_off;
    parse_back_off(u, unit.back_off);
    unit.stale_after = line.stale_after ? *line.stale_after : runtime::default_stale_after(line.poll_interval);
    std::chrono::seconds stale_after{};
    if (u.duration("stale_after_s", stale_after, tools::stale_after_s_range)) unit.stale_after = stale_after;
    const Json::Value* config = u.member("config");
    std::string why;
    if (config == nullptr) {
        Json::CharReaderBuilder builder;
        std::istringstream text(tools::default_plugin_config);
        Json::parseFromStream(builder, text, &unit.plugin_config, &why);
    } else if (!config->isObject()) {
        u.fault("config", "must be an object (the plug-in's configuration)");
    } else if (config->isMember("modbus")) {
        // The host's own key: the unit's address comes from "slave" alone.
        u.fault("config.modbus", "not here: the unit's address is its \"slave\"");
    } else {
        unit.plugin_config = *config;
    }
    unit.plugin_config["modbus"]["slave"] = unit.slave;
}

// "rs485": {"mode": "kernel" | "rts", "rts_delay_us": N}
void parse_rs485(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
                 modbus_line::Rs485& rs485)
{
    ConfigSection r(value, key, errors);
    r.setting("mode", rs485.mode, tools::parse_rs485_mode, Need::required);
    r.duration("rts_delay_us", rs485.rts_delay, tools::rts_delay_us_range);
}

// Where the line is: one of "rtu" (a serial device), "tcp" (Modbus TCP, HOST[:PORT]) and
// "rtu_over_tcp" (a serial device server, HOST:PORT).
void parse_transport(ConfigSection& l, std::vector<std::string>& errors, modbus_line::LinkSettings& link)
{
    const char* const kinds[] = {"rtu", "tcp", "rtu_over_tcp"};
    int given = 0;
    for (const char* kind : kinds) given += l.has(kind) ? 1 : 0;
    if (given != 1) {
        l.fault("", "needs one of \"rtu\" (a serial line), \"tcp\" (HOST:PORT) and "
                    "\"rtu_over_tcp\" (a serial device server, HOST:PORT)");
        return;
    }
    if (const Json::Value* rtu = l.member("rtu")) {
        parse_rtu(*rtu, l.key("rtu"), errors, link);
        return;
    }
    const bool tcp = l.has("tcp");
    link.transport = tcp ? modbus_line::LinkSettings::Transport::tcp
                         : modbus_line::LinkSettings::Transport::rtu_over_tcp;
    const tools::EndpointForm& form = tcp ? tools::modbus_tcp_form : tools::device_server_form;
    tools::Endpoint unit;
    if (l.setting(tcp ? "tcp" : "rtu_over_tcp", unit,
                  [&form](const std::string& text) { return tools::parse_endpoint(text, form); })) {
        link.host = unit.host;
        link.port = unit.port;
    }
}

void parse_line(const Json::Value& value, std::size_t index, std::vector<std::string>& errors,
                LineConfig& line)
{
    const std::string key = "lines[" + std::to_string(index) + "]";
    ConfigSection l(value, key, errors);
    line.source = value;
    line.name = "line-" + std::to_string(index + 1);
    l.setting("name", line.name, tools::parse_name);
    modbus_line::LinkSettings& link = line.link;
    parse_transport(l, errors, link);

    l.duration("timeout_ms", link.response_timeout, tools::timeout_ms_range);
    l.duration("settle_ms", link.settle, tools::pause_ms_range);
    l.duration("poll_interval_ms", line.poll_interval, tools::poll_interval_ms_range);
    l.duration("pause_ms", link.pause, tools::pause_ms_range);
    if (l.duration("connect_pause_ms", link.connect_pause, tools::pause_ms_range) && !link.connects())
        l.fault("connect_pause_ms", "only for a line over TCP (\"tcp\" or \"rtu_over_tcp\")");
    if (l.flag("local_echo", link.local_echo) && !link.rtu_frames())
        l.fault("local_echo", "only for RTU frames (\"rtu\" or \"rtu_over_tcp\")");
    if (const Json::Value* rs485 = l.member("rs485")) {
        parse_rs485(*rs485, l.key("rs485"), errors, link.rs485);
        if (link.transport != modbus_line::LinkSettings::Transport::rtu)
            l.fault("rs485", "only for a serial device (\"rtu\")");
    }
    l.whole("retries", link.retries, tools::retries_range);
    parse_back_off(l, line.back_off);
    l.duration("stale_after_s", line.stale_after, tools::stale_after_s_range);

    const Json::Value* units = l.member("units");
    if (units == nullptr || !units->isArray() || units->empty()) {
        l.fault("units", "must be a non-empty array of units");
        return;
    }
    std::set<int> slaves;
    for (Json::ArrayIndex i = 0; i < units->size(); ++i) {
        UnitConfig unit;
        const std::string unit_key = l.key("units[" + std::to_string(i) + "]");
        parse_unit((*units)[i], unit_key, errors, line, unit);
        if (unit.slave >= 0 && !slaves.insert(unit.slave).second)
            errors.push_back(unit_key + ".slave: " + std::to_string(unit.slave) +
                             " is on this line already");
        line.units.push_back(std::move(unit));
    }
}

}  // namespace

std::size_t GatewayConfig::unit_count() const
{
    std::size_t count = 0;
    for (const LineConfig& line : lines) count += line.units.size();
    return count;
}

std::string unit_key(std::size_t line, std::size_t unit)
{
    return "lines[" + std::to_string(line) + "].units[" + std::to_string(unit) + "]";
}

GatewayConfig parse_config(const Json::Value& root, std::vector<std::string>& errors)
{
    GatewayConfig config;
    ConfigSection top(root, "", errors);
    if (!root.isObject()) return config;
    config.source = root;

    tools::Endpoint listen;
    if (top.setting("listen", listen,
                    [](const std::string& text) { return tools::parse_endpoint(text, listen_form); })) {
        config.listen_host = listen.host;
        config.listen_port = listen.port;
    }
    top.text("token_file", config.token_file);
    top.text("tokens_file", config.tokens_file);
    if (top.setting("read_access", config.read_access, parse_read_access) &&
        config.read_access == GatewayConfig::ReadAccess::token && config.token_file.empty() &&
        config.tokens_file.empty())
        top.fault("read_access", "\"token\" takes tokens_file or token_file");
    top.text("audit_file", config.audit_file);
    top.whole("audit_max_bytes", config.audit_max_bytes, audit_max_bytes_range);
    top.text("history_folder", config.history_folder);
    top.text("state_folder", config.state_folder);
    top.whole("retention_days", config.retention_days, retention_days_range);
    top.text("page_folder", config.page_folder);
    top.text("plugin", config.plugin);
    top.duration("write_deadline_ms", config.write_deadline, write_deadline_ms_range);
    if (const Json::Value* http = top.member("http"))
        config.http = read_http_limits(*http, top.key("http"), errors);
    if (const Json::Value* tls = top.member("tls")) config.tls = read_tls(*tls, top.key("tls"), errors);
    top.flag("insecure_http", config.insecure_http);
    if (!config.tls && !config.insecure_http && !is_loopback(config.listen_host))
        top.fault("listen", "\"" + config.listen_host +
                                "\" is no loopback address: serving it takes \"tls\", or \"insecure_http\": "
                                "true to send tokens over the network in clear");
    if (const Json::Value* mqtt = top.member("mqtt")) {
        config.mqtt = gateway_mqtt::read_settings(*mqtt, top.key("mqtt"), errors);
        if (!config.state_folder.empty())
            config.mqtt->outbox_file = config.state_folder + "/" + gateway_mqtt::outbox_file_name;
    }

    const Json::Value* lines = top.member("lines");
    if (lines == nullptr || !lines->isArray() || lines->empty()) {
        top.fault("lines", "must be a non-empty array of lines");
        return config;
    }
    std::set<std::string> line_names;
    std::set<std::string> unit_names;
    std::set<unsigned> device_ids;
    unsigned next_device_id = tools::first_device_id;
    for (Json::ArrayIndex i = 0; i < lines->size(); ++i) {
        LineConfig line;
        parse_line((*lines)[i], i, errors, line);
        if (!line_names.insert(line.name).second)
            errors.push_back("lines[" + std::to_string(i) + "].name: \"" + line.name +
                             "\" names another line already");
        for (std::size_t u = 0; u < line.units.size(); ++u) {
            UnitConfig& unit = line.units[u];
            const Json::Value& given = (*lines)[i]["units"][static_cast<Json::ArrayIndex>(u)];
            // Device ids are the plug-in's names for its devices: one each.
            if (!given.isObject() || !given.isMember("device_id")) unit.device_id = next_device_id;
            next_device_id = std::max(next_device_id, unit.device_id + 1);
            if (!device_ids.insert(unit.device_id).second)
                errors.push_back(unit_key(i, u) + ".device_id: " + std::to_string(unit.device_id) +
                                 " is another unit's already");
            // On a broker the name is a topic level beside the gateway's own.
            if (config.mqtt && unit.name == "gateway")
                errors.push_back(unit_key(i, u) + ".name: \"" + unit.name +
                                 "\" is the gateway's own topic level on the broker");
            if (!unit.name.empty() && !unit_names.insert(unit.name).second)
                errors.push_back(unit_key(i, u) + ".name: \"" + unit.name +
                                 "\" names another unit already");
        }
        config.lines.push_back(std::move(line));
    }
    return config;
}

std::vector<std::string> needs_restart(const GatewayConfig& running, const GatewayConfig& next)
{
    // As written in the file: a key given its default where it was left out before counts
    // as changed.
    const char* const fixed[] = {"listen",     "tls",       "insecure_http",   "http", "plugin",
                                 "history_folder", "state_folder", "retention_days", "audit_file", "audit_max_bytes",
                                 "mqtt"};
    std::vector<std::string> keys;
    for (const char* key : fixed)
        if (running.source[key] != next.source[key]) keys.push_back(key);
    return keys;
}

GatewayConfig load_config(const std::string& path, std::vector<std::string>& errors)
{
    std::string bytes;
    if (!tools::read_whole_file(path, bytes)) {
        errors.push_back(path + ": cannot be read");
        return {};
    }
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    Json::Value root;
    std::string why;
    std::istringstream text(bytes);
    if (!Json::parseFromStream(builder, text, &root, &why)) {
        // jsoncpp's report, "* Line 1, Column 2\n  Missing ...\n", on one line.
        std::string line;
        std::istringstream parts(why);
        for (std::string part; std::getline(parts, part);) {
            const std::size_t begin = part.find_first_not_of("* \t");
            if (begin != std::string::npos) line += (line.empty() ? "" : ": ") + part.substr(begin);
        }
        errors.push_back(path + ": not JSON: " + line);
        return {};
    }
    return parse_config(root, errors);
}

}  // namespace gateway
