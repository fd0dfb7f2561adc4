#pragma once
// A bound on something done at once, in all and for each client: a place taken for as
// long as it is held, from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gateway {

class Slots {
public:
    Slots(std::size_t in_all, std::size_t per_client) : in_all_(in_all), per_client_(per_client) {}
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // A place held; given back when the last copy goes.
    class Slot {
    public:
        Slot(Slots& slots, std::string client);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        Slots& slots_;
        const std::string client_;
    };

    // A place for `client`; null when every place, or every one of the client's, is held.
    std::shared_ptr<Slot> take(const std::string& client);
    std::size_t held() const;

private:
    const std::size_t in_all_;
    const std::size_t per_client_;
    mutable std::mutex mutex_;  // guards held_ and by_client_
    std::size_t held_ = 0;
    std::map<std::string, std::size_t> by_client_;
};

}  // namespace gateway
