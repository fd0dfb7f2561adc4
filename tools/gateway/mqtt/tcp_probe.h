#pragma once

#include <chrono>
#include <string>

namespace gateway_mqtt {

// Empty when some address of host:port takes a TCP connection within `wait`; else why not.
std::string tcp_answers(const std::string& host, int port, std::chrono::milliseconds wait);

}  // namespace gateway_mqtt
