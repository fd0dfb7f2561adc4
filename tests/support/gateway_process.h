#pragma once
// hr31vnt-gateway as a process polling hr31vnt-sim over TCP loopback, for the tests.

#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/gateway_process.h"
#include "fixtures/prometheus_text.h"
#include "fixtures/simulator.h"
#include "processes.h"

namespace testing_support {

inline Json::Value parse_json(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string why;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &why)) return Json::Value(Json::nullValue);
    return value;
}

struct GatewayOptions {
    std::vector<std::string> simulator{"--slaves", "1,2", "--static"};
    bool token = true;
    bool history = false;
    std::string history_folder;  // with history: where it goes (empty: a folder of the test's own)
    int poll_interval_ms = 100;
    int timeout_ms = 0;  // the line's response timeout; 0: the gateway's default
    std::string mqtt;  // the "mqtt" section's JSON; empty: none
    bool plugin_output = false;  // the plug-in's diagnostic lines on standard error
    std::string config;  // more members of the configuration: "KEY":VALUE, each with a comma after it
    std::string line;    // more members of the line: "KEY":VALUE, each with a comma after it
    // HTTPS: the gateway's certificate and key, and the CA its client checks them by.
    struct Tls {
        std::string cert_file;
        std::string key_file;
        std::string ca_file;
    };
    std::optional<Tls> tls;
    std::string bearer;  // a token the gateway's client sends with every request; empty: none
};

// How the test's client reaches the gateway: HTTPS checked by `ca_file` when it is set,
// and a bearer token with every request when one is given.
struct ClientOptions {
    std::string ca_file;  // empty: plain HTTP
    std::string bearer;
};

// hr31vnt-gateway (fixtures::GatewayProcess) with an HTTP client of the test's own, and
// what the tests ask it for.
class GatewayUnderTest : public fixtures::GatewayProcess {
public:
    // `config` holds the configuration's members after "listen", without braces.
    GatewayUnderTest(const fixtures::TempDir& dir, const std::string& config, bool plugin_output = false,
                     const ClientOptions& client = {})
        : fixtures::GatewayProcess(dir, config, {!client.ca_file.empty(), plugin_output, {}})
    {
        const std::string scheme = client.ca_file.empty() ? "http" : "https";
        client_ = std::make_unique<httplib::Client>(scheme + "://127.0.0.1:" + std::to_string(port()));
        if (!client.ca_file.empty()) {
            client_->set_ca_cert_path(client.ca_file.c_str());
            client_->enable_server_certificate_verification(true);
        }
        client_->set_read_timeout(std::chrono::seconds(30));
        if (!client.bearer.empty()) client_->set_bearer_token_auth(client.bearer.c_str());
    }

    httplib::Client& client() { return *client_; }

    // GET `path` as JSON; null when it does not answer 200.
    Json::Value get_json(const std::string& path)
    {
        const auto res = client_->Get(path.c_str());
        if (!res || res->status != 200) return Json::Value(Json::nullValue);
        return parse_json(res->body);
    }

    // The value of the /metrics sample of `series` ("name{labels}"); NaN when there is none.
    double metric(const std::string& series)
    {
        const auto res = client_->Get("/metrics");
        if (!res || res->status != 200) return std::numeric_limits<double>::quiet_NaN();
        return fixtures::series_value(res->body, series);
    }

    // Waits until `ready(units)` holds for the units of /api/units; false when that takes
    // too long.
    template <typename Ready>
    bool wait_for_units(Ready ready, std::chrono::milliseconds within = 10000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            const Json::Value units = get_json("/api/units")["units"];
            if (units.isArray() && ready(units)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::unique_ptr<httplib::Client> client_;
};

// A simulator with two units (room-a at 1, room-b at 2), which logs every request it
// gets (unit_writes()), and a gateway polling them, started once its ready line shows the
// port it took.
class GatewayOnSim {
public:
    static constexpr const char* token = "s3cret-token";

    explicit GatewayOnSim(const GatewayOptions& options = {})
        : history_folder_(options.history_folder.empty() ? dir_.file("history") : options.history_folder),
          unit_log_(::open(dir_.file("unit.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
          sim_(options.simulator, unit_log_),
          gateway_(dir_, config_text(options), options.plugin_output,
                   {options.tls ? options.tls->ca_file : std::string(), options.bearer})
    {
        ::close(unit_log_);  // the simulator has its own
    }

    httplib::Client& client() { return gateway_.client(); }
    const std::string& history_folder() const { return history_folder_; }
    const std::string& sim_address() const { return sim_.address_text(); }
    subprocess::ChildProcess& process() { return gateway_.process(); }
    int port() const { return gateway_.port(); }
    GatewayUnderTest& gateway() { return gateway_; }
    const std::string& folder() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // The writes the simulated units were sent, as they logged them ("cycle 3: write to
    // register 1"), in the order they came.
    std::vector<std::string> unit_writes() const
    {
        std::vector<std::string> writes;
        for (const std::string& line : lines_of(fixtures::read_file(dir_.file("unit.log"))))
            if (contains(line, ": write")) writes.push_back(line.substr(line.find("cycle")));
        return writes;
    }

    // Waits until every unit has a record; false when that takes too long.
    bool wait_for_records(std::chrono::milliseconds within = 10000ms)
    {
        return gateway_.wait_for_units(
            [](const Json::Value& units) {
                bool all = units.size() == 2;
                for (const Json::Value& u : units) all = all && u["data_age"].isNumeric();
                return all;
            },
            within);
    }

    // POSTs `body` to /api/units/UNIT/KIND with the token, or with `authorization`.
    httplib::Result post(const std::string& path, const std::string& body,
                         std::optional<std::string> authorization = std::nullopt)
    {
        httplib::Headers headers;
        headers.emplace("Authorization", authorization.value_or(std::string("Bearer ") + token));
        return client().Post(path.c_str(), headers, body, "application/json");
    }

private:
    std::string config_text(const GatewayOptions& options) const
    {
        std::string config = options.config;
        if (options.token) {
            fixtures::write_file(dir_.file("token"), std::string(token) + "\n");
            config += R"("token_file":")" + dir_.file("token") + R"(",)";
        }
        if (options.history) config += R"("history_folder":")" + history_folder() + R"(",)";
        if (options.tls)
            config += R"("tls":{"cert_file":")" + options.tls->cert_file + R"(","key_file":")" +
                      options.tls->key_file + R"("},)";
        if (!options.mqtt.empty()) config += R"("mqtt":)" + options.mqtt + ",";
        config += R"("lines":[{"name":"sim","tcp":")" + sim_.address() +
                  R"(","poll_interval_ms":)" + std::to_string(options.poll_interval_ms);
        if (options.timeout_ms > 0) config += R"(,"timeout_ms":)" + std::to_string(options.timeout_ms);
        config += "," + options.line;
        config += R"("units":[{"name":"room-a","slave":1},{"name":"room-b","slave":2}]}])";
        return config;
    }

    static subprocess::ProcessOptions logging_to(int fd)
    {
        subprocess::ProcessOptions process;
        process.stderr_fd = fd;
        return process;
    }

    fixtures::TempDir dir_;
    std::string history_folder_;
    int unit_log_;  // where the simulator logs every request
    struct Sim : fixtures::SimulatorOnTcp {
        Sim(std::vector<std::string> options, int log)
            : fixtures::SimulatorOnTcp((options.push_back("--verbose"), options), "--tcp", logging_to(log)),
              text(address())
        {
        }
        const std::string& address_text() const { return text; }
        std::string text;
    } sim_;
    GatewayUnderTest gateway_;
};

}  // namespace testing_support
