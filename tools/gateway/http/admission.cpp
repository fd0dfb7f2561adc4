#include "http/admission.h"

namespace gateway {

bool Admission::admit(const std::string& client)
{
    ++accepted_;
    std::shared_ptr<Connection> victim;
    bool full = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t total = 0;
        std::size_t own = 0;
        std::shared_ptr<Connection> oldest;
        std::shared_ptr<Connection> oldest_own;
        const auto before = [](const Connection& c, const std::shared_ptr<Connection>& than) {
            if (!than) return true;
            if (c.finishing() != than->finishing()) return c.finishing();
            return c.waiting_since() < than->waiting_since();
        };
        for (auto it = open_.begin(); it != open_.end();) {
            auto c = it->lock();
            if (!c) {
                it = open_.erase(it);
                continue;
            }
            ++it;
            if (!c->holds_descriptor()) continue;
            ++total;
            const bool same = c->client() == client;
            own += same;
            if (!c->displaceable()) continue;
            if (before(*c, oldest)) oldest = c;
            if (same && before(*c, oldest_own)) oldest_own = c;
        }
        if (own >= limits_.connections_per_client) {
            victim = oldest_own;
            full = true;
        } else if (total >= limits_.connections) {
            victim = oldest;
            full = true;
        }
    }
    if (full && !victim) {
        ++refused_;
        return false;
    }
    if (victim) {
        ++displaced_;
        victim->displace();
    }
    return true;
}

void Admission::add(std::shared_ptr<Connection> connection)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(std::move(connection));
}

void Admission::shut_all()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& weak : open_)
        if (auto c = weak.lock()) c->shut();
}

std::size_t Admission::open()
{
    std::size_t count = 0;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
        const auto c = it->lock();
        if (!c) {
            it = open_.erase(it);  // its memory, made with its count, goes with the last reference
            continue;
        }
        count += !c->closing();
        ++it;
    }
    return count;
}

}  // namespace gateway
