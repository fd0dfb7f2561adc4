#pragma once
// What the server keeps of each connection, whatever serves it: where it stands, for
// choosing one to close when a newer one needs its place, and how to close it or hand it
// an answer from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/message.h"

namespace gateway {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    explicit Connection(std::string client) : client_(std::move(client)) {}
    virtual ~Connection() = default;

    // Serves requests until the connection closes.
    virtual void start() = 0;

    const std::string& client() const { return client_; }
    // Its socket not yet closed: it takes a place, closing or not.
    bool holds_descriptor() const { return !closed_.load(); }
    // Waiting for a request, reading one, or answered and closing: it may be closed to make
    // room.
    bool displaceable() const
    {
        return !displaced_.load() && !closed_.load() && ((waiting_.load() && !closing_.load()) || finishing_.load());
    }
    // Answered and closing: all it has left is to wait a moment for its client to close.
    bool finishing() const { return finishing_.load(); }
    bool closing() const { return closing_.load(); }
    // Since it began to wait for a request, or to finish.
    Clock::rep waiting_since() const { return since_.load(); }

    // Gives up its place at once, and closes it on its own strand; one serving a request by
    // then closes once it has answered.
    void displace()
    {
        displaced_ = true;
        closing_ = true;
        close_soon();
    }
    // Closes it, on its own strand, whatever it does.
    virtual void shut() = 0;
    // The answer to request `serial`, from any thread.
    virtual void deliver(std::uint64_t serial, Response response) = 0;

protected:
    virtual void close_soon() = 0;
    void waiting(bool yes)
    {
        if (yes) since_ = Clock::now().time_since_epoch().count();
        waiting_ = yes;
    }
    void finishing_now()
    {
        since_ = Clock::now().time_since_epoch().count();
        finishing_ = true;
    }
    std::atomic<bool> closing_{false};
    std::atomic<bool> closed_{false};

private:
    const std::string client_;
    std::atomic<bool> waiting_{true};
    std::atomic<bool> finishing_{false};
    std::atomic<bool> displaced_{false};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
};

// What a Reply holds: the request it answers, on its connection.
struct Reply::State {
    std::weak_ptr<Connection> connection;
    std::uint64_t serial = 0;
    std::atomic<bool> answered{false};

    ~State();
};

}  // namespace gateway
