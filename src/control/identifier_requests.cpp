// The requests that name their command by a signal identifier: 310 (setpoint) and 320
// (power). Both take the port and mark the result pending before they read the payload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "control/control_protocol.h"
#include "device/hr31vnt.h"

namespace control = hr31vnt::control;

namespace {

// Parses a payload of `input_len` bytes (no terminator) as JSON, comments collected.
// False when it is not valid JSON, or neither an object nor null: a null payload has no
// members, as an object without them.
bool parse_object(const void* input, int input_len, Json::Value& root)
{
    const char* begin = input_len > 0 ? static_cast<const char*>(input) : "";
    Json::Reader reader;
    try {
        if (!reader.parse(begin, begin + (input_len > 0 ? input_len : 0), root, true))
            return false;
    } catch (...) {
        // The parser throws, rather than fails, on a payload nested deeper than it allows.
        // Caught whole: naming the library's exception type would give the plug-in a
        // writable reference to it, and any failure of the parse refuses the payload.
        return false;
    }
    return root.isObject() || root.isNull();
}

// A member that asString can read: text, a number, a boolean.
bool is_scalar(const Json::Value& value) { return !value.isArray() && !value.isObject(); }

}  // namespace

// 310: {"signal_id": one of the setpoint identifiers, "SetValue": degrees, number or text}.
int HR31VNT::setpoint_by_identifier_request(const ControlRequest& request)
{
    if (request.input_len < 0) return -1;
    begin_write(control::setpoint_by_identifier);

    Json::Value payload;
    if (!parse_object(request.input, request.input_len, payload)) return -1;

    using uni_data_detail::present_member;
    const Json::Value* signal_id = present_member(payload, "signal_id");
    if (signal_id == nullptr) return pass_through(request);
    if (!is_scalar(*signal_id)) return -1;
    if (!control::names(control::setpoint_identifiers, signal_id->asString()))
        return pass_through(request);

    const Json::Value* set_value = present_member(payload, "SetValue");
    if (set_value == nullptr) {
        Reset();
        return -1;
    }
    if (!is_scalar(*set_value)) return -1;
    // Single precision throughout, as the unit's setpoint is judged: 35.000001 is 35.
    const float degrees = static_cast<float>(std::atof(set_value->asString().c_str()));
    // Written so that a value that is not a number is refused too.
    if (!(degrees >= static_cast<float>(control::setpoint_min) &&
          degrees <= static_cast<float>(control::setpoint_max))) {
        Reset();
        return -1;
    }

    current_tab = control::setpoint;
    control_result = control::result_pending;
    const float tenths = degrees * 10.0f + 0.5f;
    write_single(control::setpoint_register,
                 static_cast<std::int16_t>(static_cast<int>(tenths)));
    return 0;
}

// 320: in mode 1 the payload is the identifier itself, every byte of it; in any other
// mode a JSON object whose "signal_id" is the identifier.
int HR31VNT::power_by_identifier_request(const ControlRequest& request)
{
    if (request.input_len < 0) return -1;
    begin_write(control::power_by_identifier);

    if (b_mode_ == 1) {
        const char* text = request.input_len > 0 ? static_cast<const char*>(request.input) : "";
        return switch_power_by_name(
            request, std::string_view(text, static_cast<std::size_t>(request.input_len)));
    }

    Json::Value payload;
    if (!parse_object(request.input, request.input_len, payload)) return -1;
    const Json::Value* signal_id = uni_data_detail::present_member(payload, "signal_id");
    if (signal_id == nullptr) return switch_power_by_name(request, std::string_view());
    if (!is_scalar(*signal_id)) return -1;
    return switch_power_by_name(request, signal_id->asString());
}

int HR31VNT::switch_power_by_name(const ControlRequest& request, std::string_view identifier)
{
    for (const control::PowerCommand& command : control::power_commands) {
        if (control::names(command.identifiers, identifier)) {
            current_tab = command.code;
            control_result = control::result_pending;
            write_single(control::power_switch_register, command.value);
            return 0;
        }
    }
    return pass_through(request);
}
