#include <memory>
#include <vector>

#include "host/provider.h"
#include "plugin/hr31vnt_provider.h"

// The host looks the entry point up by its plain name and calls it as a C++ function,
// so it has C linkage but returns a C++ type.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// The library's one entry point: the host calls it after loading the library.
extern "C" HOST_API std::vector<std::shared_ptr<Provider>> get_providers()
{
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<Provider> provider = std::make_shared<HR31VNTProvider>();
    providers.push_back(std::move(provider));
    return providers;
}
