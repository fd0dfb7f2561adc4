#pragma once
// A link of the test's own between a client and a server on loopback that holds every
// byte for a while each way, as a line to a broker in another building does: a relay on
// a port of its own to `upstream`, one connection at a time. The server going away takes
// the client's connection with it; a client that comes while the server is away is
// closed at once.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include "loopback_port.h"

namespace testing_support {

class SlowLink {
public:
    SlowLink(int upstream, std::chrono::milliseconds each_way)
        : upstream_(upstream), delay_(each_way), thread_([this] { relay(); })
    {
    }
    ~SlowLink()
    {
        stopping_ = true;
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    int port() const { return listener_.port(); }

private:
    void relay()
    {
        while (!stopping_) {
            const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(static_cast<std::uint16_t>(upstream_));
            // Each piece goes as it is due, not held for the last one's acknowledgement.
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (server >= 0) ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
                std::thread back([&] { pump(server, client); });
                pump(client, server);
                back.join();
            }
            if (server >= 0) ::close(server);
            ::close(client);
        }
    }

    // What `from` sends goes to `to` a delay later, in order; either end closing, or the
    // link stopping, closes both.
    void pump(int from, int to)
    {
        using clock = std::chrono::steady_clock;
        std::deque<std::pair<clock::time_point, std::string>> held;
        char buffer[16384];
        bool open = true;
        while (open && !stopping_) {
            int wait_ms = 50;  // to look at stopping_ now and then
            if (!held.empty()) {
                using std::chrono::milliseconds;
                const auto due = std::chrono::duration_cast<milliseconds>(held.front().first - clock::now());
                wait_ms = static_cast<int>(std::max<long long>(0, due.count()));
            }
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, std::min(wait_ms, 50)) > 0) {
                const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                if (n <= 0)
                    open = false;
                else
                    held.emplace_back(clock::now() + delay_, std::string(buffer, static_cast<std::size_t>(n)));
            }
            while (open && !held.empty() && held.front().first <= clock::now()) {
                const std::string& bytes = held.front().second;
                for (std::size_t sent = 0; open && sent < bytes.size();) {
                    const ssize_t n = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) open = false;
                    sent += n > 0 ? static_cast<std::size_t>(n) : 0;
                }
                held.pop_front();
            }
        }
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    const int upstream_;
    const std::chrono::milliseconds delay_;
    const LoopbackPort listener_{4};
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: it serves what is above
};

}  // namespace testing_support
