#pragma once

#include <string>

#include "cli.h"
#include "parsers.h"
#include "standin/line_settings.h"

namespace tools {

// --baud, --parity and --stop-bits, read into `line` as they are given.
inline void add_character_format_options(CLI::App& app, standin::LinkSettings& line)
{
    on_value(app, "--baud",
             [&line](const std::string& v) { line.baud = value_or_usage(parse_baud(v), "--baud", v); });
    on_value(app, "--parity", [&line](const std::string& v) {
        line.parity = value_or_usage(parse_parity(v), "--parity", v);
    });
    on_value(app, "--stop-bits", [&line](const std::string& v) {
        line.stop_bits = value_or_usage(parse_stop_bits(v), "--stop-bits", v);
    });
}

// Their lines of a help text, with the defaults.
inline std::string character_format_help()
{
    return fill_in(R"(  --baud N              baud rate (%BAUD%)
  --parity N|E|O        parity (%PARITY%)
  --stop-bits 1|2       stop bits (%STOP_BITS%)
)",
                   {{"BAUD", std::to_string(standin::default_baud)},
                    {"PARITY", std::string(1, standin::default_parity)},
                    {"STOP_BITS", std::to_string(standin::default_stop_bits)}});
}

}  // namespace tools
