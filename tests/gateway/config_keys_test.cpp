// The gateway's configuration keys, each one row of its section's table, held to what
// reads them, to --help and to what a reload does with them.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/writer.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <variant>

#include "api/http_api.h"
#include "config.h"
#include "fixtures/files.h"
#include "fixtures/programs.h"
#include "gateway.h"
#include "http/server.h"
#include "json_text.h"
#include "line_config.h"
#include "peers.h"
#include "processes.h"
#include "reload.h"
#include "test_pki.h"

namespace {

using namespace fixtures;
using namespace testing_support;
using tools::ConfigKey;
using tools::ConfigTable;

std::string text_of(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Every table of the configuration, each once, the top level first.
std::vector<const ConfigTable*> all_tables()
{
    std::vector<const ConfigTable*> tables{&gateway::config_keys()};
    for (std::size_t t = 0; t < tables.size(); ++t)
        for (const ConfigKey* key : tables[t]->keys)
            if (key->keys != nullptr) tables.push_back(key->keys);
    return tables;
}

// A key's place in a configuration: member names and array positions from the top.
using Path = std::vector<std::variant<std::string, Json::ArrayIndex>>;

std::string path_text(const Path& path)
{
    std::string text;
    for (const auto& step : path)
        text += std::holds_alternative<std::string>(step)
                    ? (text.empty() ? "" : ".") + std::get<std::string>(step)
                    : "[" + std::to_string(std::get<Json::ArrayIndex>(step)) + "]";
    return text;
}

Json::Value& at(Json::Value& root, const Path& path)
{
    Json::Value* value = &root;
    for (const auto& step : path)
        value = std::holds_alternative<std::string>(step) ? &(*value)[std::get<std::string>(step)]
                                                          : &(*value)[std::get<Json::ArrayIndex>(step)];
    return *value;
}

// A key given in a configuration: a value, or a section of keys given in turn.
struct Given {
    Path path;
    const ConfigKey* key;
    const ConfigKey* top;  // the key of the top level it is under, or itself
    bool section;
};

void keys_given(const ConfigTable& table, const Json::Value& section, const Path& path, const ConfigKey* top,
                std::vector<Given>& given)
{
    for (const ConfigKey* key : table.keys) {
        if (!section.isMember(key->name)) continue;
        Path here = path;
        here.emplace_back(key->name);
        const ConfigKey* under = top != nullptr ? top : key;
        const Json::Value& value = section[key->name];
        given.push_back({here, key, under, key->keys != nullptr});
        if (key->keys != nullptr && key->kind == ConfigKey::Kind::object) {
            keys_given(*key->keys, value, here, under, given);
        } else if (key->keys != nullptr && key->kind == ConfigKey::Kind::array) {
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                Path item = here;
                item.emplace_back(i);
                keys_given(*key->keys, value[i], item, under, given);
            }
        }
    }
}

std::vector<Given> keys_given(const Json::Value& config)
{
    std::vector<Given> given;
    keys_given(gateway::config_keys(), config, {}, nullptr, given);
    return given;
}

// Configurations that together give every key a value, with the files they name, each
// as the gateway takes it (the certificate and its key a pair); and for each value another
// one the reader takes too: a whole number one more (one less at the top of its range), a
// flag the other way, a text or an array's texts ending in "2" (whose files are there as
// well, the certificate's and key's copies of the first), and what `other` gives for the
// rest.
class EveryKey {
public:
    EveryKey()
    {
        // The reader takes any file; the reload, which loads the pair, needs openssl's.
        std::optional<TestPki> pki;
        if (!missing_program("openssl", "openssl")) pki.emplace();
        for (const std::string suffix : {"", "2"}) {
            write_file(dir.file("token" + suffix), std::string(24, suffix.empty() ? 'a' : 'b') + "\n");
            write_file(dir.file("tokens" + suffix), "viewer read " + std::string(24, suffix.empty() ? 'c' : 'd') + "\n");
            write_file(dir.file("password" + suffix), "secret\n");
            write_file(dir.file("ca" + suffix), "");
            write_file(dir.file("cert" + suffix), pki ? read_file(pki->server_cert()) : "");
            write_file(dir.file("key" + suffix), pki ? read_file(pki->server_key()) : "");
            std::filesystem::create_directory(dir.file("state" + suffix));  // the outbox's
        }
        const std::string d = dir.path();
        configs.push_back(parse_json(R"({
            "listen": "127.0.0.1:1", "insecure_http": false, "plugin": ")" HR31VNT_PLUGIN_PATH R"(",
            "tls": {"cert_file": ")" + d + R"(/cert", "key_file": ")" + d + R"(/key"},
            "token_file": ")" + d + R"(/token", "tokens_file": ")" + d + R"(/tokens", "read_access": "open",
            "audit_file": ")" + d + R"(/audit", "audit_max_bytes": 8388608, "history_folder": ")" + d + R"(/history",
            "state_folder": ")" + d + R"(/state", "retention_days": 7, "page_folder": ")" + d + R"(/page",
            "write_deadline_ms": 10000,
            "http": {"request_line_bytes": 8192, "field_bytes": 8192, "header_bytes": 32768, "header_fields": 100,
                     "body_bytes": 4096, "request_timeout_ms": 10000, "idle_timeout_ms": 10000,
                     "answer_timeout_ms": 30000, "connections": 512, "connections_per_client": 64,
                     "history_answers": 32, "history_answers_per_client": 4, "handshake_timeout_ms": 5000,
                     "handshakes": 32},
            "mqtt": {"host": "localhost", "port": 1883, "client_id": "gw", "prefix": "hr31vnt",
                     "discovery_prefix": "homeassistant", "status_topic": "homeassistant/status",
                     "area": "Hall 1", "manufacturer": "ACME", "username": "gw", "password_file": ")" + d + R"(/password",
                     "ca_file": ")" + d + R"(/ca", "commands": false, "protocol": "5", "keepalive_seconds": 30,
                     "reconnect_max_seconds": 30, "session_expiry_seconds": 86400, "message_expiry_seconds": 0,
                     "outbox_mb": 64, "outbox": "all", "outbox_sync_seconds": 5},
            "lines": [
              {"name": "serial", "rtu": {"device": "/dev/ttyS0", "baud": 9600, "parity": "N", "data_bits": 8,
                                         "stop_bits": 1},
               "timeout_ms": 300, "settle_ms": 40, "pause_ms": 20, "local_echo": true,
               "rs485": {"mode": "rts", "rts_delay_us": 300}, "retries": 2, "offline_after": 5,
               "offline_retry_s": 30, "poll_interval_ms": 2000, "stale_after_s": 40,
               "units": [{"name": "a", "slave": 1, "device_id": 10, "pause_ms": 20, "offline_after": 2,
                          "offline_retry_s": 10, "stale_after_s": 5, "config": {"appSetting": {"b_mode": 1}}},
                         {"name": "b", "slave": 3, "device_id": 20}]},
              {"name": "modbus-tcp", "tcp": "127.0.0.1:1", "connect_pause_ms": 50,
               "units": [{"name": "c", "slave": 5, "device_id": 30}]},
              {"name": "device-server", "rtu_over_tcp": "127.0.0.1:3",
               "units": [{"name": "d", "slave": 7, "device_id": 40}]}]})"));
        // Brokers as a list, in place of "host" and "port".
        configs.push_back(parse_json(R"({"plugin": ")" HR31VNT_PLUGIN_PATH R"(", "mqtt": {"hosts": ["a:1", "b:2"]},
            "lines": [{"tcp": "127.0.0.1:1", "units": [{"name": "a", "slave": 1}]}]})"));
    }

