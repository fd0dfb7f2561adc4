#pragma once

#include <cctype>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include "parsers.h"

namespace tools {

// A command line that cannot be used as given; the text says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value `parsed` holds, or the UsageError `OPTION RULE, not "TEXT"`.
template <typename T>
T value_or_usage(const Parsed<T>& parsed, const std::string& option, const std::string& text)
{
    if (!parsed) throw UsageError(option + " " + parsed.rule + ", not \"" + text + "\"");
    return *parsed.value;
}

// The list `parsed` holds, or the UsageError "OPTION: THE ITEM AT FAULT".
template <typename T>
T list_or_usage(const Parsed<T>& parsed, const std::string& option)
{
    if (!parsed) throw UsageError(option + ": " + parsed.rule);
    return *parsed.value;
}

// A whole number from `low` to `high`, decimal or with a 0x prefix hexadecimal; `what`
// names it in the error.
inline long long parse_integer(const std::string& text, long long low, long long high,
                               const std::string& what)
{
    return value_or_usage(parse_whole(text, {low, high}), what, text);
}

// `text` with every %NAME% of `values` replaced by its value: help texts take their
// defaults from the constants that hold them.
inline std::string fill_in(std::string text,
                           std::initializer_list<std::pair<const char*, std::string>> values)
{
    for (const auto& [name, value] : values) {
        const std::string marker = std::string("%") + name + "%";
        std::size_t at = text.find(marker);
        if (at == std::string::npos) throw std::logic_error("the help text has no " + marker);
        for (; at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
    }
    return text;
}

// A code as help texts show it: "0x0B".
inline std::string hex_code(int code)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code & 0xFF);
    return text;
}

// "A=B" split at the first '='; an empty side is an error.
inline std::pair<std::string, std::string> split_assignment(const std::string& text,
                                                            const std::string& what)
{
    const std::size_t at = text.find('=');
    if (at == std::string::npos || at == 0 || at + 1 == text.size())
        throw UsageError(what + " must have the form A=B, not \"" + text + "\"");
    return {text.substr(0, at), text.substr(at + 1)};
}

// The tools' command lines are read by CLI11; these helpers give every tool the same
// habits: each option's value is taken as it is read, in the order given (a later one
// overrides an earlier one; a repeated one adds), and anything wrong is a UsageError of
// one line. The tools print their own help texts.

// Whether `arg` is given as an option: it starts with '-' and is no negative number.
inline bool looks_like_option(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

// Options "--name VALUE" or "--name=VALUE"; every occurrence calls `take` at once.
inline CLI::Option* on_value(CLI::App& app, const std::string& name,
                             std::function<void(const std::string&)> take)
{
    return app.add_option_function<std::string>(name, std::move(take))->trigger_on_parse();
}

// A flag that may be given a value: "--name" calls `take` with nothing, "--name=VALUE"
// (or "--name VALUE") with the value.
inline CLI::Option* on_flag_or_value(CLI::App& app, const std::string& name,
                                     std::function<void(const std::optional<std::string>&)> take)
{
    return app
        .add_option_function<std::string>(
            name,
            [take](const std::string& value) {
                take(value.empty() ? std::nullopt : std::optional<std::string>(value));
            })
        ->expected(0, 1)
        ->trigger_on_parse();
}

// A flag without a value.
inline CLI::Option* on_flag(CLI::App& app, const std::string& name, std::function<void()> take)
{
    return app.add_flag_callback(name, std::move(take))->disable_flag_override();
}

// No help of CLI11's own (the tools write theirs), and whatever matches nothing is left in
// remaining() for the tool to name.
inline void prepare(CLI::App& app)
{
    app.set_help_flag();
    app.allow_extras();
}

// Reads the command line into `app`; what CLI11 refuses becomes a UsageError of one line.
inline void parse(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch& e) {
        // "--baud: 1 required TEXT missing": an option given last, without its value.
        const std::string what = e.what();
        const std::size_t colon = what.find(':');
        if (what.find(" required ") != std::string::npos && colon != std::string::npos)
            throw UsageError(what.substr(0, colon) + " needs a value");
        // "pace was given a disallowed flag override": a flag given a value.
        const std::size_t given = what.find(" was given a disallowed flag override");
        if (given != std::string::npos) throw UsageError("--" + what.substr(0, given) + " takes no value");
        throw UsageError(what);
    } catch (const CLI::ParseError& e) {
        std::string reason = e.what();
        for (char& c : reason)
            if (c == '\n') c = ' ';
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        throw UsageError(reason);
    }
}

// For a tool without commands: whatever CLI11 matched to nothing, an option no one takes
// or a stray word, is a UsageError.
inline void refuse_leftovers(const CLI::App& app)
{
    for (const std::string& left : app.remaining())
        throw UsageError(looks_like_option(left) ? "unknown option " + left.substr(0, left.find('='))
                                                 : "unexpected argument \"" + left + "\"");
}

// "hr31vnt-sim 1.0.0", as --version shows it.
inline std::string version_line(const std::string& program)
{
    return program + " " HR31VNT_VERSION "\n";
}

}  // namespace tools
