#include "config.h"

#include <algorithm>

#include "config_file.h"
#include "config_reader.h"
#include "http_config.h"

namespace fleet {
namespace {

using tools::ConfigSection;
using namespace tools::key_rows;
// The key rows' kinds, not the messages' (contract.h).
using Kind = tools::ConfigKey::Kind;

constexpr tools::EndpointForm listen_form{tools::listen_port_range, std::nullopt, nullptr};
constexpr tools::Range audit_max_bytes_range{65536, 1LL << 30};
constexpr tools::Range max_units_range{1, 1 << 22};
constexpr tools::Range after_s_range{5, 7 * 24 * 3600};
constexpr tools::Range command_timeout_s_range{1, 600};
constexpr tools::Range command_expiry_s_range{1, 24 * 3600};

constexpr char open_access[] = "open";
constexpr char token_access[] = "token";

struct SiteKeys {
    const Key name{"name", Kind::form, restart, "the site's name, as its gateway's jetstream.site", "", std::nullopt,
                   required};
    const Key units{"units", Kind::array, restart, "its units' names", "none"};
    const tools::ConfigTable table{{&name, &units}, 10};
};

const SiteKeys& site_keys()
{
    static const SiteKeys keys;
    return keys;
}

struct JetStreamKeys {
    const CentreConfig d;
    const Key consumer{"consumer", Kind::form, restart,
                       "the durable consumer's name: the centre's place in the events stream, kept by the servers",
                       tools::quoted(d.consumer)};
    const tools::ConfigTable table = [this] {
        tools::ConfigTable t{jetstream_rows(), 20};
        t.keys.push_back(&consumer);
        return t;
    }();
};

const JetStreamKeys& jetstream_keys()
{
    static const JetStreamKeys keys;
    return keys;
}

struct CentreKeys {
    const CentreConfig d;
    const Key listen{"listen", Kind::form, restart,
                     "\"HOST:PORT\" to serve HTTP on; an address other machines reach takes \"tls\" or "
                     "\"insecure_http\"",
                     tools::quoted(tools::endpoint_text({d.listen_host, d.listen_port})) +
                         "; port 0: any free port, shown in the ready line"};
    const Key tls{"tls", Kind::object, restart, "HTTPS only, TLS 1.2 and later", "none: HTTP", std::nullopt, optional,
                  &gateway::tls_keys()};
    const Key insecure_http{"insecure_http", Kind::flag, restart,
                            "true: plain HTTP on an address other than loopback, tokens crossing the network in clear",
                            tools::flag_text(d.insecure_http)};
    const Key token_file{"token_file", Kind::text, restart, "file holding one token, named operator, of scope write",
                         ""};
    const Key tokens_file{"tokens_file", Kind::text, restart,
                          "file of named tokens, one a line: NAME SCOPE TOKEN, as the gateway's. With neither file "
                          "commands are off",
                          ""};
    const Key read_access{"read_access", Kind::form, restart,
                          tools::quoted(open_access) + ": the fleet and /metrics for anyone; " +
                              tools::quoted(token_access) + ": for a token of either scope (the page and /healthz "
                                                            "stay open)",
                          tools::quoted(open_access)};
    const Key audit_file{"audit_file", Kind::text, restart, "every command, one JSON line each, also in the log",
                         "none: the log alone"};
    const Key audit_max_bytes{"audit_max_bytes", Kind::whole, restart, "the audit files together",
                              number(static_cast<long long>(d.audit_max_bytes)), audit_max_bytes_range};
    const Key page_folder{"page_folder", Kind::text, restart, "the page's files", "the page installed with the program"};
    const Key http{"http", Kind::object, restart, "what the server takes from clients", "", std::nullopt, optional,
                   &gateway::http_keys()};
    const Key jetstream{"jetstream", Kind::object, restart, "the fleet's JetStream", "", std::nullopt, optional,
                        &jetstream_keys().table};
    const Key stale_after_s{"stale_after_s", Kind::whole, restart, "a unit whose latest state is older is stale",
                            number(d.fleet.stale_after.count()), after_s_range};
    const Key quiet_after_s{"quiet_after_s", Kind::whole, restart,
                            "a site with no message for longer is quiet, and shown since when",
                            number(d.fleet.quiet_after.count()), after_s_range};
    const Key max_units{"max_units", Kind::whole, restart, "the most units the centre keeps, of every site together",
                        number(d.fleet.max_units), max_units_range};
    const Key command_timeout_s{"command_timeout_s", Kind::whole, restart,
                                "how long a command's request waits for the site's result; then 504",
                                number(d.command_timeout.count()), command_timeout_s_range};
    const Key command_expiry_s{"command_expiry_s", Kind::whole, restart,
                               "how long after it was asked a site may carry a command out; later it refuses it",
                               number(d.command_expiry.count()), command_expiry_s_range};
    const Key sites{"sites", Kind::array, restart, "the sites to expect, heard from or not, each", "none",
                    std::nullopt, optional, &site_keys().table};
    const tools::ConfigTable table{{&listen, &tls, &insecure_http, &token_file, &tokens_file, &read_access,
                                    &audit_file, &audit_max_bytes, &page_folder, &http, &jetstream, &stale_after_s,
                                    &quiet_after_s, &max_units, &command_timeout_s, &command_expiry_s, &sites}};
};

const CentreKeys& keys()
{
    static const CentreKeys keys;
    return keys;
}

tools::Parsed<bool> parse_read_access(const std::string& text)
{
    if (text == open_access || text == token_access) return tools::Parsed<bool>::good(text == token_access);
    return tools::Parsed<bool>::broken("must be " + tools::quoted(open_access) + " or " + tools::quoted(token_access));
}

// Each a name, none twice; a fault named by its place otherwise.
std::vector<std::string> read_names(const Json::Value& names, const std::string& key, std::vector<std::string>& faults)
{
    std::vector<std::string> read;
    if (!names.isArray()) {
        faults.push_back(key + ": must be an array of names");
        return read;
    }
    for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
        const std::string where = key + "[" + std::to_string(i) + "]: ";
        const std::string name = names[i].isString() ? names[i].asString() : std::string();
        if (!tools::usable_name(name))
            faults.push_back(where + tools::name_rule());
        else if (std::find(read.begin(), read.end(), name) != read.end())
            faults.push_back(where + name + " is given twice");
        else
            read.push_back(name);
    }
    return read;
}

std::vector<ExpectedSite> read_sites(const Json::Value& sites, const std::string& key, std::vector<std::string>& faults)
{
    std::vector<ExpectedSite> read;
    if (!sites.isArray()) {
        faults.push_back(key + ": must be an array of sites");
        return read;
    }
    const SiteKeys& k = site_keys();
    for (Json::ArrayIndex i = 0; i < sites.size(); ++i) {
        ConfigSection site(sites[i], key + "[" + std::to_string(i) + "]", k.table, faults);
        ExpectedSite expected;
        if (!site.setting(k.name, expected.name, tools::parse_name)) continue;
        if (const Json::Value* units = site.member(k.units)) expected.units = read_names(*units, site.key(k.units), faults);
        for (const ExpectedSite& other : read)
            if (other.name == expected.name) site.fault(k.name, expected.name + " is given twice");
        read.push_back(std::move(expected));
    }
    return read;
}

}  // namespace

