#pragma once
// A reload of the gateway's configuration file, on SIGHUP: the file read and checked
// whole as at the start (config_check.h), the gateway given its new lines and units, the
// API its new tokens, read access and page, and what waits for a restart worked out; one
// line in the log says what it did, and /healthz shows its report.

#include <string>
#include <vector>

#include "api/http_api.h"
#include "config.h"
#include "config_check.h"

namespace gateway {

class Gateway;

class Reload {
public:
    // `running` is the configuration the gateway started with: what a restart would change.
    Reload(std::string config_file, const GatewayConfig& running);

    // Reads the file and checks it whole, as at the start, the running plug-in taking every
    // unit's configuration; any fault and nothing changes, each fault one line in the log. Otherwise `service` takes the lines and units and `api` its settings, and
    // the keys that take a restart are named in the log. Not on two threads at once.
    ReloadReport operator()(Gateway& service, HttpApi& api);

private:
    std::string config_file_;
    const GatewayConfig& running_;
    // Of the latest reload applied: a failed one leaves them as they were.
    std::vector<std::string> restart_needed_;
};

}  // namespace gateway
