#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt/messages.h"
#include "mqtt/outbox.h"

namespace gateway_mqtt {

// The outbox on its way to the broker, one session at a time: handed out in order, a
// bounded number unacknowledged, each with what is left of its message expiry (one past
// it is dropped unsent); what the broker acknowledges is delivered for good and counted
// by kind; what a lost session had not acknowledged goes out again in the next. A
// republish takes its place among the outbox's messages, so that it waits for no quiet
// moment and is overtaken by nothing older on a retained topic.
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

    // Messages that a broker may have lost (retained ones) to go out again, each where
    // nothing older of its topic can follow it: at once, before anything more of the
    // outbox, when the broker acknowledged the latest message of its topic put in the
    // outbox (`latest`: the id of each topic's, by topic; none, no message of it) or there
    // is none; else at the point of the outbox reached now, as if it had been put in here:
    // once every message now in it has been handed out, before any put in later, unless a
    // message of its topic was handed out by then (the broker has that one, as new or
    // newer). Until they have gone, a lost session keeps them for the next; a later
    // republish takes their place.
    void republish(std::vector<Message> messages, const std::unordered_map<std::string, Outbox::Id>& latest);

    // Messages of the outbox the broker acknowledged, each once, by Kind.
    std::array<std::uint64_t, kinds.size()> delivered() const;

private:
    struct InFlight {
        Outbox::Id id;
        Kind kind;
        std::string topic;
    };

    struct Republish {
        std::vector<Message> now;
        Outbox::Id at;  // the first message put in the outbox after the rest
        std::vector<Message> later;
        std::set<std::string> handed_out;  // topics of the messages handed out before `at`
    };
    bool send_republish(const Send& send, std::vector<Message>& messages);

    Outbox& outbox_;
    const std::chrono::seconds message_expiry_;
    std::unordered_map<int, InFlight> in_flight_;  // by message id
    std::optional<Republish> republish_;
    std::unordered_map<std::string, Outbox::Id> acknowledged_;  // each topic's latest message the broker had
    std::array<std::atomic<std::uint64_t>, kinds.size()> delivered_{};
};

}  // namespace gateway_mqtt
