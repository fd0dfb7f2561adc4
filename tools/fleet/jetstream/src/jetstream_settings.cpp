#include "fleet/jetstream_settings.h"

#include <fstream>

namespace fleet {
namespace {

using namespace tools::key_rows;
// The key rows' kinds, not the messages' (contract.h).
using Kind = tools::ConfigKey::Kind;

struct TlsKeys {
    const Key ca_file{"ca_file", Kind::text, restart, "the CA certificate the servers' are signed by, PEM", "",
                      std::nullopt, required};
    const Key cert_file{"cert_file", Kind::text, restart, "a client certificate, PEM, where the servers ask for one",
                        "none"};
    const Key key_file{"key_file", Kind::text, restart, "its key, PEM", "none"};
    const tools::ConfigTable table{{&ca_file, &cert_file, &key_file}, 12};
};

const TlsKeys& tls_keys()
{
    static const TlsKeys keys;
    return keys;
}

struct Keys {
    const JetStreamSettings d;
    const Key servers{"servers", Kind::array, restart,
                      "the servers, tried in turn: [\"nats://HOST:PORT\", ...] (tls://HOST:PORT for TLS)",
                      "[\"" + d.servers.front() + "\"]"};
    const Key creds_file{"creds_file", Kind::text, restart, "a user's credentials (JWT and seed), as nsc writes them",
                         "none"};
    const Key nkey_file{"nkey_file", Kind::text, restart, "a user's nkey seed, alone", "none"};
    const Key tls{"tls", Kind::object, restart, "TLS to the servers", "none", std::nullopt, optional,
                  &tls_keys().table};
    const Key prefix{"prefix", Kind::form, restart, "the fleet's first subject token, which names its streams",
                     tools::quoted(d.prefix)};
    const Key replicas{"replicas", Kind::whole, restart,
                       "copies of each stream and of the bucket: 3 on a three-node cluster, 1 on one server",
                       number(d.limits.replicas), replicas_range};
    const Key max_age_hours{"max_age_hours", Kind::whole, restart, "the events stream keeps a message this long",
                            number(d.limits.max_age.count()), max_age_hours_range};
    const Key max_gib{"max_gib", Kind::whole, restart, "and at most this many GiB of them, the oldest going first",
                      number(d.limits.max_bytes >> 30), max_gib_range};
    const Key duplicate_window_s{"duplicate_window_s", Kind::whole, restart,
                                 "a message published again within this time is stored once",
                                 number(d.limits.duplicate_window.count()), duplicate_window_s_range};
};

const Keys& keys()
{
    static const Keys keys;
    return keys;
}

// "nats://HOST:PORT" or "tls://HOST:PORT".
bool server_url(const std::string& text)
{
    for (const char* scheme : {"nats://", "tls://"}) {
        const std::string s(scheme);
        if (text.compare(0, s.size(), s) != 0) continue;
        const tools::Parsed<tools::Endpoint> endpoint =
            tools::parse_endpoint(text.substr(s.size()), {tools::port_range, 4222, nullptr});
        return endpoint.value.has_value();
    }
    return false;
}

void read_file_key(tools::ConfigSection& section, const tools::ConfigKey& row, std::string& out)
{
    if (section.text(row, out) && !std::ifstream(out)) section.fault(row, "cannot read " + out);
}

}  // namespace

std::vector<const tools::ConfigKey*> jetstream_rows()
{
    const Keys& k = keys();
    return {&k.servers, &k.creds_file, &k.nkey_file, &k.tls, &k.prefix, &k.replicas, &k.max_age_hours, &k.max_gib,
            &k.duplicate_window_s};
}

void read_jetstream(tools::ConfigSection& section, JetStreamSettings& out)
{
    const Keys& k = keys();
    if (const Json::Value* servers = section.member(k.servers)) {
        std::vector<std::string> urls;
        if (servers->isArray())
            for (Json::ArrayIndex i = 0; i < servers->size(); ++i) {
                const Json::Value& url = (*servers)[i];
                if (url.isString() && server_url(url.asString())) {
                    urls.push_back(url.asString());
                } else {
                    section.fault(k.servers.name + "[" + std::to_string(i) + "]",
                                  "must be nats://HOST:PORT or tls://HOST:PORT");
                }
            }
        if (!servers->isArray() || servers->empty())
            section.fault(k.servers, "must be a non-empty array of nats://HOST:PORT");
        else if (urls.size() == servers->size())
            out.servers = urls;
    }
    read_file_key(section, k.creds_file, out.creds_file);
    read_file_key(section, k.nkey_file, out.nkey_file);
    if (!out.creds_file.empty() && !out.nkey_file.empty())
        section.fault(k.nkey_file, "takes the place of " + section.key(k.creds_file) + ": give one of them");
    if (const Json::Value* tls = section.member(k.tls)) {
        const TlsKeys& t = tls_keys();
        tools::ConfigSection read(*tls, section.key(k.tls), t.table, section.faults());
        NatsTls files;
        read_file_key(read, t.ca_file, files.ca_file);
        read_file_key(read, t.cert_file, files.cert_file);
        read_file_key(read, t.key_file, files.key_file);
        if (files.cert_file.empty() != files.key_file.empty())
            read.fault(t.key_file, "goes with " + read.key(t.cert_file) + ": give both or neither");
        out.tls = files;
    }
    section.setting(k.prefix, out.prefix, tools::parse_name);
    section.whole(k.replicas, out.limits.replicas);
    section.duration(k.max_age_hours, out.limits.max_age);
    long long gib = 0;
    if (section.whole(k.max_gib, gib)) out.limits.max_bytes = static_cast<std::uint64_t>(gib) << 30;
    section.duration(k.duplicate_window_s, out.limits.duplicate_window);
}

}  // namespace fleet
