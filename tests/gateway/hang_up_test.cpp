// A write is carried out only while the connection that asked for it is open: a client
// that leaves by a FIN, a reset or a TLS close_notify, with or without a request sent
// after its write, has its write refused unsent, at the socket, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <functional>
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

std::string setpoint(const std::string& unit, int degrees)
{
    const std::string body = R"({"degrees":)" + std::to_string(degrees) + "}";
    return "POST /api/units/" + unit + "/setpoint HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer " +
           GatewayOnSim::token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: gw\r\n\r\n";

// One client's connection, plain or TLS, with the ways it can send and leave.
class Client {
public:
    Client(int port, bool tls)
    {
        if (tls)
            tls_ = std::make_unique<TlsClient>(port);
        else
            plain_ = std::make_unique<RawClient>(port);
    }
    void send(const std::string& bytes) { tls_ ? tls_->send(bytes) : plain_->send(bytes); }
    int fd() const { return tls_ ? tls_->fd() : plain_->fd(); }
    void close_notify() { tls_->close_notify(); }
    // The first answer, once it has come whole (by its Content-Length); empty when none
    // comes within `within`.
    std::string answer(std::chrono::milliseconds within = 10000ms)
    {
        if (plain_) {
            const auto r = plain_->response(within);
            return r ? r->head + "\r\n" + r->body : std::string();
        }
        std::string got;
        for (;;) {
            const std::size_t end = got.find("\r\n\r\n");
            const std::size_t length = got.find("Content-Length: ");
            if (end != std::string::npos && length < end &&
                got.size() >= end + 4 + std::stoul(got.substr(length + 16)))
                return got;
            const std::string more = tls_->read_some(within);
            if (more.empty()) return got;
            got += more;
        }
    }
    // Everything until the server closes.
    std::string until_closed()
    {
        if (plain_) return plain_->until_closed(10000ms);
        std::string got;
        for (std::string more; !(more = tls_->read_some(10000ms)).empty();) got += more;
        return got;
    }

private:
    std::unique_ptr<RawClient> plain_;
    std::unique_ptr<TlsClient> tls_;
};

struct Leaving {
    const char* how;
    bool tls_only;
    bool pipelined;  // a request sent after the write has been read, before it leaves
    std::function<void(Client&)> leave;
};

const Leaving leavings[] = {
    {"FIN", false, false, [](Client& c) { send_fin(c.fd()); }},
    {"reset", false, false, [](Client& c) { send_reset(c.fd()); }},
    {"a request, then FIN", false, true, [](Client& c) { send_fin(c.fd()); }},
    {"close_notify, then FIN", true, false, [](Client& c) {
         c.close_notify();
         send_fin(c.fd());
     }},
    {"a request, then close_notify", true, true, [](Client& c) { c.close_notify(); }},
};

// The unit takes 2 s to answer a write, so a write sent behind another waits that long
// for the line: time for its client to leave before the line gets to it.
void writes_of_clients_that_left_are_not_sent(bool tls)
{
    GatewayOptions options;
    options.simulator = {"--slaves", "1,2", "--static", "--delay", "fc6=2000"};
    options.timeout_ms = 3000;
    const auto pki = serve_tls(options, tls);
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());

    std::size_t carried = 0;
    for (const Leaving& l : leavings) {
        if (l.tls_only && !tls) continue;
        Client first(gateway.port(), tls);
        first.send(setpoint("room-a", 26));
        std::this_thread::sleep_for(200ms);
        {
            Client leaving(gateway.port(), tls);
            leaving.send(setpoint("room-b", 27));
            std::this_thread::sleep_for(100ms);
            if (l.pipelined) {
                leaving.send(healthz);
                std::this_thread::sleep_for(50ms);
            }
            l.leave(leaving);
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(contains(first.answer(), R"("verdict":"confirmed")")) << l.how;
        ++carried;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(gateway.unit_writes().size(), carried) << l.how << ": the write of the client that left was sent";
    }

    // A client that stays has what it sent after its write kept: both are answered, in turn.
    Client first(gateway.port(), tls);
    first.send(setpoint("room-a", 25));
    std::this_thread::sleep_for(200ms);
    Client staying(gateway.port(), tls);
    staying.send(setpoint("room-b", 24) + healthz + "GET /healthz HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
    const std::string answers = staying.until_closed();
    const std::size_t verdict = answers.find(R"("verdict":"confirmed")");
    EXPECT_NE(verdict, std::string::npos) << answers;
    EXPECT_NE(answers.find(R"("status":"ok")", verdict), std::string::npos) << answers;
    EXPECT_NE(answers.rfind("Connection: close"), std::string::npos) << answers;
    EXPECT_EQ(gateway.unit_writes().size(), carried + 2);
}

TEST(DoorsHangUp, PlainClientsThatLeftHaveTheirWritesRefused) { writes_of_clients_that_left_are_not_sent(false); }

TEST(DoorsHangUp, TlsClientsThatLeftHaveTheirWritesRefused)
{
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    writes_of_clients_that_left_are_not_sent(true);
}

}  // namespace
