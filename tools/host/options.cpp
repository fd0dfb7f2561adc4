#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli.h"
#include "control/control_protocol.h"
#include "device_defaults.h"
#include "line_options.h"
#include "record_columns.h"
#include "runtime/control_session.h"
#include "modbus_line/frames.h"

namespace host_tool {
namespace {

using tools::parse_integer;
using tools::UsageError;

const char tool_help[] = R"(usage: hr31vnt-host [options] COMMAND [command options]

Drives devices of the plug-in hr31vnt.so as the controller would: it loads the
plug-in with dlopen, creates one device through get_providers for each unit on the
line, configures it, and runs its polling cycles and control requests over a Modbus
link, one exchange at a time, the units in turn.

Commands:
  poll [--cycles N] [--interval SECONDS]  poll the unit, one line per cycle
  doc [--pretty]                          one cycle, then the status document
  power on|off                            switch the unit on or off
  setpoint DEGREES                        set the return-air temperature setpoint
  write ADDRESS VALUE...                  write one register, or several from ADDRESS
  ioctl CODE [--text T | --hex H]         send any control request
  replay FILE [--csv]                     load recorded records, print each document
  scan [--slaves LIST] [--bauds LIST] ...  find the units that answer on the line
"hr31vnt-host COMMAND --help" tells more of each.

Link (with neither --tcp, --rtu nor --rtu-over-tcp the tool starts hr31vnt-sim on a
pseudo-terminal pair made by socat, and talks RTU to it with the line settings below):
  --tcp HOST[:PORT]     Modbus TCP (port %TCP_PORT%; an IPv6 address in brackets,
                        [::1]:%TCP_PORT%)
  --rtu DEVICE          Modbus RTU on a serial device, e.g. /dev/ttyUSB0
  --rtu-over-tcp HOST:PORT
                        RTU frames over TCP, to a serial device server; the line
                        settings below are those of its serial line
%CHARACTER_FORMAT%  --slave LIST          the units' slave addresses, %LOWEST% to %HIGHEST% (unit ids on
                        Modbus TCP, %LOWEST_ID% to %HIGHEST_ID%), polled in this order: numbers and ranges
                        such as 1,2,5 or 1-4,9 (%SLAVE%); doc, power, setpoint, write,
                        ioctl and replay take one address
  --timeout MS          response timeout in milliseconds (%TIMEOUT%)
  --byte-timeout MS     longest pause within a reply, in milliseconds (%BYTE_TIMEOUT%)
  --settle MS           after a failed request, RTU frames' line must be silent this
                        long before the next request, whichever unit it is for, and a
                        link that was closed or could not be opened is opened again
                        only this long after the failure (at least %LEAST_RECONNECT% ms); the wait
                        is the failed cycle's (the timeout)
%LINE_BEHAVIOUR%  --sim-option ARG      hand ARG to the simulated unit (repeatable), for instance
                        --sim-option=--alarm=烟雾告警 (hr31vnt-sim --help lists them)

Device:
  --config FILE         each device's JSON configuration
                        (default %CONFIG%); the tool sets the
                        host key "modbus" "slave" in it to the unit's address
  --device-id N         the first device's id (%DEVICE_ID%); the next units get N+1, N+2, ...
  --plugin PATH         the plug-in (default: hr31vnt.so beside this program, or beside
                        the stand-in host library where the package installs it)
  --history FILE        append every record the device hands to its history, raw,
                        105 bytes each with nothing between (replay reads them back);
                        part of a record is never left at its end
  --log FILE            append the plug-in's diagnostic lines to FILE instead of
                        writing them to standard error

