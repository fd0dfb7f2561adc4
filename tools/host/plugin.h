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

// The plug-in to load when none is named: hr31vnt.so beside the program, as in the build
// tree, or else beside the stand-in host library the program runs with, where the package
// installs both.
std::string default_plugin_path();

}  // namespace host_tool
