#pragma once
// One connection to the fleet's NATS servers and its JetStream context, over Debian's
// libnats: the servers tried in turn, again and again while none answers and after each
// loss, each change said once in the log.

#include <nats/nats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "fleet/jetstream_settings.h"

namespace fleet {

class NatsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "what: TEXT" for a failed call, naming the JetStream error when there is one.
std::string nats_failure(const std::string& what, natsStatus status, jsErrCode error = static_cast<jsErrCode>(0));

class NatsConnection {
public:
    using Log = std::function<void(const std::string&)>;

    // Starts connecting as client `name`: returns at once, connected or not (connected()).
    // Throws NatsError when the settings cannot be used (a credentials file libnats
    // refuses, say).
    NatsConnection(const JetStreamSettings& settings, const std::string& name, Log log);
    ~NatsConnection();
    NatsConnection(const NatsConnection&) = delete;
    NatsConnection& operator=(const NatsConnection&) = delete;

    bool connected() const;
    // The server it is connected to, "nats://HOST:PORT"; empty while none.
    std::string server() const;
    natsConnection* nats() const { return nc_; }
    jsCtx* js() const { return js_; }
    // How long JetStream's API calls wait for an answer.
    static constexpr int api_wait_ms = 5000;

private:
    static void on_disconnected(natsConnection* nc, void* closure);
    static void on_reconnected(natsConnection* nc, void* closure);
    static void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);

    Log log_;
    std::atomic<bool> closing_{false};  // its own close is no loss to say
    natsOptions* options_ = nullptr;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
};

// A message made to be published: its subject, headers and payload.
struct NatsMessageDeleter {
    void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
using NatsMessage = std::unique_ptr<natsMsg, NatsMessageDeleter>;

}  // namespace fleet
