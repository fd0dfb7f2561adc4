#include "runtime/control_session.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <json/writer.h>

#include "control/control_protocol.h"

namespace runtime {
namespace {

namespace control = hr31vnt::control;
namespace document = hr31vnt::document;

constexpr std::size_t help_width = 79;
constexpr std::size_t help_indent = 16;  // where a verdict's meaning starts
// Large enough for the document of one unit; a longer text is asked for again.
constexpr std::size_t document_buffer = 16384;

void put_le16(std::vector<unsigned char>& payload, int word)
{
    payload.push_back(static_cast<unsigned char>(word & 0xFF));
    payload.push_back(static_cast<unsigned char>((word >> 8) & 0xFF));
}

// Digits only, and a value a register word holds.
bool is_whole_degrees(const std::string& text)
{
    return !text.empty() && text.size() <= 5 &&
           text.find_first_not_of("0123456789") == std::string::npos &&
           std::strtol(text.c_str(), nullptr, 10) <= 0xFFFF;
}

// "register 1 := 250" or "registers 20 to 22 := 7 8 9".
std::string written_text(const modbus_line::ModbusRequest& write)
{
    std::string text = write.function == modbus_line::ModbusFunction::write_single_register
                           ? "register " + std::to_string(write.address) + " :="
                           : "registers " + std::to_string(write.address) + " to " +
                                 std::to_string(write.address + write.count - 1) + " :=";
    for (const int v : write.values) text += ' ' + std::to_string(v);
    return text;
}

std::string echoed_text(const modbus_line::ModbusRequest& write, const modbus_line::LinkOutcome& answer)
{
    const std::vector<std::uint16_t>& words = answer.words;
    if (words.empty()) return "the unit echoed nothing";
    if (write.function == modbus_line::ModbusFunction::write_single_register)
        return "the unit echoed register " + std::to_string(answer.echo_address) + " = " +
               std::to_string(words[0]);
    if (words.size() < 2) return "the unit echoed function " + std::to_string(words[0]);
    return "the unit echoed function " + std::to_string(words[0]) + ", " +
           std::to_string(words[1]) + " registers from " + std::to_string(answer.echo_address);
}

// A write's verdict from the unit's reply and the device's judgement of it.
Verdict verdict_of(const modbus_line::LinkOutcome& answer, std::int32_t control_result)
{
    switch (answer.error) {
    case modbus_line::LinkError::none:
        if (control_result == control::result_confirmed) return Verdict::confirmed;
        if (control_result == control::result_mismatch) return Verdict::mismatch;
        return Verdict::unconfirmed;
    case modbus_line::LinkError::wrong_echo: return Verdict::mismatch;
    case modbus_line::LinkError::exception: return Verdict::exception;
    case modbus_line::LinkError::bad_request: return Verdict::refused;  // nothing went out
    case modbus_line::LinkError::open_failed:
    case modbus_line::LinkError::unsupported:
    case modbus_line::LinkError::timeout:
    case modbus_line::LinkError::collision:
    case modbus_line::LinkError::bad_crc:
    case modbus_line::LinkError::bad_reply:
    case modbus_line::LinkError::broken: break;
    }
    return Verdict::no_answer;
}

std::string detail_of(const WriteResult& r)
{
    const std::string judged = "(control result " + std::to_string(r.control_result) + ")";
    const std::string written = written_text(*r.written) + "; ";
    switch (r.answer.error) {
    case modbus_line::LinkError::none: {
        const std::string echoed = echoed_text(*r.written, r.answer);
        if (r.verdict == Verdict::unconfirmed)
            return written + echoed + ", not judged by the device " + judged;
        return written + echoed + " " + judged;
    }
    case modbus_line::LinkError::exception:
        return written + r.answer.message + " (exception " +
               std::to_string(r.answer.exception_code) + ", control result " +
               std::to_string(r.control_result) + ")";
    default: return written + r.answer.message + " " + judged;
    }
}

std::int32_t control_result(SPModbus& device)
{
    unsigned char output[4] = {};
    int length = 0;
    device.DeviceIoControl(control::result_read_back, nullptr, 0, output, sizeof output, length);
    std::int32_t result = control::result_pending;
    if (length == static_cast<int>(sizeof result)) std::memcpy(&result, output, sizeof result);
    return result;
}

void read_back(UnitAccess& unit, const ControlWrite& write, WriteResult& r)
{
    r.next_cycle = unit.cycle();
    if (write.read_back == ControlWrite::ReadBack::registers) {
        // The unit's registers themselves: the written ones need not be among those polled.
        modbus_line::ModbusRequest read;
        read.address = r.written->address;
        read.count = r.written->count;
        const modbus_line::LinkOutcome outcome = unit.execute(read);
        r.read_back = outcome.ok();
        if (r.read_back)
            r.registers = outcome.words;
        else
            r.read_back_failure = outcome.message;
        return;
    }
    const Cycle& c = *r.next_cycle;
    if (!c.completed || c.record.size() != sizeof(HR31VNT_Data_t)) {
        r.read_back_failure = "the cycle failed";
        return;
    }
    HR31VNT_Data_t record;
    std::memcpy(&record, c.record.data(), sizeof record);
    const document::Member* shown[2] = {document::member_at(control::setpoint_register), nullptr};
    if (write.read_back == ControlWrite::ReadBack::power) {
        shown[0] = document::member_at(control::power_switch_register);
        shown[1] = &document::named("unit_running");
    }
    for (const document::Member* m : shown) {
        if (m == nullptr) continue;
        const std::uint16_t word = document::register_word(record, m->register_number).value_or(0);
        r.members.push_back({m, word, document::decode(*m, word)});
    }
    r.read_back = true;
}

}  // namespace

std::string verdict_list()
{
    std::string list;
    for (const VerdictWord& w : verdict_words) list += (list.empty() ? "" : ", ") + std::string(w.word);
    return list;
}

std::string verdict_lines()
{
    std::string text;
    for (const VerdictWord& w : verdict_words) {
        std::string line = "  " + std::string(w.word);
        line.resize(help_indent, ' ');
        std::string_view rest = w.meaning;
        while (!rest.empty()) {
            std::size_t room = help_width - line.size();
            std::size_t cut = rest.size();
            if (cut > room) {
                cut = rest.rfind(' ', room);
                if (cut == std::string_view::npos || cut == 0) cut = room;
            }
            line += rest.substr(0, cut);
            rest.remove_prefix(cut);
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            text += line + '\n';
            line.assign(help_indent, ' ');
        }
    }
    return text;
}

ControlWrite power_write(bool on)
{
    ControlWrite write;
    write.code = on ? control::power_on : control::power_off;
    write.read_back = ControlWrite::ReadBack::power;
    return write;
}

ControlWrite setpoint_write(const std::string& degrees)
{
    ControlWrite write;
    write.read_back = ControlWrite::ReadBack::setpoint;
    if (is_whole_degrees(degrees)) {
        write.code = control::setpoint;
        put_le16(write.payload, static_cast<int>(std::strtol(degrees.c_str(), nullptr, 10)));
        return write;
    }
    // Built by the JSON library, so the text given stays one string value.
    Json::Value request;
    request["signal_id"] = std::string(control::setpoint_identifiers[0]);
    request["SetValue"] = degrees;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, request);
    write.code = control::setpoint_by_identifier;
    write.payload.assign(text.begin(), text.end());
    return write;
}

