// hr31vnt-sim: a simulated air-conditioning unit on a Modbus line.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "device/register_map.h"
#include "fault_plan.h"
#include "modbus_line/frames.h"
#include "line_options.h"
#include "line_server.h"
#include "request_log.h"
#include "terminal_settings.h"
#include "unit_model.h"
#include "unit_scope.h"
#include "unit_server.h"

namespace {

const char usage[] = R"(usage: hr31vnt-sim (--tcp [HOST:]PORT | --rtu DEVICE | --pty |
                   --rtu-over-tcp [HOST:]PORT) [options]

Simulated precision air-conditioning units on one Modbus line: each unit a Modbus
server with its own holding registers 0 to 127, behaviour and faults, on TCP or on a
serial device. It prints one line, "ready tcp HOST PORT", "ready rtu DEVICE", "ready
pty DEVICE" or "ready rtu-over-tcp HOST PORT", on standard output once it serves, and
its messages on standard error. It runs until it is stopped. On a serial line a
request for an address it does not serve is never answered, and a write to address 0
(broadcast) is carried out by every unit and answered by none. On TCP one unit is a
device addressed by its IP address, which answers its own id, 0 and 255; several units
stand behind a gateway, which answers any other id with exception %GATEWAY_TARGET% (gateway
target device failed to respond) and carries out a write to 0 on every unit, unanswered.

Line:
  --tcp [HOST:]PORT     listen on TCP (HOST an IPv4 address, %HOST% by default;
                        port 0 picks a free port, shown in the ready line)
  --rtu-over-tcp [HOST:]PORT
                        listen on TCP for RTU frames, as a serial device server
                        passes them on (HOST and port as for --tcp)
  --rtu DEVICE          serve Modbus RTU on a serial device
  --pty                 serve Modbus RTU on a pseudo-terminal pair of its own, whose
                        DEVICE for masters the ready line names; unlike a real line a
                        pty carries bytes at any settings, so the simulator reads those
                        the master set and ignores, as a garbled frame, every request
                        sent at another baud rate, parity or stop bits than its own
                        (parity as a libmodbus master sets it: the pty keeps only its
                        input parity check and odd flags; --baud a standard rate)
