#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_port.h"

namespace testing_support {

// A port of the test's own in front of a server on 127.0.0.1: it refuses connections, as
// a server that is away does, until the test opens it; from then on each connection is
// relayed to the server. A test holds a client off with it until its own watch is set.
class HeldLink {
public:
    explicit HeldLink(int server_port) : server_port_(server_port) {}
    ~HeldLink()
    {
        done_ = true;
        if (relay_.joinable()) relay_.join();
        for (const auto& [client, server] : pairs_) {
            ::close(client);
            ::close(server);
        }
    }
    HeldLink(const HeldLink&) = delete;
    HeldLink& operator=(const HeldLink&) = delete;

    int port() const { return port_.port(); }

    void open()
    {
        if (::listen(port_.fd(), 8) != 0) throw std::runtime_error("the held link cannot listen");
        relay_ = std::thread([this] { run(); });
    }

private:
    void run()
    {
        while (!done_) {
            std::vector<pollfd> watched{{port_.fd(), POLLIN, 0}};
            for (const auto& [client, server] : pairs_) {
                watched.push_back({client, POLLIN, 0});
                watched.push_back({server, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
            if (watched[0].revents & POLLIN) accept_one();
            for (std::size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) pass_on(watched[i].fd);
        }
    }

    void accept_one()
    {
        const int client = ::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        pairs_.emplace_back(client, server);
    }

    // What one end sent, to the other; an end that closed closes both.
    void pass_on(int from)
    {
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
            if (it->first != from && it->second != from) continue;
            const int to = it->first == from ? it->second : it->first;
            char bytes[4096];
            const ssize_t n = ::read(from, bytes, sizeof bytes);
            bool sent = n > 0;
            for (ssize_t at = 0; sent && at < n;) {
                const ssize_t written = ::send(to, bytes + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
                sent = written > 0;
                at += written;
            }
            if (!sent) {
                ::close(it->first);
                ::close(it->second);
                pairs_.erase(it);
            }
            return;
        }
    }

    const int server_port_;
    LoopbackPort port_{std::nullopt};
    std::vector<std::pair<int, int>> pairs_;  // client, server
    std::atomic<bool> done_{false};
    std::thread relay_;
};

}  // namespace testing_support
