// A cache image given as a string longer than an int can count: refused, never read by
// a length cut down to its low 32 bits. Built for 64-bit hosts only, where such a string
// can exist; its 4 GiB are reserved but never written, so they take no memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "device_under_test.h"
#include "host/vdevice_interface.h"
#include "stdout_capture.h"

namespace {

// 2^32 + 105 bytes: cut to an int, the length would read as a 105-byte image.
TEST(CacheStringLength, LongerThanAnIntIsRefused)
{
    constexpr std::uint64_t length = (std::uint64_t{1} << 32) + 105;
    std::string image;
    try {
        // The bytes are left as the allocator gave them: none of the pages is touched.
        image.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "this machine cannot reserve 4 GiB of address space";
    }

    testing_support::DeviceUnderTest t;
    VDeviceInterface& as_host_sees_it = t.device;
    bool taken = true;
    {
        testing_support::StdoutCapture quiet;  // the line of a completion, should one run
        taken = as_host_sees_it.LoadFromCache(image);
    }
    EXPECT_FALSE(taken);
    EXPECT_FALSE(t.device.data_ready);
    EXPECT_TRUE(t.device.last_update.is_not_a_date_time());
    EXPECT_TRUE(t.host.calls.empty());
}

}  // namespace
