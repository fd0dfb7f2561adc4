#include "http/slots.h"

namespace gateway {

Slots::Slot::Slot(Slots& slots, std::string client) : slots_(slots), client_(std::move(client)) {}

Slots::Slot::~Slot()
{
    const std::lock_guard<std::mutex> lock(slots_.mutex_);
    --slots_.held_;
    const auto own = slots_.by_client_.find(client_);
    if (--own->second == 0) slots_.by_client_.erase(own);
}

std::shared_ptr<Slots::Slot> Slots::take(const std::string& client)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t& own = by_client_[client];
        if (held_ >= in_all_ || own >= per_client_) {
            if (own == 0) by_client_.erase(client);
            return nullptr;
        }
        ++held_;
        ++own;
    }
    return std::make_shared<Slot>(*this, client);
}

std::size_t Slots::held() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

}  // namespace gateway
