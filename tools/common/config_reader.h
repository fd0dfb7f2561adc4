#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "parsers.h"

namespace tools {

// One object of a configuration being read. It reads the object's members, notes each
// fault as one line "KEY: what is wrong", KEY the member's full key as the file writes
// it (lines[0].rtu.baud), and once done names every member it did not read as unknown,
// so that one reading reports every fault of a file. A member that is absent or at fault
// leaves its value as it was, the default.
class ConfigSection {
public:
    enum class Need { optional, required };

    // `key` is the section's own key; empty for the whole configuration.
    ConfigSection(const Json::Value& value, std::string key, std::vector<std::string>& faults);
    ~ConfigSection();
    ConfigSection(const ConfigSection&) = delete;
    ConfigSection& operator=(const ConfigSection&) = delete;

    // The full key of member `name`; the section's own for "".
    std::string key(const std::string& name) const;
    void fault(const std::string& name, const std::string& what);
    std::vector<std::string>& faults() { return faults_; }

    // The member, or nullptr when it is absent (or the section is no object).
    const Json::Value* member(const std::string& name);
    bool has(const std::string& name) { return member(name) != nullptr; }

    // Each reader gives true when it read a good value into `out`.
    bool text(const std::string& name, std::string& out, Need need = Need::optional);  // not empty
    bool flag(const std::string& name, bool& out);
    // A whole number of the duration's units (milliseconds for a key ending in _ms, ...).
    template <typename Duration>
    bool duration(const std::string& name, Duration& out, Range range)
    {
        long long count = 0;
        if (!whole_number(name, count, range, Need::optional)) return false;
        out = Duration(count);
        return true;
    }
    // The same where the setting may be left to its default: absent, it stays none.
    template <typename Duration>
    bool duration(const std::string& name, std::optional<Duration>& out, Range range)
    {
        Duration value{};
        if (!duration(name, value, range)) return false;
        out = value;
        return true;
    }
    template <typename Int>
    bool whole(const std::string& name, Int& out, Range range, Need need = Need::optional)
    {
        long long value = 0;
        if (!whole_number(name, value, range, need)) return false;
        out = static_cast<Int>(value);
        return true;
    }
    // A text read by `parse`, a parser of parsers.h or the like; a member that is no text
    // breaks the rule `parse` gives for an empty one.
    template <typename T, typename Parse>
    bool setting(const std::string& name, T& out, Parse parse, Need need = Need::optional)
    {
        const Json::Value* value = present(name, need);
        if (value == nullptr) return false;
        const Parsed<T> parsed = parse(value->isString() ? value->asString() : std::string());
        if (!parsed) {
            fault(name, parsed.rule);
            return false;
        }
        out = *parsed.value;
        return true;
    }

private:
    // The member; a fault when it is required and absent.
    const Json::Value* present(const std::string& name, Need need);
    bool whole_number(const std::string& name, long long& out, Range range, Need need);

    const Json::Value& value_;
    std::string key_;
    std::vector<std::string>& faults_;
    std::set<std::string> known_;
};

}  // namespace tools
