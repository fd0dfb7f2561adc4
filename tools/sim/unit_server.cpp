#include "unit_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <modbus/modbus.h>

#include "device/register_map.h"
#include "modbus_line/frames.h"

namespace sim {
namespace {

using modbus_line::be16;
using modbus_line::put_be16;
using modbus_line::put_be16_at;

}  // namespace

UnitServer::UnitServer(ServerSettings settings, FaultPlan faults, std::uint32_t seed)
    : settings_(std::move(settings)), faults_(std::move(faults))
{
    mapping_ = modbus_mapping_new(0, 0, register_count, 0);
    if (mapping_ == nullptr) throw std::runtime_error("cannot allocate the registers");
    model_ = std::make_unique<UnitModel>(mapping_->tab_registers, seed);
}

UnitServer::~UnitServer() { modbus_mapping_free(mapping_); }

// The time the request and the reply take on the line, with the silence that ends the
// request, rounded up: the simulated line is never faster than a real one. The silence
// after the reply is the master's, the pause it keeps before its next request.
std::chrono::microseconds UnitServer::line_time(int request_bytes, int reply_bytes) const
{
    if (!settings_.pace) return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<long>(std::ceil(modbus_line::rtu_line_microseconds(
        request_bytes + reply_bytes, 1, modbus_line::rtu_character_bits, settings_.line.baud))));
}

std::vector<std::uint8_t> UnitServer::answer(const std::uint8_t* pdu)
{
    const int function = pdu[0];
    const int first = be16(pdu + 1);
    const int count = be16(pdu + 3);
    const auto exception = [function](int code) { return modbus_line::exception_pdu(function, code); };
    std::uint16_t* registers = mapping_->tab_registers;
    switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS: {
        if (count < 1 || count > modbus_line::max_read_registers) return exception(3);
        if (first + count > register_count) return exception(2);
        std::vector<std::uint16_t> words(registers + first, registers + first + count);
        if (settings_.mark_cycles)
            for (std::uint16_t& word : words)
                word = static_cast<std::uint16_t>((cycle_ & 0xFF) << 8 | (word & 0xFF));
        return modbus_line::read_reply_pdu(words);
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        if (first >= register_count) return exception(2);
        registers[first] = static_cast<std::uint16_t>(count);  // the value, where a count would be
        model_->written(first, 1);
        return {pdu, pdu + modbus_line::write_echo_pdu_bytes};
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (count < 1 || count > modbus_line::max_write_registers || pdu[5] != 2 * count)
            return exception(3);
        if (first + count > register_count) return exception(2);
        for (int i = 0; i < count; ++i) registers[first + i] = be16(pdu + 6 + 2 * i);
        model_->written(first, count);
        return {pdu, pdu + modbus_line::write_echo_pdu_bytes};
    default: return exception(1);
    }
}

//   RTU  | slave | PDU | CRC |
//   TCP  | transaction | 0 | length | unit | PDU |
std::vector<std::uint8_t> UnitServer::frame(const std::uint8_t* query,
                                             const std::vector<std::uint8_t>& pdu) const
{
    return settings_.tcp() ? modbus_line::tcp_frame(be16(query), query[6], pdu)
                           : modbus_line::rtu_frame(query[0], pdu);
}

void UnitServer::send(const std::vector<std::uint8_t>& bytes)
{
    const int fd = modbus_get_socket(context_);
    const ssize_t sent = settings_.tcp() ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                       : ::write(fd, bytes.data(), bytes.size());
    if (sent < 0) std::cerr << "hr31vnt-sim: cannot reply: " << std::strerror(errno) << '\n';
}

