// The gateway's doors at the socket: requests sent as raw bytes (a client library would
// mend the malformed ones), against simulated units whose request log shows what reached
// them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "fixtures/raw_http.h"
#include "gateway_process.h"
#include "peers.h"
#include "test_pki.h"
#include "tls_client.h"

namespace {

using namespace fixtures;
using namespace testing_support;

const std::string authorised = std::string("Authorization: Bearer ") + GatewayOnSim::token + "\r\n";

// A request with a body, its length given.
std::string post(const std::string& path, const std::string& body, const std::string& fields = authorised)
{
    return "POST " + path + " HTTP/1.1\r\nHost: gw\r\n" + fields + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path, const std::string& fields = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: gw\r\n" + fields + "\r\n";
}

std::string error_body(const std::string& text) { return R"({"error":")" + text + R"("})"; }

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The descriptors the process holds open.
std::size_t open_files(pid_t pid)
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// One gateway for the cases that only read, or write what the others do not look at.
// Short limits, so that the cases that wait for them take little time.
class Doors : public ::testing::Test {
protected:
    static constexpr int request_timeout_ms = 1500;
    static constexpr int connections = 64;
    static constexpr int connections_per_client = 16;

    static void SetUpTestSuite()
    {
        GatewayOptions options;
        options.config = R"("http":{"request_timeout_ms":)" + std::to_string(request_timeout_ms) +
                         R"(,"connections":)" + std::to_string(connections) + R"(,"connections_per_client":)" +
                         std::to_string(connections_per_client) + "},";
        gateway_ = new GatewayOnSim(options);
        ASSERT_TRUE(gateway_->wait_for_records());
    }
    static void TearDownTestSuite()
    {
        delete gateway_;
        gateway_ = nullptr;
    }
    void SetUp() override { writes_before_ = gateway_->unit_writes().size(); }

    // The writes the units got since the case began.
    std::size_t new_writes() const { return gateway_->unit_writes().size() - writes_before_; }

    static RawResponse exchange(RawClient& client, const std::string& request)
    {
        client.send(request);
        const auto response = client.response();
        if (!response) throw std::runtime_error("no answer to " + request.substr(0, request.find('\r')));
        return *response;
    }
    static RawResponse exchange(const std::string& request)
    {
        RawClient client(gateway_->port());
        return exchange(client, request);
    }

    // A client of its own gets /healthz within a second, three times in a row.
    static void expect_served_within_a_second()
    {
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(exchange(get("/healthz")).status, 200);
            EXPECT_LT(seconds_since(start), 1.0);
        }
    }

    static GatewayOnSim* gateway_;
    std::size_t writes_before_ = 0;
};
GatewayOnSim* Doors::gateway_ = nullptr;

// A write's body is strict JSON (RFC 8259); anything else is answered 400 with
// the reason and never reaches the unit. The request itself was well framed, so the
// connection stays open.
TEST_F(Doors, BodiesAreStrictJson)
{
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"degrees":27,})", "the body is not JSON: a trailing comma at offset 14"},
        {R"({"degrees":27 /* c */})", "the body is not JSON: a comment at offset 14"},
        {"// c\n{\"degrees\":27}", "the body is not JSON: a comment at offset 0"},
        {R"({"degrees":027})", "the body is not JSON: a number with a leading zero at offset 12"},
        {R"({"degrees":27,"degrees":28})", "the body is not JSON: a key given twice in one object"},
        {R"({"degrees":27} {})", "the body is not JSON: something after the value at offset 15"},
        {R"({"degrees":[[[[[[[[27]]]]]]]]})",
         "the body is not JSON: arrays and objects nested deeper than 8 at offset 18"},
    };
    RawClient client(gateway_->port());
    for (const Case& c : cases) {
        const RawResponse r = exchange(client, post("/api/units/room-a/setpoint", c.body));
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, error_body(c.error)) << c.body;
    }
    EXPECT_EQ(exchange(client, get("/healthz")).status, 200);
    EXPECT_EQ(new_writes(), 0u);
}

