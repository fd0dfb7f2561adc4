#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "cli.h"
#include "parsers.h"
#include "modbus_line/frames.h"
#include "modbus_line/line_settings.h"
#include "runtime/schedule.h"

namespace tools {

// An option whose value `parse` (a parser of parsers.h) reads into `out` as it is given.
template <typename T, typename Parse>
void on_parsed(CLI::App& app, const char* name, T& out, Parse parse)
{
    on_value(app, name, [&out, name, parse](const std::string& v) {
        out = value_or_usage(parse(v), name, v);
    });
}

// --baud, --parity and --stop-bits, read into `line` as they are given.
inline void add_character_format_options(CLI::App& app, modbus_line::LinkSettings& line)
{
    on_parsed(app, "--baud", line.baud, parse_baud);
    on_parsed(app, "--parity", line.parity, parse_parity);
    on_parsed(app, "--stop-bits", line.stop_bits, parse_stop_bits);
}

// Their lines of a help text, with the defaults.
inline std::string character_format_help()
{
    return fill_in(R"(  --baud N              baud rate (%BAUD%)
  --parity N|E|O        parity (%PARITY%)
  --stop-bits 1|2       stop bits (%STOP_BITS%)
)",
                   {{"BAUD", std::to_string(modbus_line::default_baud)},
                    {"PARITY", std::string(1, modbus_line::default_parity)},
                    {"STOP_BITS", std::to_string(modbus_line::default_stop_bits)}});
}

// The default pause in words: "3.5 characters; 1.75 ms above 19200 baud; 0 on TCP".
inline std::string default_pause_text()
{
    char text[128];
    std::snprintf(text, sizeof text, "%g characters; %g ms above %d baud; 0 on TCP",
                  modbus_line::rtu_silent_characters,
                  std::chrono::duration<double, std::milli>(modbus_line::fixed_rtu_pause).count(),
                  modbus_line::fixed_pause_above_baud);
    return text;
}

// How a master behaves on its line: --pause, --connect-pause, --local-echo, --rs485,
// --rts-delay and --retries, read into `line`; --offline-after and --offline-retry into
// `back_off`. Which transport each is for is checked once the line is known
// (check_line_behaviour).
inline void add_line_behaviour_options(CLI::App& app, modbus_line::LinkSettings& line,
                                       runtime::BackOff& back_off)
{
    const auto milliseconds = [](const std::string& v) { return parse_milliseconds(v, pause_ms_range); };
    on_parsed(app, "--pause", line.pause, milliseconds);
    on_parsed(app, "--connect-pause", line.connect_pause, milliseconds);
    on_flag(app, "--local-echo", [&line] { line.local_echo = true; });
    on_parsed(app, "--rs485", line.rs485.mode, parse_rs485_mode);
    on_parsed(app, "--rts-delay", line.rs485.rts_delay, parse_rts_delay);
    on_parsed(app, "--retries", line.retries, parse_retries);
    on_parsed(app, "--offline-after", back_off.offline_after, parse_offline_after);
    on_parsed(app, "--offline-retry", back_off.offline_retry, parse_offline_retry);
}

// What does not fit the transport: a UsageError naming the option.
inline void check_line_behaviour(const modbus_line::LinkSettings& line)
{
    if (line.local_echo && !line.rtu_frames())
        throw UsageError("--local-echo is for RTU frames (--rtu or --rtu-over-tcp), not --tcp");
    if (line.rs485.mode != modbus_line::Rs485::Mode::off && line.transport != modbus_line::LinkSettings::Transport::rtu)
        throw UsageError("--rs485 is for a serial device (--rtu)");
    if (line.rs485.rts_delay && line.rs485.mode != modbus_line::Rs485::Mode::rts)
        throw UsageError("--rts-delay goes with --rs485 rts");
    if (line.connect_pause.count() > 0 && !line.connects())
        throw UsageError("--connect-pause is for a line over TCP (--tcp or --rtu-over-tcp)");
}

// Their lines of a help text, with the defaults.
inline std::string line_behaviour_help()
{
    return fill_in(R"(  --pause MS            the quiet time kept from the end of a reply (or of the settle
                        after a failure) to the next request, in milliseconds
                        (%PAUSE%)
  --connect-pause MS    over TCP: wait this long after connecting, before the first
                        request (%CONNECT_PAUSE%)
  --local-echo          the adapter hears its own requests (two-wire RS-485 without
                        echo suppression): each request's echo is read and checked
                        before the reply; a different echo is a collision
  --rs485 kernel|rts    switch the RS-485 transceiver's direction by the serial
                        driver (kernel) or by raising RTS for each request (rts); a
                        device that cannot is refused at start
  --rts-delay US        with --rs485 rts: RTS raised this long before a request and
                        held this long after it, in microseconds (one character)
  --retries N           send a read again up to N times when its reply is missing or
                        fails a check (after the settle), or the unit is busy
                        (exception %BUSY%, after the pause); writes never (%RETRIES%)
  --offline-after N     a unit is offline after N failed cycles in a row (%OFFLINE_AFTER%)
  --offline-retry S     an offline unit is asked again after the poll interval (at
                        least %FIRST_RETRY% s), then twice as long after each failure, up to S
                        seconds (%OFFLINE_RETRY%; 0: in every round)
)",
                   {{"PAUSE", default_pause_text()},
                    {"CONNECT_PAUSE", std::to_string(modbus_line::default_connect_pause.count())},
                    {"RETRIES", std::to_string(modbus_line::default_retries)},
                    {"BUSY", hex_code(modbus_line::server_busy_exception)},
                    {"OFFLINE_AFTER", std::to_string(runtime::default_offline_after)},
                    {"FIRST_RETRY", std::to_string(runtime::least_first_offline_retry.count())},
                    {"OFFLINE_RETRY", std::to_string(runtime::default_offline_retry.count())}});
}

}  // namespace tools
