#pragma once

#include <chrono>
#include <string>

namespace modbus_line {

// A TCP connection, or why none was made.
struct TcpConnection {
    int socket = -1;  // non-blocking and close-on-exec, the caller's to close; -1 when none
    // Else errno of the last attempt (ETIMEDOUT when the time ran out), or EHOSTUNREACH
    // when the name gave no address, with getaddrinfo's code in resolve_error.
    int error = 0;
    int resolve_error = 0;

    explicit operator bool() const { return socket >= 0; }
    // Why there is none: the resolver's words or the system's.
    std::string why() const;
};

// A connection to `host`:`port` (a name, or an IPv4 or IPv6 address), each of its
// addresses tried in turn, all within `timeout`.
TcpConnection tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace modbus_line