// Framing that two readers could read two ways (RFC 9112 §6.1, §6.3) is
// answered 400 at once and the connection closed, the body never read as a request of
// its own, nothing carried out.
TEST_F(Doors, AmbiguousFramingIsRefusedAndClosed)
{
    const std::string body = R"({"degrees":27})";  // 14 bytes
    const std::string start = "POST /api/units/room-a/setpoint HTTP/1.1\r\nHost: gw\r\n" + authorised;
    struct Case {
        std::string fields;
        std::string error;
    };
    const Case cases[] = {
        {"Content-Length: 14\r\nContent-Length: 40\r\n", "the request is malformed: bad Content-Length"},
        {"Content-Length: 14\r\nContent-Length: 14\r\n", "more than one Content-Length"},
        {"Content-Length: 14, 40\r\n", "the request is malformed: bad Content-Length"},
        {"Content-Length: 14, 14\r\n", "more than one Content-Length"},
        {"Content-Length: +14\r\n", "the request is malformed: bad Content-Length"},
        {"Content-Length: -1\r\n", "the request is malformed: bad Content-Length"},
        {"Content-Length: 0x0e\r\n", "the request is malformed: bad Content-Length"},
        {"Content-Length: 14\r\nTransfer-Encoding: chunked\r\n", "the request is malformed: bad Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 14\r\n", "the request is malformed: bad Content-Length"},
        {"Transfer-Encoding: gzip\r\n", "a Transfer-Encoding that does not end in chunked"},
    };
    for (const Case& c : cases) {
        RawClient client(gateway_->port());
        const auto start_time = std::chrono::steady_clock::now();
        const RawResponse r = exchange(client, start + c.fields + "\r\n" + body + get("/healthz"));
        EXPECT_LT(seconds_since(start_time), 1.0) << c.fields;
        EXPECT_EQ(r.status, 400) << c.fields;
        EXPECT_EQ(r.body, error_body(c.error)) << c.fields;
        EXPECT_EQ(r.header("Connection"), "close") << c.fields;
        EXPECT_TRUE(client.closed()) << c.fields;
    }
    EXPECT_EQ(new_writes(), 0u);
}

