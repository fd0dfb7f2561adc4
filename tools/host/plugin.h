#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace host_tool {

// The plug-in as the controller loads it: dlopen, get_providers, create. The library
// stays loaded until the process ends, since its devices point into it.
class Plugin {
public:
    // Throws std::runtime_error with dlopen's reason when the library cannot be used.
    explicit Plugin(const std::string& path);

    // A new device from the plug-in's provider; the caller owns it.
    std::unique_ptr<SPModbus> create_device() const;

private:
    std::vector<std::shared_ptr<Provider>> providers_;
};

// The directory of the running program, for the files built beside it.
std::string program_directory();

}  // namespace host_tool
