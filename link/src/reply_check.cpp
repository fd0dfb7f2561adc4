#include "modbus_line/reply_check.h"

#include "modbus_line/frames.h"

namespace modbus_line {
namespace {

// After the function code of a write's reply: the address, then the value or quantity.
constexpr std::size_t write_reply_bytes = write_echo_pdu_bytes - 1;

std::string n(long long value) { return std::to_string(value); }

Mismatch first_of(std::initializer_list<Mismatch> checks)
{
    for (const Mismatch& m : checks)
        if (m) return m;
    return std::nullopt;
}

CheckedReply mismatch(std::string what)
{
    CheckedReply reply;
    reply.mismatch = std::move(what);
    return reply;
}

// The echo as the unit sent it, kept to be shown.
CheckedReply wrong_echo(CheckedReply echoed, std::string what)
{
    echoed.kind = CheckedReply::Kind::wrong_echo;
    echoed.mismatch = std::move(what);
    return echoed;
}

}  // namespace

Mismatch check_unit(int asked, int answered)
{
    if (answered == asked) return std::nullopt;
    return "unit " + n(answered) + " answered, not " + n(asked);
}

Mismatch check_function(int asked, int answered)
{
    if (answered == asked || answered == (asked | exception_bit)) return std::nullopt;
    return "the unit answered with function " + n(answered) + ", not " + n(asked);
}

Mismatch check_byte_count(int quantity, int byte_count, std::size_t data_bytes)
{
    if (byte_count != 2 * quantity)
        return "the unit answered with " + n(byte_count) + " bytes of registers, not " +
               n(2 * quantity);
    if (data_bytes != static_cast<std::size_t>(byte_count))
        return "the unit announced " + n(byte_count) + " bytes of registers and sent " +
               n(static_cast<long long>(data_bytes));
    return std::nullopt;
}

Mismatch check_pdu_length(std::size_t expected, std::size_t answered)
{
    if (answered == expected) return std::nullopt;
    return "the unit answered with " + n(static_cast<long long>(answered)) + " bytes after the " +
           "function, not " + n(static_cast<long long>(expected));
}

Mismatch check_echo_address(int asked, int answered)
{
    if (answered == asked) return std::nullopt;
    return "the unit answered for register " + n(answered) + ", not " + n(asked);
}

Mismatch check_echo_value(int written, int answered)
{
    if (answered == written) return std::nullopt;
    return "the unit echoed the value " + n(answered) + ", not " + n(written);
}

Mismatch check_echo_quantity(int asked, int answered)
{
    if (answered == asked) return std::nullopt;
    return "the unit answered for " + n(answered) + " registers, not " + n(asked);
}

Mismatch check_transaction_id(int sent, int answered)
{
    if (answered == sent) return std::nullopt;
    return "the unit answered transaction " + n(answered) + ", not " + n(sent);
}

Mismatch check_protocol_id(int answered)
{
    if (answered == 0) return std::nullopt;
    return "the unit answered with protocol " + n(answered) + ", not 0 (Modbus)";
}

Mismatch check_mbap_length(int announced, std::size_t following)
{
    if (announced >= 0 && static_cast<std::size_t>(announced) == following) return std::nullopt;
    return "the unit's header announced " + n(announced) + " bytes, and " +
           n(static_cast<long long>(following)) + " followed";
}

Mismatch check_mbap(int transaction_id, int unit, const std::uint8_t* adu, std::size_t length)
{
    if (length < mbap_header_bytes)
        return "the unit answered with " + n(static_cast<long long>(length)) +
               " bytes, less than a header";
    return first_of({check_transaction_id(transaction_id, be16(adu)),
                     check_protocol_id(be16(adu + 2)),
                     check_mbap_length(be16(adu + 4), length - mbap_counted_from),
                     check_unit(unit, adu[6])});
}

CheckedReply check_pdu(const ModbusRequest& request, const std::uint8_t* pdu, std::size_t length)
{
    const int function = static_cast<int>(request.function);
    if (length < 1) return mismatch("the unit answered with an empty PDU");
    if (const Mismatch m = check_function(function, pdu[0])) return mismatch(*m);
    const std::uint8_t* body = pdu + 1;
    const std::size_t body_length = length - 1;

    if (pdu[0] & exception_bit) {
        if (const Mismatch m = check_pdu_length(1, body_length)) return mismatch(*m);
        CheckedReply reply;
        reply.kind = CheckedReply::Kind::exception;
        reply.exception_code = body[0];
        return reply;
    }

    CheckedReply reply;
    switch (request.function) {
    case ModbusFunction::read_holding_registers: {
        if (body_length < 1) return mismatch("the unit answered without a byte count");
        if (const Mismatch m = check_byte_count(request.count, body[0], body_length - 1))
            return mismatch(*m);
        reply.words.reserve(static_cast<std::size_t>(request.count));
        for (int i = 0; i < request.count; ++i)
            reply.words.push_back(static_cast<std::uint16_t>(be16(body + 1 + 2 * i)));
        break;
    }
    case ModbusFunction::write_single_register: {
        const int written = request.values.empty() ? -1 : request.values[0];
        if (const Mismatch m = check_pdu_length(write_reply_bytes, body_length)) return mismatch(*m);
        reply.echo_address = be16(body);
        reply.words = {static_cast<std::uint16_t>(be16(body + 2))};
        if (const Mismatch m = first_of({check_echo_address(request.address, be16(body)),
                                         check_echo_value(written, be16(body + 2))}))
            return wrong_echo(std::move(reply), *m);
        break;
    }
    case ModbusFunction::write_multiple_registers: {
        if (const Mismatch m = check_pdu_length(write_reply_bytes, body_length)) return mismatch(*m);
        reply.echo_address = be16(body);
        reply.words = {static_cast<std::uint16_t>(function),
                       static_cast<std::uint16_t>(be16(body + 2))};
        if (const Mismatch m = first_of({check_echo_address(request.address, be16(body)),
                                         check_echo_quantity(request.count, be16(body + 2))}))
            return wrong_echo(std::move(reply), *m);
        break;
    }
    }
    reply.kind = CheckedReply::Kind::answer;
    return reply;
}

}  // namespace modbus_line
