#pragma once
// HTTP at the socket, for the tests: requests sent as the bytes given (a client library
// would mend or refuse the malformed ones), answers read as they come.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "subprocess/helpers.h"

namespace testing_support {

struct RawResponse {
    int status = 0;
    std::string head;  // the status line and the header fields, each line ending in CRLF
    std::string body;

    // The value of the first field `name` (any case); empty when there is none.
    std::string header(const std::string& name) const
    {
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end - at - 2);
            const std::size_t colon = line.find(':');
            bool same = colon == name.size();
            for (std::size_t i = 0; same && i < name.size(); ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
            at = end;
        }
        return {};
    }
};

// One TCP connection to a loopback port, from the loopback address `from`: every
// address of 127.0.0.0/8 is this machine's, so one test can be many clients.
class RawClient {
public:
    explicit RawClient(int port, const std::string& from = "127.0.0.1")
    {
        fd_ = subprocess::connect_from(from, port);
        if (fd_ < 0) throw std::runtime_error("cannot connect from " + from + " to port " + std::to_string(port));
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes)
    {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("the gateway no longer takes bytes");
            sent += static_cast<std::size_t>(n);
        }
    }

    // One whole answer (its body as long as its Content-Length says, none to a HEAD);
    // nothing when none comes within `within`.
    std::optional<RawResponse> response(std::chrono::milliseconds within = std::chrono::milliseconds(5000),
                                        bool to_head = false)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const std::size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                RawResponse r;
                r.head = pending_.substr(0, end + 2);
                r.status = std::stoi(r.head.substr(r.head.find(' ') + 1, 3));
                const std::string length = r.header("Content-Length");
                const std::size_t size = length.empty() || to_head ? 0 : std::stoul(length);
                if (pending_.size() >= end + 4 + size) {
                    r.body = pending_.substr(end + 4, size);
                    pending_.erase(0, end + 4 + size);
                    return r;
                }
            }
            if (!receive(deadline)) return std::nullopt;
        }
    }

    // True when the gateway closes the connection within `within` (and sends nothing
    // before it closes).
    bool closed(std::chrono::milliseconds within = std::chrono::milliseconds(2000))
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        const std::size_t had = pending_.size();
        while (receive(deadline)) {
        }
        return closed_ && pending_.size() == had;
    }

    // Everything the gateway sends until it closes the connection (within `within`):
    // an answer whose body ends with the connection, head and all.
    std::string until_closed(std::chrono::milliseconds within = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (receive(deadline)) {
        }
        return std::exchange(pending_, std::string());
    }

    int fd() const { return fd_; }

private:
    // Reads what comes before `deadline`; false when nothing more will.
    bool receive(std::chrono::steady_clock::time_point deadline)
    {
        if (closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char bytes[65536];
        const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(bytes, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

}  // namespace testing_support
