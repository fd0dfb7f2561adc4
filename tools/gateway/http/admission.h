#pragma once
// The server's bounds on connections: every connection open, and a place for a new one
// within the limits on all of them and on each client's, taken if need be from one that
// waits or is closing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "http/connection.h"
#include "http/settings.h"

namespace gateway {

class Admission {
public:
    explicit Admission(const HttpLimits& limits) : limits_(limits) {}

    // Whether a new connection from `client` has a place: its own, or, at a limit, that of
    // a connection (of the same client, at the client's limit) that has been answered and
    // is closing, else of the one that has waited longest for its request's bytes, which
    // is displaced. A client's own idle or slow connections are what it loses first. False
    // when every place is held by a request being served.
    bool admit(const std::string& client);
    // A connection admitted, counted until its socket is closed: the limits bound the
    // descriptors the connections hold, and the lines need the rest.
    void add(std::shared_ptr<Connection> connection);
    // Closes every connection.
    void shut_all();

    // Connections now, but those closing; the ones gone are forgotten.
    std::size_t open();
    std::uint64_t accepted() const { return accepted_; }
    std::uint64_t displaced() const { return displaced_; }
    std::uint64_t refused() const { return refused_; }

private:
    const HttpLimits& limits_;
    std::mutex mutex_;  // guards open_
    std::list<std::weak_ptr<Connection>> open_;
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> displaced_{0};
    std::atomic<std::uint64_t> refused_{0};
};

}  // namespace gateway
