// Every write attempt is audited, the ones each door refuses before it reads them as
// writes included: requests the HTTP server refuses for their framing, a limit or the
// time they took, and MQTT commands too long to be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "fixtures/broker.h"
#include "fixtures/files.h"
#include "fixtures/raw_http.h"
#include "gateway_process.h"
#include "mqtt_watcher.h"
#include "peers.h"

using namespace fixtures;
using namespace testing_support;

namespace {

const std::string authorised = std::string("Authorization: Bearer ") + GatewayOnSim::token + "\r\n";

// The audit's lines, as GET /api/audit gives them; null when it does not answer.
Json::Value audit_entries(GatewayOnSim& gateway)
{
    const auto audit =
        gateway.client().Get("/api/audit", {{"Authorization", std::string("Bearer ") + GatewayOnSim::token}});
    return audit ? parse_json(audit->body)["entries"] : Json::Value();
}

}  // namespace

// A request to a write's path that the server refuses before any handler reads it (its
// framing, its body's size, a body that never ends, an expectation) is one audit line, its
// answer's status and reason the detail, from the client's address; one to another path
// is none. An MQTT command's payload is audited as it came, up to 256 bytes, one refused
// as too long included. Neither is counted as a write.
TEST(DoorAudit, EveryWriteRefusedAtTheDoorIsAudited)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    Watcher watcher(broker.port());
    const TempDir files;
    GatewayOptions options;
    options.mqtt = R"({"host":"127.0.0.1","port":)" + std::to_string(broker.port()) +
                   R"(,"client_id":"gw-1","prefix":"site","commands":true})";
    options.config = R"("audit_file":")" + files.file("audit") + R"(","http":{"request_timeout_ms":1500},)";
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    ASSERT_TRUE(watcher.wait_for("site/gateway/gw-1/availability"));

    const std::string head = "HTTP/1.1\r\nHost: gw\r\n" + authorised;
    const struct {
        std::string request;
        int status;
        std::string command;  // empty: no write's path, nothing audited
        std::string detail;
    } cases[] = {
        {"POST /api/units/room-a/setpoint " + head + "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n\r\n" +
             R"({"degrees":27})",
         400, "setpoint", "answered 400: the request is malformed: bad Transfer-Encoding"},
        {"POST /api/units/room-b/power " + head + "Content-Length: 5000\r\n\r\n" + std::string(5000, ' '), 413,
         "power", "answered 413: the body is longer than 4096 bytes"},
        {"POST /api/units/room-a/write " + head + "Content-Length: 14\r\n\r\n{", 408, "write",
         "answered 408: the request took longer than 1.5 s to arrive"},
        {"POST /api/units/room-a/power " + head + "Expect: 200-ok\r\nContent-Length: 0\r\n\r\n", 417, "power",
         "answered 417: the only expectation met is 100-continue"},
        {"GET /healthz HTTP/1.1\r\nHost: gw\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "", ""},
        {"POST /api/units/room-a HTTP/1.1\r\nHost: gw\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, ' '), 413,
         "", ""},
    };
    std::size_t writes = 0;
    for (const auto& c : cases) {
        RawClient client(gateway.port());
        client.send(c.request);
        const auto r = client.response(5000ms);
        ASSERT_TRUE(r) << c.request.substr(0, 40);
        EXPECT_EQ(r->status, c.status) << r->body;
        writes += !c.command.empty();
    }
    const std::string long_payload(300, '2');
    watcher.send("site/room-a/set/setpoint", long_payload);
    ASSERT_TRUE(watcher.wait_for("site/room-a/result"));

    const Json::Value entries = audit_entries(gateway);
    ASSERT_EQ(entries.size(), writes + 1) << entries;
    std::size_t i = 0;
    for (const auto& c : cases) {
        if (c.command.empty()) continue;
        const Json::Value& e = entries[static_cast<Json::ArrayIndex>(i)];
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(e["via"], "http");
        EXPECT_EQ(e["identity"], Json::Value(Json::nullValue));
        EXPECT_EQ(e["source"].asString().rfind("127.0.0.1:", 0), 0u) << e["source"];
        EXPECT_EQ(e["command"], c.command);
        EXPECT_EQ(e["verdict"], "refused");
        EXPECT_EQ(e["detail"], c.detail);
        EXPECT_EQ(e["payload"], "");
        ++i;
    }
    const Json::Value& command = entries[static_cast<Json::ArrayIndex>(i)];
    EXPECT_EQ(command["via"], "mqtt");
    EXPECT_EQ(command["detail"], "the payload is 300 bytes, more than 64");
    EXPECT_EQ(command["payload"], long_payload.substr(0, 256));
    EXPECT_EQ(gateway.gateway().metric(R"(hr31vnt_writes_total{door="http",unit="room-a",verdict="refused"})"), 0);
    EXPECT_EQ(gateway.gateway().metric(R"(hr31vnt_writes_total{door="mqtt",unit="room-a",verdict="refused"})"), 0);
}
