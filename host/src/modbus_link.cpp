#include "standin/modbus_link.h"

#include <cerrno>
#include <sstream>
#include <utility>

#include <modbus/modbus.h>

namespace standin {
namespace {

constexpr int max_read_registers = 125;   // MODBUS_MAX_READ_REGISTERS
constexpr int max_write_registers = 123;  // MODBUS_MAX_WRITE_REGISTERS

std::string request_text(const ModbusRequest& request)
{
    std::ostringstream text;
    switch (request.function) {
    case ModbusFunction::read_holding_registers:
        text << "read of " << request.count << " registers from " << request.address;
        break;
    case ModbusFunction::write_single_register:
        text << "write to register " << request.address;
        break;
    case ModbusFunction::write_multiple_registers:
        text << "write of " << request.count << " registers from " << request.address;
        break;
    }
    return text.str();
}

std::uint16_t be16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

void put_be16(std::vector<std::uint8_t>& frame, int value)
{
    frame.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

bool fits_word(long long value) { return value >= 0 && value <= 0xFFFF; }

}  // namespace

std::string LinkSettings::describe() const
{
    std::ostringstream text;
    if (transport == Transport::rtu)
        text << "RTU " << device << ' ' << baud << ' ' << data_bits << parity << stop_bits
             << " slave " << slave;
    else
        text << "TCP " << host << ':' << port << " unit " << slave;
    return text.str();
}

int LinkSettings::bits_per_character() const
{
    return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
}

const char* link_error_name(LinkError error)
{
    switch (error) {
    case LinkError::none: return "ok";
    case LinkError::open_failed: return "cannot open the link";
    case LinkError::timeout: return "timeout";
    case LinkError::bad_crc: return "CRC error";
    case LinkError::exception: return "exception";
    case LinkError::bad_reply: return "bad reply";
    case LinkError::bad_request: return "bad request";
    case LinkError::broken: return "link broken";
    }
    return "unknown";
}

ModbusLink::ModbusLink(LinkSettings settings) : settings_(std::move(settings)) {}

ModbusLink::~ModbusLink() { close(); }

void ModbusLink::close()
{
    if (context_ == nullptr) return;
    modbus_close(context_);
    modbus_free(context_);
    context_ = nullptr;
}

LinkOutcome ModbusLink::fail(LinkError error, std::string message)
{
    LinkOutcome outcome;
    outcome.error = error;
    outcome.message = std::move(message);
    // Whatever the unit sends late belongs to no request: start afresh next time.
    close();
    return outcome;
}

LinkOutcome ModbusLink::fail_from_errno(const std::string& doing)
{
    const int error = errno;
    const std::string detail = doing + ": " + modbus_strerror(error);
    if (error == ETIMEDOUT) return fail(LinkError::timeout, "no reply to the " + detail);
    if (error == EMBBADCRC) return fail(LinkError::bad_crc, "garbled reply to the " + detail);
    if (error > MODBUS_ENOBASE && error <= EMBXGTAR) {
        LinkOutcome outcome = fail(LinkError::exception, "the unit refused the " + detail);
        outcome.exception_code = error - MODBUS_ENOBASE;
        return outcome;
    }
    if (error == EMBBADDATA || error == EMBBADEXC || error == EMBUNKEXC || error == EMBMDATA ||
        error == EMBBADSLAVE)
        return fail(LinkError::bad_reply, "wrong reply to the " + detail);
    return fail(LinkError::broken, "link broken during the " + detail);
}

void ModbusLink::set_slave(int slave)
{
    settings_.slave = slave;
    if (context_ != nullptr) modbus_set_slave(context_, slave);
}

LinkOutcome ModbusLink::open()
{
    if (context_ != nullptr) return {};
    if (settings_.transport == LinkSettings::Transport::rtu) {
        context_ = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity,
                                  settings_.data_bits, settings_.stop_bits);
    } else {
        const std::string port = std::to_string(settings_.port);
        context_ = modbus_new_tcp_pi(settings_.host.c_str(), port.c_str());
    }
    if (context_ == nullptr)
        return fail(LinkError::open_failed,
                    "cannot set up " + settings_.describe() + ": " + modbus_strerror(errno));

    const auto split = [](std::chrono::milliseconds ms, std::uint32_t& sec, std::uint32_t& usec) {
        sec = static_cast<std::uint32_t>(ms.count() / 1000);
        usec = static_cast<std::uint32_t>(ms.count() % 1000 * 1000);
    };
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
    split(settings_.response_timeout, sec, usec);
    modbus_set_response_timeout(context_, sec, usec);
    split(settings_.byte_timeout, sec, usec);
    modbus_set_byte_timeout(context_, sec, usec);

