#pragma once
// The centre's configuration, read as every program here reads its own (each fault one
// line naming its key), its keys a table a section.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "config_keys.h"
#include "fleet/jetstream_settings.h"
#include "fleet_view.h"
#include "http/settings.h"

namespace fleet {

struct CentreConfig {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8032;
    std::optional<gateway::TlsFiles> tls;  // set: HTTPS only
    bool insecure_http = false;
    std::string token_file;   // the one write token, named operator
    std::string tokens_file;  // named tokens with their scopes; with neither, commands are off
    bool reads_need_token = false;
    std::string audit_file;   // empty: the audit goes to the log alone
    std::uint64_t audit_max_bytes = 8 * 1024 * 1024;
    std::string page_folder;  // empty: the page installed with the program
    gateway::HttpLimits http;
    JetStreamSettings jetstream;
    std::string consumer = "hr31vnt-fleet";  // the durable consumer's name
    FleetSettings fleet;
    // How long a command's request waits for the site's result, and how long after it
    // was asked the site may still carry it out.
    std::chrono::seconds command_timeout{20};
    std::chrono::seconds command_expiry{60};
};

// Every fault one line in `errors`, "KEY: what is wrong" (jetstream.servers[1]: ...).
CentreConfig parse_config(const Json::Value& root, std::vector<std::string>& errors);
CentreConfig load_config(const std::string& path, std::vector<std::string>& errors);

const tools::ConfigTable& config_keys();

}  // namespace fleet
