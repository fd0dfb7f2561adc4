#include "line_config.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <json/reader.h>

#include "config_reader.h"
#include "device_defaults.h"
#include "line_options.h"

namespace gateway {
namespace {

using tools::ConfigSection;
using namespace tools::key_rows;

// A device id is the plug-in's unsigned int.
constexpr tools::Range device_id_range{0, 0xFFFFFFFFLL};
// A line without a name is "line-N", N its place in the file counted from 1.
constexpr char unnamed_line[] = "line-";

// "rtu": {"device": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8, "stop_bits": 1}
struct RtuKeys {
    const Key device{"device", Kind::text, takes, "the serial device, such as /dev/ttyUSB0", "", std::nullopt, required};
    const Key baud{"baud", Kind::whole, takes, "bits a second", number(modbus_line::default_baud), tools::baud_range};
    const Key parity{"parity", Kind::form, takes, "\"N\", \"E\" or \"O\"",
                     tools::quoted(std::string(1, modbus_line::default_parity))};
    const Key data_bits{"data_bits", Kind::whole, takes, "bits a character", number(modbus_line::default_data_bits),
                        tools::data_bits_range};
    const Key stop_bits{"stop_bits", Kind::whole, takes, "stop bits a character",
                        number(modbus_line::default_stop_bits), tools::stop_bits_range};
    const tools::ConfigTable table{{&device, &baud, &parity, &data_bits, &stop_bits}};
};

// "rs485": {"mode": "kernel" | "rts", "rts_delay_us": N}
struct Rs485Keys {
    const Key mode{"mode", Kind::form, takes,
                   tools::quoted(modbus_line::rs485_mode_name(modbus_line::Rs485::Mode::kernel)) + ": by the serial driver; " +
                       tools::quoted(modbus_line::rs485_mode_name(modbus_line::Rs485::Mode::rts)) + ": by RTS",
                   "", std::nullopt, required};
    const Key rts_delay_us{"rts_delay_us", Kind::whole, takes,
                           "how long RTS is held before and after a request, in microseconds", "one character",
                           tools::rts_delay_us_range};
    const tools::ConfigTable table{{&mode, &rts_delay_us}};
};

struct UnitKeys {
    const Key name{"name", Kind::form, takes, "its name, in URLs, metrics, history files and topics", "",
                   std::nullopt, required};
    // Its range is its line's: slave addresses, or unit ids over TCP.
    const Key slave{"slave", Kind::whole, takes,
                    "its address, " + number(modbus_line::rtu_slaves.lowest) + " to " +
                        number(modbus_line::rtu_slaves.highest) + "; on \"tcp\" its unit id, " +
                        number(modbus_line::tcp_unit_ids.lowest) + " to " + number(modbus_line::tcp_unit_ids.highest),
                    "", std::nullopt, required};
    const Key device_id{"device_id", Kind::whole, takes, "the plug-in's device id",
                        "numbered from " + number(tools::first_device_id), device_id_range};
    const Key pause_ms{"pause_ms", Kind::whole, takes, "its own pause, when longer than the line's", "",
                       tools::pause_ms_range};
    const Key offline_after{"offline_after", Kind::whole, takes, "its own", "the line's", tools::offline_after_range};
    const Key offline_retry_s{"offline_retry_s", Kind::whole, takes, "its own", "the line's",
                              tools::offline_retry_s_range};
    const Key stale_after_s{"stale_after_s", Kind::whole, takes, "its own", "the line's", tools::stale_after_s_range};
    const Key config{"config", Kind::object, takes, "the plug-in's configuration", tools::default_plugin_config};
    const tools::ConfigTable table{
        {&name, &slave, &device_id, &pause_ms, &offline_after, &offline_retry_s, &stale_after_s, &config}};
};

struct LineKeys {
    const RtuKeys rtu_keys;
    const Rs485Keys rs485_keys;
    const UnitKeys unit_keys;
    const Key name{"name", Kind::form, takes, "its name", tools::quoted(std::string(unnamed_line) + "N")};
    const Key rtu{"rtu", Kind::object, takes, "RTU frames on a serial device", "", std::nullopt, optional,
                  &rtu_keys.table};
    const Key tcp{"tcp", Kind::form, takes, "or Modbus TCP: \"HOST[:PORT]\"",
                  "port " + number(modbus_line::default_tcp_port) + "; an IPv6 address in brackets, \"[::1]:" +
                      number(modbus_line::default_tcp_port) + "\""};
    const Key rtu_over_tcp{"rtu_over_tcp", Kind::form, takes,
                           "or RTU frames over TCP: \"HOST:PORT\" of a serial device server", ""};
    const Key timeout_ms{"timeout_ms", Kind::whole, takes, "response timeout",
                         number(modbus_line::default_response_timeout.count()), tools::timeout_ms_range};
    const Key settle_ms{"settle_ms", Kind::whole, takes,
                        "after a failure: how long RTU frames' line must be quiet, and how long before a link is "
                        "opened or connected again, at least " +
                            number(modbus_line::least_reconnect_wait.count()) + " ms",
                        "the failed cycle's timeout", tools::pause_ms_range};
    const Key pause_ms{"pause_ms", Kind::whole, takes, "quiet time from the end of a reply to the next request",
                       tools::default_pause_text(), tools::pause_ms_range};
    const Key connect_pause_ms{"connect_pause_ms", Kind::whole, takes,
                               "over TCP: wait after connecting, before the first request",
                               number(modbus_line::default_connect_pause.count()), tools::pause_ms_range};
    const Key local_echo{"local_echo", Kind::flag, takes, "the adapter hears its own requests: each echo is checked",
                         tools::flag_text(modbus_line::LinkSettings{}.local_echo)};
    const Key rs485{"rs485", Kind::object, takes,
                    "the transceiver's direction switched; a device that cannot is refused at start", "none",
                    std::nullopt, optional, &rs485_keys.table};
    const Key retries{"retries", Kind::whole, takes, "times a failed read is sent again; writes never",
                      number(modbus_line::default_retries), tools::retries_range};
    const Key offline_after{"offline_after", Kind::whole, takes, "failed cycles in a row that make a unit offline",
                            number(runtime::default_offline_after), tools::offline_after_range};
    const Key offline_retry_s{"offline_retry_s", Kind::whole, takes,
                              "an offline unit is asked again after the poll interval (at least " +
                                  number(runtime::least_first_offline_retry.count()) +
                                  " s), doubling, up to this",
                              number(runtime::default_offline_retry.count()) + "; 0: every round",
                              tools::offline_retry_s_range};
    const Key poll_interval_ms{"poll_interval_ms", Kind::whole, takes,
                               "from one round of the line's units to the next",
                               number(runtime::default_poll_interval.count()), tools::poll_interval_ms_range};
    const Key stale_after_s{"stale_after_s", Kind::whole, takes,
                            "a unit whose latest record is older, or which is offline, is stale: no values in "
                            "/metrics, \"stale\" in the API, offline on MQTT",
                            number(runtime::stale_after_intervals) + " poll intervals, at least " +
                                number(runtime::least_default_stale_after.count()) + " s",
                            tools::stale_after_s_range};
    const Key units{"units", Kind::array, takes, "array of units, each", "", std::nullopt, optional,
                    &unit_keys.table};
    const tools::ConfigTable table{{&name, &rtu, &tcp, &rtu_over_tcp, &timeout_ms, &settle_ms, &pause_ms,
                                    &connect_pause_ms, &local_echo, &rs485, &retries, &offline_after,
                                    &offline_retry_s, &poll_interval_ms, &stale_after_s, &units}};
};

const LineKeys& keys()
{
    static const LineKeys keys;
    return keys;
}

void read_rtu(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
              modbus_line::LinkSettings& link)
{
    const RtuKeys& k = keys().rtu_keys;
    ConfigSection rtu(value, key, k.table, errors);
    link.transport = modbus_line::LinkSettings::Transport::rtu;
    rtu.text(k.device, link.device);
    rtu.whole(k.baud, link.baud);
    rtu.setting(k.parity, link.parity, tools::parse_parity);
    rtu.whole(k.data_bits, link.data_bits);
    rtu.whole(k.stop_bits, link.stop_bits);
}

// "offline_after" and "offline_retry_s", of a line or of a unit.
void read_back_off(ConfigSection& section, const Key& offline_after, const Key& offline_retry_s,
                   runtime::BackOff& back_off)
{
    section.whole(offline_after, back_off.offline_after);
    section.duration(offline_retry_s, back_off.offline_retry);
}

void read_unit(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
               LineConfig& line, UnitConfig& unit)
{
    const UnitKeys& k = keys().unit_keys;
    ConfigSection u(value, key, k.table, errors);
    unit.slave = -1;  // none until a good one is read
    u.setting(k.name, unit.name, tools::parse_name);
    const modbus_line::AddressRange addresses = line.link.addresses();
    u.whole(k.slave, unit.slave, {addresses.lowest, addresses.highest});
    u.whole(k.device_id, unit.device_id);
    std::chrono::milliseconds pause{};
    if (u.duration(k.pause_ms, pause) && unit.slave >= 0) line.link.unit_pauses[unit.slave] = pause;
    unit.back_off = line.back_off;
    read_back_off(u, k.offline_after, k.offline_retry_s, unit.back_off);
    unit.stale_after = line.stale_after ? *line.stale_after : runtime::default_stale_after(line.poll_interval);
    std::chrono::seconds stale_after{};
    if (u.duration(k.stale_after_s, stale_after)) unit.stale_after = stale_after;
    const Json::Value* config = u.member(k.config);
    std::string why;
    if (config == nullptr) {
        Json::CharReaderBuilder builder;
        std::istringstream text(tools::default_plugin_config);
        Json::parseFromStream(builder, text, &unit.plugin_config, &why);
    } else if (!config->isObject()) {
        u.fault(k.config, "must be an object (the plug-in's configuration)");
    } else if (config->isMember("modbus")) {
        // The host's own key: the unit's address comes from "slave" alone.
        u.fault(k.config.name + ".modbus", "not here: the unit's address is its \"" + k.slave.name + "\"");
    } else {
        unit.plugin_config = *config;
    }
    unit.plugin_config["modbus"]["slave"] = unit.slave;
}

void read_rs485(const Json::Value& value, const std::string& key, std::vector<std::string>& errors,
                modbus_line::Rs485& rs485)
{
    const Rs485Keys& k = keys().rs485_keys;
    ConfigSection r(value, key, k.table, errors);
    r.setting(k.mode, rs485.mode, tools::parse_rs485_mode);
    r.duration(k.rts_delay_us, rs485.rts_delay);
}

// Where the line is: one of "rtu" (a serial device), "tcp" (Modbus TCP, HOST[:PORT]) and
// "rtu_over_tcp" (a serial device server, HOST:PORT).
void read_transport(ConfigSection& l, std::vector<std::string>& errors, modbus_line::LinkSettings& link)
{
    const LineKeys& k = keys();
    int given = 0;
    for (const Key* kind : {&k.rtu, &k.tcp, &k.rtu_over_tcp}) given += l.has(*kind) ? 1 : 0;
    if (given != 1) {
        l.fault("", "needs one of \"" + k.rtu.name + "\" (a serial line), \"" + k.tcp.name + "\" (HOST:PORT) and \"" +
                        k.rtu_over_tcp.name + "\" (a serial device server, HOST:PORT)");
        return;
    }
    if (const Json::Value* rtu = l.member(k.rtu)) {
        read_rtu(*rtu, l.key(k.rtu), errors, link);
        return;
    }
    const bool tcp = l.has(k.tcp);
    link.transport = tcp ? modbus_line::LinkSettings::Transport::tcp : modbus_line::LinkSettings::Transport::rtu_over_tcp;
    const tools::EndpointForm& form = tcp ? tools::modbus_tcp_form : tools::device_server_form;
    tools::Endpoint unit;
    if (l.setting(tcp ? k.tcp : k.rtu_over_tcp, unit,
                  [&form](const std::string& text) { return tools::parse_endpoint(text, form); })) {
        link.host = unit.host;
        link.port = unit.port;
    }
}


void read_line(const Json::Value& value, const std::string& key, std::size_t index, std::vector<std::string>& errors,
               LineConfig& line)
{
    const LineKeys& k = keys();
    ConfigSection l(value, key, k.table, errors);
    line.source = value;
    line.name = unnamed_line + std::to_string(index + 1);
    l.setting(k.name, line.name, tools::parse_name);
    modbus_line::LinkSettings& link = line.link;
    read_transport(l, errors, link);

    l.duration(k.timeout_ms, link.response_timeout);
    l.duration(k.settle_ms, link.settle);
    l.duration(k.poll_interval_ms, line.poll_interval);
    l.duration(k.pause_ms, link.pause);
    if (l.duration(k.connect_pause_ms, link.connect_pause) && !link.connects())
        l.fault(k.connect_pause_ms, "only for a line over TCP (\"" + k.tcp.name + "\" or \"" + k.rtu_over_tcp.name + "\")");
    if (l.flag(k.local_echo, link.local_echo) && !link.rtu_frames())
        l.fault(k.local_echo, "only for RTU frames (\"" + k.rtu.name + "\" or \"" + k.rtu_over_tcp.name + "\")");
    if (const Json::Value* rs485 = l.member(k.rs485)) {
        read_rs485(*rs485, l.key(k.rs485), errors, link.rs485);
        if (link.transport != modbus_line::LinkSettings::Transport::rtu)
            l.fault(k.rs485, "only for a serial device (\"" + k.rtu.name + "\")");
    }
    l.whole(k.retries, link.retries);
    read_back_off(l, k.offline_after, k.offline_retry_s, line.back_off);
    l.duration(k.stale_after_s, line.stale_after);

    const Json::Value* units = l.member(k.units);
    if (units == nullptr || !units->isArray() || units->empty()) {
        l.fault(k.units, "must be a non-empty array of units");
        return;
    }
    std::set<int> slaves;
    for (Json::ArrayIndex i = 0; i < units->size(); ++i) {
        UnitConfig unit;
        const std::string unit_key = line_unit_key(key, i);
        read_unit((*units)[i], unit_key, errors, line, unit);
        if (unit.slave >= 0 && !slaves.insert(unit.slave).second)
            errors.push_back(unit_key + "." + k.unit_keys.slave.name + ": " + std::to_string(unit.slave) +
                             " is on this line already");
        line.units.push_back(std::move(unit));
    }
}

}  // namespace

const tools::ConfigTable& line_keys() { return keys().table; }

std::string line_unit_key(const std::string& line_key, std::size_t unit)
{
    return line_key + "." + keys().units.name + "[" + std::to_string(unit) + "]";
}

const std::string& unit_config_name() { return keys().unit_keys.config.name; }

std::vector<LineConfig> read_lines(const Json::Value& lines, const std::string& key, bool on_broker,
                                   std::vector<std::string>& errors)
{
    const LineKeys& k = keys();
    const UnitKeys& u_keys = k.unit_keys;
    std::vector<LineConfig> read;
    std::set<std::string> line_names;
    std::set<std::string> unit_names;
    std::set<unsigned> device_ids;
    unsigned next_device_id = tools::first_device_id;
    for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
        const std::string line_key = key + "[" + std::to_string(i) + "]";
        LineConfig line;
        read_line(lines[i], line_key, i, errors, line);
        if (!line_names.insert(line.name).second)
            errors.push_back(line_key + "." + k.name.name + ": \"" + line.name + "\" names another line already");
        for (std::size_t u = 0; u < line.units.size(); ++u) {
            UnitConfig& unit = line.units[u];
            const std::string unit_key = line_unit_key(line_key, u);
            // Units were read: the line is an object, its units an array.
            const Json::Value& given = lines[i][k.units.name][static_cast<Json::ArrayIndex>(u)];
            // Device ids are the plug-in's names for its devices: one each.
            if (!given.isObject() || !given.isMember(u_keys.device_id.name)) unit.device_id = next_device_id;
            next_device_id = std::max(next_device_id, unit.device_id + 1);
            if (!device_ids.insert(unit.device_id).second)
                errors.push_back(unit_key + "." + u_keys.device_id.name + ": " + std::to_string(unit.device_id) +
                                 " is another unit's already");
            // On a broker the name is a topic level beside the gateway's own.
            if (on_broker && unit.name == "gateway")
                errors.push_back(unit_key + "." + u_keys.name.name + ": \"" + unit.name +
                                 "\" is the gateway's own topic level on the broker");
            if (!unit.name.empty() && !unit_names.insert(unit.name).second)
                errors.push_back(unit_key + "." + u_keys.name.name + ": \"" + unit.name +
                                 "\" names another unit already");
        }
        read.push_back(std::move(line));
    }
    return read;
}

}  // namespace gateway