%CHARACTER_FORMAT%  --slaves LIST         the addresses served, RTU slaves or TCP unit identifiers,
                        %LOWEST% to %HIGHEST%: numbers and ranges such as 1,2,5 or 1-4,9 (%SLAVE%)
  --slave N             the same for one address
  --pace                reply only after the time the request and the reply take on a
                        real line at the baud rate, 11 bits a character, with the
                        silence that ends the request (the one after the reply is the
                        master's pause)
  --local-echo          the line gives the master back each request it sends, before
                        the reply, as a two-wire adapter that hears itself (not on --tcp)
  --mark-cycles         the high byte of every register read is the unit's cycle
                        number (mod 256), so a record that mixes two cycles shows it

Units: every option below applies to every unit served, unless its value begins
with UNITS: (served addresses, as for --slaves), which limits it to those units:
--alarm 2:烟雾告警, --set 1,3:1=250, --no-reply 5:0, --delay 2:0=300,
--fault 2,3:reads=stale. The flags take the units as their value: --wrong-echo=2,
--static=1-3. Each unit counts its own requests and cycles for its faults.
  --alarm NAME          raise the alarm of that signal name (see --list-alarms)
  --set REG=VALUE       set register REG (0 to 127) to VALUE (0 to 65535) and keep it
                        there: only the master's writes change it
  --static              no drift or wandering; the unit still reacts to writes
  --seed N              seed of the wandering values (%SEED%); the unit at address A
                        uses N + A - 1
  --turnaround MS       the unit does not hear a request that starts less than MS
                        after the end of its own last reply (or after the connection
                        was made, over TCP), as a slow transceiver: it drops it
  --list-alarms         print the alarm names, one a line, and exit

Faults (TARGET: the first register of a block the device reads, or a kind of
request: %TARGETS%;
TARGET#N: only the Nth request that TARGET names, counted from 1):
  --no-reply TARGET     never reply to it
  --exception TARGET=CODE
                        reply to it with exception CODE (1 to 255)
  --busy TARGET=N       reply with exception %BUSY% (server busy) to the first N
                        requests of each cycle that TARGET names
  --drop TARGET=N       never reply to the first N requests of each cycle that
                        TARGET names
  --delay [TARGET=]MS   wait MS milliseconds before replying to it (to everything
                        without a target); past the master's timeout, a late reply
  --wrong-echo          carry out writes but echo the value (or quantity) plus one
  --fault TARGET=FAULT  spoil the reply to it (repeatable), with FAULT one of
%SPOILS%  --gap MS              the pause of the gap fault (%GAP%)
  --fault-cycle N       apply the faults only in cycle N (repeatable); a cycle begins
                        with each read of register %FIRST%, numbered from 1 for each unit

  --verbose             log every request on standard error
  --request-log FILE    write a line to FILE (created, or emptied) for every request
                        the line receives, answered or not, as it arrives, of six
                        fields separated by spaces: the time (UTC, to the
                        millisecond), the address the request names (0: broadcast),
                        its function code, the first register, the number of
                        registers, and the values written, separated by commas; a
                        field the request does not have is "-":
                          2026-12-19T10:00:00.123Z 2 3 0 18 -
                          2026-12-19T10:00:00.456Z 2 6 1 1 235
                          2026-12-19T10:00:00.789Z 0 16 20 2 1,0
  --help                show this help and exit
  --version             show the version and exit
)";

// Where --tcp listens when it names no host, and the seed of the unit at address 1.
constexpr char default_host[] = "127.0.0.1";
constexpr long default_seed = 1;

// "[HOST:]PORT": libmodbus listens on IPv4 only.
constexpr tools::EndpointForm listen_form{tools::listen_port_range, std::nullopt, default_host};

std::string usage_text()
{
    return tools::fill_in(usage, {{"TARGETS", sim::FaultPlan::target_names()},
                                  {"SPOILS", sim::FaultPlan::spoil_help()},
                                  {"HOST", default_host},
                                  {"CHARACTER_FORMAT", tools::character_format_help()},
                                  {"LOWEST", std::to_string(modbus_line::rtu_slaves.lowest)},
                                  {"HIGHEST", std::to_string(modbus_line::rtu_slaves.highest)},
                                  {"SLAVE", std::to_string(modbus_line::default_slave)},
                                  {"SEED", std::to_string(default_seed)},
                                  {"GAP", std::to_string(sim::FaultPlan::default_gap_ms)},
                                  {"FIRST", std::to_string(hr31vnt::read_blocks[0].first_register)},
                                  {"GATEWAY_TARGET", tools::hex_code(modbus_line::gateway_target_exception)},
                                  {"BUSY", tools::hex_code(modbus_line::server_busy_exception)}});
}

// The fault options, each a FaultPlan call with the option's value.
const std::map<std::string, void (sim::FaultPlan::*)(const std::string&)> fault_options{
    {"--no-reply", &sim::FaultPlan::add_no_reply}, {"--exception", &sim::FaultPlan::add_exception},
    {"--delay", &sim::FaultPlan::add_delay},       {"--fault", &sim::FaultPlan::add_fault},
    {"--gap", &sim::FaultPlan::set_gap_ms},        {"--fault-cycle", &sim::FaultPlan::add_fault_cycle},
    {"--busy", &sim::FaultPlan::add_busy},         {"--drop", &sim::FaultPlan::add_drop},
    {"--turnaround", &sim::FaultPlan::set_turnaround},
};

struct Pin {
    int reg;
    std::uint16_t value;
};

// What the command line asks of the units, each option kept with its value until the
// addresses served are known; the scope prefixes are read then.
struct UnitOption {
    std::string option;
    std::optional<std::string> value;  // none: a flag given without units
};

// Applies `o` to the units it is scoped to.
void apply_unit_option(const UnitOption& o, const std::vector<int>& served,
                       std::map<int, sim::FaultPlan>& faults, std::map<int, std::vector<std::string>>& alarms,
                       std::map<int, std::vector<Pin>>& pins, std::set<int>& frozen)
{
    using tools::parse_integer;
    if (o.option == "--wrong-echo" || o.option == "--static") {
        for (const int unit : sim::flag_scope(o.value ? &*o.value : nullptr, served, o.option)) {
            if (o.option == "--static")
                frozen.insert(unit);
            else
                faults[unit].set_wrong_echo();
        }
        return;
    }
    const auto [units, value] = sim::split_scope(*o.value, served, o.option);
    for (const int unit : units) {
        if (o.option == "--alarm") {
            alarms[unit].push_back(value);
        } else if (o.option == "--set") {
            const auto [reg, word] = tools::split_assignment(value, "--set");
            pins[unit].push_back(
                {static_cast<int>(parse_integer(reg, 0, sim::register_count - 1, "--set REG")),
                 static_cast<std::uint16_t>(parse_integer(word, 0, 65535, "--set VALUE"))});
        } else {
            (faults[unit].*fault_options.at(o.option))(value);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    sim::ServerSettings settings;
    std::vector<UnitOption> unit_options;
    std::map<int, sim::FaultPlan> faults;
    std::map<int, std::vector<std::string>> alarms;
    std::map<int, std::vector<Pin>> pins;
    std::set<int> frozen;
    long seed = default_seed;
    bool have_line = false;
    std::string request_log_path;

    try {
        bool help = false;
        bool list_alarms = false;
        bool version = false;
        CLI::App app("", "hr31vnt-sim");
        tools::prepare(app);
        using tools::on_value;
        tools::on_flag(app, "-h,--help", [&] { help = true; });
        tools::on_flag(app, "--version", [&] { version = true; });
        tools::on_flag(app, "--list-alarms", [&] { list_alarms = true; });
        for (const auto& [option, transport] :
             {std::pair{"--tcp", modbus_line::LinkSettings::Transport::tcp},
              std::pair{"--rtu-over-tcp", modbus_line::LinkSettings::Transport::rtu_over_tcp}})
            on_value(app, option, [&, option = std::string(option), transport = transport](const std::string& address) {
                const tools::Endpoint listen =
                    tools::value_or_usage(tools::parse_endpoint(address, listen_form), option, address);
                in_addr ipv4{};
                if (inet_pton(AF_INET, listen.host.c_str(), &ipv4) != 1)
                    throw tools::UsageError(option + " HOST must be an IPv4 address, not \"" + address + "\"");
                settings.line.transport = transport;
                settings.line.host = listen.host;
                settings.line.port = listen.port;
                settings.own_pty = false;
                have_line = true;
            });
        on_value(app, "--rtu", [&](const std::string& device) {
            settings.line.transport = modbus_line::LinkSettings::Transport::rtu;
            settings.line.device = device;
            settings.own_pty = false;
            have_line = true;
        });
        tools::on_flag(app, "--pty", [&] {
            settings.line.transport = modbus_line::LinkSettings::Transport::rtu;
            settings.own_pty = true;
            have_line = true;
        });
        tools::add_character_format_options(app, settings.line);
        on_value(app, "--slave", [&](const std::string& v) {
            settings.slaves = {
                tools::value_or_usage(tools::parse_slave(v, tools::rtu_slave_range), "--slave", v)};
        });
        on_value(app, "--slaves", [&](const std::string& v) {
            settings.slaves = tools::list_or_usage(tools::parse_address_list(v), "--slaves");
        });
        tools::on_flag(app, "--pace", [&] { settings.pace = true; });
        tools::on_flag(app, "--mark-cycles", [&] { settings.mark_cycles = true; });
        tools::on_flag(app, "--local-echo", [&] { settings.local_echo = true; });
        tools::on_flag(app, "--verbose", [&] { settings.verbose = true; });
        on_value(app, "--request-log", [&](const std::string& path) { request_log_path = path; });
        on_value(app, "--seed",
                 [&](const std::string& v) { seed = tools::parse_integer(v, 0, 0x7FFFFFFF, "--seed"); });
        // Kept in the order given, to be read once the addresses served are known.
        for (const char* flag : {"--wrong-echo", "--static"})
            tools::on_flag_or_value(app, flag, [&unit_options, flag](const std::optional<std::string>& units) {
                unit_options.push_back({flag, units});
            });
        for (const char* option : {"--alarm", "--set", "--no-reply", "--exception", "--delay",
                                   "--fault", "--gap", "--fault-cycle", "--busy", "--drop",
                                   "--turnaround"})
            on_value(app, option, [&unit_options, option](const std::string& v) {
                unit_options.push_back({option, v});
            });
        tools::parse(app, argc, argv);
        tools::refuse_leftovers(app);
        if (help || version) {
            std::cout << (help ? usage_text() : tools::version_line("hr31vnt-sim"));
            return 0;
        }
        if (list_alarms) {
            for (const std::string& name : sim::UnitModel::alarm_names()) std::cout << name << '\n';
            return 0;
        }
        if (!have_line) throw tools::UsageError("give --tcp, --rtu, --pty or --rtu-over-tcp");
        if (settings.local_echo && settings.tcp())
            throw tools::UsageError("--local-echo is for RTU frames, not --tcp");
        if (settings.own_pty && !sim::terminal_rate(settings.line.baud))
            throw tools::UsageError("--pty takes a standard --baud, such as 9600 or 19200");
        for (const int unit : settings.slaves) faults[unit];
        for (const UnitOption& o : unit_options)
            apply_unit_option(o, settings.slaves, faults, alarms, pins, frozen);
    } catch (const tools::UsageError& e) {
        std::cerr << "hr31vnt-sim: " << e.what() << " (hr31vnt-sim --help shows the options)\n";
        return 2;
    }

    // A master that goes away mid-reply must not end the unit.
    signal(SIGPIPE, SIG_IGN);

    std::optional<sim::RequestLog> request_log;
    if (!request_log_path.empty()) {
        try {
            request_log.emplace(request_log_path);
        } catch (const std::runtime_error& e) {
            std::cerr << "hr31vnt-sim: " << e.what() << '\n';
            return 2;
        }
    }

    sim::LineServer line(settings);
    if (request_log) line.log_requests(*request_log);
    std::vector<std::unique_ptr<sim::UnitServer>> units;
    for (const int address : settings.slaves) {
        const auto unit_seed = static_cast<std::uint32_t>(seed + address - 1);
        units.push_back(std::make_unique<sim::UnitServer>(settings, std::move(faults.at(address)), unit_seed));
        sim::UnitServer& unit = *units.back();
        for (const std::string& name : alarms[address])
            if (!unit.model().raise_alarm(name)) {
                std::cerr << "hr31vnt-sim: no alarm is named \"" << name
                          << "\" (hr31vnt-sim --list-alarms shows them)\n";
                return 2;
            }
        for (const Pin& pin : pins[address]) unit.model().pin(pin.reg, pin.value);
        if (frozen.count(address) != 0) unit.model().freeze();
        line.add(address, unit);
    }
    return line.run();
}
