#include "modbus_line/tcp_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "poll_wait.h"

namespace modbus_line {

std::string TcpConnection::why() const
{
    return resolve_error != 0 ? gai_strerror(resolve_error) : std::strerror(error);
}

TcpConnection tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout)
{
    TcpConnection made;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        made.error = EHOSTUNREACH;
        made.resolve_error = resolved != 0 ? resolved : EAI_NONAME;
        return made;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    int error = ECONNREFUSED;
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd out{fd, POLLOUT, 0};
            rc = ::poll(&out, 1, poll_wait(deadline));
            int so_error = ETIMEDOUT;
            socklen_t length = sizeof so_error;
            if (rc > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
            rc = so_error == 0 ? 0 : -1;
            errno = so_error;
        }
        if (rc != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    made.socket = fd;
    if (fd < 0) made.error = error;
    return made;
}

}  // namespace modbus_line
