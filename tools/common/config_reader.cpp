#include "config_reader.h"

#include <algorithm>
#include <stdexcept>

namespace tools {

ConfigSection::ConfigSection(const Json::Value& value, std::string key, const ConfigTable& table,
                             std::vector<std::string>& faults)
    : value_(value), key_(std::move(key)), table_(table), faults_(faults)
{
    if (!value_.isObject()) fault("", "must be an object");
}

ConfigSection::~ConfigSection()
{
    if (!value_.isObject()) return;
    for (const std::string& name : value_.getMemberNames())
        if (known_.count(name) == 0) fault(name, "unknown key");
}

std::string ConfigSection::key(const std::string& name) const
{
    return key_.empty() ? name : name.empty() ? key_ : key_ + "." + name;
}

void ConfigSection::fault(const std::string& name, const std::string& what)
{
    const std::string k = key(name);
    faults_.push_back((k.empty() ? "the configuration" : k) + ": " + what);
}

const Json::Value* ConfigSection::member(const Key& row)
{
    if (std::find(table_.keys.begin(), table_.keys.end(), &row) == table_.keys.end())
        throw std::logic_error(key(row) + " is read by a section it is no key of");
    known_.insert(row.name);
    if (!value_.isObject()) return nullptr;
    const Json::Value* value = value_.find(row.name.data(), row.name.data() + row.name.size());
    if (value == nullptr && row.need == Key::Need::required) fault(row, "missing");
    return value;
}

bool ConfigSection::has(const Key& row)
{
    return member(row) != nullptr;
}

const Json::Value* ConfigSection::read(const Key& row, Key::Kind kind)
{
    if (row.kind != kind) throw std::logic_error(key(row) + " is read as a kind it is not");
    return this->member(row);
}

bool ConfigSection::text(const Key& row, std::string& out)
{
    const Json::Value* value = read(row, Key::Kind::text);
    if (value == nullptr) return false;
    if (!value->isString() || value->asString().empty()) {
        fault(row, "must be a non-empty text");
        return false;
    }
    out = value->asString();
    return true;
}

bool ConfigSection::flag(const Key& row, bool& out)
{
    const Json::Value* value = read(row, Key::Kind::flag);
    if (value == nullptr) return false;
    if (!value->isBool()) {
        fault(row, "must be true or false");
        return false;
    }
    out = value->asBool();
    return true;
}

bool ConfigSection::whole_number(const Key& row, long long& out, Range range)
{
    const Json::Value* value = read(row, Key::Kind::whole);
    if (value == nullptr) return false;
    if (!value->isInt64() || !range.contains(value->asInt64())) {
        fault(row, range.rule());
        return false;
    }
    out = value->asInt64();
    return true;
}

Range ConfigSection::range_of(const Key& row)
{
    if (!row.range) throw std::logic_error(row.name + " has no range of its own");
    return *row.range;
}

}  // namespace tools
