#include "mqtt/publisher.h"

#include <chrono>
#include <utility>

namespace gateway_mqtt {
namespace {

// Snapshots from the lines not yet turned into messages beyond which the oldest is
// dropped: only while the publisher's thread is held up (a connect attempt).
constexpr std::size_t most_incoming = 4096;

}  // namespace

Publisher::Publisher(Settings settings, std::vector<BrokerUnit> units, CommandHandler commands, Log log)
    : settings_(std::move(settings)),
      notes_(std::move(log)),
      outbox_(settings_.outbox_file, settings_.outbox_bytes, settings_.outbox_keep, settings_.outbox_sync,
              [this](const std::string& line) { notes_.note(line); }),
      messages_(settings_, std::move(units)),
      intake_(settings_, std::move(commands), messages_.units().size()),
      session_(settings_, outbox_, notes_,
               [this](const mosquitto_message& message) { intake_.take(message, messages_.units(), clears_); })
{
    if (outbox_.waiting() > 0)
        notes_.note(std::to_string(outbox_.waiting()) + " messages of an earlier run wait in the outbox");
}

Publisher::~Publisher() { stop(); }

void Publisher::start()
{
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void Publisher::stop()
{
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Publisher::set_units(std::vector<BrokerUnit> units)
{
    UnitMessages::check(units);
    intake_.make_room(units.size());
    const std::lock_guard<std::mutex> lock(mutex_);
    next_units_ = std::move(units);
}

void Publisher::update(std::size_t unit, std::shared_ptr<const runtime::UnitSnapshot> snapshot)
{
    if (!snapshot) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (incoming_.size() >= most_incoming) {
            incoming_.pop_front();
            ++superseded_;
        }
        incoming_.emplace_back(unit, std::move(snapshot));
    }
    // Wakes the publisher while it waits between attempts; while connected it looks
    // after each turn of its loop anyway.
    wake_.notify_one();
}

Publisher::Stats Publisher::stats() const
{
    Stats s;
    s.messages = session_.messages();
    s.connects = session_.connects();
    s.commands = intake_.received();
    s.connected = session_.up();
    s.outbox = outbox_.figures();
    s.superseded = superseded_.load() + s.outbox.dropped_superseded;
    s.delivered = session_.delivered();
    return s;
}

void Publisher::run()
{
    const auto stopping = [this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    };
    bool wait_first = false;
    while (!stopping()) {
        collect();
        if (!session_.open()) {
            if (wait_first) wait_before_next_attempt();
            wait_first = false;
            if (stopping()) break;
            if (!session_.connect()) {
                wait_first = true;
                continue;
            }
        }
        const BrokerSession::Turn turn = session_.turn();
        if (turn != BrokerSession::Turn::going) {
            // A session lost goes straight on to the next broker; a failed attempt waits.
            wait_first = turn == BrokerSession::Turn::failed;
            continue;
        }
        if (session_.up()) flush();
    }
    collect();
    farewell();
    const Stats s = stats();
    std::string delivered;
    for (const Kind kind : kinds)
        delivered += (delivered.empty() ? "" : ", ") + std::string(kind_name(kind)) + " " +
                     std::to_string(s.delivered[static_cast<std::size_t>(kind)]);
    notes_.note("stopped: delivered by kind " + delivered + "; " + std::to_string(s.outbox.waiting) +
                " messages wait in the outbox");
}

// What the lines and the write path handed over, made into messages in the outbox.
void Publisher::collect()
{
    std::deque<std::pair<std::size_t, std::shared_ptr<const runtime::UnitSnapshot>>> incoming;
    std::deque<CommandIntake::Outcome> outcomes;
    std::optional<std::vector<BrokerUnit>> next_units;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        incoming.swap(incoming_);
        outcomes = intake_.take_outcomes();
        next_units.swap(next_units_);
    }
    if (next_units) adopt(std::move(*next_units));
    for (auto& [u, snapshot] : incoming) {
        messages_.update(u, std::move(snapshot), std::chrono::steady_clock::now(), made_);
        keep();
    }
    for (const CommandIntake::Outcome& o : outcomes)
        if (auto result = intake_.result_message(o, messages_.units())) {
            made_.push_back(std::move(*result));
            keep();
        }
    messages_.age(std::chrono::steady_clock::now(), made_);
    keep();
}

// The messages made, into the outbox in the order made.
void Publisher::keep()
{
    // A message the outbox cannot write is counted there, never thrown.
    for (const Outgoing& m : made_) outbox_.append(m);
    made_.clear();
}

// On the publisher's thread: what the broker holds of a unit gone is cleared (with the
// next flush, in any session), a unit new or changed is announced in this one.
void Publisher::adopt(std::vector<BrokerUnit> units)
{
    const UnitMessages::Change change = messages_.adopt(std::move(units));
    for (const BrokerUnit& was : change.gone) {
        for (const std::string& topic : retained_topics(settings_, was)) clears_.push_back(topic);
        if (session_.up()) intake_.unsubscribe(session_, was.name);
        notes_.note("unit " + was.name + " taken off the broker");
    }
    if (!session_.up()) return;  // the next session announces them
    for (const std::size_t u : change.announced) {
        intake_.subscribe(session_, messages_.units()[u].name);
        for (const Message& m : messages_.discovery(u))
            if (!session_.publish(m)) return;
    }
}

void Publisher::wait_before_next_attempt()
{
    const auto deadline = std::chrono::steady_clock::now() + session_.next_wait();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_until(lock, deadline,
                             [this] { return stopping_ || !incoming_.empty() || intake_.has_outcomes(); });
            if (stopping_ || std::chrono::steady_clock::now() >= deadline) return;
        }
        collect();
    }
}

void Publisher::flush()
{
    if (session_.begun()) begin_session();
    if (session_.birth_heard()) announce();
    if (!session_.up()) return;
    // An empty retained message takes the broker's retained one away.
    std::vector<std::string> clears;
    clears.swap(clears_);
    for (const std::string& topic : clears)
        if (!session_.publish({topic, "", true})) return;
    if (!session_.deliver()) return;
    // A broker that had no session of the gateway's may have restarted without what it
    // retained: once the outbox is through, the units' messages are published again.
    if (session_.republish_due() && outbox_.waiting() == 0)
        for (const Message& m : messages_.republish(session_.republishing()))
            if (!session_.publish(m)) return;
}

// A new session: commands are subscribed to again (the broker keeps them in a kept
// session, but not in a new one), the gateway announces itself and its units.
void Publisher::begin_session()
{
    for (const BrokerUnit& unit : messages_.units()) intake_.subscribe(session_, unit.name);
    announce();
}

// The gateway's own availability and its units' discovery configs.
void Publisher::announce()
{
    if (!session_.say_online()) return;
    for (const Message& m : messages_.discovery())
        if (!session_.publish(m)) return;
}

// A clean end: nobody watches the units any more. Their availability goes through the
// outbox like the rest, so that a broker away now has it once the gateway is back.
void Publisher::farewell()
{
    messages_.farewell(made_);
    keep();
    session_.farewell([this] { flush(); });
}

}  // namespace gateway_mqtt
