#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "config_keys.h"
#include "parsers.h"

namespace tools {

// One object of a configuration being read, a section of `table`'s keys. It reads the
// object's members by their keys' rows, notes each fault as one line "KEY: what is
// wrong", KEY the member's full key as the file writes it (lines[0].rtu.baud), and once
// done names every member it did not read as unknown, so that one reading reports every
// fault of a file. A member that is absent or at fault leaves its value as it was, the
// default. Reading a key of another table, or by a reader of another kind, is a fault of
// the program (std::logic_error).
class ConfigSection {
public:
    using Key = ConfigKey;

    // `key` is the section's own key; empty for the whole configuration.
    ConfigSection(const Json::Value& value, std::string key, const ConfigTable& table,
                  std::vector<std::string>& faults);
    ~ConfigSection();
    ConfigSection(const ConfigSection&) = delete;
    ConfigSection& operator=(const ConfigSection&) = delete;

    // The full key of member `name` ("units[2]", "config.modbus" below a key of the
    // table); the section's own for "".
    std::string key(const std::string& name) const;
    std::string key(const Key& row) const { return key(row.name); }
    void fault(const std::string& name, const std::string& what);
    void fault(const Key& row, const std::string& what) { fault(row.name, what); }
    std::vector<std::string>& faults() { return faults_; }

    // The member, or nullptr when it is absent (or the section is no object); a fault
    // when it is required.
    const Json::Value* member(const Key& row);
    bool has(const Key& row);

    // Each reader gives true when it read a good value into `out`.
    bool text(const Key& row, std::string& out);  // not empty
    bool flag(const Key& row, bool& out);
    // A whole number of the duration's units (milliseconds for a key ending in _ms, ...).
    template <typename Duration>
    bool duration(const Key& row, Duration& out)
    {
        long long count = 0;
        if (!whole_number(row, count, range_of(row))) return false;
        out = Duration(count);
        return true;
    }
    // The same where the setting may be left to its default: absent, it stays none.
    template <typename Duration>
    bool duration(const Key& row, std::optional<Duration>& out)
    {
        Duration value{};
        if (!duration(row, value)) return false;
        out = value;
        return true;
    }
    template <typename Int>
    bool whole(const Key& row, Int& out)
    {
        return whole(row, out, range_of(row));
    }
    // A whole number of a range the section's other keys decide.
    template <typename Int>
    bool whole(const Key& row, Int& out, Range range)
    {
        long long value = 0;
        if (!whole_number(row, value, range)) return false;
        out = static_cast<Int>(value);
        return true;
    }
    // A text read by `parse`, a parser of parsers.h or the like; a member that is no text
    // breaks the rule `parse` gives for an empty one.
    template <typename T, typename Parse>
    bool setting(const Key& row, T& out, Parse parse)
    {
        const Json::Value* value = read(row, Key::Kind::form);
        if (value == nullptr) return false;
        const Parsed<T> parsed = parse(value->isString() ? value->asString() : std::string());
        if (!parsed) {
            fault(row, parsed.rule);
            return false;
        }
        out = *parsed.value;
        return true;
    }

private:
    // The member, its row checked to be of the table and of `kind`; a fault when it is
    // required and absent.
    const Json::Value* read(const Key& row, Key::Kind kind);
    bool whole_number(const Key& row, long long& out, Range range);
    static Range range_of(const Key& row);

    const Json::Value& value_;
    std::string key_;
    const ConfigTable& table_;
    std::vector<std::string>& faults_;
    std::set<std::string> known_;
};

}  // namespace tools
