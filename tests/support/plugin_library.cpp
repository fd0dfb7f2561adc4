#include "plugin_library.h"

#include <cstdlib>
#include <stdexcept>

#include <dlfcn.h>

#include "fixtures/programs.h"

namespace testing_support {

PluginLibrary& PluginLibrary::instance()
{
    const char* override_path = std::getenv("HR31VNT_PLUGIN");
    static PluginLibrary library(override_path != nullptr ? std::string(override_path) : fixtures::plugin_path());
    return library;
}

PluginLibrary::PluginLibrary(const std::string& path) : path_(path)
{
    // Never closed: devices and providers point into the library until the process ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    void* symbol = dlsym(handle, "get_providers");
    if (symbol == nullptr) throw std::runtime_error(path + " has no get_providers");
    entry_ = reinterpret_cast<get_providers_fn>(symbol);
}

std::vector<std::shared_ptr<Provider>> PluginLibrary::get_providers() const { return entry_(); }

std::unique_ptr<QDXSPDevice> PluginLibrary::create_device() const
{
    const auto providers = get_providers();
    const auto* provider = dynamic_cast<const QDXSPDeviceProvider*>(providers.at(0).get());
    if (provider == nullptr) throw std::runtime_error("the provider makes no serial-port devices");
    return std::unique_ptr<QDXSPDevice>(provider->create());
}

}  // namespace testing_support
