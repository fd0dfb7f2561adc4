#include "mqtt/settings.h"

#include <algorithm>
#include <fstream>

#include "config_reader.h"

namespace gateway_mqtt {
namespace {

using tools::ConfigSection;
using tools::Parsed;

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

Settings read_settings(const Json::Value& section, const std::string& key,
                       std::vector<std::string>& faults)
{
    ConfigSection read(section, key, faults);
    Settings s;
    read.text("host", s.host);
    read.whole("port", s.port, tools::port_range);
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
    return s;
}

}  // namespace gateway_mqtt
