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

using namespace tools::key_rows;

struct SettingsKeys {
    const Settings s;
    const Key host{"host", Kind::text, restart, "the broker's host", tools::quoted(default_broker_host)};
    const Key port{"port", Kind::whole, restart, "its port", number(default_broker_port), tools::port_range};
    const Key hosts{"hosts", Kind::array, restart,
                    "[\"HOST:PORT\", ...] in place of host and port, each PORT " + number(default_broker_port) +
                        " unless given: brokers tried in turn, the next after each failed attempt or lost "
                        "session (nodes of one clustered broker)",
                    ""};
    const Key client_id{"client_id", Kind::form, restart, "the gateway's client id, also in its topics",
                        tools::quoted(s.client_id)};
    const Key prefix{"prefix", Kind::form, restart, "topics are PREFIX/UNIT/...", tools::quoted(s.prefix)};
    const Key discovery_prefix{"discovery_prefix", Kind::form, restart, "Home Assistant discovery",
                               tools::quoted(s.discovery_prefix) + "; \"\" for none"};
    const Key status_topic{"status_topic", Kind::form, restart,
                           "Home Assistant's status: on its \"online\" every discovery config and unit's "
                           "state is published again",
                           tools::quoted(s.status_topic) + "; \"\" for none"};
    const Key area{"area", Kind::text, restart, "the Home Assistant area every unit's device suggests (the site's)",
                   ""};
    const Key manufacturer{"manufacturer", Kind::text, restart, "the units' manufacturer, as their devices show it",
                           ""};
    const Key username{"username", Kind::text, restart, "user name at the broker", ""};
    const Key password_file{"password_file", Kind::text, restart, "file whose first line is the password", ""};
    const Key ca_file{"ca_file", Kind::text, restart,
                      "CA certificate: TLS, the broker's certificate checked, host name included", ""};
    const Key commands{"commands", Kind::flag, restart, "take PREFIX/UNIT/set/power|mode|setpoint",
                       tools::flag_text(s.commands)};
    const Key protocol{"protocol", Kind::form, restart,
                       tools::quoted(protocol_name(Settings::Protocol::v5)) +
                           " (a retained command is seen and refused) or " +
                           tools::quoted(protocol_name(Settings::Protocol::v311)) +
                           " (brokers of that alone: each command topic is cleared after a command)",
                       tools::quoted(protocol_name(s.protocol))};
    const Key keepalive_seconds{"keepalive_seconds", Kind::whole, restart,
                                "the keep-alive: the broker hears from the gateway at least this often",
                                number(s.keepalive.count()), keepalive_seconds_range};
    const Key reconnect_max_seconds{
        "reconnect_max_seconds", Kind::whole, restart,
        "the longest wait between attempts to reach a broker, doubling from " + number(s.reconnect_min.count()) +
            " ms",
        number(std::chrono::duration_cast<std::chrono::seconds>(s.reconnect_max).count()),
        reconnect_max_seconds_range};
    const Key session_expiry_seconds{"session_expiry_seconds", Kind::whole, restart,
                                     "how long the broker keeps the gateway's session (its subscriptions, "
                                     "commands queued) while it is away",
                                     number(s.session_expiry.count()) + "; MQTT 5; 3.1.1 brokers keep it",
                                     session_expiry_seconds_range};
    const Key message_expiry_seconds{"message_expiry_seconds", Kind::whole, restart,
                                     "MQTT 5: how long a message is worth delivering from the time it stands "
                                     "for; one sent late goes with what is left, one older is dropped unsent",
                                     number(s.message_expiry.count()) + "; 0: for ever",
                                     message_expiry_seconds_range};
    const Key outbox_mb{"outbox_mb", Kind::whole, restart,
                        "every message waits in the outbox until the broker has it, sent in order; when full "
                        "the oldest states go first, never alarms, availability or results",
                        number(static_cast<long long>(s.outbox_bytes / (1024 * 1024))) + "; at most " +
                            number(outbox_mb_range.high),
                        outbox_mb_range};
    const Key outbox{"outbox", Kind::form, restart,
                     tools::quoted(outbox_keep_name(Settings::OutboxKeep::all)) +
                         ": every state made while no broker answers is sent; " +
                         tools::quoted(outbox_keep_name(Settings::OutboxKeep::latest)) + ": only each unit's newest",
                     tools::quoted(outbox_keep_name(s.outbox_keep))};
    const Key outbox_sync_seconds{"outbox_sync_seconds", Kind::whole, restart,
                                  "the outbox's file is synced at most this long after each write: what a "
                                  "power cut can lose",
                                  number(s.outbox_sync.count()) + "; 0: after every message",
                                  outbox_sync_seconds_range};
    const tools::ConfigTable table{{&host, &port, &hosts, &client_id, &prefix, &discovery_prefix, &status_topic,
                                    &area, &manufacturer, &username, &password_file, &ca_file, &commands,
                                    &protocol, &keepalive_seconds, &reconnect_max_seconds, &session_expiry_seconds,
                                    &message_expiry_seconds, &outbox_mb, &outbox, &outbox_sync_seconds}};
};

