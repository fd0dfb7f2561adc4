#pragma once
// How a program reaches the fleet's JetStream: the "jetstream" section of its
// configuration, the rows every program reads alike (each program's table adds its own).

#include <optional>
#include <string>
#include <vector>

#include "config_keys.h"
#include "config_reader.h"
#include "fleet/contract.h"
#include "fleet/stream_limits.h"

namespace fleet {

// TLS to the servers: the CA that signs them, and a certificate of the client's own where
// the servers ask for one.
struct NatsTls {
    std::string ca_file;
    std::string cert_file;  // with key_file, or neither
    std::string key_file;
};

struct JetStreamSettings {
    std::vector<std::string> servers{"nats://127.0.0.1:4222"};
    std::string creds_file;  // a user's JWT and seed (nsc's .creds)
    std::string nkey_file;   // a user's nkey seed alone
    std::optional<NatsTls> tls;
    std::string prefix = default_prefix;
    StreamLimits limits;
};

// The shared rows, for a program's "jetstream" table.
std::vector<const tools::ConfigKey*> jetstream_rows();
// The shared rows of `section` (a section of a table holding jetstream_rows()) into `out`;
// each fault one line in the section's faults.
void read_jetstream(tools::ConfigSection& section, JetStreamSettings& out);

}  // namespace fleet
