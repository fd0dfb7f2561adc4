#pragma once

#include <string>

#include "host/host_api.h"

// One threshold rule that a device hands to the host's batch threshold check.
// Devices treat it as opaque; only the host reads its fields. A device's inline
// rule_values.size() and clear() are compiled with this struct's size; the controller's
// own rule_value may differ, which is harmless while its vector stays empty.
struct HOST_API rule_value {
    std::string key;
    float value = 0.0f;
};
