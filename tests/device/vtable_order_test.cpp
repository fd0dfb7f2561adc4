// The device's virtual operations sit in the slots the host framework calls them by.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "device/hr31vnt.h"

namespace {

// The virtual-table slot that a pointer to a virtual member function encodes, or -1
// when it points to a non-virtual function. The generic C++ ABI marks a virtual
// function by an odd pointer field (offset + 1); the ARM variant marks it in the
// adjustment field and keeps the plain offset.
template <typename Pointer>
long slot_of(Pointer member)
{
    struct Representation {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(Pointer) == sizeof(Representation), "unexpected member pointer size");
    Representation r;
    std::memcpy(&r, &member, sizeof r);
#if defined(__arm__) || defined(__aarch64__)
    if ((r.adjustment & 1) == 0) return -1;
    return static_cast<long>(r.pointer / sizeof(void*));
#else
    if ((r.pointer & 1) == 0) return -1;
    return static_cast<long>((r.pointer - 1) / sizeof(void*));
#endif
}

using D = HR31VNT;

}  // namespace

// The slot of every virtual operation, in the host's order. The destructor takes two
// slots (complete and deleting) between UseControllerDb and Reset.
TEST(VirtualTable, SlotsInTheHostsOrder)
{
    struct Expected {
        const char* name;
        long slot;
        long actual;
    };
    const Expected slots[] = {
        {"Get_Value", 0, slot_of(&D::Get_Value)},
        {"LoadFromCache(string)", 1,
         slot_of(static_cast<bool (D::*)(const std::string&)>(&D::LoadFromCache))},
        {"LoadFromCache(bytes)", 2,
         slot_of(static_cast<bool (D::*)(const unsigned char*, int)>(&D::LoadFromCache))},
        {"DataId", 3, slot_of(&D::DataId)},
        {"DeviceType", 4, slot_of(&D::DeviceType)},
        {"DeviceIoControl", 5, slot_of(&D::DeviceIoControl)},
        {"RoundDone", 6, slot_of(&D::RoundDone)},
        {"UseControllerDb", 7, slot_of(&D::UseControllerDb)},
        {"Reset", 10, slot_of(&D::Reset)},
        {"InitV", 11, slot_of(&D::InitV)},
        {"Init", 12, slot_of(&D::Init)},
        {"InitSetting", 13, slot_of(&D::InitSetting)},
        {"IsSupportDevice", 14, slot_of(&D::IsSupportDevice)},
        {"GetChildVDevice", 15, slot_of(&D::GetChildVDevice)},
        {"GetAllChildVDevices", 16, slot_of(&D::GetAllChildVDevices)},
        {"SendSP", 17, slot_of(&D::SendSP)},
        {"SendDelayData", 18, slot_of(&D::SendDelayData)},
        {"SendDoData", 19, slot_of(&D::SendDoData)},
        {"ReadDi", 20, slot_of(&D::ReadDi)},
        {"ReadAi", 21, slot_of(&D::ReadAi)},
        {"Get_SP_Value", 22, slot_of(&D::Get_SP_Value)},
        {"RefreshStatus", 23, slot_of(&D::RefreshStatus)},
        {"process", 24, slot_of(&D::process)},
        {"IsProcessing", 25, slot_of(&D::IsProcessing)},
        {"IsStalled", 26, slot_of(&D::IsStalled)},
        {"SendData", 27, slot_of(&D::SendData)},
        {"SendParityData", 28, slot_of(&D::SendParityData)},
        {"OpenPort", 29, slot_of(&D::OpenPort)},
        {"ClosePort", 30, slot_of(&D::ClosePort)},
        {"process_payload", 31, slot_of(&D::process_payload)},
        {"on_error", 32, slot_of(&D::on_error)},
        {"RunCheckThreshold", 33, slot_of(&D::RunCheckThreshold)},
        {"GenJsonData", 34, slot_of(&D::GenJsonData)},
    };
    for (const Expected& e : slots) EXPECT_EQ(e.actual, e.slot) << e.name;
}
