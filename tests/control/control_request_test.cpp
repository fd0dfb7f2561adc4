// Control requests: what each code, payload and output buffer lead to, in the order the
// device hands its steps to the host.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include <unistd.h>

#include <json/value.h>

#include "control_fixture.h"
#include "json_text.h"

using standin::HostCall;
using modbus_line::ModbusFunction;
using testing_support::ControlUnderTest;
using testing_support::Snapshot;
using testing_support::text;
using testing_support::words;

namespace {

using C = HostCall;

// A write the device is expected to hand to its Modbus master.
struct Write {
    ModbusFunction function;
    int address;
    std::vector<int> values;
    int tab;  // current_tab when it was handed over
};

Write single(int address, int value, int tab)
{
    return {ModbusFunction::write_single_register, address, {value}, tab};
}

Write multiple(int address, std::vector<int> values, int tab)
{
    return {ModbusFunction::write_multiple_registers, address, std::move(values), tab};
}

struct Payload {
    std::vector<unsigned char> bytes;
    int input_len;
};

Payload bytes(std::vector<unsigned char> b)
{
    const int len = static_cast<int>(b.size());
    return {std::move(b), len};
}
Payload json(const std::string& s) { return bytes(text(s)); }
Payload none() { return {{}, 0}; }  // input is null
// The payload's bytes, with an input_len that claims `len`.
Payload claimed(Payload p, int len) { return {std::move(p.bytes), len}; }

// The device's control state after the request.
struct After {
    int tab;
    std::int32_t control_result;
    std::int32_t pending_value;
};

// What the request reports in the output buffer.
struct Output {
    int output_len;
    std::vector<unsigned char> written;  // from byte 0; the rest of the buffer is untouched
    bool document_address = false;       // the address of status_document is written
};

enum class Placement {
    aligned,      // payload and output where a caller's buffers usually are
    odd_payload,  // the payload starts at an odd address
    null_output,  // output is null
};

struct RequestCase {
    const char* name;
    int code;
    Payload payload;
    int b_mode;
    int output_cap;
    int result;
    std::vector<Write> writes;
    std::vector<Snapshot> seen;
    After after;
    Output output;
    Placement placement = Placement::aligned;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Every case starts from a device that has polled (tag 15), judged a write (1) and
// expects an echo 77, so that "nothing changed" can be told from a reset to -1.
constexpr int start_tab = 15;
constexpr std::int32_t start_result = 1;
constexpr std::int32_t start_pending = 77;
const After unchanged{start_tab, start_result, start_pending};
constexpr int kept_len = 999;  // output_len before the request
const Output kept{kept_len, {}};
// The document every case starts with, and its compact text.
const char* const document_json = R"({"a":1})";
const std::string document_text = "{\"a\":1}\n";
const int text_len = static_cast<int>(document_text.size());
constexpr int ptr = static_cast<int>(sizeof(void*));

std::vector<unsigned char> le32(std::int32_t v) { return words({static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v >> 16)}); }

std::vector<unsigned char> nested(char open, int depth) { return std::vector<unsigned char>(depth, open); }

std::vector<unsigned char> with_byte(std::vector<unsigned char> b, unsigned char extra)
{
    b.push_back(extra);
    return b;
}

const std::string set_value_22_36 = R"({"signal_id":"6016A2101001","SetValue":22.36})";

// A 310 case that writes `tenths` to the setpoint register.
RequestCase setpoint_written(const char* name, const std::string& payload, int tenths)
{
    return {name, 310, json(payload), 1, 16, 0, {single(1, tenths, 106)},
            {{C::open_port, 310, -1, start_pending}, {C::modbus_request, 106, -1, tenths}},
            {106, -1, tenths}, kept};
}

// A 310 case refused after the port was taken: -1, with the unit's exchange reset.
RequestCase setpoint_refused(const char* name, const std::string& payload)
{
    return {name, 310, json(payload), 1, 16, -1, {},
            {{C::open_port, 310, -1, start_pending}, {C::reset, 310, -1, start_pending}},
            {310, -1, start_pending}, kept};
}

// A 310 or 320 case whose payload is refused as a whole: -1 after the port, no reset.
RequestCase payload_refused(const char* name, int code, Payload payload, int b_mode = 0)
{
    return {name, code, std::move(payload), b_mode, 16, -1, {},
            {{C::open_port, code, -1, start_pending}}, {code, -1, start_pending}, kept};
}

// A 310 or 320 case that names no command of the device and is passed on.
RequestCase passed_on(const char* name, int code, Payload payload, int b_mode)
{
    return {name, code, std::move(payload), b_mode, 16, 42, {},
            {{C::open_port, code, -1, start_pending}, {C::device_io_control, code, -1, start_pending}},
            {code, -1, start_pending}, kept};
}

// A 320 case that switches the power.
RequestCase power_written(const char* name, Payload payload, int b_mode, int tag, int value)
{
    return {name, 320, std::move(payload), b_mode, 16, 0, {single(0, value, tag)},
            {{C::open_port, 320, -1, start_pending}, {C::modbus_request, tag, -1, value}},
            {tag, -1, value}, kept};
}

// A request refused before anything changed.
RequestCase untouched(const char* name, int code, Payload payload, int b_mode = 1)
{
    return {name, code, std::move(payload), b_mode, 16, -1, {}, {}, unchanged, kept};
}

// A read-back of control_result (1) and the host's own handling.
RequestCase read_back(const char* name, int code, int cap, Output output,
                      Placement placement = Placement::aligned)
{
    return {name, code, none(), 1, cap, 42, {},
            {{C::device_io_control, start_tab, start_result, start_pending}}, unchanged,
            std::move(output), placement};
}

const RequestCase request_cases[] = {
    {"power_on", 100, none(), 1, 16, 42, {single(0, 1, 100)},
     {{C::open_port, 100, -1, start_pending}, {C::modbus_request, 100, -1, 1},
      {C::device_io_control, 100, -1, 1}},
     {100, -1, 1}, kept},
    {"power_off", 102, none(), 1, 16, 42, {single(0, 0, 102)},
     {{C::open_port, 102, -1, start_pending}, {C::modbus_request, 102, -1, 0},
      {C::device_io_control, 102, -1, 0}},
     {102, -1, 0}, kept},

    untouched("setpoint_14_below_range", 106, bytes(words({14}))),
    {"setpoint_15", 106, bytes(words({15})), 1, 16, 42, {single(1, 150, 106)},
     {{C::open_port, 106, -1, start_pending}, {C::modbus_request, 106, -1, 150},
      {C::device_io_control, 106, -1, 150}},
     {106, -1, 150}, kept},
    {"setpoint_35", 106, bytes(words({35})), 1, 16, 42, {single(1, 350, 106)},
     {{C::open_port, 106, -1, start_pending}, {C::modbus_request, 106, -1, 350},
      {C::device_io_control, 106, -1, 350}},
     {106, -1, 350}, kept},
    untouched("setpoint_36_above_range", 106, bytes(words({36}))),
    untouched("setpoint_in_four_bytes", 106, bytes(words({25, 0}))),

    {"raw_single", 206, bytes(words({5, 300})), 1, 16, 0, {single(5, 300, 206)},
     {{C::open_port, 206, -1, start_pending}, {C::modbus_request, 206, -1, 300}},
     {206, -1, 300}, kept},
    // Words are unsigned: the top bit makes neither the address nor the echo negative.
    {"raw_single_top_bit", 206, bytes(words({65535, 65535})), 1, 16, 0,
     {single(65535, 65535, 206)},
     {{C::open_port, 206, -1, start_pending}, {C::modbus_request, 206, -1, 65535}},
     {206, -1, 65535}, kept},
    untouched("raw_single_three_bytes", 206, bytes({5, 0, 44})),
    untouched("raw_single_negative_length", 206, claimed(bytes(words({5, 300})), -4)),

    {"raw_multiple_8_bytes", 210, bytes(words({7, 10, 11, 12})), 1, 16, 0,
     {multiple(7, {10, 11, 12}, 210)},
     {{C::open_port, 210, -1, start_pending}, {C::modbus_request, 210, -1, 3}},
     {210, -1, 3}, kept},
    {"raw_multiple_9_bytes_last_ignored", 210, bytes(with_byte(words({7, 10, 11, 12}), 0xEE)), 1,
     16, 0, {multiple(7, {10, 11, 12}, 210)},
     {{C::open_port, 210, -1, start_pending}, {C::modbus_request, 210, -1, 3}},
     {210, -1, 3}, kept},
    {"raw_multiple_at_odd_address", 210, bytes(words({40000, 65535, 1})), 1, 16, 0,
     {multiple(40000, {65535, 1}, 210)},
     {{C::open_port, 210, -1, start_pending}, {C::modbus_request, 210, -1, 2}},
     {210, -1, 2}, kept, Placement::odd_payload},
    untouched("raw_multiple_address_only", 210, bytes(words({7}))),
    untouched("raw_multiple_three_bytes", 210, bytes({7, 0, 1})),
    untouched("raw_multiple_negative_length", 210, claimed(bytes(words({7, 10, 11})), -6)),

    setpoint_written("by_id_22_36_number", set_value_22_36, 224),
    setpoint_written("by_id_22_36_text_other_id",
                     R"({"signal_id":"150800310010","SetValue":"22.36"})", 224),
    setpoint_written("by_id_22_34", R"({"signal_id":"6016A2101001","SetValue":22.34})", 223),
    setpoint_written("by_id_20_5", R"({"signal_id":"6016A2101001","SetValue":20.5})", 205),
    setpoint_written("by_id_15", R"({"signal_id":"6016A2101001","SetValue":15})", 150),
    setpoint_written("by_id_35", R"({"signal_id":"6016A2101001","SetValue":"35"})", 350),
    setpoint_written("by_id_35_000001_is_35_in_single_precision",
                     R"({"signal_id":"6016A2101001","SetValue":35.000001})", 350),
    setpoint_written("by_id_numeric_identifier", R"({"signal_id":150800310010,"SetValue":22.36})",
                     224),
    setpoint_written("by_id_with_comment",
                     R"(/* from the console */ {"signal_id":"6016A2101001","SetValue":30})", 300),
    setpoint_refused("by_id_35_01", R"({"signal_id":"6016A2101001","SetValue":35.01})"),
    setpoint_refused("by_id_14_99", R"({"signal_id":"6016A2101001","SetValue":"14.99"})"),
    setpoint_refused("by_id_letters", R"({"signal_id":"6016A2101001","SetValue":"warm"})"),
    setpoint_refused("by_id_not_a_number", R"({"signal_id":"6016A2101001","SetValue":"nan"})"),
    setpoint_refused("by_id_no_value", R"({"signal_id":"6016A2101001"})"),
    setpoint_refused("by_id_null_value", R"({"signal_id":"6016A2101001","SetValue":null})"),
    passed_on("by_id_empty_object", 310, json("{}"), 1),
    passed_on("by_id_null_identifier", 310, json(R"({"signal_id":null,"SetValue":20})"), 1),
    passed_on("by_id_foreign_identifier", 310,
              json(R"({"signal_id":"601500201001","SetValue":20})"), 1),
    passed_on("by_id_identifier_other_case", 310,
              json(R"({"signal_id":"6016a2101001","SetValue":20})"), 1),
    payload_refused("by_id_not_json", 310, json(R"({"signal_id":)")),
    payload_refused("by_id_empty", 310, none()),
    payload_refused("by_id_array", 310, json(R"(["6016A2101001",22])")),
    payload_refused("by_id_text", 310, json(R"("6016A2101001")")),
    passed_on("by_id_null", 310, json("null"), 1),
    payload_refused("by_id_identifier_array", 310,
                    json(R"({"signal_id":["6016A2101001"],"SetValue":22})")),
    payload_refused("by_id_value_object", 310,
                    json(R"({"signal_id":"6016A2101001","SetValue":{"v":22}})")),
    payload_refused("by_id_nested_too_deep", 310, bytes(nested('[', 2000))),
    untouched("by_id_negative_length", 310, claimed(json(set_value_22_36), -3)),

    power_written("power_id_on_bare", bytes(text("601500201001")), 1, 100, 1),
    power_written("power_id_off_bare", bytes(text("140800300010")), 1, 102, 0),
    passed_on("power_id_bare_with_terminator", 320,
              bytes(with_byte(text("601500201001"), 0)), 1),
    passed_on("power_id_bare_json_is_just_text", 320, json(R"({"signal_id":"601500201001"})"),
              1),
    passed_on("power_id_bare_empty", 320, none(), 1),
    power_written("power_id_off_json", json(R"({"signal_id":"140800300010"})"), 0, 102, 0),
    power_written("power_id_on_json_mode_3", json(R"({"signal_id":"140800280010"})"), 3, 100, 1),
    passed_on("power_id_json_without_identifier", 320, json(R"({"id":"140800280010"})"), 0),
    passed_on("power_id_json_foreign_identifier", 320, json(R"({"signal_id":"6016A2101001"})"),
              0),
    payload_refused("power_id_bare_text_in_json_mode", 320, bytes(text("601500201001")), 0),
    payload_refused("power_id_json_number", 320, json("42"), 0),
    passed_on("power_id_json_null", 320, json("null"), 0),
    payload_refused("power_id_json_identifier_object", 320,
                    json(R"({"signal_id":{"id":"601500201001"}})"), 0),
    payload_refused("power_id_json_nested_too_deep", 320, bytes(nested('{', 2000)), 0),
    untouched("power_id_negative_length", 320, claimed(bytes(text("601500201001")), -12)),

    {"document_text_fits", 801, none(), 1, text_len, 0, {}, {}, unchanged,
     {text_len, text(document_text)}},
    {"document_text_one_byte_short", 801, none(), 1, text_len - 1, -1, {}, {}, unchanged,
     {text_len, {}}},
    {"document_text_negative_cap", 801, none(), 1, -1, -1, {}, {}, unchanged, {text_len, {}}},
    {"document_text_null_output", 801, none(), 1, 0, -1, {}, {}, unchanged, {text_len, {}},
     Placement::null_output},

    {"document_address", 803, none(), 1, ptr, 0, {}, {}, unchanged, {ptr, {}, true}},
    {"document_address_in_larger_buffer", 803, none(), 1, 16, 0, {}, {}, unchanged,
     {ptr, {}, true}},
    {"document_address_no_room", 803, none(), 1, ptr - 1, -1, {}, {}, unchanged, {ptr, {}}},
    {"document_address_negative_cap", 803, none(), 1, INT_MIN, -1, {}, {}, unchanged, {ptr, {}}},
    {"document_address_null_output", 803, none(), 1, 0, -1, {}, {}, unchanged, {ptr, {}},
     Placement::null_output},

    read_back("read_back_code_5", 5, 4, {4, le32(start_result)}),
    read_back("read_back_in_larger_buffer", 5, 16, {4, le32(start_result)}),
    read_back("read_back_no_room", 5, 3, {0, {}}),
    read_back("read_back_negative_cap", 5, -1, {0, {}}),
    read_back("read_back_null_output", 5, 0, {0, {}}, Placement::null_output),
    read_back("read_back_code_101", 101, 4, {4, le32(start_result)}),
    read_back("read_back_code_802", 802, 4, {4, le32(start_result)}),
    read_back("read_back_code_0", 0, 4, {4, le32(start_result)}),
};

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

// Each request prints its entry line, hands the host its steps in order with the control
// state shown, leaves the state shown, and writes only what it reports.
TEST_P(RequestTable, StepsStateAndOutput)
{
    const RequestCase& c = GetParam();
    ControlUnderTest t;
    t.device.current_tab = start_tab;
    t.device.control_result = start_result;
    t.device.pending_value = start_pending;
    t.device.b_mode_ = c.b_mode;
    t.device.status_document = testing_support::parse_json(document_json);

    // The payload sits alone in its own allocation, so a read past its end is caught.
    const std::size_t shift = c.placement == Placement::odd_payload ? 1 : 0;
    std::vector<unsigned char> payload_store(shift + c.payload.bytes.size());
    std::copy(c.payload.bytes.begin(), c.payload.bytes.end(), payload_store.begin() + shift);
    const void* input = c.payload.bytes.empty() ? nullptr : payload_store.data() + shift;

    std::array<unsigned char, 16> buffer;
    buffer.fill(0xA5);
    void* output = c.placement == Placement::null_output ? nullptr : buffer.data();
    int output_len = kept_len;

    std::string printed;
    const int result =
        t.request(c.code, input, c.payload.input_len, output, c.output_cap, output_len, &printed);

    EXPECT_EQ(printed, "HR31VNT::DeviceIoControl " + std::to_string(c.code) + "\n");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(t.seen, c.seen);

    ASSERT_EQ(t.host.requests.size(), c.writes.size());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
        const modbus_line::ModbusRequest& got = t.host.requests[i].request;
        const Write& want = c.writes[i];
        EXPECT_EQ(got.function, want.function) << i;
        EXPECT_EQ(got.address, want.address) << i;
        EXPECT_EQ(got.count, static_cast<int>(want.values.size())) << i;
        EXPECT_EQ(got.values, want.values) << i;
        EXPECT_EQ(t.host.requests[i].tab, want.tab) << i;
    }

