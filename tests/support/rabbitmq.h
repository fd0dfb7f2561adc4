#pragma once
// A RabbitMQ node of the test's own with its MQTT plugin (Debian's rabbitmq-server): its
// own epmd and the node on free loopback ports, its database, logs and Erlang cookie in a
// directory of its own, both stopped by their PIDs. A node takes some ten seconds to start.

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "peers.h"
#include "processes.h"

namespace testing_support {

// The node's own script: the one on PATH runs it as the rabbitmq user, who cannot read
// the test's directory.
inline const std::string rabbitmq_server = "/usr/lib/rabbitmq/bin/rabbitmq-server";

inline std::optional<std::string> missing_rabbitmq()
{
    if (::access(rabbitmq_server.c_str(), X_OK) != 0)
        return rabbitmq_server + " is not installed (Debian package rabbitmq-server)";
    return missing_program("epmd", "erlang-base");
}

class RabbitMq {
public:
    RabbitMq()
    {
        std::set<int> ports;
        while (ports.size() < 4) ports.insert(subprocess::free_loopback_port());
        auto port = ports.begin();
        epmd_port_ = *port++;
        amqp_port_ = *port++;
        dist_port_ = *port++;
        mqtt_port_ = *port++;
        write_file(dir_.file("rabbitmq.conf"), "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqp_port_) +
                                                   "\nmqtt.listeners.tcp.default = 127.0.0.1:" +
                                                   std::to_string(mqtt_port_) +
                                                   "\nloopback_users = none\nmqtt.allow_anonymous = true\n");
        write_file(dir_.file("enabled_plugins"), "[rabbitmq_mqtt].\n");
        // The node's name is NAME@localhost, which Erlang resolves itself: a minimal root
        // (the clean room's) has no /etc/hosts to say what localhost is.
        write_file(dir_.file("inetrc"), "{host, {127,0,0,1}, [\"localhost\"]}.\n{lookup, [file, native]}.\n");

        subprocess::ProcessOptions quiet;
        output_ = ::open(dir_.file("output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        quiet.stdout_fd = quiet.stderr_fd = output_;
        // An epmd of its own, so that the node neither meets another's nor leaves one behind.
        epmd_ = subprocess::ChildProcess({"epmd", "-port", std::to_string(epmd_port_)}, quiet);
        subprocess::wait_until_listening(epmd_, epmd_port_, 10s);
        const std::string& d = dir_.path();
        node_ = subprocess::ChildProcess(
            {"env", "HOME=" + d, "ERL_INETRC=" + d + "/inetrc", "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
             // The script then runs the Erlang VM itself, which SIGTERM stops in order.
             "RUNNING_UNDER_SYSTEMD=true",
             "RABBITMQ_NODENAME=hr31vnt-test-" + std::to_string(mqtt_port_) + "@localhost",
             "RABBITMQ_DIST_PORT=" + std::to_string(dist_port_), "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
             "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins", "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
             "RABBITMQ_LOG_BASE=" + d + "/log", "RABBITMQ_CONF_ENV_FILE=/dev/null",
             // Two schedulers, not one a core: a test's node on a machine that others share.
             "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=+S 2:2", rabbitmq_server},
            quiet);
        subprocess::wait_until_listening(node_, mqtt_port_, 120s);
    }
    ~RabbitMq()
    {
        node_.stop(30s);
        epmd_.stop();
        ::close(output_);
    }
    RabbitMq(const RabbitMq&) = delete;
    RabbitMq& operator=(const RabbitMq&) = delete;

    int mqtt_port() const { return mqtt_port_; }

private:
    TempDir dir_;
    int epmd_port_ = 0;
    int amqp_port_ = 0;
    int dist_port_ = 0;
    int mqtt_port_ = 0;
    int output_ = -1;
    subprocess::ChildProcess epmd_;
    subprocess::ChildProcess node_;
};

}  // namespace testing_support