// A chunked body alone is framing the gateway reads.
TEST_F(Doors, ChunkedBodyIsRead)
{
    const RawResponse r = exchange(
        "POST /api/units/room-b/setpoint HTTP/1.1\r\nHost: gw\r\n" + authorised +
        "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"degree\r\n8\r\ns\":24.5}\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse_json(r.body)["verdict"].asString(), "confirmed") << r.body;
    EXPECT_EQ(new_writes(), 1u);
}

// The header section has a limit on the whole, on each field and on their
// number (431), the request line its own (414), the body its own (413); each refused at
// once, the connection closed, nothing carried out.
TEST_F(Doors, EveryPartOfARequestHasALimit)
{
    struct Case {
        std::string request;
        int status;
        std::string error;
    };
    std::string many_fields, long_section;
    for (int i = 0; i < 101; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < 500000 / 8000; ++i) long_section += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
    const Case cases[] = {
        {get("/healthz", long_section), 431, "the header section is longer than 32768 bytes"},
        {get("/healthz", many_fields), 431, "more than 100 header fields"},
        {get("/healthz", "X-Long: " + std::string(8200, 'a') + "\r\n"), 431, "the field X-Long is longer than 8192 bytes"},
        {get("/" + std::string(8200, 'a')), 414, "the request target is longer than 8192 bytes"},
        {"GET /" + std::string(50000, 'a'), 414, "the request line is longer than 8192 bytes"},
        {post("/api/units/room-a/setpoint", R"({"degrees":27})" + std::string(5000, ' ')), 413,
         "the body is longer than 4096 bytes"},
    };
    for (const Case& c : cases) {
        RawClient client(gateway_->port());
        const RawResponse r = exchange(client, c.request);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(r.body, error_body(c.error));
        EXPECT_TRUE(client.closed()) << c.error;
    }
    EXPECT_EQ(new_writes(), 0u);
}

// Half a million header lines cost the gateway nothing it keeps: it refuses
// them after the limit and its memory stays as it was.
TEST_F(Doors, AHugeHeaderSectionCostsNoMemory)
{
    const auto rss_kib = [] {
        std::ifstream status("/proc/" + std::to_string(gateway_->process().pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    const long before = rss_kib();
    RawClient client(gateway_->port());
    client.send("GET /healthz HTTP/1.1\r\nHost: gw\r\n");
    std::string lines;
    for (int i = 0; i < 500000; ++i) lines += "X-A: b\r\n";
    try {
        client.send(lines + "\r\n");
    } catch (const std::runtime_error&) {
        // It stopped reading once refused.
    }
    const auto r = client.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_LT(rss_kib() - before, 4096) << "KiB";
}

// An HTTP/1.1 request names its host once (RFC 9112 §3.2); HTTP/1.0 may
// leave it out.
TEST_F(Doors, Http11NeedsOneHost)
{
    EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\n\r\n").body,
              error_body("an HTTP/1.1 request needs exactly one Host field, not 0"));
    EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").body,
              error_body("an HTTP/1.1 request needs exactly one Host field, not 2"));
    EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").status, 400);
    EXPECT_EQ(exchange("GET /healthz HTTP/1.0\r\n\r\n").status, 200);
}

// A POST without Content-Length has an empty body (RFC 9112 §6.3), answered
// at once.
TEST_F(Doors, BodylessPostIsAnsweredAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    const RawResponse r = exchange("POST /api/units/room-a/setpoint HTTP/1.1\r\nHost: gw\r\n" + authorised + "\r\n");
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body("the body is empty: a write takes a JSON object"));
    EXPECT_EQ(new_writes(), 0u);
}

// The authentication scheme is matched in any case (RFC 9110 §11.1).
TEST_F(Doors, BearerSchemeInAnyCase)
{
    for (const char* scheme : {"bearer", "BEARER", "BeArEr"}) {
        const RawResponse r = exchange(post("/api/units/room-b/setpoint", R"({"degrees":23})",
                                            std::string("Authorization: ") + scheme + " " + GatewayOnSim::token + "\r\n"));
        EXPECT_EQ(r.status, 200) << scheme << ": " << r.body;
        EXPECT_EQ(parse_json(r.body)["verdict"].asString(), "confirmed") << scheme;
    }
    EXPECT_EQ(new_writes(), 3u);
}

// A path holding a control byte, escaped or raw, is answered 400, never
// served by what follows it.
TEST_F(Doors, ControlBytesInThePathAreRefused)
{
    for (const std::string& path : std::vector<std::string>{"/page/app.js%00.html", "/page/app.js%0a", "/api/units/room-a%7f",
                                   "/page/app.js%0", "/page/app.js%zz", std::string("/page/app\x01.js")}) {
        RawClient client(gateway_->port());
        const RawResponse r = exchange(client, get(path));
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_TRUE(client.closed()) << path;
    }
    // A name of the page's folder only, never a path out of it.
    EXPECT_EQ(exchange(get("/page/%2e%2e%2fgateway.json")).status, 404);
    EXPECT_EQ(exchange(get("/page/app.js")).status, 200);
}

// Every answer, refusals included, carries Date (RFC 9110 §6.6.1).
TEST_F(Doors, EveryAnswerHasADate)
{
    for (const std::string& request : std::vector<std::string>{get("/healthz"), get("/nothing"), "DELETE /healthz HTTP/1.1\r\nHost: gw\r\n\r\n",
          post("/api/units/room-a/power", "{"), post("/api/units/room-a/power", R"({"on":true})", ""),
          get("/healthz", "X-Long: " + std::string(9000, 'a') + "\r\n"), "GET / HTTP/1.1\r\n\r\n"}) {
        const RawResponse r = exchange(request);
        std::tm when{};
        const std::string date = r.header("Date");
        const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
        ASSERT_TRUE(end != nullptr && *end == '\0') << "\"" << date << "\" answering " << r.status;
        EXPECT_LE(std::abs(std::difftime(::timegm(&when), std::time(nullptr))), 5.0) << date;
    }
}

// A known path asked with another method is answered 405 with what it takes.
TEST_F(Doors, WrongMethodIs405WithAllow)
{
    struct Case {
        std::string request;
        std::string allow;
    };
    const Case cases[] = {
        {"DELETE /api/units HTTP/1.1\r\nHost: gw\r\n\r\n", "GET, HEAD"},
        {get("/api/units/room-a/power"), "POST"},
        {post("/healthz", "{}"), "GET, HEAD"},
        {post("/api/units/room-a/trend", "{}"), "GET, HEAD"},
    };
    for (const Case& c : cases) {
        const RawResponse r = exchange(c.request);
        EXPECT_EQ(r.status, 405) << c.request;
        EXPECT_EQ(r.header("Allow"), c.allow) << c.request;
    }
    RawClient client(gateway_->port());
    client.send("HEAD /healthz HTTP/1.1\r\nHost: gw\r\n\r\n");
    const auto head = client.response(5000ms, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(exchange(get("/healthz")).body.size()));
    EXPECT_EQ(exchange(client, get("/healthz")).status, 200);  // no body came between
    EXPECT_EQ(exchange(post("/api/units/room-a/reboot", "{}")).status, 404);
    EXPECT_EQ(new_writes(), 0u);
}

// A request that takes longer than the request timeout to arrive is answered 408 and
// closed (a slowloris client gets no more time than that): not before the timeout, and
// within half of it again, which a timer that started twice would cross by as much; the
// default timeout of 10 s, or none, leaves the client's wait unanswered.
TEST_F(Doors, SlowRequestIsAnswered408)
{
    const auto start = std::chrono::steady_clock::now();  // before the connection, the timeout's start
    RawClient client(gateway_->port());
    client.send("POST /api/units/room-a/power HTTP/1.1\r\nHost: gw\r\n");
    const auto r = client.response(5000ms);
    ASSERT_TRUE(r);
    EXPECT_GE(seconds_since(start), request_timeout_ms / 1000.0);
    EXPECT_LT(seconds_since(start), 1.5 * request_timeout_ms / 1000.0);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, error_body("the request took longer than 1.5 s to arrive"));
    EXPECT_TRUE(client.closed());
}

