#include "tcp_probe.h"

#include <unistd.h>

#include <cerrno>

#include "modbus_line/tcp_connect.h"

namespace gateway_mqtt {

std::string tcp_answers(const std::string& host, int port, std::chrono::milliseconds wait)
{
    const modbus_line::TcpConnection probe = modbus_line::tcp_connect(host, port, wait);
    if (!probe)
        return probe.error == ETIMEDOUT ? "no answer in " + std::to_string(wait.count() / 1000) + " s" : probe.why();
    ::close(probe.socket);
    return {};
}

}  // namespace gateway_mqtt
