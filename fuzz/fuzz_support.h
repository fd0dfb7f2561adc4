#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/hr31vnt.h"
#include "standin/recording_host.h"

namespace fuzzing {

// Stops the run with a message that libFuzzer reports as a crash.
[[noreturn]] inline void violated(const char* what)
{
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

inline void require(bool holds, const char* what)
{
    if (!holds) violated(what);
}

// Reads the fuzzer's bytes front to back; past the end everything reads as zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t remaining() const { return size_ - pos_; }

    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::int32_t int32()
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(word()) |
                                         static_cast<std::uint32_t>(word()) << 16);
    }

    // Up to `most` bytes, as many as are left.
    std::string bytes(std::size_t most)
    {
        const std::size_t n = most < remaining() ? most : remaining();
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The device's standard output goes nowhere while fuzzing.
inline void silence_stdout()
{
    static bool done = false;
    if (!done && std::freopen("/dev/null", "w", stdout) == nullptr) violated("cannot silence stdout");
    done = true;
}

// What must hold after any operation on a device.
inline void check_device(const HR31VNT& device, const standin::RecordingHost& host)
{
    require(device.control_result == -1 || device.control_result == 1 || device.control_result == 3,
            "control_result is -1, 1 or 3");
    for (const auto& p : host.published) require(p.bytes.size() == 105, "published record is 105 bytes");
    for (const auto& h : host.history) require(h.size() == 105, "history record is 105 bytes");
}

}  // namespace fuzzing
