// Where the plug-in finds the controller's members, and where its own begin. The
// controller's code reads and writes the same objects at the offsets its classes have, so
// any member the headers add, drop or reorder moves these offsets and breaks the plug-in on
// that host; a member they retype fails to build here, even one that keeps its size.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/hr31vnt.h"

namespace {

// Offset of `member` (declared in `Base`) inside `object`, from the addresses of the real
// object and its member. `Declared` is the member's type as the controller declares it: a
// member retyped to another of the same size would keep its offset, so its type is pinned
// beside it.
template <typename Declared, typename Object, typename Base, typename Member>
std::size_t offset_in(const Object& object, Member Base::*member)
{
    static_assert(std::is_same_v<Member, Declared>, "the member's type is not the controller's");
    const Base& base = object;
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(base.*member)) -
                                    reinterpret_cast<const char*>(&object));
}

struct ExpectedOffset {
    const char* member;
    std::size_t x86_64;
    std::size_t arm_eabi;
};

// Worked out by hand from the controller's member list and each ABI's rules.
//   x86-64 (LP64): pointer 8; std::string 32, std::vector 24, std::map 48, all 8-aligned.
//   32-bit ARM EABI (ILP32): pointer 4; std::string 24, std::vector 12, std::map 24, all
//   4-aligned; but 64-bit integers (boost's ptime) are 8-aligned, as on x86-64.
// A class with virtual functions is laid out past its virtual-table pointer, and a derived
// class's members start at the end of its base's data, before the base's tail padding.
constexpr ExpectedOffset expected_offsets[] = {
    // VDeviceInterface, after the virtual-table pointer
    {"device_id", 8, 4},
    {"device_type", 16, 8},  // x86-64: 4 bytes padding to the pointer alignment
    {"use_controller_db", 48, 32},
    // QDXVDevice
    {"data_ready", 49, 33},
    {"last_update", 56, 40},  // 8-aligned on both
    {"rule_values", 64, 48},
    {"threshold_alarm", 88, 60},
    {"cycle_state", 90, 62},
    {"threshold_levels", 96, 64},
    {"threshold_values", 144, 88},
    // QDXSPDevice adds nothing; SPModbus
    {"current_tab", 192, 112},
    {"modbus_setting", 196, 116},
    {"baud_rate", 200, 120},  // 3 bytes padding after the one-byte modbus_setting
    {"rx_regs", 204, 124},
    // The device's first own member, byte-aligned, right after the 125 words of rx_regs.
    {"record", 454, 374},
};

std::size_t expected_here(const ExpectedOffset& e)
{
#if defined(__x86_64__)
    return e.x86_64;
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
    return e.arm_eabi;
#else
#error "no layout table for this ABI"
#endif
}

// Each member the controller's code shares with the plug-in, and the device's first own
// member, sits at the offset the controller's classes give it on this ABI.
TEST(HostLayout, MembersAtTheControllersOffsets)
{
    const HR31VNT device;
    const std::size_t measured[] = {
        offset_in<std::uint32_t>(device, &VDeviceInterface::device_id),
        offset_in<std::string>(device, &VDeviceInterface::device_type),
        offset_in<bool>(device, &VDeviceInterface::use_controller_db),
        offset_in<bool>(device, &QDXVDevice::data_ready),
        offset_in<boost::posix_time::ptime>(device, &QDXVDevice::last_update),
        offset_in<std::vector<rule_value>>(device, &QDXVDevice::rule_values),
        offset_in<bool>(device, &QDXVDevice::threshold_alarm),
        offset_in<std::uint16_t>(device, &QDXVDevice::cycle_state),
        offset_in<std::map<std::string, int>>(device, &QDXVDevice::threshold_levels),
        offset_in<std::map<std::string, float>>(device, &QDXVDevice::threshold_values),
        offset_in<int>(device, &SPModbus::current_tab),
        offset_in<std::uint8_t>(device, &SPModbus::modbus_setting),
        offset_in<std::uint32_t>(device, &SPModbus::baud_rate),
        offset_in<unsigned short[125]>(device, &SPModbus::rx_regs),
        offset_in<HR31VNT_Data_t>(device, &HR31VNT::record),
    };
    static_assert(std::size(measured) == std::size(expected_offsets));
    for (std::size_t i = 0; i < std::size(measured); ++i)
        EXPECT_EQ(measured[i], expected_here(expected_offsets[i])) << expected_offsets[i].member;
}

}  // namespace