    EXPECT_EQ(t.device.current_tab, c.after.tab);
    EXPECT_EQ(t.device.control_result, c.after.control_result);
    EXPECT_EQ(t.device.pending_value, c.after.pending_value);

    EXPECT_EQ(output_len, c.output.output_len);
    std::array<unsigned char, 16> expected;
    expected.fill(0xA5);
    std::copy(c.output.written.begin(), c.output.written.end(), expected.begin());
    if (c.output.document_address) {
        const Json::Value* address = &t.device.status_document;
        std::memcpy(expected.data(), &address, sizeof address);
    }
    EXPECT_EQ(buffer, expected);

    // A request passed on reaches the host with its own arguments.
    for (const standin::IoControlCall& call : t.host.io_controls) {
        EXPECT_EQ(call.code, c.code);
        EXPECT_EQ(call.input, c.payload.input_len > 0 ? c.payload.bytes
                                                       : std::vector<unsigned char>());
        EXPECT_EQ(call.input_len, c.payload.input_len);
        EXPECT_EQ(call.output, output);
        EXPECT_EQ(call.output_cap, c.output_cap);
        EXPECT_EQ(call.output_len, c.output.output_len);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, RequestTable, ::testing::ValuesIn(request_cases),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

// The entry line is on standard output before the request calls its host at all.
TEST(ControlEntryLine, FlushedBeforeTheFirstHostCall)
{
    testing_support::DeviceUnderTest t;
    t.host.on_call = [](HostCall) {
        // Straight to the descriptor, past any buffer of the streams.
        EXPECT_EQ(::write(STDOUT_FILENO, "|", 1), 1);
    };
    testing_support::StdoutCapture capture;
    int output_len = 0;
    t.device.DeviceIoControl(100, nullptr, 0, nullptr, 0, output_len);
    EXPECT_EQ(capture.text(), "HR31VNT::DeviceIoControl 100\n|||");
}

// control_result read back before any write, while one is outstanding, and after the
// unit confirmed it and after it answered otherwise.
TEST(ControlReadBack, FollowsTheWrite)
{
    ControlUnderTest t;
    auto read_back = [&t] {
        std::int32_t value = 0;
        int output_len = 0;
        EXPECT_EQ(t.request(7, nullptr, 0, &value, 4, output_len), 42);
        EXPECT_EQ(output_len, 4);
        return value;
    };
    EXPECT_EQ(read_back(), -1);
    t.request(206, words({20, 5}));
    EXPECT_EQ(read_back(), -1);
    EXPECT_EQ(t.host.respond({5}), 0);
    EXPECT_EQ(read_back(), 1);
    t.request(206, words({20, 6}));
    EXPECT_EQ(read_back(), -1);
    EXPECT_EQ(t.host.respond({5}), 0);
    EXPECT_EQ(read_back(), 3);
}

}  // namespace