// Clients that send a request line and then a header byte every half second, each
// alive beyond the timeout as long as they send.
class Slowloris {
public:
    Slowloris(int port, int count, const std::string& from = "127.0.0.1")
    {
        for (int i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<RawClient>(port, from));
            clients_.back()->send("GET /healthz HTTP/1.1\r\nHost: gw\r\n");
        }
        thread_ = std::thread([this] {
            while (!done_) {
                for (auto& c : clients_) {
                    try {
                        c->send("X");
                    } catch (const std::runtime_error&) {
                    }
                }
                std::this_thread::sleep_for(500ms);
            }
        });
    }
    ~Slowloris()
    {
        done_ = true;
        thread_.join();
    }

private:
    std::vector<std::unique_ptr<RawClient>> clients_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Idle connections (200 from the same client, more than its limit) and
// slowloris clients alongside leave /healthz answering within a second and a write
// carried out.
TEST_F(Doors, IdleAndSlowClientsDoNotStarveTheService)
{
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawClient>(gateway_->port()));
    const Slowloris slow(gateway_->port(), 14);
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange(get("/healthz")).status, 200);
        EXPECT_LT(seconds_since(start), 1.0);
    }
    const auto start = std::chrono::steady_clock::now();
    const RawResponse r = exchange(post("/api/units/room-a/setpoint", R"({"degrees":25})"));
    EXPECT_EQ(parse_json(r.body)["verdict"].asString(), "confirmed") << r.body;
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(new_writes(), 1u);
}

// Many clients holding idle connections, more than the gateway takes, take
// no more descriptors than its limit; a client of its own is served within a second.
TEST_F(Doors, ManyClientsHoldNoMoreThanTheLimit)
{
    const pid_t pid = gateway_->process().pid();
    const std::size_t before = open_files(pid);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int client = 2; client < 12; ++client)
        for (int i = 0; i < 2 * connections_per_client; ++i)
            idle.push_back(std::make_unique<RawClient>(gateway_->port(), "127.0.0." + std::to_string(client)));
    // Once the gateway holds its limit (or has had ample time to), and a moment more in
    // which a gateway without one would take more.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         open_files(pid) < before + connections && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(open_files(pid), before + connections + 1);
    expect_served_within_a_second();
}

// A connection answered and being closed (Connection: close) still holds a
// descriptor while the gateway waits for its client to close too, and counts against the
// limit: clients that never close theirs take no more descriptors than the limit (the
// lines need the rest to reconnect), and a client of its own is served within a second.
TEST_F(Doors, ClosingConnectionsHoldNoMoreThanTheLimit)
{
    const pid_t pid = gateway_->process().pid();
    const std::size_t before = open_files(pid);
    std::vector<std::unique_ptr<RawClient>> answered;
    for (int client = 2; client < 12; ++client)
        for (int i = 0; i < connections_per_client; ++i) {
            answered.push_back(std::make_unique<RawClient>(gateway_->port(), "127.0.1." + std::to_string(client)));
            answered.back()->send(get("/healthz", "Connection: close\r\n"));
        }
    // Once the gateway holds its limit (or has had ample time to), and a moment more in
    // which a gateway without one would take more.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         open_files(pid) < before + connections && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(open_files(pid), before + connections + 1);
    expect_served_within_a_second();
}

