// hr31vnt.so loaded as the host loads it, reached only through get_providers,
// create and virtual calls.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/sp_modbus.h"
#include "plugin_library.h"

using testing_support::PluginLibrary;

namespace {

const QDXSPDeviceProvider& as_device_provider(const std::shared_ptr<Provider>& provider)
{
    const auto* maker = dynamic_cast<const QDXSPDeviceProvider*>(provider.get());
    if (maker == nullptr) throw std::runtime_error("not a device provider");
    return *maker;
}

}  // namespace

// Each call of get_providers makes one new provider; nothing is shared between calls.
TEST(PluginEntry, EachCallReturnsOneNewProvider)
{
    const auto first = PluginLibrary::instance().get_providers();
    const auto second = PluginLibrary::instance().get_providers();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_EQ(first[0].use_count(), 1);
}

// The host may drop the vector once it holds its own copy of the provider.
TEST(PluginEntry, ProviderOutlivesTheReturnedVector)
{
    std::shared_ptr<Provider> kept;
    {
        auto providers = PluginLibrary::instance().get_providers();
        kept = providers[0];
    }
    ASSERT_EQ(kept.use_count(), 1);
    std::unique_ptr<QDXSPDevice> device(as_device_provider(kept).create());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType(), "hr31vnt");
}

// Devices are independent of each other and of the provider that made them.
TEST(PluginEntry, DevicesAreIndependentAndOutliveTheirProvider)
{
    std::unique_ptr<QDXSPDevice> a;
    std::unique_ptr<QDXSPDevice> b;
    {
        const auto providers = PluginLibrary::instance().get_providers();
        a.reset(as_device_provider(providers[0]).create());
        b.reset(as_device_provider(providers[0]).create());
    }
    ASSERT_NE(a.get(), b.get());
    a->device_id = 7;
    b->device_id = 9;
    EXPECT_EQ(a->DataId(), 7u);
    EXPECT_EQ(b->DataId(), 9u);
}

// A new device reports its type, the line settings it chose, and offers no children.
TEST(PluginEntry, NewDeviceDefaults)
{
    const auto device = PluginLibrary::instance().create_device();
    EXPECT_EQ(device->DeviceType(), "hr31vnt");
    EXPECT_EQ(device->DataId(), 0u);
    EXPECT_EQ(device->GetChildVDevice(0), nullptr);
    EXPECT_EQ(device->GetChildVDevice(12345), nullptr);
    EXPECT_TRUE(device->GetAllChildVDevices().empty());
    EXPECT_FALSE(device->UseControllerDb());

    const auto* modbus = dynamic_cast<const SPModbus*>(device.get());
    ASSERT_NE(modbus, nullptr);
    EXPECT_EQ(modbus->baud_rate, 9600u);
    EXPECT_EQ(modbus->modbus_setting, 1);
}
