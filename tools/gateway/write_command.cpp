#include "write_command.h"

#include <cmath>
#include <cstdint>

#include "json_io.h"
#include "modbus_line/frames.h"

namespace gateway {
namespace {

bool is_word(const Json::Value& v)
{
    return v.isInt64() && v.asInt64() >= 0 && v.asInt64() <= 0xFFFF;
}

// The object's members must be exactly `names`.
bool has_exactly(const Json::Value& body, std::initializer_list<const char*> names,
                 std::string& error)
{
    for (const char* name : names) {
        if (!body.isMember(name)) {
            error = std::string("missing \"") + name + "\"";
            return false;
        }
    }
    for (const std::string& member : body.getMemberNames()) {
        bool known = false;
        for (const char* name : names) known = known || member == name;
        if (!known) {
            error = "unknown member \"" + member + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<runtime::ControlWrite> parse_write(const std::string& kind, const std::string& body,
                                                 std::string& error)
{
    if (body.empty()) {
        error = "the body is empty: a write takes a JSON object";
        return std::nullopt;
    }
    const std::optional<Json::Value> read = read_strict_json(body, error);
    if (!read) {
        error = "the body is " + error;
        return std::nullopt;
    }
    const Json::Value& v = *read;
    if (!v.isObject()) {
        error = "the body must be a JSON object";
        return std::nullopt;
    }
    if (kind == "power") {
        if (!has_exactly(v, {"on"}, error)) return std::nullopt;
        if (!v["on"].isBool()) {
            error = "\"on\" must be true or false";
            return std::nullopt;
        }
        return runtime::power_write(v["on"].asBool());
    }
    if (kind == "setpoint") {
        if (!has_exactly(v, {"degrees"}, error)) return std::nullopt;
        if (!v["degrees"].isNumeric() || !std::isfinite(v["degrees"].asDouble())) {
            error = "\"degrees\" must be a number";
            return std::nullopt;
        }
        // The device judges the range.
        return runtime::setpoint_write(v["degrees"].asDouble());
    }
    if (kind == "write") {
        if (!has_exactly(v, {"address", "values"}, error)) return std::nullopt;
        const Json::Value& values = v["values"];
        if (!is_word(v["address"])) {
            error = "\"address\" must be a whole number from 0 to 65535";
            return std::nullopt;
        }
        if (!values.isArray() || values.empty() || values.size() > static_cast<Json::ArrayIndex>(modbus_line::max_write_registers)) {
            error = "\"values\" must be an array of 1 to " + std::to_string(modbus_line::max_write_registers) +
                    " register values";
            return std::nullopt;
        }
        const int address = v["address"].asInt();
        if (address + static_cast<int>(values.size()) > 0x10000) {
            error = "the registers written must end at register 65535 or before";
            return std::nullopt;
        }
        std::vector<std::uint16_t> words;
        for (const Json::Value& value : values) {
            if (!is_word(value)) {
                error = "every value must be a whole number from 0 to 65535";
                return std::nullopt;
            }
            words.push_back(static_cast<std::uint16_t>(value.asInt()));
        }
        return runtime::register_write(address, words);
    }
    error = "no write of the kind \"" + kind + "\"";
    return std::nullopt;
}

}  // namespace gateway
