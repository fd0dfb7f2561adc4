#include "http_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>

#include "config_reader.h"

namespace gateway {
namespace {

using namespace tools::key_rows;

struct HttpKeys {
    const HttpLimits limits;
    const Key request_line_bytes{"request_line_bytes", Kind::whole, restart, "the request line, longer: 414",
                                 number(limits.request_line_bytes), request_line_bytes_range};
    const Key field_bytes{"field_bytes", Kind::whole, restart, "one header field, name and value, longer: 431",
                          number(limits.field_bytes), field_bytes_range};
    const Key header_bytes{"header_bytes", Kind::whole, restart, "the whole header section, longer: 431",
                           number(limits.header_bytes), header_bytes_range};
    const Key header_fields{"header_fields", Kind::whole, restart, "the number of header fields, more: 431",
                            number(limits.header_fields), header_fields_range};
    const Key body_bytes{"body_bytes", Kind::whole, restart, "a body, longer: 413", number(limits.body_bytes),
                         body_bytes_range};
    const Key request_timeout_ms{"request_timeout_ms", Kind::whole, restart,
                                 "from a request's first byte to its last, longer: 408",
                                 number(limits.request_timeout.count()), request_timeout_ms_range};
    const Key idle_timeout_ms{"idle_timeout_ms", Kind::whole, restart,
                              "a connection waiting for a request is closed after",
                              number(limits.idle_timeout.count()), idle_timeout_ms_range};
    const Key answer_timeout_ms{"answer_timeout_ms", Kind::whole, restart,
                                "a request not answered by then is answered 504",
                                number(limits.answer_timeout.count()), answer_timeout_ms_range};
    const Key connections{"connections", Kind::whole, restart,
                          "connections at once, each until its socket is closed; beyond, one answered and "
                          "closing, else the one that has waited longest for its request's bytes, is closed",
                          number(limits.connections) + "; no more than the open files allowed leave room for",
                          connections_range};
    const Key connections_per_client{"connections_per_client", Kind::whole, restart,
                                     "connections at once from one address, closed as beyond connections",
                                     number(limits.connections_per_client), connections_per_client_range};
    const Key history_answers{"history_answers", Kind::whole, restart,
                              "history answers made or sent at once; beyond, 503 with Retry-After",
                              number(limits.history_answers), history_answers_range};
    const Key history_answers_per_client{"history_answers_per_client", Kind::whole, restart,
                                         "history answers at once to one address, refused as beyond "
                                         "history_answers",
                                         number(limits.history_answers_per_client),
                                         history_answers_per_client_range};
    const Key handshake_timeout_ms{"handshake_timeout_ms", Kind::whole, restart,
                                   "a TLS connection not through its handshake by then is closed",
                                   number(limits.handshake_timeout.count()), handshake_timeout_ms_range};
    const Key handshakes{"handshakes", Kind::whole, restart,
                         "TLS handshakes at once, each once its hello has come whole; a hello beyond waits",
                         number(limits.handshakes), handshakes_range};
    const tools::ConfigTable table{{&request_line_bytes, &field_bytes, &header_bytes, &header_fields, &body_bytes,
                                    &request_timeout_ms, &idle_timeout_ms, &answer_timeout_ms, &connections,
                                    &connections_per_client, &history_answers, &history_answers_per_client,
                                    &handshake_timeout_ms, &handshakes},
                                   28};
};

const HttpKeys& http()
{
    static const HttpKeys keys;
    return keys;
}

struct TlsKeys {
    const Key cert_file{"cert_file", Kind::text, restart, "the certificate chain, PEM", "", std::nullopt,
                        required};
    const Key key_file{"key_file", Kind::text, restart, "its key, PEM", "", std::nullopt, required};
    const tools::ConfigTable table{{&cert_file, &key_file}};
};

const TlsKeys& tls()
{
    static const TlsKeys keys;
    return keys;
}

}  // namespace

const tools::ConfigTable& http_keys() { return http().table; }
const tools::ConfigTable& tls_keys() { return tls().table; }

HttpLimits read_http_limits(const Json::Value& section, const std::string& key,
                            std::vector<std::string>& faults)
{
    const HttpKeys& k = http();
    tools::ConfigSection read(section, key, k.table, faults);
    HttpLimits limits;
    read.whole(k.request_line_bytes, limits.request_line_bytes);
    read.whole(k.field_bytes, limits.field_bytes);
    read.whole(k.header_bytes, limits.header_bytes);
    read.whole(k.header_fields, limits.header_fields);
    read.whole(k.body_bytes, limits.body_bytes);
    read.duration(k.request_timeout_ms, limits.request_timeout);
    read.duration(k.idle_timeout_ms, limits.idle_timeout);
    read.duration(k.answer_timeout_ms, limits.answer_timeout);
    read.whole(k.connections, limits.connections);
    read.whole(k.connections_per_client, limits.connections_per_client);
    read.whole(k.history_answers, limits.history_answers);
    read.whole(k.history_answers_per_client, limits.history_answers_per_client);
    read.duration(k.handshake_timeout_ms, limits.handshake_timeout);
    read.whole(k.handshakes, limits.handshakes);
    if (limits.connections_per_client > limits.connections)
        read.fault(k.connections_per_client, "must not be more than " + read.key(k.connections) + " (" +
                                                 std::to_string(limits.connections) + ")");
    if (limits.history_answers_per_client > limits.history_answers)
        read.fault(k.history_answers_per_client, "must not be more than " + read.key(k.history_answers) + " (" +
                                                     std::to_string(limits.history_answers) + ")");
    return limits;
}

TlsFiles read_tls(const Json::Value& section, const std::string& key, std::vector<std::string>& faults)
{
    const TlsKeys& k = tls();
    tools::ConfigSection read(section, key, k.table, faults);
    TlsFiles files;
    for (auto [row, path] : {std::pair{&k.cert_file, &files.cert_file}, std::pair{&k.key_file, &files.key_file}})
        if (read.text(*row, *path) && !std::ifstream(*path)) read.fault(*row, "cannot read " + *path);
    return files;
}

bool is_loopback(const std::string& host)
{
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
           (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
}

}  // namespace gateway