    Json::Value other(const Given& given, const Json::Value& value) const
    {
        const std::map<std::string, std::string> others = {
            {R"("N")", R"("E")"}, {R"("rts")", R"("kernel")"}, {R"("open")", R"("token")"},
            {R"("5")", R"("3.1.1")"}, {R"("all")", R"("latest")"},
            {R"({"appSetting":{"b_mode":1}})", R"({"appSetting":{"b_mode":0}})"}};
        const auto listed = others.find(text_of(value));
        if (listed != others.end()) return parse_json(listed->second);
        if (value.isBool()) return !value.asBool();
        if (value.isInt64()) {
            const long long n = value.asInt64();
            return Json::Int64(given.key->range && n == given.key->range->high ? n - 1 : n + 1);
        }
        if (value.isString()) return value.asString() + "2";
        Json::Value texts(Json::arrayValue);
        for (const Json::Value& text : value) texts.append(text.asString() + "2");
        return texts;
    }

    const TempDir dir;
    std::vector<Json::Value> configs;
};

// Every key the reader takes is one row of its section's table: no two rows of a section
// share a name, configurations giving every row's key are read without a fault (a key
// the reader did not read would be an unknown one), and a key of no row is unknown.
TEST(ConfigKeys, EveryKeyTheReaderTakesIsOneRow)
{
    for (const ConfigTable* table : all_tables()) {
        std::set<std::string> names;
        for (const ConfigKey* key : table->keys) EXPECT_TRUE(names.insert(key->name).second) << key->name;
    }
    const EveryKey every;
    std::set<const ConfigKey*> given;
    for (const Json::Value& config : every.configs) {
        std::vector<std::string> errors;
        gateway::parse_config(config, errors);
        EXPECT_EQ(errors, std::vector<std::string>{}) << text_of(config);
        for (const Given& g : keys_given(config)) given.insert(g.key);
    }
    for (const ConfigTable* table : all_tables())
        for (const ConfigKey* key : table->keys) EXPECT_EQ(given.count(key), 1u) << key->name << " is given nowhere";

    Json::Value unknown = every.configs[1];
    unknown["lines"][0]["units"][0]["colour"] = "red";
    std::vector<std::string> errors;
    gateway::parse_config(unknown, errors);
    EXPECT_EQ(errors, std::vector<std::string>{"lines[0].units[0].colour: unknown key"});
}

// --help lists every row of every table under the key holding its section, two columns
// further in, and names as waiting for a restart exactly the keys marked so.
TEST(ConfigKeys, HelpListsEveryRowAndWhatTakesARestart)
{
    const auto end = run(our_program({HR31VNT_GATEWAY, "--help"}));
    ASSERT_EQ(end.status, 0);
    const std::vector<std::string> lines = lines_of(end.out);
    // Each row found after the one before it in the table, or below its section's key.
    std::size_t from = 0;
    const auto find_rows = [&](const auto& self, const ConfigTable& table, std::size_t indent) -> void {
        for (const ConfigKey* key : table.keys) {
            const std::string start = std::string(indent, ' ') + key->name;
            std::size_t at = from;
            while (at < lines.size() && lines[at] != start && lines[at].rfind(start + " ", 0) != 0) ++at;
            ASSERT_LT(at, lines.size()) << start << " is not in the help after line " << from;
            from = at + 1;
            if (key->keys != nullptr) self(self, *key->keys, indent + 2);
        }
    };
    find_rows(find_rows, gateway::config_keys(), 2);

    std::string help;
    for (const std::string& line : lines) help += line + " ";
    const std::size_t begin = help.find("a change to ");
    const std::size_t finish = help.find(" waits for a restart");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(finish, std::string::npos);
    std::string named = help.substr(begin + 12, finish - begin - 12);
    for (char& c : named)
        if (c == ',') c = ' ';
    std::set<std::string> waiting;
    std::istringstream words(named);
    for (std::string word; words >> word;)
        if (word != "or") waiting.insert(word);
    std::set<std::string> marked;
    for (const ConfigKey* key : gateway::config_keys().keys)
        if (key->reload == ConfigKey::Reload::restart) marked.insert(key->name);
    EXPECT_EQ(waiting, marked);
}

// What the gateway logs (on standard error) while `work` runs.
template <typename Work>
std::string logged(Work work)
{
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    work();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// The lines a reload's log line names as polling on.
std::set<std::string> lines_kept(const std::string& log)
{
    const std::string start = "; lines polling on: ";
    const std::size_t at = log.find(start);
    if (at == std::string::npos) return {};
    std::set<std::string> names;
    std::istringstream list(log.substr(at + start.size(), log.find_first_of(";\n", at + 1) - at - start.size()));
    for (std::string name; std::getline(list >> std::ws, name, ',');) names.insert(name);
    return names;
}

// A request's status, with `token` as its Bearer token unless empty; its body in `body`.
int status_of(httplib::Client& client, const std::string& path, const std::string& token, std::string* body = nullptr)
{
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const auto res = client.Get(path, headers);
    if (res && body != nullptr) *body = res->body;
    return res ? res->status : -1;
}

// A reload takes a new value of each key a row marks so, and leaves each other for a
// restart, naming its key of the top level in the report: every key of every section,
// each changed alone in a configuration giving every key, on a gateway whose lines are
// not started, through the reload of SIGHUP. A line whose key changed is started anew
// and the others poll on; the API's own keys answer as their new values say.
TEST(ConfigKeys, AReloadLeavesForARestartExactlyTheKeysMarkedSo)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    const EveryKey every;
    const std::string file = every.dir.file("gateway.json");
    for (const std::string page : {"page", "page2"}) {
        std::filesystem::create_directory(every.dir.file(page));
        write_file(every.dir.file(page + "/index.html"), page);
    }
    const std::string operator2(24, 'b');  // the tokens of token2 and tokens2
    const std::string viewer2(24, 'd');
    // How each key of the top level that a reload takes is seen to be taken: by what the
    // API answers; the lines by the lines started anew. The write deadline shows only in
    // the writes it refuses (the doors' tests).
    const std::map<std::string, std::function<bool(httplib::Client&)>> taken = {
        {"lines", nullptr},
        {"write_deadline_ms", nullptr},
        // A token of scope write is let in, one of scope read is known, but refused.
        {"token_file", [&](httplib::Client& c) { return status_of(c, "/api/audit", operator2) == 200; }},
        {"tokens_file", [&](httplib::Client& c) { return status_of(c, "/api/audit", viewer2) == 403; }},
        {"read_access", [](httplib::Client& c) { return status_of(c, "/api/units", "") == 401; }},
        {"page_folder",
         [](httplib::Client& c) {
             std::string body;
             return status_of(c, "/", "", &body) == 200 && body == "page2";
         }},
    };
    for (const ConfigKey* key : gateway::config_keys().keys) {
        if (key->reload == ConfigKey::Reload::takes) {
            EXPECT_EQ(taken.count(key->name), 1u) << "nothing here shows " << key->name << " taken by a reload";
        }
    }
    for (const Json::Value& config : every.configs) {
        std::vector<std::string> errors;
        const gateway::GatewayConfig running = gateway::parse_config(config, errors);
        ASSERT_EQ(errors, std::vector<std::string>{});
        std::set<std::string> line_names;
        for (const gateway::LineConfig& line : running.lines) line_names.insert(line.name);
        gateway::Gateway service(running);
        gateway::HttpServer server(running.http, std::nullopt);
        gateway::HttpApi api(service, gateway::api_settings(running, errors));
        ASSERT_EQ(errors, std::vector<std::string>{});
        api.install(server);
        httplib::Client client("127.0.0.1", server.listen("127.0.0.1", 0));
        server.start();
        gateway::Reload reload(file, running);
        for (const Given& given : keys_given(config)) {
            if (given.section) continue;  // changed by its keys
            Json::Value changed = config;
            Json::Value& value = at(changed, given.path);
            value = every.other(given, value);
            const std::string what = path_text(given.path) + " = " + text_of(value);
            const auto probe = taken.find(given.key->name);
            const bool probed = given.top == given.key && probe != taken.end() && probe->second;
            if (probed) {
                EXPECT_FALSE(probe->second(client)) << what;
            }

            write_file(file, text_of(changed));
            gateway::ReloadReport report;
            const std::string log = logged([&] { report = reload(service, api); });
            EXPECT_TRUE(report.applied) << what << ": " << (report.faults.empty() ? "" : report.faults.front());
            // Each key by its own row; the report names the key of the top level.
            const std::vector<std::string> restart_needed =
                given.key->reload == ConfigKey::Reload::restart ? std::vector<std::string>{given.top->name}
                                                                 : std::vector<std::string>{};
            EXPECT_EQ(report.restart_needed, restart_needed) << what;
            std::set<std::string> kept = line_names;
            if (given.top->keys == &gateway::line_keys())
                kept.erase(running.lines[std::get<Json::ArrayIndex>(given.path[1])].name);
            EXPECT_EQ(lines_kept(log), kept) << what << "\n" << log;
            if (probed) {
                EXPECT_TRUE(probe->second(client)) << what;
            }

            // Back to the start for the next key.
            write_file(file, text_of(config));
            logged([&] { EXPECT_TRUE(reload(service, api).applied); });
        }
        server.stop();
    }
}

}  // namespace
