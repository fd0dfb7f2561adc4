/*
 * Loads a device plug-in, collects the providers its get_providers entry returns, and picks the
 * first that can make serial-port devices. The path helpers look for the plug-in beside the
 * program, then beside the library that holds the host code.
 */
#include "runtime/plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <stdexcept>

#include "standin/exchange.h"

namespace runtime {

Plugin::Plugin(const std::string& path)
{
    // RTLD_NOW makes unresolved symbols fail here, not at a later call. The handle is not closed,
    // because the providers run code from the library.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    void* entry = dlsym(handle, "get_providers");
    if (entry == nullptr) throw std::runtime_error(path + " exports no get_providers");
    providers_ = reinterpret_cast<get_providers_fn>(entry)();
}

const QDXSPDeviceProvider& Plugin::device_provider() const
{
    for (const std::shared_ptr<Provider>& provider : providers_)
        if (const auto* maker = dynamic_cast<const QDXSPDeviceProvider*>(provider.get()))
            return *maker;
    throw std::runtime_error("the plug-in's providers make no serial-port devices");
}

std::string program_directory()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink writes no terminator, so the length must come from its result.
    std::string self(path, static_cast<std::size_t>(n));
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string default_plugin_path()
{
    const std::string beside_program = program_directory() + "/hr31vnt.so";
    if (::access(beside_program.c_str(), F_OK) == 0) return beside_program;
    Dl_info library{};
    // The address of a host function tells which loaded file contains it.
    if (dladdr(reinterpret_cast<void*>(&standin::attach), &library) != 0 &&
        library.dli_fname != nullptr) {
        const std::string path = library.dli_fname;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            const std::string beside_host = path.substr(0, slash) + "/hr31vnt.so";
            if (::access(beside_host.c_str(), F_OK) == 0) return beside_host;
        }
    }
    return beside_program;  // so that the error names where it was looked for first
}

}  // namespace runtime
