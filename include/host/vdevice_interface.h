#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/host_api.h"

// The interface every device of the host framework presents. The order of the
// virtual operations below is part of the binary contract with the host: a device
// compiled against this header must put each operation in the same slot.
class HOST_API VDeviceInterface {
public:
    VDeviceInterface();

    // Value of a named signal; the default has no data to offer.
    virtual float Get_Value(unsigned int /*signal*/, const std::string& /*name*/) const
    {
        throw std::out_of_range("数据未就绪");
    }

    // Loads a cached record image held as a string, through the byte overload. A string
    // longer than an int can count is refused rather than taken by a cut-down length.
    virtual bool LoadFromCache(const std::string& image)
    {
        if (image.size() > static_cast<std::size_t>(INT_MAX)) return false;
        return LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                             static_cast<int>(image.size()));
    }

    // Loads a cached record image; true when the device took it.
    virtual bool LoadFromCache(const unsigned char* data, int len) = 0;

    virtual std::uint32_t DataId() const { return device_id; }

    virtual const std::string& DeviceType() const { return device_type; }

    // Control request: code, payload, output buffer of output_cap bytes, bytes reported.
    virtual int DeviceIoControl(int code, const void* input, int input_len, void* output,
                                int output_cap, int& output_len) = 0;

    // Completes one acquisition cycle of the device.
    virtual void RoundDone() = 0;

    virtual bool UseControllerDb() { return use_controller_db; }

    virtual ~VDeviceInterface();

    std::uint32_t device_id = 0;   // set by the host before InitSetting
    std::string device_type;       // what DeviceType() reports
    bool use_controller_db = false;
};
