/*
 * Carries a command to a unit on its line's thread and works out how it ended. The handler posts
 * carry_out() to the line, which puts the request to the device, runs the exchange, asks for the
 * device's judgement and then runs one cycle to read the value back. That order is needed: the
 * exchange sends what the request queued, and the judgement is about that exchange. A link failure
 * decides the verdict before the device's judgement is looked at.
 */
#include "mqtt/line_commands.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "control/control_protocol.h"
#include "device/hr31vnt_data.h"

namespace gateway_mqtt {
namespace {

namespace control = hr31vnt::control;

// Any code the device does not handle itself reads back the control result.
constexpr int read_back_code = 0;

// The result starts as pending and is replaced only by an answer of exactly 4 bytes, so after a
// good exchange a missing judgement ends as "no answer" in carry_out().
std::int32_t control_result(SPModbus& device)
{
    unsigned char output[4] = {};
    int length = 0;
    device.DeviceIoControl(read_back_code, nullptr, 0, output, sizeof output, length);
    std::int32_t result = control::result_pending;
    if (length == 4) std::memcpy(&result, output, sizeof result);
    return result;
}

// Registers take two bytes each, low byte first: register 3 starts 6 bytes into status_block, and
// the bytes E1 00 there give 225. Nothing is bounded here, so the caller must have checked that
// the record is whole.
std::uint16_t record_word(const std::vector<unsigned char>& record, int reg)
{
    const std::size_t at = offsetof(HR31VNT_Data_t, status_block) + 2 * static_cast<std::size_t>(reg);
    return static_cast<std::uint16_t>(record[at] | record[at + 1] << 8);
}

// The request that carries the command: 100 or 102; 106 for whole degrees, 310 with the
// setpoint's signal identifier for any other.
std::pair<int, std::vector<unsigned char>> request_for(const Command& command)
{
    if (command.kind == Command::Kind::power)
        return {command.on ? control::power_on : control::power_off, {}};
    // The point decides, not the value: "22" becomes the bytes 16 00 (hex), while "22.0" goes as
    // JSON text. std::stoi() relies on parse_command() having let through only digits within the
    // range.
    if (command.degrees.find('.') == std::string::npos) {
        const int degrees = std::stoi(command.degrees);
        return {control::setpoint,
                {static_cast<unsigned char>(degrees & 0xFF), static_cast<unsigned char>(degrees >> 8)}};
    }
    Json::Value request;
    request["signal_id"] = std::string(control::setpoint_identifiers[0]);
    request["SetValue"] = command.degrees;
    const std::string text = Json::FastWriter().write(request);
    return {control::setpoint_by_identifier, {text.begin(), text.end()}};
}

std::string echo_text(const standin::LinkOutcome& outcome)
{
    std::string text = "the unit echoed";
    // A negative address means the outcome has none, and the text then lists just the words.
    if (outcome.echo_address >= 0) text += " register " + std::to_string(outcome.echo_address);
    for (const std::uint16_t w : outcome.words) text += " " + std::to_string(w);
    return text;
}

}  // namespace

Verdict carry_out(runtime::UnitAccess& unit, const Command& command)
{
    Verdict v;
    const auto [code, payload] = request_for(command);
    unsigned char output[16] = {};
    int length = 0;
    const int result = unit.device().DeviceIoControl(code, payload.data(), static_cast<int>(payload.size()),
                                                     output, sizeof output, length);
    const standin::ExchangeReport report = unit.run_exchange();
    // Without a transaction there is no write to judge and nothing to read back, so this returns
    // before the extra cycle and read_back stays null.
    if (report.transactions.empty()) {
        v.verdict = verdict_refused;
        v.detail = "request " + std::to_string(code) + " gave result " + std::to_string(result) +
                   " and started no write";
        return v;
    }
    const standin::Transaction& write = report.transactions.front();
    const std::int32_t judged = control_result(unit.device());
    if (!write.outcome.ok()) {
        // An answer that does not match the write never reaches the device.
        v.verdict = write.outcome.error == standin::LinkError::bad_reply ? verdict_mismatch
                                                                          : verdict_no_answer;
        v.detail = write.outcome.message;
    } else if (judged == control::result_confirmed) {
        v.verdict = verdict_confirmed;
        v.detail = echo_text(write.outcome);
    } else if (judged == control::result_mismatch) {
        v.verdict = verdict_mismatch;
        v.detail = echo_text(write.outcome);
    } else {
        v.verdict = verdict_no_answer;
        v.detail = echo_text(write.outcome) + ", not judged by the device";
    }
    const runtime::Cycle next = unit.cycle();
    // A failed cycle or a record of another size leaves read_back null and the verdict unchanged.
    // Power reads back as a bool; the setpoint register counts tenths of a degree, so 225 becomes
    // 22.5.
    if (next.completed && next.record.size() == sizeof(HR31VNT_Data_t)) {
        if (command.kind == Command::Kind::power)
            v.read_back = record_word(next.record, control::power_switch_register) == 1;
        else
            v.read_back = record_word(next.record, control::setpoint_register) / 10.0;
    }
    return v;
}

CommandHandler line_command_handler(std::vector<UnitPlace> places)
{
    return [places = std::move(places)](const Command& command, std::function<void(Verdict)> done) {
        // An unknown unit throws in the caller's thread before anything is queued, and done is not
        // called for it.
        if (command.unit >= places.size() || places[command.unit].line == nullptr)
            throw std::out_of_range("no unit " + std::to_string(command.unit));
        const UnitPlace& place = places[command.unit];
        // The future is not waited for: the verdict goes back through `done`.
        place.line->post(place.position, [command, done = std::move(done)](runtime::UnitAccess& unit) {
            done(carry_out(unit, command));
        });
    };
}

}  // namespace gateway_mqtt
