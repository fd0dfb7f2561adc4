#include "config_reader.h"

namespace tools {

ConfigSection::ConfigSection(const Json::Value& value, std::string key,
                             std::vector<std::string>& faults)
    : value_(value), key_(std::move(key)), faults_(faults)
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

const Json::Value* ConfigSection::member(const std::string& name)
{
    known_.insert(name);
    if (!value_.isObject()) return nullptr;
    return value_.find(name.data(), name.data() + name.size());
}

const Json::Value* ConfigSection::present(const std::string& name, Need need)
{
    const Json::Value* value = member(name);
    if (value == nullptr && need == Need::required) fault(name, "missing");
    return value;
}

bool ConfigSection::text(const std::string& name, std::string& out, Need need)
{
    const Json::Value* value = present(name, need);
    if (value == nullptr) return false;
    if (!value->isString() || value->asString().empty()) {
        fault(name, "must be a non-empty text");
        return false;
    }
    out = value->asString();
    return true;
}

bool ConfigSection::flag(const std::string& name, bool& out)
{
    const Json::Value* value = member(name);
    if (value == nullptr) return false;
    if (!value->isBool()) {
        fault(name, "must be true or false");
        return false;
    }
    out = value->asBool();
    return true;
}

bool ConfigSection::whole_number(const std::string& name, long long& out, Range range, Need need)
{
    const Json::Value* value = present(name, need);
    if (value == nullptr) return false;
    if (!value->isInt64() || !range.contains(value->asInt64())) {
        fault(name, range.rule());
        return false;
    }
    out = value->asInt64();
    return true;
}

}  // namespace tools
