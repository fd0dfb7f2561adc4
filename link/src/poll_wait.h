#pragma once

#include <algorithm>
#include <chrono>

namespace modbus_line {

// Milliseconds to wait in poll() until `deadline`, none when it has passed.
inline int poll_wait(std::chrono::steady_clock::time_point deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000));
}

}  // namespace modbus_line
