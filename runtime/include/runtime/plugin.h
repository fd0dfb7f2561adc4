#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"

namespace runtime {

// A plug-in as the controller loads it: dlopen, then get_providers. The library stays
// loaded until the process ends, since its providers and devices point into it.
class Plugin {
public:
    // Throws std::runtime_error with the loader's reason when the library cannot be used.
    explicit Plugin(const std::string& path);

    const std::vector<std::shared_ptr<Provider>>& providers() const { return providers_; }

    // The first provider that makes serial-port devices. Throws std::runtime_error when none does.
    const QDXSPDeviceProvider& device_provider() const;

private:
    std::vector<std::shared_ptr<Provider>> providers_;
};

// The directory of the running program, for the files installed beside it.
std::string program_directory();

// The plug-in to load when none is named: hr31vnt.so beside the program, as in the build
// tree, or else beside the stand-in host library the program runs with, where the package
// installs both.
std::string default_plugin_path();

}  // namespace runtime
