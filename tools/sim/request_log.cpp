#include "request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <modbus/modbus.h>

#include "time_text.h"
#include "modbus_line/frames.h"

namespace sim {
namespace {

//   | 3 or 6 or 16 | first | count or value | (16:) byte count | values... |
std::string registers_text(const std::uint8_t* pdu, int length)
{
    const int function = pdu[0];
    const bool known = function == MODBUS_FC_READ_HOLDING_REGISTERS ||
                       function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
                       function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    if (!known || length < 5) return "- - -";
    const std::string first = std::to_string(modbus_line::be16(pdu + 1));
    const int word = modbus_line::be16(pdu + 3);
    if (function == MODBUS_FC_READ_HOLDING_REGISTERS) return first + ' ' + std::to_string(word) + " -";
    if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) return first + " 1 " + std::to_string(word);
    // Only the values the frame holds, however many it claims.
    std::string values;
    for (int i = 0; i < word && 6 + 2 * i + 1 < length; ++i)
        values += (i == 0 ? "" : ",") + std::to_string(modbus_line::be16(pdu + 6 + 2 * i));
    return first + ' ' + std::to_string(word) + ' ' + (values.empty() ? "-" : values);
}

}  // namespace

RequestLog::RequestLog(const std::string& path) : path_(path)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the request log " + path + ": " + std::strerror(errno));
}

RequestLog::~RequestLog()
{
    if (fd_ >= 0) ::close(fd_);
}

void RequestLog::record(int address, const std::uint8_t* pdu, int length)
{
    if (length < 1) return;
    const std::string line = tools::utc_text_ms(std::chrono::system_clock::now()) + ' ' +
                             std::to_string(address) + ' ' + std::to_string(pdu[0]) + ' ' +
                             registers_text(pdu, length) + '\n';
    // One write a line, unbuffered: a reader never meets half a line, and a simulator
    // stopped by a signal has written every request it received.
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::cerr << "hr31vnt-sim: cannot write the request log " << path_ << ": " << std::strerror(errno)
                  << '\n';
}

}  // namespace sim
