#include <memory>
#include <vector>

#include "host/provider.h"
#include "plugin/hr31vnt_provider.h"

// The library's one entry point: the host calls it after loading the library.
extern "C" HOST_API std::vector<std::shared_ptr<Provider>> get_providers()
{
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<Provider> provider = std::make_shared<HR31VNTProvider>();
    providers.push_back(std::move(provider));
    return providers;
}
