#include "plugin_provider.h"

#include "fixtures/programs.h"
#include "runtime/plugin.h"

namespace bench_support {

const QDXSPDeviceProvider& plugin_provider()
{
    static const runtime::Plugin plugin(fixtures::plugin_path());
    return plugin.device_provider();
}

}  // namespace bench_support
