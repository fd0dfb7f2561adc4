#pragma once
// hr31vnt-gateway as a process polling hr31vnt-sim over TCP loopback, for the tests.

#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>

#include <signal.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    int poll_interval_ms = 100;
    int timeout_ms = 0;  // the line's response timeout; 0: the gateway's default
    std::string mqtt;  // the "mqtt" section's JSON; empty: none
    bool plugin_output = false;  // the plug-in's diagnostic lines on standard error
};

// hr31vnt-gateway on a configuration of the test's own (its "listen" is 127.0.0.1:0 and
// put first), started once its ready line shows the port it took.
class GatewayProcess {
public:
    // `config` holds the configuration's members after "listen", without braces.
    GatewayProcess(const TempDir& dir, const std::string& config, bool plugin_output = false)
    {
        write_file(dir.file("gateway.json"), R"({"listen":"127.0.0.1:0",)" + config + "}");
        subprocess::ProcessOptions watched;
        watched.capture_stdout = true;
        watched.capture_stderr = true;
        std::vector<std::string> argv{HR31VNT_GATEWAY, "--config", dir.file("gateway.json")};
        if (plugin_output) argv.push_back("--plugin-output");
        process_ = subprocess::ChildProcess(our_program(argv), watched);
        const auto ready = process_.read_line(20000ms);
        const std::string prefix = "ready http 127.0.0.1 ";
        if (!ready || ready->rfind(prefix, 0) != 0)
            throw std::runtime_error("the gateway did not get ready: " + process_.finish(100ms).err);
        port_ = std::stoi(ready->substr(prefix.size()));
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(std::chrono::seconds(30));
    }

    httplib::Client& client() { return *client_; }
    subprocess::ChildProcess& process() { return process_; }

    // GET `path` as JSON; null when it does not answer 200.
    Json::Value get_json(const std::string& path)
    {
        const auto res = client_->Get(path.c_str());
        if (!res || res->status != 200) return Json::Value(Json::nullValue);
        return parse_json(res->body);
    }

    // The value of the /metrics sample that starts with `series` ("name{labels}"); NaN
    // when there is none.
    double metric(const std::string& series)
    {
        const auto res = client_->Get("/metrics");
        if (!res || res->status != 200) return std::numeric_limits<double>::quiet_NaN();
        for (const std::string& line : lines_of(res->body))
            if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
        return std::numeric_limits<double>::quiet_NaN();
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

    // Stops it with SIGTERM and gives its end: its log is its standard error.
    subprocess::ProcessEnd stop()
    {
        process_.signal(SIGTERM);
        return process_.finish(10000ms);
    }

private:
    subprocess::ChildProcess process_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

// A simulator with two units (room-a at 1, room-b at 2), and a gateway polling them,
// started once its ready line shows the port it took.
class GatewayOnSim {
public:
    static constexpr const char* token = "s3cret-token";

    explicit GatewayOnSim(const GatewayOptions& options = {})
        : sim_(options.simulator), gateway_(dir_, config_text(options), options.plugin_output)
    {
    }

    httplib::Client& client() { return gateway_.client(); }
    std::string history_folder() const { return dir_.file("history"); }
    const std::string& sim_address() const { return sim_.address_text(); }
    subprocess::ChildProcess& process() { return gateway_.process(); }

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
        std::string config;
        if (options.token) {
            write_file(dir_.file("token"), std::string(token) + "\n");
            config += R"("token_file":")" + dir_.file("token") + R"(",)";
        }
        if (options.history) config += R"("history_folder":")" + history_folder() + R"(",)";
        if (!options.mqtt.empty()) config += R"("mqtt":)" + options.mqtt + ",";
        config += R"("lines":[{"name":"sim","tcp":")" + sim_.address() +
                  R"(","poll_interval_ms":)" + std::to_string(options.poll_interval_ms);
        if (options.timeout_ms > 0) config += R"(,"timeout_ms":)" + std::to_string(options.timeout_ms);
        config += R"(,"units":[{"name":"room-a","slave":1},{"name":"room-b","slave":2}]}])";
        return config;
    }

    TempDir dir_;
    struct Sim : SimulatorOnTcp {
        explicit Sim(const std::vector<std::string>& options)
            : SimulatorOnTcp(options), text(address())
        {
        }
        const std::string& address_text() const { return text; }
        std::string text;
    } sim_;
    GatewayProcess gateway_;
};

}  // namespace testing_support
