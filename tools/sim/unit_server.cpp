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
#include <vector>

#include <modbus/modbus.h>

#include "standin/rtu_frame.h"

namespace sim {
namespace {

constexpr int bits_per_character = 11;
constexpr double silent_characters = 3.5;

std::uint16_t be16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

void put_be16(std::vector<std::uint8_t>& frame, int value)
{
    frame.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::string describe(int function, int first, int count)
{
    switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        return "read of " + std::to_string(count) + " registers from " + std::to_string(first);
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return "write to register " + std::to_string(first);
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return "write of " + std::to_string(count) + " registers from " + std::to_string(first);
    default:
        return "request with function " + std::to_string(function);
    }
}

}  // namespace

UnitServer::UnitServer(ServerSettings settings, const FaultPlan& faults, std::uint32_t seed)
    : settings_(std::move(settings)), faults_(faults)
{
    mapping_ = modbus_mapping_new(0, 0, register_count, 0);
    if (mapping_ == nullptr) throw std::runtime_error("cannot allocate the registers");
    model_ = std::make_unique<UnitModel>(mapping_->tab_registers, seed);
}

UnitServer::~UnitServer() { modbus_mapping_free(mapping_); }

// The time the request and the reply take on the line, silent intervals included,
// rounded up: the simulated line is never faster than a real one.
std::chrono::microseconds UnitServer::line_time(int request_bytes, int reply_bytes) const
{
    if (!settings_.pace) return std::chrono::microseconds(0);
    const double characters = request_bytes + reply_bytes + 2 * silent_characters;
    return std::chrono::microseconds(
        static_cast<long>(std::ceil(characters * bits_per_character * 1e6 / settings_.baud)));
}

// Every request: count the cycle, let the model step, look up the faults, and reply
// after the delay asked for and the time the line would take.
void UnitServer::handle(const std::uint8_t* query, int length)
{
    const int header = modbus_get_header_length(context_);
    const int function = query[header];
    const int first = be16(query + header + 1);
    const bool read = function == MODBUS_FC_READ_HOLDING_REGISTERS;
    const bool write = function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
                       function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    const int count = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : be16(query + header + 3);

    if (read && first == 0) {
        ++cycle_;
        model_->tick();
    }
    const Reaction reaction = (read || write) ? faults_.react(write, first, cycle_) : Reaction{};
    const std::string what = describe(function, first, count);
    if (settings_.verbose) std::cerr << "hr31vnt-sim: cycle " << cycle_ << ": " << what << '\n';
    if (reaction.silent) {
        std::cerr << "hr31vnt-sim: no reply to the " << what << " (cycle " << cycle_ << ")\n";
        return;
    }

    // RTU frame sizes, whatever the transport: the request and the reply to come.
    const int request_bytes = settings_.tcp ? length - header + 3 : length;
    int reply_bytes = read ? 5 + 2 * count : 8;
    if (reaction.exception != 0) reply_bytes = 5;
    const auto wait =
        std::chrono::milliseconds(reaction.delay_ms) + line_time(request_bytes, reply_bytes);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);

    if (reaction.exception != 0) {
        std::cerr << "hr31vnt-sim: exception " << reaction.exception << " to the " << what
                  << " (cycle " << cycle_ << ")\n";
        modbus_reply_exception(context_, query, static_cast<unsigned int>(reaction.exception));
        return;
    }
    if (reaction.wrong_echo) {
        send_wrong_echo(query);
        return;
    }
    const bool in_range = first + count <= register_count;
    if (modbus_reply(context_, query, length, mapping_) >= 0 && write && in_range)
        model_->written(first, count);
}

// Carries out the write in `query` and confirms it with an echo one off the value (or,
// for several registers, the quantity) written:
//   RTU  | slave | function | address | value or quantity + 1 | CRC |
//   TCP  | transaction | 0 | 6 | unit | function | address | value or quantity + 1 |
void UnitServer::send_wrong_echo(const std::uint8_t* query)
{
    const int header = modbus_get_header_length(context_);
    const std::uint8_t* pdu = query + header;
    const int function = pdu[0];
    const int first = be16(pdu + 1);
    const int count = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : be16(pdu + 3);
    if (first + count > register_count) {
        modbus_reply_exception(context_, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        return;
    }
    if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        mapping_->tab_registers[first] = be16(pdu + 3);
    } else {
        for (int i = 0; i < count; ++i) mapping_->tab_registers[first + i] = be16(pdu + 6 + 2 * i);
    }
    model_->written(first, count);

    std::vector<std::uint8_t> frame;
    if (settings_.tcp) {
        frame = {query[0], query[1], 0, 0, 0, 6, query[6]};
    } else {
        frame = {query[0]};
    }
    frame.push_back(static_cast<std::uint8_t>(function));
    put_be16(frame, first);
    put_be16(frame, (be16(pdu + 3) + 1) & 0xFFFF);
    if (!settings_.tcp) frame = standin::with_rtu_crc(std::move(frame));
    std::cerr << "hr31vnt-sim: wrong echo to the " << describe(function, first, count) << " (cycle "
              << cycle_ << ")\n";
    const int fd = modbus_get_socket(context_);
    const ssize_t sent = settings_.tcp ? send(fd, frame.data(), frame.size(), MSG_NOSIGNAL)
                                       : write(fd, frame.data(), frame.size());
    if (sent < 0) std::cerr << "hr31vnt-sim: cannot reply: " << std::strerror(errno) << '\n';
}

}  // namespace sim

namespace sim {

// Broadcast writes, as their requests lay them out (after the header):
//   | 6  | address | value |
//   | 16 | address | quantity | byte count | values... |
void UnitServer::broadcast(const std::uint8_t* query, int length)
{
    const int header = modbus_get_header_length(context_);
    const int trailer = settings_.tcp ? 0 : 2;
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
        std::cerr << "hr31vnt-sim: broadcast " << describe(pdu[0], first, count) << ", not answered\n";
    model_->written(first, count);
}

}  // namespace sim
