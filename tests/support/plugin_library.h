#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/qdx_sp_device.h"

namespace testing_support {

// hr31vnt.so as the host loads it: opened with dlopen, reached only through
// get_providers, create and the devices' virtual operations. The library stays
// loaded for the rest of the process, as it does in the host.
class PluginLibrary {
public:
    // The built plug-in, or the one named by the environment variable HR31VNT_PLUGIN.
    static PluginLibrary& instance();

    explicit PluginLibrary(const std::string& path);

    std::vector<std::shared_ptr<Provider>> get_providers() const;

    // A new device from a new provider; owned by the caller.
    std::unique_ptr<QDXSPDevice> create_device() const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    get_providers_fn entry_ = nullptr;
};

}  // namespace testing_support
