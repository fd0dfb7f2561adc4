#include "config.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <json/reader.h>

namespace gateway {
namespace {

// What a unit's plug-in configuration is when the file gives none: the bench tool's.
const char default_plugin_config[] = R"({"appSetting":{"b_mode":1}})";

// One object of the file being checked: reads its members, notes each fault under the
// member's full key, and, once done, every member it did not read as unknown.
class Section {
public:
    Section(const Json::Value& value, std::string key, std::vector<std::string>& errors)
        : value_(value), key_(std::move(key)), errors_(errors)
    {
        if (!value_.isObject()) fault("", "must be an object");
    }
    ~Section()
    {
        if (!value_.isObject()) return;
        for (const std::string& name : value_.getMemberNames())
            if (known_.count(name) == 0) fault(name, "unknown key");
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    std::string key(const std::string& name) const
    {
        return key_.empty() ? name : name.empty() ? key_ : key_ + "." + name;
    }
    void fault(const std::string& name, const std::string& what)
    {
        const std::string k = key(name);
        errors_.push_back((k.empty() ? "the configuration" : k) + ": " + what);
    }

    // The member, or nullptr when it is absent.
    const Json::Value* member(const std::string& name)
    {
        known_.insert(name);
        if (!value_.isObject()) return nullptr;
        return value_.find(name.data(), name.data() + name.size());
    }

    bool has(const std::string& name) { return member(name) != nullptr; }
    std::vector<std::string>& errors() { return errors_; }

    void text(const std::string& name, std::string& out, bool required = false)
    {
        const Json::Value* v = member(name);
        if (v == nullptr) {
            if (required) fault(name, "missing");
            return;
        }
        if (!v->isString() || v->asString().empty()) {
            fault(name, "must be a non-empty text");
            return;
        }
        out = v->asString();
    }

    template <typename Int>
    void whole(const std::string& name, Int& out, long long min, long long max,
               bool required = false)
    {
        const Json::Value* v = member(name);
        if (v == nullptr) {
            if (required) fault(name, "missing");
            return;
        }
        if (!v->isInt64() || v->asInt64() < min || v->asInt64() > max) {
            fault(name, "must be a whole number from " + std::to_string(min) + " to " +
                            std::to_string(max));
            return;
        }
        out = static_cast<Int>(v->asInt64());
    }

private:
    const Json::Value& value_;
    std::string key_;
    std::vector<std::string>& errors_;
    std::set<std::string> known_;
};

// Names appear in URLs, metric labels and history file names: letters, digits, '.',
// '_' and '-', not beginning with a dot.
bool is_safe_name(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}
const char name_rule[] =
    "must be 1 to 64 letters, digits, '.', '_' or '-', not beginning with '.'";

// "HOST:PORT" with PORT from `min_port`; false when it is not.
bool split_address(const std::string& text, int min_port, std::string& host, int& port)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(digits);
    if (value < min_port || value > 65535) return false;
    host = text.substr(0, colon);
    port = value;
    return true;
}

// "rtu": {"device": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8,
// "stop_bits": 1}
void parse_rtu(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
               standin::LinkSettings& link)
{
    Section rtu(value, key, errors);
    link.transport = standin::LinkSettings::Transport::rtu;
    rtu.text("device", link.device, true);
    rtu.whole("baud", link.baud, 50, 4000000);
    std::string parity(1, link.parity);
    rtu.text("parity", parity);
    if (parity == "N" || parity == "E" || parity == "O")
        link.parity = parity[0];
    else
        rtu.fault("parity", "must be \"N\", \"E\" or \"O\"");
    rtu.whole("data_bits", link.data_bits, 5, 8);
    rtu.whole("stop_bits", link.stop_bits, 1, 2);
}

void parse_unit(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
                UnitConfig& unit)
{
    Section u(value, key, errors);
    unit.slave = 0;  // none until a good one is read
    u.text("name", unit.name, true);
    if (!unit.name.empty() && !is_safe_name(unit.name)) u.fault("name", name_rule);
    u.whole("slave", unit.slave, 1, 247, true);
    u.whole("device_id", unit.device_id, 0, 0xFFFFFFFFLL);
    const Json::Value* config = u.member("config");
    std::string why;
    if (config == nullptr) {
        Json::CharReaderBuilder builder;
        std::istringstream text(default_plugin_config);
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

void parse_line(const Json::Value& value, std::size_t index, std::vector<std::string>& errors,
                LineConfig& line)
{
    const std::string key = "lines[" + std::to_string(index) + "]";
    Section l(value, key, errors);
    line.name = "line-" + std::to_string(index + 1);
    l.text("name", line.name);
    if (!is_safe_name(line.name)) l.fault("name", name_rule);

    const Json::Value* rtu = l.member("rtu");
    const Json::Value* tcp = l.member("tcp");
    if ((rtu == nullptr) == (tcp == nullptr)) {
        l.fault("", "needs one of \"rtu\" (a serial line) and \"tcp\" (HOST:PORT)");
    } else if (rtu != nullptr) {
        parse_rtu(*rtu, l.key("rtu"), errors, line.link);
    } else {
        line.link.transport = standin::LinkSettings::Transport::tcp;
        if (!tcp->isString() ||
            !split_address(tcp->asString(), 1, line.link.host, line.link.port))
            l.fault("tcp", "must be \"HOST:PORT\" with PORT from 1 to 65535");
    }

    int timeout_ms = static_cast<int>(line.link.response_timeout.count());
    l.whole("timeout_ms", timeout_ms, 1, 60000);
    line.link.response_timeout = std::chrono::milliseconds(timeout_ms);
    if (l.has("settle_ms")) {
        int settle_ms = 0;
        l.whole("settle_ms", settle_ms, 0, 60000);
        line.link.settle = std::chrono::milliseconds(settle_ms);
    }
    long long interval_ms = line.poll_interval.count();
    l.whole("poll_interval_ms", interval_ms, 0, 86400000);
    line.poll_interval = std::chrono::milliseconds(interval_ms);

    const Json::Value* units = l.member("units");
    if (units == nullptr || !units->isArray() || units->empty()) {
        l.fault("units", "must be a non-empty array of units");
        return;
    }
    std::set<int> slaves;
    for (Json::ArrayIndex i = 0; i < units->size(); ++i) {
        UnitConfig unit;
        const std::string unit_key = l.key("units[" + std::to_string(i) + "]");
        parse_unit((*units)[i], unit_key, errors, unit);
        if (unit.slave != 0 && !slaves.insert(unit.slave).second)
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
    Section top(root, "", errors);
    if (!root.isObject()) return config;

    std::string listen = config.listen_host + ":" + std::to_string(config.listen_port);
    top.text("listen", listen);
    if (!split_address(listen, 0, config.listen_host, config.listen_port))
        top.fault("listen", "must be \"HOST:PORT\" with PORT from 0 (any free port) to 65535");
    top.text("token_file", config.token_file);
    top.text("history_folder", config.history_folder);
    top.whole("retention_days", config.retention_days, 0, 36500);
    top.text("page_folder", config.page_folder);
    top.text("plugin", config.plugin);
    if (const Json::Value* mqtt = top.member("mqtt")) {
        try {
            config.mqtt = gateway_mqtt::read_settings(*mqtt, "mqtt");
        } catch (const gateway_mqtt::SettingsError& e) {
            errors.push_back(e.what());
        }
    }

    const Json::Value* lines = top.member("lines");
    if (lines == nullptr || !lines->isArray() || lines->empty()) {
        top.fault("lines", "must be a non-empty array of lines");
        return config;
    }
    std::set<std::string> line_names;
    std::set<std::string> unit_names;
    std::set<unsigned> device_ids;
    unsigned next_device_id = 1;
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
            // On a broker the name is a topic level and part of discovery ids.
            if (root.isMember("mqtt") && !unit.name.empty() &&
                (!gateway_mqtt::usable_name(unit.name) || unit.name == "gateway"))
                errors.push_back(unit_key(i, u) + ".name: \"" + unit.name +
                                 "\" cannot be an MQTT topic level: letters, digits, '-' and '_', "
                                 "not \"gateway\"");
            if (!unit.name.empty() && !unit_names.insert(unit.name).second)
                errors.push_back(unit_key(i, u) + ".name: \"" + unit.name +
                                 "\" names another unit already");
        }
        config.lines.push_back(std::move(line));
    }
    return config;
}

GatewayConfig load_config(const std::string& path, std::vector<std::string>& errors)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
        errors.push_back(path + ": cannot be read");
        return {};
    }
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    Json::Value root;
    std::string why;
    std::istringstream text(bytes.str());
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