namespace {

const char* spoil_text(Spoil spoil)
{
    switch (spoil) {
    case Spoil::stale: return "the previous reply";
    case Spoil::garbage: return "garbage before the reply";
    case Spoil::short_count: return "a register too few";
    case Spoil::long_count: return "a register too many";
    case Spoil::extra_byte: return "a byte too many";
    case Spoil::gap: return "a gap in the reply";
    case Spoil::truncate: return "half a reply";
    case Spoil::echo_address: return "an echo for the next register";
    case Spoil::echo_quantity: return "an echo with a register more";
    case Spoil::echo_value: return "an echo of the value plus one";
    case Spoil::wrong_function: return "another function";
    case Spoil::wrong_unit: return "another unit";
    case Spoil::bad_crc: return "a bad CRC";
    case Spoil::transaction_id: return "another transaction id";
    case Spoil::protocol_id: return "protocol 1";
    case Spoil::mbap_length: return "a header length one too many";
    case Spoil::collision: return "a collision in the echo";
    }
    return "a spoilt reply";
}

// The spoils that change the PDU: function code first, then what follows.
void spoil_pdu(Spoil spoil, std::vector<std::uint8_t>& pdu)
{
    const bool exception = (pdu[0] & modbus_line::exception_bit) != 0;
    const int function = pdu[0];
    switch (spoil) {
    case Spoil::short_count:
    case Spoil::long_count:
        if (exception || function != MODBUS_FC_READ_HOLDING_REGISTERS) return;
        if (spoil == Spoil::short_count && pdu.size() >= 4) {
            pdu.resize(pdu.size() - 2);
            pdu[1] = static_cast<std::uint8_t>(pdu[1] - 2);
        } else if (spoil == Spoil::long_count) {
            put_be16(pdu, 0);
            pdu[1] = static_cast<std::uint8_t>(pdu[1] + 2);
        }
        return;
    case Spoil::extra_byte: pdu.push_back(0); return;
    case Spoil::echo_address:
        if (exception || function == MODBUS_FC_READ_HOLDING_REGISTERS) return;
        put_be16_at(pdu, 1, be16(pdu.data() + 1) + 1);
        return;
    case Spoil::echo_quantity:
        if (exception || function != MODBUS_FC_WRITE_MULTIPLE_REGISTERS) return;
        put_be16_at(pdu, 3, be16(pdu.data() + 3) + 1);
        return;
    case Spoil::echo_value:
        if (exception || function == MODBUS_FC_READ_HOLDING_REGISTERS) return;
        put_be16_at(pdu, 3, be16(pdu.data() + 3) + 1);
        return;
    case Spoil::wrong_function: pdu[0] = static_cast<std::uint8_t>(pdu[0] + 1); return;
    default: return;
    }
}

// The spoils that change the frame around the PDU.
void spoil_frame(Spoil spoil, bool tcp, std::vector<std::uint8_t>& adu)
{
    switch (spoil) {
    case Spoil::wrong_unit: {
        const std::size_t at = tcp ? 6 : 0;
        adu[at] = static_cast<std::uint8_t>(adu[at] + 1);
        if (!tcp) adu = modbus_line::with_rtu_crc({adu.begin(), adu.end() - 2});
        return;
    }
    case Spoil::bad_crc:
        if (!tcp) adu.back() = static_cast<std::uint8_t>(~adu.back());
        return;
    case Spoil::transaction_id:
        if (tcp) put_be16_at(adu, 0, be16(adu.data()) + 1);
        return;
    case Spoil::protocol_id:
        if (tcp) put_be16_at(adu, 2, 1);
        return;
    case Spoil::mbap_length:
        if (tcp) put_be16_at(adu, 4, be16(adu.data() + 4) + 1);
        return;
    case Spoil::garbage: adu.insert(adu.begin(), {0x55, 0xAA, 0x55}); return;
    case Spoil::truncate: adu.resize(adu.size() / 2); return;
    default: return;
    }
}

}  // namespace

void UnitServer::echo(const std::uint8_t* query, int length, bool collision)
{
    if (!settings_.local_echo) return;
    std::vector<std::uint8_t> heard(query, query + length);
    if (collision) heard[heard.size() / 2] ^= 0xFF;
    send(heard);
}

