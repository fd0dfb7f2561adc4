// The centre's configuration: every fault one line naming its key, all of them at once;
// the keys of the "jetstream" section every program shares read alike.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <sstream>

#include "config.h"

namespace {

Json::Value json(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string why;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &why)) << why;
    return value;
}

std::vector<std::string> faults_of(const std::string& text)
{
    std::vector<std::string> faults;
    fleet::parse_config(json(text), faults);
    return faults;
}

// A configuration of every key reads into the settings it names.
TEST(CentreConfig, ReadsEveryKey)
{
    std::vector<std::string> faults;
    const fleet::CentreConfig c = fleet::parse_config(json(R"({
        "listen": "127.0.0.1:9000",
        "jetstream": {"servers": ["nats://10.0.0.1:4222", "tls://10.0.0.2:4443"], "prefix": "plant",
                      "replicas": 3, "max_age_hours": 48, "max_gib": 2, "duplicate_window_s": 300,
                      "consumer": "centre-b"},
        "stale_after_s": 30, "quiet_after_s": 90, "max_units": 100,
        "command_timeout_s": 5, "command_expiry_s": 120,
        "sites": [{"name": "site-a", "units": ["room-1", "room-2"]}, {"name": "site-b"}]})"),
                                                      faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(c.listen_port, 9000);
    EXPECT_EQ(c.jetstream.servers, (std::vector<std::string>{"nats://10.0.0.1:4222", "tls://10.0.0.2:4443"}));
    EXPECT_EQ(c.jetstream.prefix, "plant");
    EXPECT_EQ(c.jetstream.limits.replicas, 3);
    EXPECT_EQ(c.jetstream.limits.max_age, std::chrono::hours(48));
    EXPECT_EQ(c.jetstream.limits.max_bytes, 2ULL << 30);
    EXPECT_EQ(c.jetstream.limits.duplicate_window, std::chrono::seconds(300));
    EXPECT_EQ(c.consumer, "centre-b");
    EXPECT_EQ(c.fleet.stale_after, std::chrono::seconds(30));
    EXPECT_EQ(c.fleet.quiet_after, std::chrono::seconds(90));
    EXPECT_EQ(c.fleet.max_units, 100u);
    EXPECT_EQ(c.command_timeout, std::chrono::seconds(5));
    EXPECT_EQ(c.command_expiry, std::chrono::seconds(120));
    ASSERT_EQ(c.fleet.expected.size(), 2u);
    EXPECT_EQ(c.fleet.expected[0].units, (std::vector<std::string>{"room-1", "room-2"}));
}

// Each fault is one line naming its key; all of a file's are found at once.
TEST(CentreConfig, NamesEveryFault)
{
    EXPECT_EQ(faults_of(R"({"jetstream": {"servers": ["http://x:1", "nats://y:4222"], "replicas": 7,
                                          "prefix": "a.b", "colour": 1},
                            "command_timeout_s": 40,
                            "sites": [{"name": "s"}, {"name": "s", "units": ["u", "u", "not a name"]}],
                            "read_access": "token"})"),
              (std::vector<std::string>{
                  "read_access: \"token\" takes tokens_file or token_file",
                  "jetstream.servers[0]: must be nats://HOST:PORT or tls://HOST:PORT",
                  "jetstream.prefix: must be 1 to 64 letters, digits, '-' or '_'",
                  "jetstream.replicas: must be a whole number from 1 to 5",
                  "jetstream.colour: unknown key",
                  "command_timeout_s: must be shorter than http.answer_timeout_ms (30000)",
                  "sites[1].units[1]: u is given twice",
                  "sites[1].units[2]: must be 1 to 64 letters, digits, '-' or '_'",
                  "sites[1].name: s is given twice",
              }));
    EXPECT_EQ(faults_of(R"({"listen": "0.0.0.0:8032", "max_units": 1,
                            "sites": [{"name": "s", "units": ["a", "b"]}]})"),
              (std::vector<std::string>{
                  "listen: \"0.0.0.0\" is no loopback address: serving it takes \"tls\", or \"insecure_http\": true "
                  "to send tokens over the network in clear",
                  "sites: expects 2 units, more than max_units (1)",
              }));
}

// The example configuration uses every key as the help names it: its only faults are the
// files it names that this machine has not got.
TEST(CentreConfig, TheExampleReadsButForItsFiles)
{
    std::vector<std::string> faults;
    fleet::load_config(HR31VNT_FLEET_EXAMPLE, faults);
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "tls.cert_file: cannot read /etc/hr31vnt/fleet.crt",
                          "tls.key_file: cannot read /run/credentials/hr31vnt-fleet.service/tls-key",
                          "jetstream.creds_file: cannot read /run/credentials/hr31vnt-fleet.service/nats-creds",
                          "jetstream.tls.ca_file: cannot read /etc/hr31vnt/nats-ca.crt",
                      }));
}

}  // namespace