ControlWrite setpoint_write(double degrees)
{
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, degrees);
    return setpoint_write(std::string(text, written.ptr));
}

ControlWrite register_write(int address, const std::vector<std::uint16_t>& values)
{
    ControlWrite write;
    put_le16(write.payload, address);
    for (const std::uint16_t v : values) put_le16(write.payload, v);
    write.code = values.size() == 1 ? control::raw_single : control::raw_multiple;
    write.read_back = ControlWrite::ReadBack::registers;
    return write;
}

bool WriteResult::link_down() const
{
    return answer.error == modbus_line::LinkError::open_failed ||
           answer.error == modbus_line::LinkError::unsupported ||
           answer.error == modbus_line::LinkError::broken;
}

WriteResult carry_out(UnitAccess& unit, const ControlWrite& write)
{
    WriteResult r;
    r.code = write.code;
    r.output.resize(static_cast<std::size_t>(write.output_cap > 0 ? write.output_cap : 0));
    r.request_result = unit.device().DeviceIoControl(
        write.code, write.payload.data(), static_cast<int>(write.payload.size()), r.output.data(),
        write.output_cap, r.output_length);
    const int length = r.output_length;
    r.output.resize(length > 0 && static_cast<std::size_t>(length) <= r.output.size()
                        ? static_cast<std::size_t>(length)
                        : 0);
    const standin::ExchangeReport report = unit.run_exchange();
    if (report.transactions.empty()) {
        r.verdict = Verdict::refused;
        r.detail = "request " + std::to_string(write.code) + " gave result " +
                   std::to_string(r.request_result) + " and started no write";
        if (write.read_back == ControlWrite::ReadBack::setpoint)
            r.detail += "; the unit accepts setpoints from " + std::to_string(control::setpoint_min) +
                        " to " + std::to_string(control::setpoint_max) + " degrees";
        return r;
    }
    const standin::Transaction& sent = report.transactions.front();
    r.written = sent.request;
    r.answer = sent.outcome;
    r.control_result = control_result(unit.device());
    r.verdict = verdict_of(r.answer, r.control_result);
    r.detail = detail_of(r);
    read_back(unit, write, r);
    return r;
}

WriteResult refused(std::string why)
{
    WriteResult r;
    r.verdict = Verdict::refused;
    r.detail = std::move(why);
    return r;
}

Json::Value result_json(const WriteResult& result)
{
    Json::Value body;
    body["verdict"] = verdict_word(result.verdict);
    body["detail"] = result.detail;
    Json::Value value(Json::nullValue);
    if (result.read_back && !result.registers.empty()) {
        value = Json::arrayValue;
        for (const std::uint16_t w : result.registers) value.append(w);
    } else if (result.read_back && !result.members.empty()) {
        const document::MemberValue& v = result.members.front().value;
        value = v.is_text() ? Json::Value(v.text) : Json::Value(v.number);
    }
    body["read_back"] = value;
    return body;
}

std::optional<std::string> read_document(SPModbus& device)
{
    std::vector<unsigned char> output(document_buffer);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int length = 0;
        const int result = device.DeviceIoControl(control::document_text, nullptr, 0, output.data(),
                                                  static_cast<int>(output.size()), length);
        if (result == 0 && length >= 0 && static_cast<std::size_t>(length) <= output.size()) {
            std::string text(output.begin(), output.begin() + length);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
            return text;
        }
        if (result != -1 || length <= 0 || static_cast<std::size_t>(length) <= output.size())
            break;
        output.resize(static_cast<std::size_t>(length));  // the text is longer: ask again
    }
    return std::nullopt;
}

}  // namespace runtime
