// hr31vnt-sim: a simulated air-conditioning unit on a Modbus line.
#include <signal.h>

#include <iostream>
#include <string>
#include <utility>

#include "cli.h"
#include "fault_plan.h"
#include "unit_model.h"
#include "unit_server.h"

namespace {

const char usage[] = R"(usage: hr31vnt-sim (--tcp [HOST:]PORT | --rtu DEVICE) [options]

A simulated precision air-conditioning unit: a Modbus server holding the unit's
holding registers 0 to 127, on TCP or on a serial device. It prints one line,
"ready tcp HOST PORT" or "ready rtu DEVICE", on standard output once it serves,
and its messages on standard error. It runs until it is stopped.

Line:
  --tcp [HOST:]PORT     listen on TCP (HOST an IPv4 address, 127.0.0.1 by default;
                        port 0 picks a free port, shown in the ready line)
  --rtu DEVICE          serve Modbus RTU on a serial device
  --baud N              baud rate (9600)
  --parity N|E|O        parity (N)
  --stop-bits 1|2       stop bits (1)
  --slave N             slave address on RTU, 1 to 247 (1)
  --pace                reply only after the time the request and the reply take on a
                        real line at the baud rate, 11 bits a character

Unit:
  --alarm NAME          raise the alarm of that signal name (see --list-alarms)
  --set REG=VALUE       set register REG (0 to 127) to VALUE (0 to 65535) and keep it
                        there: only the master's writes change it
  --static              no drift or wandering; the unit still reacts to writes
  --seed N              seed of the wandering values (1)
  --list-alarms         print the alarm names, one a line, and exit

Faults (TARGET: the first register of a block the device reads, or a kind of
request: %TARGETS%;
TARGET#N: only the Nth request that TARGET names, counted from 1):
  --no-reply TARGET     never reply to it
  --exception TARGET=CODE
                        reply to it with exception CODE (1 to 255)
  --delay [TARGET=]MS   wait MS milliseconds before replying to it (to everything
                        without a target); past the master's timeout, a late reply
  --wrong-echo          carry out writes but echo the value (or quantity) plus one
  --fault TARGET=FAULT  spoil the reply to it (repeatable), with FAULT one of
%SPOILS%  --gap MS              the pause of the gap fault (200)
  --fault-cycle N       apply the faults only in cycle N (repeatable); a cycle begins
                        with each read of register 0, numbered from 1
  --mark-cycles         the high byte of every register read is the cycle number
                        (mod 256), so a record that mixes two cycles shows it

  --verbose             log every request on standard error
  --help                show this help
)";

std::string usage_text()
{
    std::string text = usage;
    const std::string marker = "%TARGETS%";
    text.replace(text.find(marker), marker.size(), sim::FaultPlan::target_names());
    const std::string spoils = "%SPOILS%";
    text.replace(text.find(spoils), spoils.size(), sim::FaultPlan::spoil_help());
    return text;
}

struct Pin {
    int reg;
    std::uint16_t value;
};

}  // namespace

int main(int argc, char** argv)
{
    using tools::parse_integer;
    sim::ServerSettings settings;
    sim::FaultPlan faults;
    std::vector<std::string> alarms;
    std::vector<Pin> pins;
    bool frozen = false;
    long seed = 1;
    bool have_line = false;

    try {
        tools::ArgList args(argc, argv);
        while (!args.empty()) {
            if (!args.at_option())
                throw tools::UsageError("unexpected argument \"" + args.take() + "\"");
            const std::string option = args.take_option();
            auto value = [&] { return args.take_value(option); };
            if (option == "--help" || option == "-h") {
                std::cout << usage_text();
                return 0;
            } else if (option == "--list-alarms") {
                for (const std::string& name : sim::UnitModel::alarm_names())
                    std::cout << name << '\n';
                return 0;
            } else if (option == "--tcp") {
                const std::string address = value();
                const std::size_t colon = address.rfind(':');
                if (colon != std::string::npos) settings.host = address.substr(0, colon);
                settings.port = static_cast<int>(
                    parse_integer(colon == std::string::npos ? address : address.substr(colon + 1),
                                  0, 65535, "--tcp PORT"));
                settings.tcp = true;
                have_line = true;
            } else if (option == "--rtu") {
                settings.device = value();
                settings.tcp = false;
                have_line = true;
            } else if (option == "--baud") {
                settings.baud = static_cast<int>(parse_integer(value(), 50, 4000000, "--baud"));
            } else if (option == "--parity") {
                const std::string p = value();
                if (p != "N" && p != "E" && p != "O")
                    throw tools::UsageError("--parity is N, E or O");
                settings.parity = p[0];
            } else if (option == "--stop-bits") {
                settings.stop_bits = static_cast<int>(parse_integer(value(), 1, 2, "--stop-bits"));
            } else if (option == "--slave") {
                settings.slave = static_cast<int>(parse_integer(value(), 1, 247, "--slave"));
            } else if (option == "--pace") {
                args.no_value(option);
                settings.pace = true;
            } else if (option == "--alarm") {
                alarms.push_back(value());
            } else if (option == "--set") {
                const auto [reg, word] = tools::split_assignment(value(), "--set");
                pins.push_back(
                    {static_cast<int>(parse_integer(reg, 0, sim::register_count - 1, "--set REG")),
                     static_cast<std::uint16_t>(parse_integer(word, 0, 65535, "--set VALUE"))});
            } else if (option == "--static") {
                args.no_value(option);
                frozen = true;
            } else if (option == "--seed") {
                seed = parse_integer(value(), 0, 0x7FFFFFFF, "--seed");
            } else if (option == "--no-reply") {
                faults.add_no_reply(value());
            } else if (option == "--exception") {
                faults.add_exception(value());
            } else if (option == "--wrong-echo") {
                args.no_value(option);
                faults.set_wrong_echo();
            } else if (option == "--delay") {
                faults.add_delay(value());
            } else if (option == "--fault") {
                faults.add_fault(value());
            } else if (option == "--gap") {
                faults.set_gap_ms(value());
            } else if (option == "--mark-cycles") {
                args.no_value(option);
                settings.mark_cycles = true;
            } else if (option == "--fault-cycle") {
                faults.add_fault_cycle(value());
            } else if (option == "--verbose") {
                args.no_value(option);
                settings.verbose = true;
            } else {
                throw tools::UsageError("unknown option " + option);
            }
        }
        if (!have_line) throw tools::UsageError("give --tcp or --rtu");
    } catch (const tools::UsageError& e) {
        std::cerr << "hr31vnt-sim: " << e.what() << "\n(hr31vnt-sim --help shows the options)\n";
        return 2;
    }

    // A master that goes away mid-reply must not end the unit.
    signal(SIGPIPE, SIG_IGN);

    sim::UnitServer server(settings, std::move(faults), static_cast<std::uint32_t>(seed));
    for (const std::string& name : alarms)
        if (!server.model().raise_alarm(name)) {
            std::cerr << "hr31vnt-sim: no alarm is named \"" << name
                      << "\" (hr31vnt-sim --list-alarms shows them)\n";
            return 2;
        }
    for (const Pin& pin : pins) server.model().pin(pin.reg, pin.value);
    if (frozen) server.model().freeze();
    return server.run();
}
