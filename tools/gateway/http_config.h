#pragma once
// The settings of the gateway's doors, read as the rest of its configuration is (each fault
// one line naming its key): the HTTP server's limits ("http") and its certificate ("tls").

#include <string>
#include <vector>

#include <json/value.h>

#include "config_keys.h"
#include "http/settings.h"
#include "parsers.h"

namespace gateway {

// What each limit of the "http" section may be set to.
constexpr tools::Range request_line_bytes_range{256, 65536};
constexpr tools::Range field_bytes_range{256, 65536};
constexpr tools::Range header_bytes_range{1024, 1048576};
constexpr tools::Range header_fields_range{8, 1000};
// A write of the most registers one request carries takes about 800 bytes.
constexpr tools::Range body_bytes_range{1024, 1048576};
constexpr tools::Range request_timeout_ms_range{100, 600000};
constexpr tools::Range idle_timeout_ms_range{100, 3600000};
constexpr tools::Range answer_timeout_ms_range{1000, 600000};
constexpr tools::Range connections_range{16, 65536};
constexpr tools::Range connections_per_client_range{1, 65536};
constexpr tools::Range history_answers_range{1, 4096};
constexpr tools::Range history_answers_per_client_range{1, 4096};
constexpr tools::Range handshake_timeout_ms_range{100, 600000};
constexpr tools::Range handshakes_range{1, 4096};

// The keys of the "http" and "tls" sections; a restart takes a change to either.
const tools::ConfigTable& http_keys();
const tools::ConfigTable& tls_keys();

// The "http" object, whose key is `key`.
HttpLimits read_http_limits(const Json::Value& section, const std::string& key,
                            std::vector<std::string>& faults);

// The "tls" object: "cert_file" (the certificate chain, PEM) and "key_file" (its key),
// both required and readable.
TlsFiles read_tls(const Json::Value& section, const std::string& key, std::vector<std::string>& faults);

// True when `host` (an address, or "localhost") can be reached from this machine alone.
bool is_loopback(const std::string& host);

}  // namespace gateway
