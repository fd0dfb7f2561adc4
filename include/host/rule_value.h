#pragma once

#include <string>

#include "host/host_api.h"

// One threshold rule that a device hands to the host's batch threshold check.
// Devices treat it as opaque; only the host reads its fields.
struct HOST_API rule_value {
    std::string key;
    float value = 0.0f;
};
