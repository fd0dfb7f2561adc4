#pragma once
// hr31vnt-fleet as a helper process on a configuration of the test's own, and its HTTP
// API through a client.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixtures/files.h"
#include "fixtures/programs.h"
#include "gateway_process.h"
#include "subprocess/child_process.h"

namespace centre_test {

using namespace std::chrono_literals;

// The centre on `config` (members after "listen", which is 127.0.0.1:0, without braces),
// written to `dir`, its log in `dir`/fleet.log (kept across restarts: each start
// appends); started once its ready line names its port. Throws std::runtime_error, with
// its log, when it does not get ready.
class CentreProcess {
public:
    CentreProcess(const fixtures::TempDir& dir, const std::string& config) : dir_(dir)
    {
        fixtures::write_file(dir.file("fleet.json"), R"({"listen":"127.0.0.1:0",)" + config + "}");
        start();
    }
    ~CentreProcess() { stop(); }

    void start()
    {
        subprocess::ProcessOptions options;
        options.capture_stdout = true;
        options.stderr_fd = ::open(dir_.file("fleet.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        process_ = subprocess::ChildProcess(
            fixtures::our_program({HR31VNT_FLEET, "--config", dir_.file("fleet.json")}), options);
        ::close(options.stderr_fd);
        // It connects and recovers in the background: ready once it listens.
        const auto ready = process_.read_line(20s);
        const std::string prefix = "ready http 127.0.0.1 ";
        if (!ready || ready->rfind(prefix, 0) != 0) {
            process_.finish(100ms);
            throw std::runtime_error("hr31vnt-fleet did not get ready: " + log());
        }
        port_ = std::stoi(ready->substr(prefix.size()));
    }
    // SIGTERM; gives its status.
    int stop()
    {
        process_.signal(SIGTERM);
        return process_.finish(10000ms).status;
    }
    bool running() { return process_.running(); }

    int port() const { return port_; }
    std::string log() const { return fixtures::read_file(dir_.file("fleet.log")); }

    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c;
    }
    Json::Value get(const std::string& path) const
    {
        httplib::Client c = client();
        const auto res = c.Get(path.c_str());
        if (!res) throw std::runtime_error("GET " + path + " failed");
        return testing_support::parse_json(res->body);
    }
    // Asks `path` every 100 ms until `holds` holds of its answer, for `within`; gives the
    // latest answer either way.
    template <typename Holds>
    Json::Value wait_for(const std::string& path, Holds holds, std::chrono::milliseconds within = 20000ms) const
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        Json::Value latest = get(path);
        while (!holds(latest) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            latest = get(path);
        }
        return latest;
    }

private:
    const fixtures::TempDir& dir_;
    subprocess::ChildProcess process_;
    int port_ = 0;
};

// The JSON "jetstream" section of a centre on `urls`, one replica unless told.
inline std::string jetstream_section(const std::vector<std::string>& urls, int replicas = 1)
{
    std::string servers;
    for (const std::string& url : urls) servers += (servers.empty() ? "\"" : ",\"") + url + "\"";
    return R"("jetstream":{"servers":[)" + servers + R"(],"replicas":)" + std::to_string(replicas) +
           R"(,"max_gib":1})";
}

}  // namespace centre_test
