#pragma once
// The centre's reader of the fleet's events stream: once at the start the latest of every
// unit from the bucket and the stream, then every message through the durable pull
// consumer, each acknowledged once applied, on a thread of its own. The stream's own
// sequence is followed too: messages the stream removed (its limits) before the centre
// read them are counted and said.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "command_desk.h"
#include "fleet/contract.h"
#include "fleet/nats_connection.h"
#include "fleet/stream_limits.h"
#include "fleet_view.h"

namespace fleet {

class Consumer {
public:
    using Log = std::function<void(const std::string&)>;

    // Why a message is not applied.
    enum class Refusal { subject, headers, payload, alarm, no_room };
    static const char* refusal_name(Refusal refusal);
    static constexpr std::array<Refusal, 5> refusals{Refusal::subject, Refusal::headers, Refusal::payload,
                                                     Refusal::alarm, Refusal::no_room};

    struct Stats {
        bool ready = false;          // streams provided, the latest recovered, the consumer bound
        std::uint64_t pending = 0;   // messages of the stream not yet delivered to it
        std::uint64_t taken = 0;     // messages delivered and handled since the start
        std::uint64_t skipped = 0;   // removed by the stream before the centre read them
        std::array<std::uint64_t, refusals.size()> refused{};
        std::uint64_t recovered_states = 0;        // from the bucket at the start
        std::uint64_t recovered_availability = 0;  // from the stream at the start
    };

    // Everything given outlives it; `durable` the consumer's name.
    Consumer(NatsConnection& nats, const Names& names, StreamLimits limits, std::string durable, Fleet& fleet,
             CommandDesk& desk, Log log);
    ~Consumer() { stop(); }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    void start();
    void stop();
    Stats stats() const;

    // The most messages one fetch asks for.
    static constexpr int batch = 512;

private:
    void run();
    void prepare();
    void recover_states();
    void recover_availability();
    void bind();
    void handle(natsMsg* msg);
    void refuse(Refusal refusal, const std::string& subject, const std::string& why);
    void fail(const std::string& why);

    NatsConnection& nats_;
    const Names names_;
    const StreamLimits limits_;
    const std::string durable_;
    Fleet& fleet_;
    CommandDesk& desk_;
    const Log log_;

    std::atomic<bool> stopping_{false};
    std::thread thread_;
    natsSubscription* sub_ = nullptr;  // the consumer's thread alone
    bool recovered_ = false;
    // The stream sequence of the latest message applied; 0 before the first.
    std::uint64_t applied_ = 0;
    std::string failing_;  // the latest failure, said once

    mutable std::mutex stats_mutex_;
    Stats stats_;
};

}  // namespace fleet
