// A broker of MQTT 3.1.1 alone as the gateway meets it over MQTT 5, made here of a socket:
// one that answers the CONNECT with 3.1.1's refusal of the protocol version (as
// nats-server 2.9 does), one that closes the connection unanswered (as RabbitMQ 3.10
// does). The log says what to set, and only when the gateway spoke MQTT 5.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loopback_port.h"
#include "publisher_log.h"

using namespace std::chrono_literals;

namespace {

class Mqtt311Only {
public:
    enum class Answer { refuse, close };

    explicit Mqtt311Only(Answer answer) : listening_(8), thread_([this, answer] { serve(answer); }) {}
    ~Mqtt311Only()
    {
        stop_ = true;
        thread_.join();
    }

    int port() const { return listening_.port(); }

private:
    void serve(Answer answer)
    {
        while (!stop_) {
            pollfd waiting{listening_.fd(), POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int fd = ::accept(listening_.fd(), nullptr, nullptr);
            if (fd < 0) continue;
            pollfd connect{fd, POLLIN, 0};
            unsigned char packet[512];
            // The gateway's probe connects and closes at once: it sends nothing.
            if (::poll(&connect, 1, 2000) > 0 && ::read(fd, packet, sizeof packet) > 0 && answer == Answer::refuse) {
                // CONNACK, 3.1.1: no session present, return code 1 (unacceptable protocol version).
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x01};
                if (::write(fd, connack, sizeof connack) != sizeof connack) {}
            }
            ::close(fd);
        }
    }

    testing_support::LoopbackPort listening_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The publisher's first line about the broker at `port`.
std::string first_failure(int port, gateway_mqtt::Settings::Protocol protocol)
{
    gateway_mqtt::Settings settings;
    settings.brokers = {{"127.0.0.1", port}};
    settings.protocol = protocol;
    return testing_support::PublisherLog(settings).first_line();
}

}  // namespace

// An MQTT 5 CONNECT refused for its protocol version, or dropped unanswered, is said with
// the hint of the setting that speaks 3.1.1; a 3.1.1 CONNECT refused is said without it.
TEST(MqttBrokerProtocol, AnMqtt5ConnectThatAn311BrokerRefusesOrDropsNamesTheSetting)
{
    using Protocol = gateway_mqtt::Settings::Protocol;
    const std::string hint =
        "; the broker may speak only MQTT 3.1.1: for it, set \"protocol\": \"3.1.1\" in the mqtt section; "
        "trying again, polling goes on";
    const struct {
        Mqtt311Only::Answer answer;
        Protocol protocol;
        const char* said;  // after "mqtt: ", up to the port
        std::string then;
    } cases[] = {
        {Mqtt311Only::Answer::refuse, Protocol::v5, "the broker at 127.0.0.1:",
         " refused the connection: Unsupported Protocol Version" + hint},
        {Mqtt311Only::Answer::close, Protocol::v5, "no session with the broker at 127.0.0.1:",
         ": The connection was lost." + hint},
        {Mqtt311Only::Answer::refuse, Protocol::v311, "the broker at 127.0.0.1:",
         " refused the connection: Connection Refused: unacceptable protocol version.; trying again, polling goes on"},
    };
    for (const auto& c : cases) {
        const Mqtt311Only broker(c.answer);
        SCOPED_TRACE(std::string(c.said) + c.then);
        EXPECT_EQ(first_failure(broker.port(), c.protocol),
                  "mqtt: " + std::string(c.said) + std::to_string(broker.port()) + c.then);
    }
}
