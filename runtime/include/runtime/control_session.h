#pragma once
// The control session: one write to a unit, carried out on its line's thread, with its
// read-back and its verdict, the same for every program; and the one reader of the
// status document. Programs only format what it returns.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "control/control_protocol.h"
#include "runtime/line.h"
#include "status/document_members.h"

namespace runtime {

// How a write ended.
enum class Verdict { confirmed, mismatch, exception, no_answer, unconfirmed, refused };

// Each verdict's word, the one every program prints, and what it means.
struct VerdictWord {
    Verdict verdict;
    const char* word;
    const char* meaning;
};

inline constexpr std::array<VerdictWord, 6> verdict_words{{
    {Verdict::confirmed, "confirmed",
     "the unit echoed the register and value written, and the device confirmed the echo "
     "(control result 1)"},
    {Verdict::mismatch, "mismatch",
     "the unit answered the write with other data (another register, value or quantity), "
     "or the device judged its echo different (control result 3)"},
    {Verdict::exception, "exception",
     "the unit answered the write with a Modbus exception; the detail names its code and "
     "meaning"},
    {Verdict::no_answer, "no answer",
     "nothing that answers the write came back: no reply in time, a garbled reply, a reply "
     "from another unit or of another transaction or function, or a link that could not be "
     "opened or broke"},
    {Verdict::unconfirmed, "unconfirmed",
     "the unit's echo matched, but the device left its control result pending"},
    {Verdict::refused, "refused",
     "nothing was sent: the device refused the request (a setpoint outside the range it "
     "accepts, for one), or the program did (a malformed request, a service stopping, too "
     "many commands waiting); the detail says why"},
}};

constexpr const char* verdict_word(Verdict verdict)
{
    for (const VerdictWord& w : verdict_words)
        if (w.verdict == verdict) return w.word;
    return "";
}

// The words in the table's order, joined by ", ": for help texts.
std::string verdict_list();

// One line a verdict, "  WORD  MEANING", wrapped at 79 columns: the paragraph help texts
// print.
std::string verdict_lines();

// A write as any program asks for it: the control request that carries it out, and what
// shows whether it took.
struct ControlWrite {
    enum class ReadBack {
        power,      // the power switch and the running bit, from the next cycle's record
        setpoint,   // the return-air setpoint, from the next cycle's record
        registers,  // the registers written, read from the unit
    };
    int code = 0;
    std::vector<unsigned char> payload;
    ReadBack read_back = ReadBack::registers;
    int output_cap = 16;  // the request's output buffer, in bytes
};

// Power on (request 100) or off (102).
ControlWrite power_write(bool on);
// A whole number of degrees (digits only, fitting a register word) by request 106; any
// other text by request 310 with "SetValue" the text as given. The device judges the
// range either way.
ControlWrite setpoint_write(const std::string& degrees);
// The same, for a number: written as the shortest text that reads back as it.
ControlWrite setpoint_write(double degrees);
// One register by request 206, several from `address` by 210.
ControlWrite register_write(int address, const std::vector<std::uint16_t>& values);

// A value read back after a write: the member, its word in the record, and its value.
struct MemberReading {
    const hr31vnt::document::Member* member = nullptr;
    std::uint16_t word = 0;
    hr31vnt::document::MemberValue value;
};

// What a write did, structured; `detail` is its one sentence, the same in every program.
struct WriteResult {
    Verdict verdict = Verdict::refused;
    std::string detail;

    int code = 0;                        // the control request
    int request_result = 0;              // what DeviceIoControl gave
    int output_length = 0;               // the output length the request gave
    std::vector<unsigned char> output;   // its output, when that fitted the buffer
    std::optional<modbus_line::ModbusRequest> written;  // the write sent; nothing when refused
    // The unit's reply: the link's error and message, the exception code, and what the
    // unit echoed (words and address) when it echoed anything.
    modbus_line::LinkOutcome answer;
    std::int32_t control_result = hr31vnt::control::result_pending;  // as the device gave it

    std::optional<Cycle> next_cycle;     // the polling cycle after the write
    bool read_back = false;              // whether the values below could be read
    std::vector<MemberReading> members;  // power and setpoint writes
    std::vector<std::uint16_t> registers;  // register writes: the words read from the unit
    std::string read_back_failure;       // why nothing could be read back

    // The link could not be opened, or broke, during the write.
    bool link_down() const;
};

// Carries out `write` on the unit, on its line's thread: the control request, its
// exchange, the device's control result, the next polling cycle (published like any
// other) and the read-back.
WriteResult carry_out(UnitAccess& unit, const ControlWrite& write);

// A write that a program refused before it reached the unit, for `why`.
WriteResult refused(std::string why);

// {"verdict": WORD, "detail": ..., "read_back": the written member's value (a text or a
// number), the register words, or null}: a write's result as the gateway answers it.
Json::Value result_json(const WriteResult& result);

// The status document by request 801 (asked again with a buffer of the length the device
// gave when the text is longer), trailing line breaks taken off; nothing when the device
// gives none. Call it in the device's turn.
std::optional<std::string> read_document(SPModbus& device);

}  // namespace runtime