const tools::ConfigTable& config_keys() { return keys().table; }

CentreConfig parse_config(const Json::Value& root, std::vector<std::string>& errors)
{
    const CentreKeys& k = keys();
    CentreConfig config;
    ConfigSection top(root, "", k.table, errors);
    if (!root.isObject()) return config;

    tools::Endpoint listen;
    if (top.setting(k.listen, listen, [](const std::string& text) { return tools::parse_endpoint(text, listen_form); })) {
        config.listen_host = listen.host;
        config.listen_port = listen.port;
    }
    if (const Json::Value* tls = top.member(k.tls)) config.tls = gateway::read_tls(*tls, top.key(k.tls), errors);
    top.flag(k.insecure_http, config.insecure_http);
    if (!config.tls && !config.insecure_http && !gateway::is_loopback(config.listen_host))
        top.fault(k.listen, "\"" + config.listen_host + "\" is no loopback address: serving it takes \"" + k.tls.name +
                                "\", or \"" + k.insecure_http.name +
                                "\": true to send tokens over the network in clear");
    top.text(k.token_file, config.token_file);
    top.text(k.tokens_file, config.tokens_file);
    if (top.setting(k.read_access, config.reads_need_token, parse_read_access) && config.reads_need_token &&
        config.token_file.empty() && config.tokens_file.empty())
        top.fault(k.read_access, tools::quoted(token_access) + " takes " + k.tokens_file.name + " or " +
                                     k.token_file.name);
    top.text(k.audit_file, config.audit_file);
    top.whole(k.audit_max_bytes, config.audit_max_bytes);
    top.text(k.page_folder, config.page_folder);
    if (const Json::Value* http = top.member(k.http)) config.http = gateway::read_http_limits(*http, top.key(k.http), errors);
    if (const Json::Value* jetstream = top.member(k.jetstream)) {
        const JetStreamKeys& j = jetstream_keys();
        ConfigSection section(*jetstream, top.key(k.jetstream), j.table, errors);
        read_jetstream(section, config.jetstream);
        section.setting(j.consumer, config.consumer, tools::parse_name);
    }
    top.duration(k.stale_after_s, config.fleet.stale_after);
    top.duration(k.quiet_after_s, config.fleet.quiet_after);
    top.whole(k.max_units, config.fleet.max_units);
    top.duration(k.command_timeout_s, config.command_timeout);
    top.duration(k.command_expiry_s, config.command_expiry);
    if (config.command_timeout >= std::chrono::duration_cast<std::chrono::seconds>(config.http.answer_timeout))
        top.fault(k.command_timeout_s, "must be shorter than http.answer_timeout_ms (" +
                                           std::to_string(config.http.answer_timeout.count()) + ")");
    if (const Json::Value* sites = top.member(k.sites)) config.fleet.expected = read_sites(*sites, top.key(k.sites), errors);
    std::size_t expected_units = 0;
    for (const ExpectedSite& site : config.fleet.expected) expected_units += site.units.size();
    if (expected_units > config.fleet.max_units)
        top.fault(k.sites, "expects " + std::to_string(expected_units) + " units, more than max_units (" +
                               std::to_string(config.fleet.max_units) + ")");
    return config;
}

CentreConfig load_config(const std::string& path, std::vector<std::string>& errors)
{
    const std::optional<Json::Value> root = tools::read_config_file(path, errors);
    return root ? parse_config(*root, errors) : CentreConfig{};
}

}  // namespace fleet
