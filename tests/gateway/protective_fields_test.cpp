// Every kind of answer the gateway gives carries the fields that protect its client, as
// the OWASP secure-headers project lists them, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "gateway_process.h"
#include "peers.h"
#include "fixtures/raw_http.h"
#include "fixtures/missing_program.h"
#include "tls_gateway.h"
#include "tls_client.h"

namespace {

using namespace fixtures;
using namespace testing_support;

// An answer's head and body as they came.
RawResponse read_answer(const std::string& text)
{
    RawResponse r;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = text.substr(0, end + 2);
    r.status = std::stoi(r.head.substr(r.head.find(' ') + 1, 3));
    r.body = text.substr(end + 4);
    return r;
}

// The page runs its own files alone and no other site frames it; no referrer goes
// elsewhere; the page's files may be kept if asked again before use, every other answer
// (the API's, the metrics, /healthz, every refusal) is kept by no cache; over HTTPS the
// browser is to come back by HTTPS alone.
void every_answer_carries_the_protective_fields(bool tls)
{
    GatewayOptions options;
    const auto pki = serve_tls(options, tls);
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    const struct {
        const char* what;
        std::string request;
        int status;
        const char* cache;
    } answers[] = {
        {"the page", "GET / HTTP/1.1\r\nHost: gw\r\n", 200, "no-cache"},
        {"a page file", "GET /page/app.js HTTP/1.1\r\nHost: gw\r\n", 200, "no-cache"},
        {"the unit list", "GET /api/units HTTP/1.1\r\nHost: gw\r\n", 200, "no-store"},
        {"a unit", "GET /api/units/room-a HTTP/1.1\r\nHost: gw\r\n", 200, "no-store"},
        {"the metrics", "GET /metrics HTTP/1.1\r\nHost: gw\r\n", 200, "no-store"},
        {"/healthz", "GET /healthz HTTP/1.1\r\nHost: gw\r\n", 200, "no-store"},
        {"a write refused", "POST /api/units/room-a/power HTTP/1.1\r\nHost: gw\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 401,
         "no-store"},
        {"no such unit", "GET /api/units/nobody HTTP/1.1\r\nHost: gw\r\n", 404, "no-store"},
        {"no such path", "GET /nothing HTTP/1.1\r\nHost: gw\r\n", 404, "no-store"},
        {"another method", "DELETE /healthz HTTP/1.1\r\nHost: gw\r\n", 405, "no-store"},
        {"a malformed request", "GET /page/a%zz HTTP/1.1\r\nHost: gw\r\n", 400, "no-store"},
    };
    for (const auto& a : answers) {
        const std::string request = a.request + (a.request.find("\r\n\r\n") == std::string::npos
                                                     ? "Connection: close\r\n\r\n"
                                                     : "");
        std::string text;
        if (tls) {
            TlsClient client(gateway.port());
            client.send(request);
            for (std::string more; !(more = client.read_some()).empty();) text += more;
        } else {
            RawClient client(gateway.port());
            client.send(request);
            text = client.until_closed();
        }
        const RawResponse r = read_answer(text);
        EXPECT_EQ(r.status, a.status) << a.what << ": " << text.substr(0, 300);
        EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'") << a.what;
        EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << a.what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << a.what;
        EXPECT_EQ(r.header("Cache-Control"), a.cache) << a.what;
        EXPECT_EQ(r.header("Strict-Transport-Security"), tls ? "max-age=63072000" : "") << a.what;
    }
}

TEST(DoorsFields, EveryAnswerCarriesTheProtectiveFieldsOverHttp) { every_answer_carries_the_protective_fields(false); }

TEST(DoorsFields, EveryAnswerCarriesTheProtectiveFieldsOverHttps)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    every_answer_carries_the_protective_fields(true);
}

// A connection turned away because every place is held by a request being served carries
// them too.
TEST(DoorsFields, TurnedAwayConnectionsCarryThemToo)
{
    GatewayOptions options;
    // One place: a write that the unit takes 2 s to answer holds it.
    options.simulator = {"--slaves", "1,2", "--static", "--delay", "fc6=2000"};
    options.timeout_ms = 3000;
    options.config = R"("http":{"connections":16,"connections_per_client":1},)";
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    RawClient writing(gateway.port());
    const std::string body = R"({"degrees":25})";
    writing.send("POST /api/units/room-a/setpoint HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer " +
                 std::string(GatewayOnSim::token) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body);
    std::this_thread::sleep_for(300ms);
    RawClient turned(gateway.port());
    const RawResponse r = read_answer(turned.until_closed());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
}

}  // namespace