    if (modbus_set_slave(context_, settings_.slave) != 0 || modbus_connect(context_) != 0)
        return fail(LinkError::open_failed,
                    "cannot open " + settings_.describe() + ": " + modbus_strerror(errno));
    return {};
}

LinkOutcome ModbusLink::execute(const ModbusRequest& request)
{
    LinkOutcome opened = open();
    if (!opened.ok()) return opened;
    if (modbus_flush(context_) < 0)
        return fail_from_errno("flush before the " + request_text(request));
    if (request.function == ModbusFunction::read_holding_registers) return read(request);
    return write(request);
}

LinkOutcome ModbusLink::read(const ModbusRequest& request)
{
    if (request.count < 1 || request.count > max_read_registers || !fits_word(request.address) ||
        request.address + request.count > 0x10000)
        return fail(LinkError::bad_request, "cannot send the " + request_text(request));

    std::uint16_t registers[max_read_registers];
    const int rc = modbus_read_registers(context_, request.address, request.count, registers);
    if (rc < 0) return fail_from_errno(request_text(request));
    if (rc != request.count)
        return fail(LinkError::bad_reply, "wrong reply to the " + request_text(request) + ": " +
                                              std::to_string(rc) + " registers");
    LinkOutcome outcome;
    outcome.words.assign(registers, registers + rc);
    return outcome;
}

// Writes go out as raw requests so that the echo is the unit's own confirmation.
//   request  | slave | 6  | address | value    |
//            | slave | 16 | address | quantity | byte count | values... |
//   reply    | slave | function | address | value or quantity |   (header, CRC by libmodbus)
//            | slave | function + 0x80 | exception code |
LinkOutcome ModbusLink::write(const ModbusRequest& request)
{
    const bool single = request.function == ModbusFunction::write_single_register;
    const int function =
        single ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    const std::string what = request_text(request);

    bool valid = fits_word(request.address) && !request.values.empty();
    if (single)
        valid = valid && request.values.size() == 1;
    else
        valid = valid && request.count == static_cast<int>(request.values.size()) &&
                request.count <= max_write_registers && request.address + request.count <= 0x10000;
    for (const int value : request.values) valid = valid && fits_word(value);
    if (!valid) return fail(LinkError::bad_request, "cannot send the " + what);

    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(settings_.slave),
                                    static_cast<std::uint8_t>(function)};
    put_be16(frame, request.address);
    if (single) {
        put_be16(frame, request.values[0]);
    } else {
        put_be16(frame, request.count);
        frame.push_back(static_cast<std::uint8_t>(request.count * 2));
        for (const int value : request.values) put_be16(frame, value);
    }
    if (modbus_send_raw_request(context_, frame.data(), static_cast<int>(frame.size())) < 0)
        return fail_from_errno(what);

    std::uint8_t reply[MODBUS_MAX_ADU_LENGTH];
    const int length = modbus_receive_confirmation(context_, reply);
    if (length < 0) return fail_from_errno(what);
    // A serial reply from another slave is dropped by libmodbus, which reports nothing.
    if (length == 0)
        return fail(LinkError::bad_reply,
                    "wrong reply to the " + what + ": another slave answered");

    const int header = modbus_get_header_length(context_);
    const int trailer = settings_.transport == LinkSettings::Transport::rtu ? 2 : 0;
    const int pdu_length = length - header - trailer;
    const std::uint8_t* pdu = reply + header;
    if (reply[header - 1] != settings_.slave)
        return fail(LinkError::bad_reply, "wrong reply to the " + what + ": unit " +
                                              std::to_string(reply[header - 1]) + " answered");
    if (pdu_length == 2 && pdu[0] == (function | 0x80)) {
        errno = MODBUS_ENOBASE + pdu[1];
        if (pdu[1] >= 1 && pdu[1] <= MODBUS_EXCEPTION_GATEWAY_TARGET) return fail_from_errno(what);
        LinkOutcome outcome =
            fail(LinkError::exception,
                 "the unit refused the " + what + ": exception " + std::to_string(pdu[1]));
        outcome.exception_code = pdu[1];
        return outcome;
    }
    if (pdu_length != 5 || pdu[0] != function)
        return fail(LinkError::bad_reply, "wrong reply to the " + what + ": function " +
                                              std::to_string(pdu[0]) + ", " +
                                              std::to_string(pdu_length) + " bytes");

    LinkOutcome outcome;
    outcome.echo_address = be16(pdu + 1);
    if (single)
        outcome.words = {be16(pdu + 3)};
    else
        outcome.words = {pdu[0], be16(pdu + 3)};
    return outcome;
}

}  // namespace standin
