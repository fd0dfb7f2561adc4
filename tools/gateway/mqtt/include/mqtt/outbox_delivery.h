#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "mqtt/messages.h"
#include "mqtt/outbox.h"

namespace gateway_mqtt {

// The outbox on its way to the broker, one session at a time: handed out in order, a
// bounded number unacknowledged, each with what is left of its message expiry (one past
// it is dropped unsent); what the broker acknowledges is delivered for good and counted
// by kind; what a lost session had not acknowledged goes out again in the next.
//
// Not thread-safe, but for delivered(): the publisher's thread alone uses it.
class OutboxDelivery {
public:
    // Hands one message to the client with the expiry it goes with (none: for ever) and
    // sets its message id; false when the client cannot take it (the session is closed).
    using Send = std::function<bool(const Message& message, std::optional<std::chrono::seconds> expiry, int& mid)>;

    // `outbox` outlives it; `message_expiry` zero: worth delivering for ever.
    OutboxDelivery(Outbox& outbox, std::chrono::seconds message_expiry);

    // The messages waiting, in order, until enough are unacknowledged or all are out;
    // false when `send` failed or the outbox did (said).
    bool deliver(const Send& send);
    // The broker acknowledged message `mid`: the topic of the outbox's message it was, if
    // it was one.
    std::optional<std::string> acknowledged(int mid);
    // The session is lost: what it had not acknowledged is handed out again.
    void lost();

    // Messages of the outbox the broker acknowledged, each once, by Kind.
    std::array<std::uint64_t, kinds.size()> delivered() const;

private:
    struct InFlight {
        Outbox::Id id;
        Kind kind;
        std::string topic;
    };

    Outbox& outbox_;
    const std::chrono::seconds message_expiry_;
    std::unordered_map<int, InFlight> in_flight_;  // by message id
    std::array<std::atomic<std::uint64_t>, kinds.size()> delivered_{};
};

}  // namespace gateway_mqtt
