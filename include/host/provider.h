#pragma once

#include <memory>
#include <vector>

#include "host/host_api.h"

class QDXSPDevice;

// What a plug-in hands to the host: something that makes devices.
class HOST_API Provider {
public:
    Provider() {}
    virtual ~Provider() {}
};

// Makes serial-port devices; the caller owns each device it returns.
class HOST_API QDXSPDeviceProvider : public Provider {
public:
    QDXSPDeviceProvider() {}
    ~QDXSPDeviceProvider() override {}
    virtual QDXSPDevice* create() const = 0;
};

// The entry point a plug-in exports, unmangled, as "get_providers".
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
