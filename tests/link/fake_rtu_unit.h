#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <chrono>

#include "modbus_line/modbus_link.h"
#include "modbus_line/frames.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A unit on the far end of a pseudo-terminal, in this process: it takes each request
// frame the link sends and answers with whatever the test's function returns. The link
// opens the terminal's device path as it would a serial port.
class FakeRtuUnit {
public:
    // The reply to a request frame (CRC included): bytes to send as they are, or
    // nothing for silence.
    using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;

    explicit FakeRtuUnit(Answer answer) : answer_(std::move(answer))
    {
        char name[256];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        path_ = name;
        // Raw at once, so nothing is echoed before the link sets the line up itself; the
        // slave end stays open so the terminal never hangs up when the link closes it.
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeRtuUnit()
    {
        stopping_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }

    const std::string& path() const { return path_; }

    // Puts `bytes` on the line at once, from any thread (an answer may call it to send
    // in pieces).
    void send_now(const Bytes& bytes)
    {
        if (write(master_, bytes.data(), bytes.size()) < 0) throw std::runtime_error("write failed");
    }

    std::vector<Bytes> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve()
    {
        Bytes frame;
        while (!stopping_) {
            pollfd ready{master_, POLLIN, 0};
            // A frame ends with a silence; 20 ms is far beyond 3.5 characters at 9600 baud.
            const int rc = poll(&ready, 1, 20);
            if (rc > 0) {
                std::uint8_t chunk[256];
                const ssize_t n = read(master_, chunk, sizeof chunk);
                if (n > 0) frame.insert(frame.end(), chunk, chunk + n);
                continue;
            }
            if (frame.empty()) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(frame);
            }
            if (const std::optional<Bytes> reply = answer_(frame))
                if (write(master_, reply->data(), reply->size()) < 0) break;
            frame.clear();
        }
    }

    Answer answer_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// The reply of a unit holding `registers` to the read `request`: slave, 3, byte count,
// the words big-endian, CRC.
inline Bytes read_reply(const Bytes& request, const std::vector<std::uint16_t>& registers)
{
    const int first = request[2] << 8 | request[3];
    const int count = request[4] << 8 | request[5];
    Bytes reply{request[0], 3, static_cast<std::uint8_t>(count * 2)};
    for (int r = first; r < first + count; ++r) {
        const std::uint16_t word = r < static_cast<int>(registers.size()) ? registers[r] : 0;
        reply.push_back(static_cast<std::uint8_t>(word >> 8));
        reply.push_back(static_cast<std::uint8_t>(word & 0xFF));
    }
    return modbus_line::with_rtu_crc(reply);
}

// The slave address the link tests ask the fake unit at.
constexpr int fake_unit_slave = 1;

// The line settings the link tests talk to the fake unit with: 8E1, a short response
// timeout so that silence is noticed quickly.
inline modbus_line::LinkSettings rtu_settings(const std::string& device)
{
    modbus_line::LinkSettings settings;
    settings.device = device;
    settings.parity = 'E';
    settings.response_timeout = std::chrono::milliseconds(200);
    return settings;
}

}  // namespace testing_support