// Requests on a kept-alive connection are answered as fast as on fresh ones,
// not after the 40 ms of a delayed acknowledgement: the medians of the two, taken in
// turns so that a loaded machine slows both alike, differ by less than half of that.
TEST_F(Doors, KeptAliveConnectionWaitsForNothing)
{
    RawClient client(gateway_->port());
    std::vector<double> kept_alive;
    std::vector<double> fresh;
    for (int i = 0; i < 40; ++i) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(exchange(client, get("/api/units")).status, 200);
        kept_alive.push_back(seconds_since(start) * 1000);
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(exchange(get("/api/units")).status, 200);
        fresh.push_back(seconds_since(start) * 1000);
    }
    std::sort(kept_alive.begin(), kept_alive.end());
    std::sort(fresh.begin(), fresh.end());
    EXPECT_LT(kept_alive[kept_alive.size() / 2], fresh[fresh.size() / 2] + 20.0) << "ms, the medians";
}

// A write whose client has hung up before its line got to it, or that waited
// for the line longer than the write deadline, is never sent to the unit. The deadline
// (3 s) is longer than one write's turn (2 s) and shorter than two: the hung-up write is
// reached within it, so only its client's going can keep it unsent, and the write behind
// two turns is reached past it.
TEST(DoorsOnABusyLine, WritesNobodyWaitsForAreNotSent)
{
    GatewayOptions options;
    // The unit takes 2 s to answer a write: the writes queued behind one wait as long.
    options.simulator = {"--slaves", "1,2", "--static", "--delay", "fc6=2000"};
    options.timeout_ms = 3000;
    options.config = R"("write_deadline_ms":3000,)";
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());

    RawClient first(gateway.port());
    first.send(post("/api/units/room-a/setpoint", R"({"degrees":26})"));
    // The others queue behind the first once the unit has it.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         gateway.unit_writes().empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    {
        RawClient hung_up(gateway.port());
        hung_up.send(post("/api/units/room-b/setpoint", R"({"degrees":27})"));
        std::this_thread::sleep_for(100ms);
    }
    RawClient second(gateway.port());
    second.send(post("/api/units/room-a/setpoint", R"({"degrees":25})"));
    std::this_thread::sleep_for(100ms);
    RawClient late(gateway.port());
    late.send(post("/api/units/room-b/setpoint", R"({"degrees":28})"));

    for (RawClient* client : {&first, &second}) {
        const auto carried = client->response(10000ms);
        ASSERT_TRUE(carried);
        EXPECT_EQ(parse_json(carried->body)["verdict"].asString(), "confirmed") << carried->body;
    }
    const auto refused = late.response(10000ms);
    ASSERT_TRUE(refused);
    const Json::Value verdict = parse_json(refused->body);
    EXPECT_EQ(verdict["verdict"].asString(), "refused") << refused->body;
    EXPECT_TRUE(contains(verdict["detail"].asString(), "longer than the write deadline of 3000 ms")) << refused->body;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gateway.unit_writes().size(), 2u);  // the first and the second alone
}

// With a certificate the gateway serves HTTPS and nothing else: a client that checks it
// against the CA that signed it reads and writes; one that trusts another CA refuses the
// gateway; plain HTTP on the port gets no answer.
TEST(DoorsOverTls, ServeHttpsOnly)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    const TestPki pki;
    GatewayOptions options;
    options.tls = GatewayOptions::Tls{pki.server_cert(), pki.server_key(), pki.ca()};
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    const auto written = gateway.post("/api/units/room-a/setpoint", R"({"degrees":24})");
    ASSERT_TRUE(written);
    EXPECT_EQ(parse_json(written->body)["verdict"].asString(), "confirmed") << written->body;

    httplib::Client doubting("https://127.0.0.1:" + std::to_string(gateway.port()));
    doubting.set_ca_cert_path(pki.other_ca().c_str());
    doubting.enable_server_certificate_verification(true);
    const auto refused = doubting.Get("/healthz");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);

    RawClient plain(gateway.port());
    plain.send(get("/healthz"));
    EXPECT_FALSE(plain.response(2000ms));
    EXPECT_EQ(gateway.unit_writes().size(), 1u);
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Half-sent TLS hellos, 500 at a time for 12 rounds, each closed after a second, leave the
// gateway's memory near where it was: a hello not yet whole holds no TLS state, and what
// the connections freed goes back to the system. (doors_bench has the figures.)
TEST(DoorsOverTls, HalfOpenHellosLeaveNoMemoryBehind)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps what is freed in quarantine: the memory is not the gateway's";
#endif
    const TestPki pki;
    GatewayOptions options;
    options.tls = GatewayOptions::Tls{pki.server_cert(), pki.server_key(), pki.ca()};
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    const pid_t pid = gateway.process().pid();
    const std::string hello = client_hello();
    const std::string half = hello.substr(0, hello.size() / 2);
    const long start = rss_kib(pid);
    for (int round = 0; round < 12; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 500; ++i) {
            // 25 from each address: within the bound per client.
            clients.push_back(std::make_unique<RawClient>(gateway.port(), "127.0.6." + std::to_string(i % 20 + 1)));
            clients.back()->send(half);
        }
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(2s);
    const long after = rss_kib(pid);
    EXPECT_LT(after - start, 8 * 1024) << "KiB: from " << start << " to " << after;
    const auto health = gateway.client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A TLS connection that has not come through its handshake within handshake_timeout_ms,
