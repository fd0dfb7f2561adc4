// A reload of the gateway's configuration while it polls and serves: in the process (the
// Gateway, its HTTP server and API, hr31vnt-sim over TCP loopback), so that the
// ThreadSanitizer run sees the lines, the HTTP threads and the reload meet.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/reader.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "config.h"
#include "fixtures/simulator.h"
#include "gateway.h"
#include "api/http_api.h"
#include "http/server.h"

namespace {

using namespace fixtures;
using Clock = std::chrono::steady_clock;

constexpr int lines = 4;
constexpr int units_per_line = 8;
constexpr int poll_ms = 100;

// Four simulated lines of eight units each, u-L-S for the unit at slave S of line L.
struct Site {
    Site()
    {
        for (int l = 0; l < lines; ++l) sims.emplace_back(std::vector<std::string>{"--slaves", "1-9", "--static"});
    }

    // Every line at `poll_ms`, but those in `slow`; units left out by `without`.
    gateway::GatewayConfig config(const std::vector<int>& slow = {}, const std::string& without = "",
                                  const std::string& with_on_4 = "") const
    {
        std::string text = R"({"plugin":")" HR31VNT_PLUGIN_PATH R"(","lines":[)";
        for (int l = 1; l <= lines; ++l) {
            const bool is_slow = std::find(slow.begin(), slow.end(), l) != slow.end();
            text += std::string(l > 1 ? "," : "") + R"({"name":"line-)" + std::to_string(l) + R"(","tcp":")" +
                    sims[l - 1].address() + R"(","poll_interval_ms":)" + std::to_string(is_slow ? 1000 : poll_ms) +
                    R"(,"units":[)";
            bool first = true;
            for (int s = 1; s <= units_per_line; ++s) {
                const std::string name = "u-" + std::to_string(l) + "-" + std::to_string(s);
                if (name == without) continue;
                text += std::string(first ? "" : ",") + R"({"name":")" + name + R"(","slave":)" + std::to_string(s) +
                        R"(,"device_id":)" + std::to_string(l * 100 + s) + "}";
                first = false;
            }
            if (l == 4 && !with_on_4.empty()) text += R"(,{"name":")" + with_on_4 + R"(","slave":9,"device_id":499})";
            text += "]}";
        }
        text += "]}";
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::istringstream in(text);
        std::string why;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &why)) << why;
        std::vector<std::string> errors;
        gateway::GatewayConfig config = gateway::parse_config(root, errors);
        EXPECT_TRUE(errors.empty()) << errors.front();
        return config;
    }

    std::vector<SimulatorOnTcp> sims;
};

