// The stand-in keeps who serves each device, whether its exchange is in progress and its
// host keys beside the device objects; and it never lets two threads into one device at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <json/value.h>

#include "host/sp_modbus.h"
#include "standin/device_registry.h"
#include "standin/exchange.h"
#include "standin/recording_host.h"

namespace {

// The least a Modbus device must supply. process_payload notes whether another thread
// was inside it at the same time, and stays a moment so that an overlap would show.
class ProbeDevice : public SPModbus {
public:
    bool LoadFromCache(const unsigned char* /*data*/, int /*len*/) override { return false; }
    void RoundDone() override {}
    int process_payload(tab_type /*tab*/, unsigned int /*len*/) override
    {
        if (++inside_ > 1) overlapped = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++payloads;
        --inside_;
        return 0;
    }

    std::atomic<bool> overlapped{false};
    std::atomic<int> payloads{0};

private:
    std::atomic<int> inside_{0};
};

const unsigned char some_bytes[] = {1, 2, 3};

// A destroyed device takes its entry with it: a new device built at the same address
// reaches no host, has no master, no exchange in progress and the default slave address,
// though the old one had all four.
TEST(DeviceRegistry, DestroyedDeviceLeavesNothingAtItsAddress)
{
    alignas(ProbeDevice) unsigned char storage[sizeof(ProbeDevice)];
    standin::RecordingHost host;

    auto* first = new (storage) ProbeDevice;
    host.bind(*first);
    Json::Value config;
    config["modbus"]["slave"] = 9;
    EXPECT_EQ(first->InitSetting(config), 0);
    EXPECT_EQ(standin::host_settings(*first).slave, 9);
    first->RefreshStatus();
    first->SendSP(5156, some_bytes, sizeof some_bytes, false);
    EXPECT_EQ(first->modbus_read_registers(0, 1), 0);
    EXPECT_TRUE(first->IsProcessing());
    EXPECT_EQ(host.published.size(), 1u);
    EXPECT_EQ(host.requests.size(), 1u);
    first->~ProbeDevice();

    auto* second = new (storage) ProbeDevice;
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    EXPECT_FALSE(second->IsProcessing());
    EXPECT_EQ(standin::host_settings(*second).slave, 1);
    second->SendSP(5156, some_bytes, sizeof some_bytes, false);
    EXPECT_EQ(second->modbus_read_registers(0, 1), -1);
    EXPECT_EQ(host.published.size(), 1u);
    EXPECT_EQ(host.requests.size(), 1u);
    second->~ProbeDevice();
}

// Two devices keep their own hosts and exchange states: one device's poll and reset
// reach only its host and change only its own IsProcessing.
TEST(DeviceRegistry, DevicesKeepTheirOwnHostAndExchange)
{
    ProbeDevice a;
    ProbeDevice b;
    standin::RecordingHost host_a;
    standin::RecordingHost host_b;
    host_a.bind(a);
    host_b.bind(b);

    a.RefreshStatus();
    EXPECT_TRUE(a.IsProcessing());
    EXPECT_FALSE(b.IsProcessing());
    b.RefreshStatus();
    a.Reset();
    EXPECT_FALSE(a.IsProcessing());
    EXPECT_TRUE(b.IsProcessing());

    EXPECT_EQ(host_a.count(standin::HostCall::refresh_status), 1u);
    EXPECT_EQ(host_a.count(standin::HostCall::reset), 1u);
    EXPECT_EQ(host_b.count(standin::HostCall::refresh_status), 1u);
    EXPECT_EQ(host_b.count(standin::HostCall::reset), 0u);
}

// Threads that each create, attach, use and destroy devices of their own at the same
// time find every call at their own host, never at another thread's.
TEST(DeviceRegistry, ThreadsRunTheirOwnDevicesAtOnce)
{
    constexpr int thread_count = 8;
    constexpr int devices_each = 200;
    std::vector<std::unique_ptr<standin::RecordingHost>> hosts;
    for (int t = 0; t < thread_count; ++t)
        hosts.push_back(std::make_unique<standin::RecordingHost>());

    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&host = *hosts[t]] {
            for (int d = 0; d < devices_each; ++d) {
                ProbeDevice device;
                host.bind(device);
                device.RefreshStatus();
                device.SendSP(5156, some_bytes, sizeof some_bytes, false);
                device.Reset();
            }
        });
    for (std::thread& thread : threads) thread.join();

    for (const auto& host : hosts) {
        EXPECT_EQ(host->count(standin::HostCall::refresh_status), std::size_t{devices_each});
        EXPECT_EQ(host->published.size(), std::size_t{devices_each});
        EXPECT_EQ(host->count(standin::HostCall::reset), std::size_t{devices_each});
    }
}

// Responses delivered to one device from two threads at once are handed to it one after
// the other: the device never has two threads inside it.
TEST(DeviceTurns, OneDeviceIsCalledFromOneThreadAtATime)
{
    constexpr int deliveries_each = 100;
    ProbeDevice device;
    const std::uint16_t words[] = {7};

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            for (int i = 0; i < deliveries_each; ++i) standin::deliver(device, words, 1);
        });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(device.payloads.load(), 2 * deliveries_each);
    EXPECT_FALSE(device.overlapped.load());
}

}  // namespace
