#pragma once
// A configuration file read and checked whole, as the gateway is about to run it: at the
// start, for --check-config and at each reload. One pass names every fault, each one line
// naming its key, in this order: the file's keys as their reader takes them (a
// certificate, CA or password file that cannot be read among them); the certificate and
// its key as the server loads them; the token files, line by line; the audit file and the
// history, state and page folders; then the plug-in, loaded and given every unit's
// configuration. Nothing is made or changed.

#include <string>
#include <vector>

#include "api/http_api.h"
#include "config.h"

namespace gateway {

// What the HTTP API serves under `config`: the tokens of its token files (each fault one
// line in `faults`), its read access, its page (the one installed beside the program
// unless it names one) and Chart.js.
ApiSettings api_settings(const GatewayConfig& config, std::vector<std::string>& faults);

struct CheckedConfig {
    GatewayConfig config;
    ApiSettings api;                  // what the API serves under it
    std::vector<std::string> faults;  // none: the gateway can run it
};

// The file at `path`, checked whole. A file that cannot be read or is no JSON object is
// one fault, and nothing more is checked; a unit whose own keys are at fault is not given
// to the plug-in. At a reload, `running` is the configuration the gateway started with:
// its plug-in, loaded already, takes the units (a new "plugin" waits for a restart).
CheckedConfig check_config(const std::string& path, const GatewayConfig* running = nullptr);

}  // namespace gateway
