#include "http_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>

#include "config_reader.h"

namespace gateway {

HttpLimits read_http_limits(const Json::Value& section, const std::string& key,
                            std::vector<std::string>& faults)
{
    tools::ConfigSection read(section, key, faults);
    HttpLimits limits;
    read.whole("request_line_bytes", limits.request_line_bytes, request_line_bytes_range);
    read.whole("field_bytes", limits.field_bytes, field_bytes_range);
    read.whole("header_bytes", limits.header_bytes, header_bytes_range);
    read.whole("header_fields", limits.header_fields, header_fields_range);
    read.whole("body_bytes", limits.body_bytes, body_bytes_range);
    read.duration("request_timeout_ms", limits.request_timeout, request_timeout_ms_range);
    read.duration("idle_timeout_ms", limits.idle_timeout, idle_timeout_ms_range);
    read.duration("answer_timeout_ms", limits.answer_timeout, answer_timeout_ms_range);
    read.whole("connections", limits.connections, connections_range);
    read.whole("connections_per_client", limits.connections_per_client, connections_per_client_range);
    if (limits.connections_per_client > limits.connections)
        read.fault("connections_per_client", "must not be more than " + read.key("connections") + " (" +
                                                 std::to_string(limits.connections) + ")");
    return limits;
}

TlsFiles read_tls(const Json::Value& section, const std::string& key, std::vector<std::string>& faults)
{
    tools::ConfigSection read(section, key, faults);
    TlsFiles files;
    for (auto [name, path] : {std::pair{"cert_file", &files.cert_file}, std::pair{"key_file", &files.key_file}})
        if (read.text(name, *path, tools::ConfigSection::Need::required) && !std::ifstream(*path))
            read.fault(name, "cannot read " + *path);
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