// Every request: drop it when it came too soon for the transceiver, else count the cycle,
// let the model step, look up the faults, and reply after the delay asked for and the
// time the line would take, spoilt as asked.
void UnitServer::handle(const std::uint8_t* query, int length, const Arrival& arrival)
{
    const int header = modbus_get_header_length(context_);
    const std::uint8_t* pdu = query + header;
    const int function = pdu[0];
    const int first = be16(pdu + 1);
    const bool read = function == MODBUS_FC_READ_HOLDING_REGISTERS;
    const int count = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : be16(pdu + 3);

    // On a line of several units, each message names the unit it is about.
    const int address = settings_.tcp() ? query[6] : query[0];
    const std::string who = settings_.slaves.size() > 1
                                ? "hr31vnt-sim: unit " + std::to_string(address) + ": "
                                : "hr31vnt-sim: ";

    if (const int turnaround = faults_.turnaround_ms(); turnaround > 0) {
        const auto quiet_for = arrival.at - std::max(last_reply_end_, arrival.connected);
        if (quiet_for < std::chrono::milliseconds(turnaround)) {
            echo(query, length);
            std::cerr << who << "did not hear the " << modbus_line::request_text(function, first, count)
                      << ", "
                      << std::chrono::duration_cast<std::chrono::microseconds>(quiet_for).count() / 1000.0
                      << " ms after its reply or the connection (turnaround " << turnaround << " ms)\n";
            return;
        }
    }

    // A cycle begins with the read of its first block.
    if (read && first == hr31vnt::read_blocks[0].first_register) {
        ++cycle_;
        model_->tick();
    }
    const Reaction reaction = faults_.react(function, first, cycle_);
    const std::string what = modbus_line::request_text(function, first, count);
    const std::string when = " (cycle " + std::to_string(cycle_) + ")\n";
    if (settings_.verbose) std::cerr << who << "cycle " << cycle_ << ": " << what << '\n';
    echo(query, length, reaction.has(Spoil::collision));
    if (reaction.silent) {
        std::cerr << who << "no reply to the " << what << when;
        return;
    }

    std::vector<std::uint8_t> reply_pdu;
    if (reaction.exception != 0) {
        std::cerr << who << "exception " << reaction.exception << " to the " << what << when;
        reply_pdu = modbus_line::exception_pdu(function, reaction.exception);
    } else {
        reply_pdu = answer(pdu);
    }
    const std::vector<std::uint8_t> previous = std::exchange(last_reply_, frame(query, reply_pdu));
    for (const Spoil spoil : reaction.spoils) {
        std::cerr << who << spoil_text(spoil) << " to the " << what << when;
        spoil_pdu(spoil, reply_pdu);
    }
    std::vector<std::uint8_t> reply = frame(query, reply_pdu);
    if (reaction.has(Spoil::stale) && !previous.empty()) reply = previous;
    for (const Spoil spoil : reaction.spoils) spoil_frame(spoil, settings_.tcp(), reply);

    // RTU frame sizes, whatever the transport: the request and the reply.
    const int overhead = static_cast<int>(modbus_line::rtu_frame_overhead);
    const int request_bytes = settings_.tcp() ? length - header + overhead : length;
    const int reply_bytes = static_cast<int>(reply.size()) + (settings_.tcp() ? overhead - header : 0);
    const auto wait =
        std::chrono::milliseconds(reaction.delay_ms) + line_time(request_bytes, reply_bytes);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    if (!reaction.has(Spoil::gap)) {
        send(reply);
    } else {
        const auto half = reply.begin() + static_cast<std::ptrdiff_t>(reply.size() / 2);
        send({reply.begin(), half});
        std::this_thread::sleep_for(std::chrono::milliseconds(reaction.gap_ms));
        send({half, reply.end()});
    }
    last_reply_end_ = std::chrono::steady_clock::now();
}


// Broadcast writes, as their requests lay them out (after the header):
//   | 6  | address | value |
//   | 16 | address | quantity | byte count | values... |
void UnitServer::broadcast(const std::uint8_t* query, int length)
{
    const int header = modbus_get_header_length(context_);
    const int trailer = settings_.tcp() ? 0 : 2;
    const std::uint8_t* pdu = query + header;
    const int pdu_length = length - header - trailer;
    if (pdu_length < 5) return;
    const int first = be16(pdu + 1);
    int count = 1;
    if (pdu[0] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        if (first >= register_count) return;
        mapping_->tab_registers[first] = be16(pdu + 3);
    } else if (pdu[0] == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
        count = be16(pdu + 3);
        if (count < 1 || first + count > register_count || pdu_length < 6 + 2 * count ||
            pdu[5] != 2 * count)
            return;
        for (int i = 0; i < count; ++i) mapping_->tab_registers[first + i] = be16(pdu + 6 + 2 * i);
    } else {
        return;  // only writes may be broadcast
    }
    if (settings_.verbose)
        std::cerr << "hr31vnt-sim: broadcast " << modbus_line::request_text(pdu[0], first, count)
                  << ", not answered\n";
    model_->written(first, count);
}

}  // namespace sim
