#include "standin/device_registry.h"

#include <unordered_map>

namespace standin {

namespace {

struct DeviceEntry {
    DeviceHost* host = nullptr;
    ModbusMaster* master = nullptr;
    bool exchange_in_progress = false;
    HostSettings settings;
    std::shared_ptr<std::recursive_mutex> calls = std::make_shared<std::recursive_mutex>();
};

class Registry {
public:
    // Calls `use` with the device's entry, or with nullptr when it has none.
    template <typename Use>
    auto existing(const QDXVDevice& device, Use use)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(&device);
        return use(found == entries_.end() ? nullptr : &found->second);
    }

    // Calls `use` with the device's entry, made first if it has none.
    template <typename Use>
    auto made(const QDXVDevice& device, Use use)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return use(entries_[&device]);
    }

    void erase(const QDXVDevice& device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(&device);
    }

private:
    std::mutex mutex_;
    std::unordered_map<const QDXVDevice*, DeviceEntry> entries_;
};

// Never destroyed: devices that outlive static destruction (a static device, a device of
// another static's) still find it when they are destroyed.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

DeviceHost* host_of(const QDXVDevice& device)
{
    return registry().existing(
        device, [](const DeviceEntry* e) { return e != nullptr ? e->host : nullptr; });
}

ModbusMaster* master_of(const QDXVDevice& device)
{
    return registry().existing(
        device, [](const DeviceEntry* e) { return e != nullptr ? e->master : nullptr; });
}

bool exchange_in_progress(const QDXVDevice& device)
{
    return registry().existing(
        device, [](const DeviceEntry* e) { return e != nullptr && e->exchange_in_progress; });
}

void set_exchange_in_progress(const QDXVDevice& device, bool in_progress)
{
    if (!in_progress) {
        // An entry that does not exist already says "no exchange".
        registry().existing(device, [](DeviceEntry* e) {
            if (e != nullptr) e->exchange_in_progress = false;
        });
        return;
    }
    registry().made(device, [](DeviceEntry& e) { e.exchange_in_progress = true; });
}

HostSettings host_settings(const QDXVDevice& device)
{
    return registry().existing(device, [](const DeviceEntry* e) {
        return e != nullptr ? e->settings : HostSettings{};
    });
}

void keep_host_settings(const QDXVDevice& device, const HostSettings& settings)
{
    registry().made(device, [&](DeviceEntry& e) { e.settings = settings; });
}

void register_device(const QDXVDevice& device, DeviceHost* host, ModbusMaster* master)
{
    registry().made(device, [&](DeviceEntry& e) {
        e.host = host;
        e.master = master;
    });
}

void forget_device(const QDXVDevice& device) { registry().erase(device); }

DeviceTurn::DeviceTurn(const QDXVDevice& device)
    : calls_(registry().made(device, [](DeviceEntry& e) { return e.calls; })), held_(*calls_)
{
}

}  // namespace standin
