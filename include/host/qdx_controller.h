#pragma once

#include "host/host_api.h"

// The controller that owns the devices. Devices only receive it as a weak pointer in Init.
class HOST_API QDXController {
public:
    virtual ~QDXController();
};