// whole hello or not, is closed.
TEST(DoorsOverTls, AHandshakeHasATimeLimit)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    const TestPki pki;
    GatewayOptions options;
    options.tls = GatewayOptions::Tls{pki.server_cert(), pki.server_key(), pki.ca()};
    options.config = R"("http":{"handshake_timeout_ms":1000},)";
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    const std::string hello = client_hello();
    for (const std::string& sent : {hello.substr(0, hello.size() / 2), hello}) {
        RawClient client(gateway.port());
        const auto start = std::chrono::steady_clock::now();
        client.send(sent);
        client.until_closed(5000ms);
        EXPECT_NEAR(seconds_since(start), 1.0, 0.5) << sent.size() << " bytes of a " << hello.size() << "-byte hello";
    }
}

// --check-config loads the certificate and its key: a key of another certificate is a
// configuration fault naming both files.
TEST(DoorsOverTls, CheckConfigLoadsTheCertificate)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    const TestPki pki;
    TempDir dir;
    const std::string file = dir.file("gateway.json");
    const std::string other_key = pki.other_key();
    write_file(file, R"({"listen":"0.0.0.0:0","tls":{"cert_file":")" + pki.server_cert() + R"(","key_file":")" +
                         other_key + R"("},"lines":[{"tcp":"127.0.0.1:1","units":[{"name":"a","slave":1}]}]})");
    const auto end = run(our_program({HR31VNT_GATEWAY, "--check-config", "--config", file}));
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.err, file + ": tls.key_file: " + other_key + " is not the key of " + pki.server_cert() + "\n");
}

