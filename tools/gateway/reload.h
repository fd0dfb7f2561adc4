#pragma once
// A reload of the gateway's configuration file, on SIGHUP: the file read and checked
// whole with its token files, the gateway given its new lines and units, the API its new
// tokens, read access and page, and what waits for a restart worked out; one line in the
// log says what it did, and /healthz shows its report.

#include <string>
#include <vector>

#include "config.h"
#include "api/http_api.h"

namespace gateway {

class Gateway;

// What the HTTP API serves under `config`: the tokens of its token files (each fault one
// line in `faults`), its read access, its page (the one installed beside the program
// unless it names one) and Chart.js.
ApiSettings api_settings(const GatewayConfig& config, std::vector<std::string>& faults);

class Reload {
public:
    // `running` is the configuration the gateway started with: what a restart would change.
    Reload(std::string config_file, const GatewayConfig& running);

    // Reads the file and checks it whole, the token files and the plug-in taking every new
    // unit's configuration included; any fault and nothing changes, each fault one line in
    // the log. Otherwise `service` takes the lines and units and `api` its settings, and
    // the keys that take a restart are named in the log. Not on two threads at once.
    ReloadReport operator()(Gateway& service, HttpApi& api);

private:
    std::string config_file_;
    const GatewayConfig& running_;
    // Of the latest reload applied: a failed one leaves them as they were.
    std::vector<std::string> restart_needed_;
};

}  // namespace gateway
