#include "write_command.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "control/control_protocol.h"
#include "document_view.h"

namespace gateway {
namespace {

namespace codes = hr31vnt::control;

// Any code the device does not handle itself reads back the control result.
constexpr int read_back_code = 0;
// The most registers one Modbus write carries.
constexpr int max_write_registers = 123;

void put_le16(std::vector<unsigned char>& payload, int word)
{
    payload.push_back(static_cast<unsigned char>(word & 0xFF));
    payload.push_back(static_cast<unsigned char>((word >> 8) & 0xFF));
}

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

// "register 1 := 250" or "registers 20 to 22 := 7 8 9".
std::string written_text(const standin::ModbusRequest& write)
{
    std::string text = write.function == standin::ModbusFunction::write_single_register
                           ? "register " + std::to_string(write.address) + " :="
                           : "registers " + std::to_string(write.address) + " to " +
                                 std::to_string(write.address + write.count - 1) + " :=";
    for (const int v : write.values) text += ' ' + std::to_string(v);
    return text;
}

std::string echoed_text(const standin::ModbusRequest& write, const standin::LinkOutcome& outcome)
{
    if (outcome.words.size() < 1) return "the unit echoed nothing";
    if (write.function == standin::ModbusFunction::write_single_register)
        return "the unit echoed register " + std::to_string(outcome.echo_address) + " = " +
               std::to_string(outcome.words[0]);
    if (outcome.words.size() < 2) return "the unit echoed function " + std::to_string(outcome.words[0]);
    return "the unit echoed function " + std::to_string(outcome.words[0]) + ", " +
           std::to_string(outcome.words[1]) + " registers from " +
           std::to_string(outcome.echo_address);
}

std::int32_t control_result(SPModbus& device)
{
    unsigned char output[4] = {};
    int length = 0;
    device.DeviceIoControl(read_back_code, nullptr, 0, output, sizeof output, length);
    std::int32_t result = codes::result_pending;
    if (length == 4) std::memcpy(&result, output, sizeof result);
    return result;
}

Json::Value read_back(runtime::UnitAccess& unit, const WriteCommand& command)
{
    const runtime::Cycle cycle = unit.cycle();  // published like any other
    if (command.read_back == WriteCommand::ReadBack::registers) {
        // The unit's registers themselves: the written ones need not be among those polled.
        standin::ModbusRequest read;
        read.address = command.address;
        read.count = command.count;
        const standin::LinkOutcome outcome = unit.execute(read);
        if (!outcome.ok()) return Json::nullValue;
        Json::Value words(Json::arrayValue);
        for (const std::uint16_t w : outcome.words) words.append(w);
        return words;
    }
    if (!cycle.completed) return Json::nullValue;
    const std::optional<std::string> text = fetch_document(unit.device());
    if (!text) return Json::nullValue;
    const std::optional<DocumentView> view = view_document(*text);
    if (!view) return Json::nullValue;
    const hr31vnt::document::Member* m =
        command.read_back == WriteCommand::ReadBack::power
            ? member_at(codes::power_switch_register)
            : member_at(codes::setpoint_register);
    if (m == nullptr || !view->document.isMember(m->key)) return Json::nullValue;
    return view->document[m->key];
}

}  // namespace

std::optional<WriteCommand> parse_write(const std::string& kind, const std::string& body,
                                        std::string& error)
{
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    Json::Value v;
    std::string why;
    std::istringstream text(body);
    if (!Json::parseFromStream(builder, text, &v, &why) || !v.isObject()) {
        error = "the body must be a JSON object";
        return std::nullopt;
    }
    WriteCommand command;
    if (kind == "power") {
        if (!has_exactly(v, {"on"}, error)) return std::nullopt;
        if (!v["on"].isBool()) {
            error = "\"on\" must be true or false";
            return std::nullopt;
        }
        command.code = v["on"].asBool() ? codes::power_on : codes::power_off;
        command.read_back = WriteCommand::ReadBack::power;
        return command;
    }
    if (kind == "setpoint") {
        if (!has_exactly(v, {"degrees"}, error)) return std::nullopt;
        if (!v["degrees"].isNumeric() || !std::isfinite(v["degrees"].asDouble())) {
            error = "\"degrees\" must be a number";
            return std::nullopt;
        }
        // By signal identifier, which takes tenths; the device judges the range.
        Json::Value request;
        request["signal_id"] = std::string(codes::setpoint_identifiers[0]);
        request["SetValue"] = v["degrees"].asDouble();
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        const std::string payload = Json::writeString(writer, request);
        command.code = codes::setpoint_by_identifier;
        command.payload.assign(payload.begin(), payload.end());
        command.read_back = WriteCommand::ReadBack::setpoint;
        return command;
    }
    if (kind == "write") {
        if (!has_exactly(v, {"address", "values"}, error)) return std::nullopt;
        const Json::Value& values = v["values"];
        if (!is_word(v["address"])) {
            error = "\"address\" must be a whole number from 0 to 65535";
            return std::nullopt;
        }
        if (!values.isArray() || values.empty() || values.size() > max_write_registers) {
            error = "\"values\" must be an array of 1 to " + std::to_string(max_write_registers) +
                    " register values";
            return std::nullopt;
        }
        command.address = v["address"].asInt();
        command.count = static_cast<int>(values.size());
        if (command.address + command.count > 0x10000) {
            error = "the registers written must end at register 65535 or before";
            return std::nullopt;
        }
        put_le16(command.payload, command.address);
        for (const Json::Value& value : values) {
            if (!is_word(value)) {
                error = "every value must be a whole number from 0 to 65535";
                return std::nullopt;
            }
            put_le16(command.payload, value.asInt());
        }
        command.code = command.count == 1 ? codes::raw_single : codes::raw_multiple;
        return command;
    }
    error = "no write of the kind \"" + kind + "\"";
    return std::nullopt;
}

std::optional<std::string> fetch_document(SPModbus& device)
{
    std::vector<unsigned char> output(65536);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int length = 0;
        const int result = device.DeviceIoControl(codes::document_text, nullptr, 0, output.data(),
                                                  static_cast<int>(output.size()), length);
        if (result == 0 && length >= 0 && static_cast<std::size_t>(length) <= output.size()) {
            std::string text(output.begin(), output.begin() + length);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
            return text;
        }
        if (result == -1 && static_cast<std::size_t>(length) > output.size()) {
            output.resize(static_cast<std::size_t>(length));  // the text is longer: ask again
            continue;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

WriteOutcome carry_out(runtime::UnitAccess& unit, const WriteCommand& command)
{
    WriteOutcome outcome;
    std::vector<unsigned char> output(16);
    int length = 0;
    const int result = unit.device().DeviceIoControl(
        command.code, command.payload.data(), static_cast<int>(command.payload.size()),
        output.data(), static_cast<int>(output.size()), length);
    const standin::ExchangeReport report = unit.run_exchange();
    if (report.transactions.empty()) {
        outcome.verdict = "refused";
        outcome.detail = "request " + std::to_string(command.code) + " gave result " +
                         std::to_string(result) + " and started no write";
        if (command.read_back == WriteCommand::ReadBack::setpoint)
            outcome.detail += "; the unit accepts setpoints from " +
                              std::to_string(codes::setpoint_min) + " to " +
                              std::to_string(codes::setpoint_max) + " degrees";
        return outcome;
    }
    const standin::Transaction& write = report.transactions.front();
    const std::int32_t judged = control_result(unit.device());
    const std::string requested = written_text(write.request);
    const std::string judgement = " (control result " + std::to_string(judged) + ")";
    if (!write.outcome.ok()) {
        // An answer that does not match the write never reaches the device.
        outcome.verdict = "no answer";
        outcome.detail = requested + "; " +
                         (write.outcome.error == standin::LinkError::bad_reply ? "wrong answer: " : "") +
                         write.outcome.message + judgement;
    } else if (judged == codes::result_confirmed) {
        outcome.verdict = "confirmed";
        outcome.detail = requested + "; " + echoed_text(write.request, write.outcome) + judgement;
    } else if (judged == codes::result_mismatch) {
        outcome.verdict = "mismatch";
        outcome.detail = requested + "; " + echoed_text(write.request, write.outcome) + judgement;
    } else {
        outcome.verdict = "no answer";
        outcome.detail = requested + "; " + echoed_text(write.request, write.outcome) +
                         ", not judged by the device" + judgement;
    }
    outcome.read_back = read_back(unit, command);
    return outcome;
}

}  // namespace gateway
