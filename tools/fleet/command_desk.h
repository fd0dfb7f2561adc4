#pragma once
// Commands from the centre's HTTP door to the sites: each published to its unit's command
// subject, audited once it ends, and answered with the site's result when that comes back
// on the events stream, or 504 when it does not come in time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "audit.h"
#include "fleet/command_form.h"
#include "fleet/nats_connection.h"
#include "http/message.h"
#include "write_attempt.h"

namespace fleet {

class CommandDesk {
public:
    using Answer = std::function<void(gateway::Response)>;
    using Log = std::function<void(const std::string&)>;
    struct Settings {
        std::chrono::seconds timeout{20};
        std::chrono::seconds expiry{60};
    };

    // `nats` and `audit` outlive it.
    CommandDesk(NatsConnection& nats, const Names& names, gateway::Audit& audit, Settings settings, Log log);
    ~CommandDesk();
    CommandDesk(const CommandDesk&) = delete;
    CommandDesk& operator=(const CommandDesk&) = delete;

    // `command` (its site, unit, what and payload) given an id, its times and whoever
    // `attempt` names, published on the desk's own thread, and answered once: with the
    // site's result, 504 when none comes within the timeout, 503 when JetStream does not
    // take it. From any thread.
    void send(const gateway::WriteAttempt& attempt, Command command, Answer answer);
    // A request its door refused, for `why`: audited; the door answers it.
    void refuse(const gateway::WriteAttempt& attempt, const std::string& why);
    // A result from the events stream, on the consumer's thread: the command of its
    // Hr31vnt-Command-Id answered, if one waits, or audited and logged as late, if it
    // timed out.
    void result(const Address& address, const SiteHeaders& headers, std::string_view payload);

    // Commands by how they ended: a verdict word of the site's result, "timeout" or "unsent".
    std::map<std::string, std::uint64_t> outcomes() const;

    // The site's verdict and detail of a result payload, for the audit.
    static runtime::WriteResult audited_result(std::string_view payload);

private:
    struct Waiting {
        gateway::WriteAttempt attempt;
        Command command;
        Answer answer;
        std::chrono::steady_clock::time_point deadline;
    };
    void run();
    void publish(Waiting waiting);
    void time_out(std::chrono::steady_clock::time_point now);
    void ended(const std::string& outcome);

    NatsConnection& nats_;
    const Names names_;
    gateway::Audit& audit_;
    const Settings settings_;
    const Log log_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<Waiting> to_publish_;
    std::map<std::string, Waiting> waiting_;  // by command id
    // The latest commands that timed out, by id, whose late results are audited.
    std::deque<std::pair<std::string, gateway::WriteAttempt>> timed_out_;
    std::map<std::string, std::uint64_t> outcomes_;
    std::thread thread_;
};

}  // namespace fleet