  --help                show this help (after a command: the command's) and exit
  --version             show the version and exit

Standard output carries only the results; everything else goes to standard error.
A write's first line starts with its verdict, one of
  %VERDICT_LIST%
("hr31vnt-host power --help" tells what each means).
Exit status: 0 success (for a write: confirmed), 1 a refusal or a write not
confirmed, 2 usage, 3 link failure (a cycle of any unit failed, the link could not
be opened or broke during a write, or the cycle after a confirmed write failed).
)";

const std::map<Command, std::string> command_help{
    {Command::poll, R"(usage: hr31vnt-host [options] poll [--cycles N] [--interval SECONDS]

Polls the units of --slave in turn: N rounds (default: until interrupted with
Ctrl-C), one starting every SECONDS (default %INTERVAL%; 0 for back to back), each a cycle
of every unit that is not offline. One line per unit and cycle, starting with the
unit's address:
  SLAVE  TIME  cycle N  DURATION ms[ (R retried)]  wire CHARS B, min MINIMUM ms (LINE)  KEY=VALUE...  alarms: NAMES
where R counts the reads sent again (--retries), wire counts the characters of
requests and replies in RTU framing (those of the reads sent again included) and min
is the least time they take at the line settings, silent intervals included (over
TCP: on a serial line with the --baud, --parity and --stop-bits given). A cycle that
fails shows FAILED and why and costs that unit's cycle only: the --settle time after
the failure is its own, so the next unit's cycle is that unit's exchange alone. After
--offline-after failed cycles in a row the unit is offline: its line says so and when
it is asked again, it is left out of the rounds until then, and a line on standard
error tells each change (offline, online again). Exit status 3 when any unit's cycle
failed, else 0.
)"},
    {Command::doc, R"(usage: hr31vnt-host [options] doc [--pretty]

Runs one cycle, then prints the status document exactly as control request 801
returns it (compact JSON), or with --pretty indented, with its text in UTF-8.
)"},
    {Command::power, R"(usage: hr31vnt-host [options] power on|off

Switches the unit on (request 100) or off (request 102) and waits for the unit's
acknowledgement. Prints the verdict with what was written, what the unit echoed and
the device's control result, then (when a write was sent) runs one cycle and shows
the on/off values read back. The verdicts:
%VERDICTS%Exit status 0 when confirmed.
)"},
    {Command::setpoint, R"(usage: hr31vnt-host [options] setpoint DEGREES

Sets the return-air temperature setpoint: a whole number of degrees by request 106,
any other number by request 310 with "SetValue". The device accepts %SETPOINT_MIN% to %SETPOINT_MAX%.
Prints the verdict as "power" does and the setpoint read back.
)"},
    {Command::write, R"(usage: hr31vnt-host [options] write ADDRESS VALUE...

Writes one register (request 206) or up to %MOST% consecutive registers from ADDRESS
(request 210). ADDRESS and each VALUE are 0 to 65535, decimal or 0x hexadecimal.
Prints the verdict as "power" does; after a cycle, reads the registers back from
the unit and shows them.
)"},
    {Command::ioctl,
     R"(usage: hr31vnt-host [options] ioctl CODE [--text T | --hex H] [--output-cap N]

Sends control request CODE with the payload T (its bytes as given) or H (hex digits,
two a byte), and an output buffer of N bytes (%OUTPUT_CAP%). Prints the result and the
output (as text when it is text, else as hex). When the request starts a write, the
tool then waits for the acknowledgement and goes on as "power" does.
)"},
    {Command::scan, R"(usage: hr31vnt-host [options] scan [--slaves LIST] [--bauds LIST]
                [--parities LIST] [--stop-bits LIST] [--timeout MS] [--settle MS]

Finds the units on the line: probes every address of LIST (%LOWEST%-%HIGHEST%) at every line
setting given (bauds such as 9600,19200; parities N,E,O; stop bits 1,2; each by
default the one of --baud, --parity and --stop-bits; over --tcp LIST takes unit ids,
%LOWEST_ID% to %HIGHEST_ID%) with a read of one register, waiting MS (%SCAN_TIMEOUT%) for the answer. After a
probe that met a silent line the next address goes at once: a late answer that meets
its probe is rejected by its address. Over TCP a gateway's exception %GATEWAY_PATH% or %GATEWAY_TARGET%
for an address says no unit is there. After a request that met another address's
answer or a garbled frame, the line is read quiet for the settle MS (%SCAN_SETTLE%) and the
request goes once more. For each unit found it prints one line, from a real read of
the status block:
  SLAVE  BAUD DATABITS PARITY STOPBITS  开关机=VALUE  回风温度=VALUE
and at the end, on standard error, the addresses probed and the time taken. On a
terminal it shows its progress on standard error. Over TCP (--tcp, --rtu-over-tcp)
the bauds and parities are not used. Exit status 0 when it found a unit, 1 when none.
)"},
    {Command::replay, R"(usage: hr31vnt-host [options] replay FILE [--csv]

Feeds the 105-byte records of FILE (as --history writes them, or a day file of the
gateway's history) to the device's LoadFromCache, one after the other, and prints
after each the status document as request 801 returns it, one a line. The records
keep their recorded update time.
With --csv it prints the records as a table instead, as the gateway's history
answers with format=csv: a header line (one line, wrapped here), then one line per
record, comma-separated:
%CSV_HEADER%
the record's time in UTC (the time it was stamped with, read in this system's time
zone), each number as the document shows it (tenths with one decimal), each alarm
flag 0 or 1. The device is not asked: the rows are the records' own.
A file that ends in part of a record (a write a full disk cut short) is read to its
last whole record, and the bytes past it are named on standard error. Needs no link.
)"},
};

const std::map<std::string, Command> command_names{
    {"poll", Command::poll},     {"doc", Command::doc},     {"power", Command::power},
    {"setpoint", Command::setpoint}, {"write", Command::write}, {"ioctl", Command::ioctl},
    {"replay", Command::replay}, {"scan", Command::scan},
};

int parse_word(const std::string& text, const std::string& what)
{
    return static_cast<int>(parse_integer(text, 0, 0xFFFF, what));
}

std::vector<unsigned char> parse_hex(const std::string& text)
{
    std::vector<unsigned char> bytes;
    std::string digits;
    for (const char c : text)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() % 2 != 0 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("--hex needs hex digits, two a byte, not \"" + text + "\"");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<int> address_list(const std::string& text, tools::Range range, const char* option)
{
    return tools::list_or_usage(tools::parse_address_list(text, range), option);
}

// The items of a comma-separated list, each read by `parse`; `option` names the list.
template <typename T>
std::vector<T> word_list(const std::string& text, tools::Parsed<T> (*parse)(const std::string&),
                         const char* option)
{
    std::vector<T> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        items.push_back(tools::value_or_usage(parse(item), option, item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::chrono::milliseconds milliseconds(const std::string& text, tools::Range range, const char* option)
{
    return tools::value_or_usage(tools::parse_milliseconds(text, range), option, text);
}

// The options every command accepts, before the command or after it. Each is taken as it
// is read, so a later one overrides an earlier one as given.
void add_global_options(CLI::App& app, ToolOptions& o)
{
    using tools::on_value;
    on_value(app, "--tcp", [&o](const std::string& v) {
        const tools::Endpoint unit =
            tools::value_or_usage(tools::parse_endpoint(v, tools::modbus_tcp_form), "--tcp", v);
        o.link.transport = modbus_line::LinkSettings::Transport::tcp;
        o.link.host = unit.host;
        o.link.port = unit.port;
        o.simulated = false;
    });
    on_value(app, "--rtu", [&o](const std::string& v) {
        o.link.transport = modbus_line::LinkSettings::Transport::rtu;
        o.link.device = v;
        o.simulated = false;
    });
    on_value(app, "--rtu-over-tcp", [&o](const std::string& v) {
        const tools::Endpoint server = tools::value_or_usage(
            tools::parse_endpoint(v, tools::device_server_form), "--rtu-over-tcp", v);
        o.link.transport = modbus_line::LinkSettings::Transport::rtu_over_tcp;
        o.link.host = server.host;
        o.link.port = server.port;
        o.simulated = false;
    });
    tools::add_character_format_options(app, o.link);
    tools::add_line_behaviour_options(app, o.link, o.back_off);
    // Any unit id here; on a serial line the slaves are checked once the link is known.
    on_value(app, "--slave", [&o](const std::string& v) {
        o.slaves = address_list(v, tools::tcp_unit_range, "--slave");
    });
    on_value(app, "--timeout", [&o](const std::string& v) {
        o.link.response_timeout = milliseconds(v, tools::timeout_ms_range, "--timeout");
    });
    on_value(app, "--byte-timeout", [&o](const std::string& v) {
        o.link.byte_timeout = milliseconds(v, tools::timeout_ms_range, "--byte-timeout");
    });
    on_value(app, "--settle", [&o](const std::string& v) {
        o.link.settle = milliseconds(v, tools::pause_ms_range, "--settle");
    });
    on_value(app, "--sim-option", [&o](const std::string& v) { o.simulator_options.push_back(v); });
    on_value(app, "--config", [&o](const std::string& v) { o.config_file = v; });
    on_value(app, "--device-id", [&o](const std::string& v) {
        o.device_id = static_cast<unsigned int>(parse_integer(v, 0, 0x7FFFFFFF, "--device-id"));
    });
    on_value(app, "--plugin", [&o](const std::string& v) { o.plugin = v; });
    on_value(app, "--history", [&o](const std::string& v) { o.history_file = v; });
    on_value(app, "--log", [&o](const std::string& v) { o.log_file = v; });
    tools::on_flag(app, "-h,--help", [&o] { o.help = true; });
    tools::on_flag(app, "--version", [&o] { o.version = true; });
}

// The options of one command; scan has a --timeout, --settle and --stop-bits of its own,
// which win over the global ones after the command.
void add_command_options(CLI::App& command, Command which, ToolOptions& o, bool& text_given,
                         bool& hex_given)
{
    using tools::on_value;
    switch (which) {
    case Command::scan:
        // Unit ids over TCP; checked once the link is known.
        on_value(command, "--slaves", [&o](const std::string& v) {
            o.scan_slaves = address_list(v, tools::tcp_unit_range, "--slaves");
        });
        on_value(command, "--bauds",
                 [&o](const std::string& v) { o.scan_bauds = word_list(v, tools::parse_baud, "--bauds"); });
        on_value(command, "--parities", [&o](const std::string& v) {
            o.scan_parities = word_list(v, tools::parse_parity, "--parities");
        });
        on_value(command, "--stop-bits", [&o](const std::string& v) {
            o.scan_stop_bits = word_list(v, tools::parse_stop_bits, "--stop-bits");
        });
        on_value(command, "--timeout", [&o](const std::string& v) {
            o.scan_timeout = milliseconds(v, tools::timeout_ms_range, "--timeout");
        });
        on_value(command, "--settle", [&o](const std::string& v) {
            o.scan_settle = milliseconds(v, tools::pause_ms_range, "--settle");
        });
        break;
    case Command::poll:
        on_value(command, "--cycles",
                 [&o](const std::string& v) { o.cycles = parse_integer(v, 1, 0x7FFFFFFF, "--cycles"); });
        on_value(command, "--interval", [&o](const std::string& text) {
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            const tools::Range ms = tools::poll_interval_ms_range;
            if (text.empty() || *end != '\0' || !std::isfinite(seconds) ||
                seconds * 1000 < ms.low || seconds * 1000 > ms.high)
                throw UsageError("--interval is a number of seconds from " +
                                 std::to_string(ms.low / 1000) + " to " +
                                 std::to_string(ms.high / 1000) + ", not \"" + text + "\"");
            o.interval_s = seconds;
        });
        break;
    case Command::doc: tools::on_flag(command, "--pretty", [&o] { o.pretty = true; }); break;
    case Command::replay: tools::on_flag(command, "--csv", [&o] { o.csv = true; }); break;
    case Command::ioctl:
        on_value(command, "--text", [&o, &text_given](const std::string& text) {
            o.payload.assign(text.begin(), text.end());
            text_given = true;
        });
        on_value(command, "--hex", [&o, &hex_given](const std::string& v) {
            o.payload = parse_hex(v);
            hex_given = true;
        });
        on_value(command, "--output-cap", [&o](const std::string& v) {
            o.output_cap = static_cast<int>(parse_integer(v, 0, 1 << 24, "--output-cap"));
        });
        break;
    default: break;
    }
}

// `line` broken after commas into lines of at most `width`, each indented by `indent`.
std::string wrapped(const std::string& line, std::size_t indent, std::size_t width)
{
    std::string text;
    std::string current(indent, ' ');
    for (std::size_t from = 0; from < line.size();) {
        const std::size_t comma = line.find(',', from);
        const std::size_t end = comma == std::string::npos ? line.size() : comma + 1;
        const std::string item = line.substr(from, end - from);
        if (current.size() + item.size() > width && current.size() > indent) {
            text += current + '\n';
            current = std::string(indent, ' ');
        }
        current += item;
        from = end;
    }
    return text + current;
}

const char* command_name(Command command)
{
    for (const auto& [name, c] : command_names)
        if (c == command) return name.c_str();
    return "";
}

}  // namespace

ToolOptions parse_options(int argc, char** argv)
{
    ToolOptions o;
    bool text_given = false;
    bool hex_given = false;
    std::vector<std::string> words;

    CLI::App app("", "hr31vnt-host");
    tools::prepare(app);
    add_global_options(app, o);
    std::map<CLI::App*, Command> commands;
    for (const auto& [name, command] : command_names) {
        CLI::App* sub = app.add_subcommand(name);
        tools::prepare(*sub);
        // Options the command does not know are the tool's.
        sub->fallthrough();
        sub->add_option("words", words);
        add_command_options(*sub, command, o, text_given, hex_given);
        commands[sub] = command;
    }
    app.require_subcommand(0, 1);
    tools::parse(app, argc, argv);
    for (const auto& [sub, command] : commands)
        if (sub->parsed()) {
            o.command = command;
            o.command_given = true;
        }
    // What CLI11 matched to nothing: an option no one takes, or a word before the command.
    for (const std::string& left : app.remaining()) {
        if (tools::looks_like_option(left))
            throw UsageError("unknown option " + left.substr(0, left.find('=')) +
                             (o.command_given ? std::string(" for ") + command_name(o.command)
                                              : std::string()));
        throw UsageError("unknown command \"" + left + "\"");
    }
    if (o.version) return o;
    if (o.help) return o;
    if (!o.command_given) throw UsageError("no command given");
    if (!o.simulated && !o.simulator_options.empty())
        throw UsageError("--sim-option is for the simulated unit, not for --tcp, --rtu or --rtu-over-tcp");
    tools::check_line_behaviour(o.link);
    const modbus_line::AddressRange addresses = o.link.addresses();
    const auto outside = [&addresses](const std::vector<int>& list) -> std::optional<int> {
        for (const int slave : list)
            if (slave < addresses.lowest || slave > addresses.highest) return slave;
        return std::nullopt;
    };
    const std::string range = std::to_string(addresses.lowest) + " to " + std::to_string(addresses.highest);
    if (outside(o.slaves)) throw UsageError("--slave on a serial line is " + range);
    if (const std::optional<int> slave = outside(o.scan_slaves))
        throw UsageError("--slaves: address " + std::to_string(*slave) + " is not from " + range);
    const bool many_units = o.command == Command::poll || o.command == Command::scan;
    if (!many_units && o.slaves.size() > 1)
        throw UsageError(std::string(command_name(o.command)) +
                         " acts on one unit: give --slave one address");

    auto expect_words = [&](std::size_t low, std::size_t high, const std::string& form) {
        if (words.size() < low || words.size() > high)
            throw UsageError(std::string("usage: ") + command_name(o.command) + " " + form);
    };
    switch (o.command) {
    case Command::poll:
    case Command::doc:
        expect_words(
            0, 0, o.command == Command::poll ? "[--cycles N] [--interval SECONDS]" : "[--pretty]");
        break;
    case Command::scan:
        expect_words(0, 0, "[--slaves LIST] [--bauds LIST] [--parities LIST] [--stop-bits LIST]");
        break;
    case Command::power:
        expect_words(1, 1, "on|off");
        if (words[0] != "on" && words[0] != "off")
            throw UsageError("power is on or off, not \"" + words[0] + "\"");
        o.power_on = words[0] == "on";
        break;
    case Command::setpoint: {
        expect_words(1, 1, "DEGREES");
        const std::string& text = words[0];
        char* end = nullptr;
        const double degrees = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(degrees))
            throw UsageError("setpoint needs a number of degrees, not \"" + text + "\"");
        if (text.find_first_not_of("0123456789") == std::string::npos && degrees > 0xFFFF)
            throw UsageError("setpoint " + text + " does not fit a register word");
        o.setpoint = text;
        break;
    }
    case Command::write:
        expect_words(2, 1 + modbus_line::max_write_registers,
                     "ADDRESS VALUE... (at most " + std::to_string(modbus_line::max_write_registers) +
                         " values)");
        o.address = parse_word(words[0], "ADDRESS");
        for (std::size_t i = 1; i < words.size(); ++i)
            o.values.push_back(parse_word(words[i], "VALUE"));
        if (o.address + static_cast<long>(o.values.size()) > 0x10000)
            throw UsageError("the registers written run past 65535");
        break;
    case Command::ioctl:
        expect_words(1, 1, "CODE [--text T | --hex H] [--output-cap N]");
        o.code = static_cast<int>(parse_integer(words[0], -2147483647L - 1, 2147483647L, "CODE"));
        if (text_given && hex_given) throw UsageError("give --text or --hex, not both");
        break;
    case Command::replay:
        expect_words(1, 1, "FILE [--csv]");
        o.replay_file = words[0];
        break;
    }
    return o;
}

std::string help_text(const ToolOptions& options)
{
    const ToolOptions defaults;
    const auto ms = [](std::chrono::milliseconds t) { return std::to_string(t.count()); };
    char interval[32];
    std::snprintf(interval, sizeof interval, "%g", defaults.interval_s);
    if (!options.command_given)
        return tools::fill_in(tool_help,
                              {{"TCP_PORT", std::to_string(modbus_line::default_tcp_port)},
                               {"CHARACTER_FORMAT", tools::character_format_help()},
                               {"LOWEST", std::to_string(modbus_line::rtu_slaves.lowest)},
                               {"HIGHEST", std::to_string(modbus_line::rtu_slaves.highest)},
                               {"LOWEST_ID", std::to_string(modbus_line::tcp_unit_ids.lowest)},
                               {"HIGHEST_ID", std::to_string(modbus_line::tcp_unit_ids.highest)},
                               {"SLAVE", std::to_string(defaults.slaves.front())},
                               {"TIMEOUT", ms(defaults.link.response_timeout)},
                               {"BYTE_TIMEOUT", ms(defaults.link.byte_timeout)},
                               {"LEAST_RECONNECT", ms(modbus_line::least_reconnect_wait)},
                               {"LINE_BEHAVIOUR", tools::line_behaviour_help()},
                               {"CONFIG", tools::default_plugin_config},
                               {"DEVICE_ID", std::to_string(defaults.device_id)},
                               {"VERDICT_LIST", runtime::verdict_list()}});
    const std::string& text = command_help.at(options.command);
    switch (options.command) {
    case Command::poll: return tools::fill_in(text, {{"INTERVAL", interval}});
    case Command::ioctl: return tools::fill_in(text, {{"OUTPUT_CAP", std::to_string(defaults.output_cap)}});
    case Command::power: return tools::fill_in(text, {{"VERDICTS", runtime::verdict_lines()}});
    case Command::write:
        return tools::fill_in(text, {{"MOST", std::to_string(modbus_line::max_write_registers)}});
    case Command::setpoint:
        return tools::fill_in(text, {{"SETPOINT_MIN", std::to_string(hr31vnt::control::setpoint_min)},
                                     {"SETPOINT_MAX", std::to_string(hr31vnt::control::setpoint_max)}});
    case Command::scan:
        return tools::fill_in(text, {{"LOWEST", std::to_string(modbus_line::rtu_slaves.lowest)},
                                     {"HIGHEST", std::to_string(modbus_line::rtu_slaves.highest)},
                                     {"LOWEST_ID", std::to_string(modbus_line::tcp_unit_ids.lowest)},
                                     {"HIGHEST_ID", std::to_string(modbus_line::tcp_unit_ids.highest)},
                                     {"GATEWAY_PATH", tools::hex_code(modbus_line::gateway_path_exception)},
                                     {"GATEWAY_TARGET", tools::hex_code(modbus_line::gateway_target_exception)},
                                     {"SCAN_TIMEOUT", ms(defaults.scan_timeout)},
                                     {"SCAN_SETTLE", ms(defaults.scan_settle)}});
    case Command::replay: return tools::fill_in(text, {{"CSV_HEADER", wrapped(tools::csv_header(), 2, 80)}});
    default: return text;
    }
}

}  // namespace host_tool
