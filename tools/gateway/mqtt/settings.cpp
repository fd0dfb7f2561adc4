#include "mqtt/settings.h"

#include <algorithm>
#include <fstream>

#include "config_reader.h"

namespace gateway_mqtt {
namespace {

using tools::ConfigSection;
using tools::Parsed;

// More would only lengthen a round of attempts: a cluster has a few nodes.
constexpr Json::ArrayIndex most_brokers = 16;

// Topic levels the prefixes are made of: no wildcards, no empty level, no '$' start.
Parsed<std::string> parse_prefix(const std::string& prefix)
{
    const bool usable =
        !prefix.empty() && prefix.size() <= 128 && prefix.front() != '/' && prefix.back() != '/' &&
        prefix.front() != '$' && prefix.find("//") == std::string::npos &&
        std::all_of(prefix.begin(), prefix.end(), [](char c) { return c > ' ' && c < 127 && c != '+' && c != '#'; });
    if (!usable)
        return Parsed<std::string>::broken("must be topic levels without '+', '#', spaces or empty levels");
    return Parsed<std::string>::good(prefix);
}

// A prefix, or none at all.
Parsed<std::string> parse_optional_prefix(const std::string& prefix)
{
    return prefix.empty() ? Parsed<std::string>::good(prefix) : parse_prefix(prefix);
}

Parsed<Settings::Protocol> parse_protocol(const std::string& text)
{
    for (const auto protocol : {Settings::Protocol::v5, Settings::Protocol::v311})
        if (text == protocol_name(protocol)) return Parsed<Settings::Protocol>::good(protocol);
    return Parsed<Settings::Protocol>::broken("must be \"5\" or \"3.1.1\"");
}

Parsed<Settings::OutboxKeep> parse_outbox_keep(const std::string& text)
{
    for (const auto keep : {Settings::OutboxKeep::all, Settings::OutboxKeep::latest})
        if (text == outbox_keep_name(keep)) return Parsed<Settings::OutboxKeep>::good(keep);
    return Parsed<Settings::OutboxKeep>::broken("must be \"all\" or \"latest\"");
}

// One broker as "host" and "port", or several as "hosts": ["HOST:PORT", ...].
void read_brokers(ConfigSection& read, std::vector<tools::Endpoint>& brokers)
{
    if (const Json::Value* hosts = read.member("hosts")) {
        if (read.has("host") || read.has("port")) {
            read.fault("hosts", "give either it or " + read.key("host") + " and " + read.key("port"));
            read.member("host");
            read.member("port");
            return;
        }
        if (!hosts->isArray() || hosts->empty() || hosts->size() > most_brokers) {
            read.fault("hosts", "must be an array of 1 to " + std::to_string(most_brokers) + " \"HOST:PORT\"");
            return;
        }
        std::vector<tools::Endpoint> listed;
        for (Json::ArrayIndex i = 0; i < hosts->size(); ++i) {
            const Json::Value& host = (*hosts)[i];
            const auto parsed = tools::parse_endpoint(host.isString() ? host.asString() : std::string(), broker_form);
            if (!parsed) {
                read.fault("hosts[" + std::to_string(i) + "]", parsed.rule);
                return;
            }
            listed.push_back(*parsed.value);
        }
        brokers = std::move(listed);
        return;
    }
    tools::Endpoint one = brokers.front();
    read.text("host", one.host);
    read.whole("port", one.port, tools::port_range);
    brokers = {one};
}

// The first line of the file at `path`.
bool read_first_line(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    if (!in || !std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace

const char* protocol_name(Settings::Protocol protocol)
{
    return protocol == Settings::Protocol::v5 ? "5" : "3.1.1";
}

const char* outbox_keep_name(Settings::OutboxKeep keep)
{
    return keep == Settings::OutboxKeep::all ? "all" : "latest";
}

std::string brokers_text(const std::vector<tools::Endpoint>& brokers)
{
    std::string text;
    for (const tools::Endpoint& broker : brokers) text += (text.empty() ? "" : ", ") + tools::endpoint_text(broker);
    return text;
}

Settings read_settings(const Json::Value& section, const std::string& key,
                       std::vector<std::string>& faults)
{
    ConfigSection read(section, key, faults);
    Settings s;
    read_brokers(read, s.brokers);
    read.setting("client_id", s.client_id, tools::parse_name);
    read.setting("prefix", s.prefix, parse_prefix);
    read.setting("discovery_prefix", s.discovery_prefix, parse_optional_prefix);
    read.text("username", s.username);
    std::string password_file;
    if (read.text("password_file", password_file)) {
        if (s.username.empty())
            read.fault("password_file", "needs " + read.key("username") + " beside it");
        else if (!read_first_line(password_file, s.password))
            read.fault("password_file", "cannot read " + password_file);
    }
    if (read.text("ca_file", s.ca_file) && !std::ifstream(s.ca_file))
        read.fault("ca_file", "cannot read " + s.ca_file);
    read.flag("commands", s.commands);
    read.setting("protocol", s.protocol, parse_protocol);
    long long seconds = 0;
    if (read.whole("keepalive_seconds", seconds, keepalive_seconds_range))
        s.keepalive = std::chrono::seconds(seconds);
    if (read.whole("reconnect_max_seconds", seconds, reconnect_max_seconds_range))
        s.reconnect_max = std::chrono::seconds(seconds);
    read.duration("session_expiry_seconds", s.session_expiry, session_expiry_seconds_range);
    if (read.duration("message_expiry_seconds", s.message_expiry, message_expiry_seconds_range) &&
        s.message_expiry.count() > 0 && s.protocol != Settings::Protocol::v5)
        read.fault("message_expiry_seconds", "needs " + read.key("protocol") + " \"5\": MQTT 3.1.1 has no message expiry");
    long long megabytes = 0;
    if (read.whole("outbox_mb", megabytes, outbox_mb_range))
        s.outbox_bytes = static_cast<std::uint64_t>(megabytes) * 1024 * 1024;
    read.setting("outbox", s.outbox_keep, parse_outbox_keep);
    return s;
}

}  // namespace gateway_mqtt
