#pragma once
// The build's hr31vnt.so, loaded once, for the benchmarks that put its devices on a line.

#include "host/provider.h"

namespace bench_support {

const QDXSPDeviceProvider& plugin_provider();

}  // namespace bench_support