const SettingsKeys& keys()
{
    static const SettingsKeys keys;
    return keys;
}

// One broker as "host" and "port", or several as "hosts": ["HOST:PORT", ...].
void read_brokers(ConfigSection& read, std::vector<tools::Endpoint>& brokers)
{
    const SettingsKeys& k = keys();
    if (const Json::Value* hosts = read.member(k.hosts)) {
        const bool host = read.has(k.host);  // both read: neither is unknown
        const bool port = read.has(k.port);
        if (host || port) {
            read.fault(k.hosts, "give either it or " + read.key(k.host) + " and " + read.key(k.port));
            return;
        }
        if (!hosts->isArray() || hosts->empty() || hosts->size() > most_brokers) {
            read.fault(k.hosts, "must be an array of 1 to " + std::to_string(most_brokers) + " \"HOST:PORT\"");
            return;
        }
        std::vector<tools::Endpoint> listed;
        for (Json::ArrayIndex i = 0; i < hosts->size(); ++i) {
            const Json::Value& host = (*hosts)[i];
            const auto parsed = tools::parse_endpoint(host.isString() ? host.asString() : std::string(), broker_form);
            if (!parsed) {
                read.fault(k.hosts.name + "[" + std::to_string(i) + "]", parsed.rule);
                return;
            }
            listed.push_back(*parsed.value);
        }
        brokers = std::move(listed);
        return;
    }
    tools::Endpoint one = brokers.front();
    read.text(k.host, one.host);
    read.whole(k.port, one.port);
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

std::string v311_setting()
{
    return tools::quoted(keys().protocol.name) + ": " + tools::quoted(protocol_name(Settings::Protocol::v311));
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

const tools::ConfigTable& settings_keys() { return keys().table; }

Settings read_settings(const Json::Value& section, const std::string& key,
                       std::vector<std::string>& faults)
{
    const SettingsKeys& k = keys();
    ConfigSection read(section, key, k.table, faults);
    Settings s;
    read_brokers(read, s.brokers);
    read.setting(k.client_id, s.client_id, tools::parse_name);
    read.setting(k.prefix, s.prefix, parse_prefix);
    read.setting(k.discovery_prefix, s.discovery_prefix, parse_optional_prefix);
    read.setting(k.status_topic, s.status_topic, parse_optional_prefix);
    read.text(k.area, s.area);
    read.text(k.manufacturer, s.manufacturer);
    read.text(k.username, s.username);
    std::string password_file;
    if (read.text(k.password_file, password_file)) {
        if (s.username.empty())
            read.fault(k.password_file, "needs " + read.key(k.username) + " beside it");
        else if (!read_first_line(password_file, s.password))
            read.fault(k.password_file, "cannot read " + password_file);
    }
    if (read.text(k.ca_file, s.ca_file) && !std::ifstream(s.ca_file))
        read.fault(k.ca_file, "cannot read " + s.ca_file);
    read.flag(k.commands, s.commands);
    read.setting(k.protocol, s.protocol, parse_protocol);
    long long seconds = 0;
    if (read.whole(k.keepalive_seconds, seconds)) s.keepalive = std::chrono::seconds(seconds);
    if (read.whole(k.reconnect_max_seconds, seconds)) s.reconnect_max = std::chrono::seconds(seconds);
    read.duration(k.session_expiry_seconds, s.session_expiry);
    if (read.duration(k.message_expiry_seconds, s.message_expiry) && s.message_expiry.count() > 0 &&
        s.protocol != Settings::Protocol::v5)
        read.fault(k.message_expiry_seconds,
                   "needs " + read.key(k.protocol) + " \"5\": MQTT 3.1.1 has no message expiry");
    long long megabytes = 0;
    if (read.whole(k.outbox_mb, megabytes)) s.outbox_bytes = static_cast<std::uint64_t>(megabytes) * 1024 * 1024;
    read.setting(k.outbox, s.outbox_keep, parse_outbox_keep);
    read.duration(k.outbox_sync_seconds, s.outbox_sync);
    return s;
}

}  // namespace gateway_mqtt