// Item 4: named tokens with their scopes. With read_access "token" nothing of the units is
// read without a token of either scope (the page and /healthz stay open), a token that may
// only read cannot write, and the old token file's token still writes, as the operator.
// Item 5: every attempt is a line of the audit, read back by a token that may write.
TEST(DoorsWithTokens, ScopesDecideWhoReadsAndWritesAndTheAuditSaysWho)
{
    TempDir files;
    const std::string viewer = "viewer-token-0123456789";
    const std::string ops = "ops-token-0123456789abc";
    write_file(files.file("tokens"), "viewer read " + viewer + "\nops write " + ops + "\n");
    GatewayOptions options;
    options.bearer = viewer;
    options.config = R"("tokens_file":")" + files.file("tokens") + R"(","read_access":"token","audit_file":")" +
                     files.file("audit") + R"(",)";
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    const auto as = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
    const auto status = [&](const std::string& request) {
        RawClient client(gateway.port());
        client.send(request);
        const auto r = client.response();
        return r ? r->status : 0;
    };

    const std::string reading_refused =
        error_body("reading needs the header Authorization: Bearer TOKEN with a token of the gateway's");
    for (const char* path : {"/api/units", "/api/units/room-a", "/api/units/room-a/trend", "/metrics"}) {
        RawClient client(gateway.port());
        client.send(get(path));
        const auto r = client.response();
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 401) << path;
        EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer") << path;
        EXPECT_EQ(r->body, reading_refused) << path;
        EXPECT_EQ(status(get(path, as(viewer))), 200) << path;
        EXPECT_EQ(status(get(path, as(ops))), 200) << path;
        EXPECT_EQ(status(get(path, as("wrong-token-0123456789"))), 401) << path;
    }
    for (const char* path : {"/", "/page/app.js", "/healthz"}) EXPECT_EQ(status(get(path)), 200) << path;

    const std::string body = R"({"degrees":22.5})";
    RawClient client(gateway.port());
    const RawResponse read_only = [&] {
        client.send(post("/api/units/room-a/setpoint", body, as(viewer)));
        return *client.response();
    }();
    EXPECT_EQ(read_only.status, 403);
    EXPECT_EQ(read_only.body, error_body("the token of viewer may read, not write"));
    EXPECT_EQ(status(post("/api/units/room-a/setpoint", body, "")), 401);
    EXPECT_EQ(status(post("/api/units/room-a/setpoint", body, as(ops + "x"))), 401);
    EXPECT_EQ(gateway.unit_writes(), std::vector<std::string>{});

    client.send(post("/api/units/room-a/setpoint", body, as(ops)));
    const auto confirmed = client.response();
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(parse_json(confirmed->body)["verdict"].asString(), "confirmed") << confirmed->body;
    client.send(post("/api/units/room-b/setpoint", R"({"degrees":80})", as(GatewayOnSim::token)));
    const auto refused = client.response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(parse_json(refused->body)["verdict"].asString(), "refused") << refused->body;
    EXPECT_EQ(gateway.unit_writes().size(), 1u);

    EXPECT_EQ(status(get("/api/audit", as(viewer))), 403);
    EXPECT_EQ(status(get("/api/audit")), 401);
    EXPECT_EQ(status(get("/api/audit?since=yesterday", as(ops))), 400);
    client.send(get("/api/audit?unit=room-a", as(ops)));
    const auto audit = client.response();
    ASSERT_TRUE(audit);
    ASSERT_EQ(audit->status, 200);
    const Json::Value entries = parse_json(audit->body)["entries"];
    ASSERT_EQ(entries.size(), 4u) << audit->body;
    struct Expected {
        Json::Value identity;
        std::string verdict;
        std::string detail;
    };
    const Expected expected[] = {
        {"viewer", "refused", "the token of viewer may read, not write"},
        {Json::nullValue, "refused", "a write needs the header Authorization: Bearer TOKEN with a token of the gateway's"},
        {Json::nullValue, "refused", "a write needs the header Authorization: Bearer TOKEN with a token of the gateway's"},
        {"ops", "confirmed", "register 1 := 225; the unit echoed register 1 = 225 (control result 1)"},
    };
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const Json::Value& e = entries[i];
        EXPECT_EQ(e["identity"], expected[i].identity) << i;
        EXPECT_EQ(e["verdict"].asString(), expected[i].verdict) << i;
        EXPECT_EQ(e["detail"].asString(), expected[i].detail) << i;
        EXPECT_EQ(e["via"].asString(), "http");
        EXPECT_EQ(e["unit"].asString(), "room-a");
        EXPECT_EQ(e["command"].asString(), "setpoint");
        EXPECT_EQ(e["payload"].asString(), body);
        EXPECT_EQ(e["source"].asString().rfind("127.0.0.1:", 0), 0u) << e["source"].asString();
    }
    EXPECT_EQ(entries[3]["echo"], parse_json(R"({"address":1,"words":[225]})"));
    EXPECT_EQ(entries[3]["control_result"], 1);
    EXPECT_EQ(entries[3]["read_back"].asDouble(), 22.5);
    client.send(get("/api/audit?unit=room-b&since=2000-01", as(ops)));
    const Json::Value room_b = parse_json(client.response()->body)["entries"];
    ASSERT_EQ(room_b.size(), 1u);
    EXPECT_EQ(room_b[0]["identity"].asString(), "operator");
    EXPECT_TRUE(contains(room_b[0]["detail"].asString(), "from 15 to 35 degrees")) << room_b[0]["detail"].asString();

    // No token anywhere the gateway writes.
    gateway.process().signal(SIGTERM);
    const auto end = gateway.process().finish(10000ms);
    const std::string audit_file = read_file(files.file("audit"));
    EXPECT_EQ(lines_of(audit_file).size(), 5u);
    EXPECT_TRUE(contains(end.err, "audit: ")) << end.err;
    for (const std::string& token : {viewer, ops, std::string(GatewayOnSim::token)}) {
        EXPECT_FALSE(contains(audit_file, token)) << token;
        EXPECT_FALSE(contains(end.err, token)) << token;
    }
}

}  // namespace