// 100 requests a second on one kept-alive connection, taking turns through the unit
// list, a document, the metrics and /healthz, each one's status kept.
class Load {
public:
    explicit Load(int port)
        : thread_([this, port] {
              httplib::Client client("127.0.0.1", port);
              client.set_keep_alive(true);
              client.set_read_timeout(std::chrono::seconds(10));
              const char* const paths[] = {"/api/units", "/api/units/u-1-1", "/metrics", "/healthz"};
              auto next = Clock::now();
              for (std::size_t i = 0; !done_; ++i) {
                  const auto res = client.Get(paths[i % 4]);
                  ++sent;
                  if (res && res->status == 200) ++answered;
                  next += std::chrono::milliseconds(10);
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }
    ~Load() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::uint64_t cycles_of(const gateway::Gateway& g, const std::string& unit)
{
    const auto roster = g.roster();
    const auto found = roster->find_unit(unit);
    return found ? roster->snapshot(*found)->cycles : 0;
}

// The window after the reload.
constexpr std::chrono::milliseconds window{1500};

// A kept line's stretch without a new cycle, at most: ten poll intervals, a second. A
// line held by the reload for a second crosses it; a loaded machine (a sanitizer build,
// the suite run in parallel) slows a round to a third of that.
constexpr auto longest_stretch = 10 * std::chrono::milliseconds(poll_ms);

// A unit's cycle count sampled every 10 ms while it lives, each sample with its time.
class CycleSamples {
public:
    CycleSamples(const gateway::Gateway& g, std::string unit)
        : thread_([this, &g, unit = std::move(unit)] {
              while (!done_) {
                  const std::uint64_t cycles = cycles_of(g, unit);
                  {
                      const std::lock_guard<std::mutex> lock(mutex_);
                      samples_.push_back({Clock::now(), cycles});
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    ~CycleSamples() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // A sample below one before it: the count started again.
    bool went_back() const
    {
        for (std::size_t i = 1; i < samples_.size(); ++i)
            if (samples_[i].cycles < samples_[i - 1].cycles) return true;
        return false;
    }
    // The longest time from one new count to the next, or to the last sample.
    Clock::duration longest_without_a_cycle() const
    {
        Clock::duration longest{};
        if (samples_.empty()) return longest;
        Clock::time_point since = samples_.front().at;
        for (std::size_t i = 1; i < samples_.size(); ++i) {
            longest = std::max(longest, samples_[i].at - since);
            if (samples_[i].cycles != samples_[i - 1].cycles) since = samples_[i].at;
        }
        return longest;
    }

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t cycles;
    };
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Under load (32 units polled, 100 requests a second), a reload that changes two lines
// keeps the other two polling on the same runtime line: their units' cycle counts go on
// without a reset and with no stretch without a cycle longer than `longest_stretch`; the
// changed lines start anew, a unit removed leaves and one added comes, and every request
// is answered. How many cycles a reload costs the kept lines is reload_bench's figure.
TEST(GatewayReload, UnchangedLinesPollOnWhileChangedOnesStartAnewUnderLoad)
{
    const Site site;
    const gateway::GatewayConfig first = site.config();
    gateway::Gateway g(first);
    gateway::HttpServer server(first.http, std::nullopt);
    gateway::HttpApi api(g, {});
    api.install(server);
    const int port = server.listen("127.0.0.1", 0);
    server.start();
    g.start();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (cycles_of(g, "u-4-8") < 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Load load(port);
    CycleSamples kept_samples(g, "u-1-1");
    CycleSamples also_kept_samples(g, "u-2-8");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before_time = Clock::now();
    const std::uint64_t kept_before = cycles_of(g, "u-1-1");
    const std::uint64_t also_kept_before = cycles_of(g, "u-2-8");
    const std::uint64_t changed_before = cycles_of(g, "u-3-1");
    const gateway::Gateway::ReloadChanges changes = g.reload(site.config({4}, "u-3-8", "u-4-9"));
    // Right after the reload a line started anew has made a cycle or two: a kept one has
    // counted on from where it was.
    const std::uint64_t kept_over = cycles_of(g, "u-1-1");
    const std::uint64_t also_kept_over = cycles_of(g, "u-2-8");
    // The window, and 150 requests at least: a build under a sanitizer answers fewer
    // than 100 a second.
    const auto longest = before_time + std::chrono::seconds(30);
    while ((Clock::now() < before_time + window || load.sent.load() < 150) && Clock::now() < longest)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t kept_after = cycles_of(g, "u-1-1");
    const std::uint64_t also_kept_after = cycles_of(g, "u-2-8");
    load.stop();
    kept_samples.stop();
    also_kept_samples.stop();

    EXPECT_EQ(changes.lines_kept, (std::vector<std::string>{"line-1", "line-2"}));
    EXPECT_EQ(changes.lines_restarted, (std::vector<std::string>{"line-3", "line-4"}));
    EXPECT_EQ(changes.units_removed, std::vector<std::string>{"u-3-8"});
    EXPECT_EQ(changes.units_added, std::vector<std::string>{"u-4-9"});
    EXPECT_GE(kept_over, kept_before);
    EXPECT_GE(also_kept_over, also_kept_before);
    EXPECT_GT(kept_after, kept_over);
    EXPECT_GT(also_kept_after, also_kept_over);
    EXPECT_FALSE(kept_samples.went_back());
    EXPECT_FALSE(also_kept_samples.went_back());
    EXPECT_LT(kept_samples.longest_without_a_cycle(), longest_stretch);
    EXPECT_LT(also_kept_samples.longest_without_a_cycle(), longest_stretch);
    // A line started anew counts from zero: fewer than one that went on.
    EXPECT_LT(cycles_of(g, "u-3-1"), changed_before + (kept_after - kept_before));
    EXPECT_EQ(load.answered.load(), load.sent.load());
    EXPECT_GE(load.sent.load(), 150);

    const auto roster = g.roster();
    EXPECT_FALSE(roster->find_unit("u-3-8"));
    ASSERT_TRUE(roster->find_unit("u-4-9"));
    EXPECT_EQ(roster->units().size(), 32u);
    const std::string metrics = g.metrics_text();
    EXPECT_EQ(metrics.find("unit=\"u-3-8\""), std::string::npos);
    EXPECT_NE(metrics.find("hr31vnt_cycles_total{unit=\"u-4-9\"}"), std::string::npos);
    g.stop();
    server.stop();
}

}  // namespace
