#include "mqtt/outbox_delivery.h"

#include <algorithm>
#include <utility>

namespace gateway_mqtt {
namespace {

// Messages of the outbox handed to the client and not yet acknowledged, beyond which
// the rest wait in the outbox.
constexpr std::size_t most_in_flight = 256;

}  // namespace

OutboxDelivery::OutboxDelivery(Outbox& outbox, std::chrono::seconds message_expiry)
    : outbox_(outbox), message_expiry_(message_expiry)
{
}

bool OutboxDelivery::deliver(const Send& send)
{
    if (republish_ && !send_republish(send, republish_->now)) return false;
    while (outbox_.out() < most_in_flight) {
        auto next = outbox_.take();
        if (republish_ && (!next || next->first >= republish_->at)) {
            if (!send_republish(send, republish_->later)) return false;
            republish_.reset();
        }
        if (!next) break;
        const Message& m = next->second.message;
        std::optional<std::chrono::seconds> expiry;
        if (message_expiry_.count() > 0) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                              next->second.time);
            if (age >= message_expiry_) {
                outbox_.expired(next->first);
                continue;
            }
            expiry = message_expiry_ - std::max(age, std::chrono::seconds(0));
        }
        int mid = 0;
        if (!send(m, expiry, mid)) return false;
        in_flight_[mid] = {next->first, next->second.kind, m.topic};
        if (republish_) republish_->handed_out.insert(m.topic);
    }
    return true;
}

void OutboxDelivery::republish(std::vector<Message> messages,
                               const std::unordered_map<std::string, Outbox::Id>& latest)
{
    Republish r{{}, outbox_.next_id(), {}, {}};
    for (Message& m : messages) {
        const auto put_in = latest.find(m.topic);
        const auto had = acknowledged_.find(m.topic);
        const bool broker_had_latest =
            put_in == latest.end() || (had != acknowledged_.end() && had->second >= put_in->second);
        (broker_had_latest ? r.now : r.later).push_back(std::move(m));
    }
    republish_ = std::move(r);
}

// Each message of `messages` but those whose topic went since, in order, each taken off
// as it goes. They go for ever, as what they stand for is still so; the broker's
// acknowledgements of them concern no message of the outbox.
bool OutboxDelivery::send_republish(const Send& send, std::vector<Message>& messages)
{
    std::size_t sent = 0;
    for (; sent < messages.size(); ++sent) {
        const Message& m = messages[sent];
        if (republish_->handed_out.count(m.topic) > 0) continue;
        int mid = 0;
        if (!send(m, std::nullopt, mid)) break;
    }
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(sent));
    return messages.empty();
}

std::optional<std::string> OutboxDelivery::acknowledged(int mid)
{
    const auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) return std::nullopt;
    InFlight done = std::move(it->second);
    in_flight_.erase(it);
    if (outbox_.delivered(done.id)) ++delivered_[static_cast<std::size_t>(done.kind)];
    // The broker acknowledges in the order it was sent.
    acknowledged_[done.topic] = done.id;
    return std::move(done.topic);
}

void OutboxDelivery::lost()
{
    in_flight_.clear();
    outbox_.resend();
}

std::array<std::uint64_t, kinds.size()> OutboxDelivery::delivered() const
{
    std::array<std::uint64_t, kinds.size()> out{};
    for (std::size_t k = 0; k < kinds.size(); ++k) out[k] = delivered_[k].load();
    return out;
}

}  // namespace gateway_mqtt
