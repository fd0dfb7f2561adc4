#include "mqtt/settings.h"

#include <algorithm>
#include <fstream>
#include <set>

namespace gateway_mqtt {
namespace {

// Topic levels the prefixes are made of: no wildcards, no empty level, no '$' start.
bool usable_prefix(const std::string& prefix)
{
    if (prefix.empty() || prefix.size() > 128 || prefix.front() == '/' || prefix.back() == '/' ||
        prefix.front() == '$')
        return false;
    if (prefix.find("//") != std::string::npos) return false;
    return std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return c > ' ' && c < 127 && c != '+' && c != '#';
    });
}

class Reader {
public:
    Reader(const Json::Value& section, std::string where) : section_(section), where_(std::move(where)) {}

    std::string key(const char* name) const { return where_ + "." + name; }

    const Json::Value* get(const char* name) const
    {
        const Json::Value* value = section_.find(name, name + std::char_traits<char>::length(name));
        return value;
    }
    std::string text(const char* name, std::string fallback) const
    {
        const Json::Value* value = get(name);
        if (value == nullptr) return fallback;
        if (!value->isString()) throw SettingsError(key(name) + ": must be a string");
        return value->asString();
    }
    long long integer(const char* name, long long fallback, long long least, long long most) const
    {
        const Json::Value* value = get(name);
        if (value == nullptr) return fallback;
        if (!value->isIntegral() || value->asLargestInt() < least || value->asLargestInt() > most)
            throw SettingsError(key(name) + ": must be a whole number from " +
                                std::to_string(least) + " to " + std::to_string(most));
        return value->asLargestInt();
    }
    bool flag(const char* name, bool fallback) const
    {
        const Json::Value* value = get(name);
        if (value == nullptr) return fallback;
        if (!value->isBool()) throw SettingsError(key(name) + ": must be true or false");
        return value->asBool();
    }

private:
    const Json::Value& section_;
    std::string where_;
};

}  // namespace

bool usable_name(const std::string& name)
{
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

Settings read_settings(const Json::Value& section, const std::string& where)
{
    if (!section.isObject()) throw SettingsError(where + ": must be an object");
    static const std::set<std::string> known{
        "host", "port", "client_id", "prefix", "discovery_prefix", "username", "password_file",
        "ca_file", "commands", "keepalive_seconds", "reconnect_max_seconds"};
    for (const std::string& name : section.getMemberNames())
        if (known.count(name) == 0) throw SettingsError(where + "." + name + ": no such setting");

    const Reader read(section, where);
    Settings s;
    s.host = read.text("host", s.host);
    if (s.host.empty()) throw SettingsError(read.key("host") + ": must not be empty");
    s.port = static_cast<int>(read.integer("port", s.port, 1, 65535));
    s.client_id = read.text("client_id", s.client_id);
    if (!usable_name(s.client_id))
        throw SettingsError(read.key("client_id") +
                            ": must be 1 to 64 ASCII letters, digits, '-' or '_'");
    s.prefix = read.text("prefix", s.prefix);
    if (!usable_prefix(s.prefix))
        throw SettingsError(read.key("prefix") +
                            ": must be topic levels without '+', '#', spaces or empty levels");
    s.discovery_prefix = read.text("discovery_prefix", s.discovery_prefix);
    if (!s.discovery_prefix.empty() && !usable_prefix(s.discovery_prefix))
        throw SettingsError(read.key("discovery_prefix") +
                            ": must be topic levels without '+', '#', spaces or empty levels");
    s.username = read.text("username", "");
    const std::string password_file = read.text("password_file", "");
    if (!password_file.empty()) {
        if (s.username.empty())
            throw SettingsError(read.key("password_file") + ": needs mqtt.username beside it");
        std::ifstream in(password_file);
        if (!in || !std::getline(in, s.password))
            throw SettingsError(read.key("password_file") + ": cannot read " + password_file);
        if (!s.password.empty() && s.password.back() == '\r') s.password.pop_back();
    }
    s.ca_file = read.text("ca_file", "");
    if (!s.ca_file.empty() && !std::ifstream(s.ca_file))
        throw SettingsError(read.key("ca_file") + ": cannot read " + s.ca_file);
    s.commands = read.flag("commands", s.commands);
    s.keepalive = std::chrono::seconds(read.integer("keepalive_seconds", 30, 5, 3600));
    s.reconnect_max = std::chrono::seconds(read.integer("reconnect_max_seconds", 30, 1, 3600));
    return s;
}

}  // namespace gateway_mqtt
