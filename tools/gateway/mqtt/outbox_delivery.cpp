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
    while (outbox_.out() < most_in_flight) {
        auto next = outbox_.take();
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
    }
    return true;
}

std::optional<std::string> OutboxDelivery::acknowledged(int mid)
{
    const auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) return std::nullopt;
    InFlight done = std::move(it->second);
    in_flight_.erase(it);
    if (outbox_.delivered(done.id)) ++delivered_[static_cast<std::size_t>(done.kind)];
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
