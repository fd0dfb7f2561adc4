#pragma once
// A configuration's keys as data, one table a section: each key is described once, and
// its reader (config_reader.h), the help text and a reload's restart check all take it
// from there.

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "parsers.h"

namespace tools {

struct ConfigTable;

// One key of a section.
struct ConfigKey {
    enum class Kind {
        text,    // a non-empty text
        flag,    // true or false
        whole,   // a whole number
        form,    // a text of its own form, read by its parser ("HOST:PORT", a name)
        object,  // a section of its own `keys`; without them, one the program does not read
        array,   // of sections of `keys`; without them, of texts of their own form
    };
    enum class Need { optional, required };
    // What a reload does with a new value: takes it, or leaves it until a restart. A
    // section's keys are reloaded as the key holding it; a restart list names the key of
    // the top level.
    enum class Reload { takes, restart };

    std::string name;
    Kind kind;
    Reload reload;
    std::string meaning;   // what it sets, as the help says it
    std::string fallback;  // what it is when not given, from the constant; empty: nothing to say
    // A whole number's; none where the reader knows it only from the section's other keys.
    std::optional<Range> range = std::nullopt;
    Need need = Need::optional;
    const ConfigTable* keys = nullptr;
};

// A section's keys in the order the help lists them; the help puts each key's text
// `width` columns after the key's own indentation.
struct ConfigTable {
    std::vector<const ConfigKey*> keys;
    int width = 18;
};

// The table's keys as the help lists them, each `indent` columns in, its text wrapped
// to help_columns; a section's keys below it, two columns further in.
std::string keys_help(const ConfigTable& table, int indent);
// `text` wrapped to help_columns at spaces, each line `indent` columns in.
std::string wrapped(const std::string& text, int indent);
constexpr int help_columns = 84;

// The keys of the top level whose values differ from `running` in `next` (each as the
// file gives it, a section compared whole) and that take a restart: a key given its
// default where it was left out before counts as changed.
std::vector<std::string> restart_keys(const ConfigTable& table, const Json::Value& running,
                                      const Json::Value& next);
// The names of the top level's keys that take a restart, in the table's order.
std::vector<std::string> restart_key_names(const ConfigTable& table);

// The words a table of keys is written in, for `using namespace tools::key_rows`.
namespace key_rows {
using Key = ConfigKey;
using Kind = ConfigKey::Kind;
constexpr ConfigKey::Reload takes = ConfigKey::Reload::takes;
constexpr ConfigKey::Reload restart = ConfigKey::Reload::restart;
constexpr ConfigKey::Need optional = ConfigKey::Need::optional;
constexpr ConfigKey::Need required = ConfigKey::Need::required;
template <typename Number>
std::string number(Number n)
{
    return std::to_string(n);
}
}  // namespace key_rows

// A default as the file writes it: a text in quotes, true or false.
std::string quoted(const std::string& text);
std::string flag_text(bool value);

}  // namespace tools
