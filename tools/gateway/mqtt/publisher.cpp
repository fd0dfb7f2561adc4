#include "mqtt/publisher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "modbus_line/tcp_connect.h"

namespace gateway_mqtt {
namespace {

constexpr int qos = 1;
// How long one turn of the client's loop waits for the socket: the longest a new
// message waits before it goes out.
constexpr int loop_wait_ms = 20;
// Messages of the outbox handed to the client and not yet acknowledged, beyond which
// the rest wait in the outbox.
constexpr std::size_t most_in_flight = 256;
// What the client itself sends unacknowledged at once (MQTT 3.1.1 has no receive maximum).
constexpr int client_in_flight = 64;
// Snapshots from the lines not yet turned into messages beyond which the oldest is
// dropped: only while the publisher's thread is held up (a connect attempt).
constexpr std::size_t most_incoming = 4096;
// Commands of one unit waiting for its line beyond which another is refused.
constexpr int most_commands_waiting = 4;
// A broker that does not take the connection in this time is given up for the next: a
// link that drops packets would otherwise hold the attempt for the system's minutes.
constexpr std::chrono::seconds connect_wait{5};
// The same for its answer to the gateway's CONNECT.
constexpr std::chrono::seconds connack_wait{10};

std::once_flag library_ready;

std::string error_text(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    // libmosquitto has no text of its own for it: a link that went silent.
    if (rc == MOSQ_ERR_KEEPALIVE) return "no answer within the keepalive";
    return mosquitto_strerror(rc);
}

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

}  // namespace

Publisher::Publisher(Settings settings, std::vector<UnitInfo> units, CommandHandler commands,
                     Log log)
    : settings_(std::move(settings)),
      topics_(settings_),
      units_(std::move(units)),
      commands_(std::move(commands)),
      log_(std::move(log)),
      commands_waiting_(units_.size(), 0),
      outbox_(settings_.outbox_file, settings_.outbox_bytes, settings_.outbox_keep),
      latest_(units_.size()),
      published_(units_.size()),
      backoff_(settings_.reconnect_min)
{
    check_units(units_);
    if (settings_.brokers.empty()) throw SettingsError("mqtt: no broker to reach");
    std::call_once(library_ready, [] { mosquitto_lib_init(); });
    // Not a clean session: the broker keeps the subscriptions and what is queued for them.
    client_ = mosquitto_new(settings_.client_id.c_str(), false, this);
    if (client_ == nullptr) throw std::runtime_error("mqtt: cannot make a client: " + error_text(MOSQ_ERR_ERRNO));
    try {
        set_client_up();
    } catch (...) {
        mosquitto_destroy(client_);
        throw;
    }
    if (outbox_.waiting() > 0)
        note(std::to_string(outbox_.waiting()) + " messages of an earlier run wait in the outbox");
}

// Everything the client is told before it connects; again after each lost session, as
// the client is then made anew so that it resends nothing the outbox resends.
void Publisher::set_client_up()
{
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                         settings_.protocol == Settings::Protocol::v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_with_flags_callback_set(client_, &Publisher::connect_callback);
    mosquitto_disconnect_callback_set(client_, &Publisher::disconnect_callback);
    mosquitto_publish_callback_set(client_, &Publisher::publish_callback);
    mosquitto_message_callback_set(client_, &Publisher::message_callback);
    const std::string will = topics_.gateway_availability();
    int rc = mosquitto_will_set(client_, will.c_str(), static_cast<int>(std::strlen(offline)),
                                offline, qos, true);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_max_inflight_messages_set(client_, client_in_flight);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty())
        rc = mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                       settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !settings_.ca_file.empty()) {
        rc = mosquitto_tls_set(client_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mqtt: cannot set the client up: " + error_text(rc));
}

void Publisher::check_units(const std::vector<UnitInfo>& units)
{
    std::set<std::string> names;
    for (const UnitInfo& unit : units) {
        if (unit.name.empty()) continue;  // no unit under that number
        if (!usable_name(unit.name))
            throw SettingsError("unit name \"" + unit.name +
                                "\" cannot be a topic level: 1 to 64 ASCII letters, digits, '-' or '_'");
        if (unit.name == "gateway")
            throw SettingsError("unit name \"gateway\" is the gateway's own topic level");
        if (!names.insert(unit.name).second)
            throw SettingsError("unit name \"" + unit.name + "\" is given twice");
    }
}

void Publisher::set_units(std::vector<UnitInfo> units)
{
    check_units(units);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (commands_waiting_.size() < units.size()) commands_waiting_.resize(units.size(), 0);
    next_units_ = std::move(units);
}

const std::string& Publisher::unit_name(std::size_t unit) const
{
    static const std::string none;
    return unit < units_.size() ? units_[unit].name : none;
}

// On the publisher's thread: what the broker holds of a unit gone is cleared (with the
// next flush, in any session), a unit new or changed is announced in this one.
void Publisher::adopt(std::vector<UnitInfo> units)
{
    const auto same = [](const UnitInfo& a, const UnitInfo& b) {
        return a.name == b.name && a.line == b.line && a.slave == b.slave;
    };
    for (std::size_t u = 0; u < units_.size(); ++u) {
        const UnitInfo& was = units_[u];
        if (was.name.empty() || (u < units.size() && units[u].name == was.name)) continue;
        for (const std::string& topic : retained_topics(settings_, was)) clears_.push_back(topic);
        if (settings_.commands && session_up_)
            mosquitto_unsubscribe(client_, nullptr, topics_.command(was.name, "+").c_str());
        note("unit " + was.name + " taken off the broker");
    }
    std::vector<UnitInfo> before = std::move(units_);
    units_ = std::move(units);
    latest_.resize(std::max(latest_.size(), units_.size()));
    published_.resize(std::max(published_.size(), units_.size()));
    for (std::size_t u = 0; u < units_.size(); ++u) {
        if (units_[u].name.empty()) {
            latest_[u] = nullptr;
            continue;
        }
        if (u < before.size() && same(before[u], units_[u])) continue;
        published_[u] = Published{};
        if (!session_up_) continue;  // the next session announces it
        if (settings_.commands) {
            const std::string filter = topics_.command(units_[u].name, "+");
            if (settings_.protocol == Settings::Protocol::v5)
                mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), qos,
                                       MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_NO_LOCAL, nullptr);
            else
                mosquitto_subscribe(client_, nullptr, filter.c_str(), qos);
        }
        for (const Message& m : discovery_messages(settings_, units_[u]))
            if (!publish(m.topic, m.payload, m.retain)) return;
    }
}

Publisher::~Publisher()
{
    stop();
    mosquitto_destroy(client_);
}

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
    s.messages = messages_.load();
    s.connects = connects_.load();
    s.commands = commands_received_.load();
    s.connected = session_up_.load();
    s.outbox = outbox_.figures();
    s.superseded = superseded_.load() + s.outbox.dropped_superseded;
    for (std::size_t k = 0; k < kinds.size(); ++k) s.delivered[k] = delivered_[k].load();
    return s;
}

void Publisher::note(const std::string& line)
{
    if (log_) log_("mqtt: " + line);
}

// Said once until something else happens, so a broker away for a day fills no log.
void Publisher::failure(const std::string& why)
{
    if (why == last_failure_) return;
    last_failure_ = why;
    note(why + "; trying again, polling goes on");
}

std::string Publisher::broker_text() const { return tools::endpoint_text(broker()); }

void Publisher::run()
{
    const auto stopping = [this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    };
    bool wait_first = false;
    while (!stopping()) {
        collect();
        if (!socket_open_) {
            if (wait_first) wait_before_next_attempt();
            wait_first = false;
            if (stopping()) break;
            if (!open_session()) {
                wait_first = true;
                continue;
            }
        }
        const int rc = mosquitto_loop(client_, loop_wait_ms, 1);
        const bool was_up = session_up_;
        if (rc != MOSQ_ERR_SUCCESS)
            close_session(was_up ? "lost the broker at " + broker_text() + ": " + error_text(rc) : error_text(rc));
        else if (!session_up_ && std::chrono::steady_clock::now() - attempt_started_ > connack_wait)
            close_session("no answer to the connection in " + std::to_string(connack_wait.count()) + " s");
        if (!socket_open_) {
            // A session lost goes straight on to the next broker; a failed attempt waits.
            wait_first = !was_up;
            continue;
        }
        if (session_up_) flush();
    }
    collect();
    farewell();
    if (socket_open_) mosquitto_disconnect(client_);
    socket_open_ = false;
    session_up_ = false;
    const Stats s = stats();
    std::string delivered;
    for (const Kind kind : kinds)
        delivered += (delivered.empty() ? "" : ", ") + std::string(kind_name(kind)) + " " +
                     std::to_string(s.delivered[static_cast<std::size_t>(kind)]);
    note("stopped: delivered by kind " + delivered + "; " + std::to_string(s.outbox.waiting) +
         " messages wait in the outbox");
}

// What the lines and the command handler handed over, made into messages in the outbox.
void Publisher::collect()
{
    std::deque<std::pair<std::size_t, std::shared_ptr<const runtime::UnitSnapshot>>> incoming;
    std::deque<Outcome> outcomes;
    std::optional<std::vector<UnitInfo>> next_units;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        incoming.swap(incoming_);
        outcomes.swap(outcomes_);
        next_units.swap(next_units_);
    }
    if (next_units) adopt(std::move(*next_units));
    for (auto& [u, snapshot] : incoming) {
        if (u >= units_.size() || units_[u].name.empty()) continue;
        latest_[u] = snapshot;
        make_unit_messages(u, *snapshot);
    }
    for (const Outcome& o : outcomes) {
        if (audit_) audit_(topics_.command(unit_name(o.unit), o.what), o.unit, o.what, o.payload, o.result);
        if (!unit_name(o.unit).empty())
            make(Kind::result, now(), topics_.result(unit_name(o.unit)), result_payload(o.what, o.payload, o.result, now()),
                 false);
    }
    // A record grows old without a cycle to say so: a line that asks the unit seldom, or
    // is held up in a long exchange.
    const auto steady_now = std::chrono::steady_clock::now();
    for (std::size_t u = 0; u < latest_.size() && u < units_.size(); ++u)
        if (latest_[u] && published_[u].availability == online && latest_[u]->stale(units_[u].stale_after, steady_now))
            make_unit_messages(u, *latest_[u]);
}

void Publisher::make(Kind kind, std::chrono::system_clock::time_point time, std::string topic, std::string payload,
                     bool retain)
{
    try {
        outbox_.append({kind, time, {std::move(topic), std::move(payload), retain}});
    } catch (const OutboxError& e) {
        failure(std::string(e.what()) + ": a message is lost");
    }
}

void Publisher::wait_before_next_attempt()
{
    const auto deadline = std::chrono::steady_clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, settings_.reconnect_max);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_until(lock, deadline, [this] { return stopping_ || !incoming_.empty() || !outcomes_.empty(); });
            if (stopping_ || std::chrono::steady_clock::now() >= deadline) return;
        }
        collect();
    }
}

bool Publisher::open_session()
{
    attempt_started_ = std::chrono::steady_clock::now();
    refused_ = false;
    const tools::Endpoint& b = broker();
    const auto next_broker = [this] { broker_index_ = (broker_index_ + 1) % settings_.brokers.size(); };
    // The client's own connect would wait for the system's timeout on a link that drops
    // packets, with stop() held up behind it.
    const modbus_line::TcpConnection probe = modbus_line::tcp_connect(b.host, b.port, connect_wait);
    if (!probe) {
        const std::string why = probe.error == ETIMEDOUT
                                    ? "no answer in " + std::to_string(connect_wait.count()) + " s"
                                    : probe.why();
        failure("cannot reach the broker at " + broker_text() + ": " + why);
        next_broker();
        return false;
    }
    ::close(probe.socket);
    mosquitto_property* properties = nullptr;
    if (settings_.protocol == Settings::Protocol::v5)
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(settings_.session_expiry.count()));
    const int rc = mosquitto_connect_bind_v5(client_, b.host.c_str(), b.port,
                                             static_cast<int>(settings_.keepalive.count()), nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        failure("cannot reach the broker at " + broker_text() + ": " + error_text(rc));
        next_broker();
        return false;
    }
    socket_open_ = true;
    return true;
}

// Whatever the outbox handed out and the broker did not acknowledge goes out again in
// the next session, and the client is made anew so that it does not resend it too.
void Publisher::close_session(const std::string& why)
{
    const bool was_up = session_up_;
    const std::string at = broker_text();
    socket_open_ = false;
    session_up_ = false;
    in_flight_.clear();
    outbox_.resend();
    unacknowledged_ = 0;
    broker_index_ = (broker_index_ + 1) % settings_.brokers.size();
    const int rc = mosquitto_reinitialise(client_, settings_.client_id.c_str(), false, this);
    try {
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mqtt: cannot make the client anew: " + error_text(rc));
        set_client_up();
    } catch (const std::exception& e) {
        note(e.what());
    }
    if (was_up)
        failure(why);
    else if (!refused_)  // a refusal was said already
        failure("no session with the broker at " + at + ": " + why);
}

void Publisher::connect_callback(mosquitto* /*client*/, void* self, int rc, int flags)
{
    auto& p = *static_cast<Publisher*>(self);
    if (rc != 0) {
        p.refused_ = true;
        // The broker closes the connection after refusing it; the loop then tries again.
        p.failure("the broker at " + p.broker_text() + " refused the connection: " +
                  (p.settings_.protocol == Settings::Protocol::v5 ? mosquitto_reason_string(rc)
                                                                   : mosquitto_connack_string(rc)));
        return;
    }
    p.session_up_ = true;
    ++p.connects_;
    p.backoff_ = p.settings_.reconnect_min;
    p.last_failure_.clear();
    p.unacknowledged_ = 0;
    p.resync_ = true;
    // Without the gateway's session the broker may have lost what it retained as well.
    const bool session_kept = (flags & 1) != 0;
    p.republish_ = !session_kept;
    p.delivered_topics_.clear();
    p.note("connected to the broker at " + p.broker_text() + " (MQTT " + protocol_name(p.settings_.protocol) +
           (p.settings_.ca_file.empty() ? "" : ", TLS") + (session_kept ? ", session kept)" : ", new session)"));
}

// The loop's own result tells the same, and close_session() says it.
void Publisher::disconnect_callback(mosquitto* /*client*/, void* /*self*/, int /*rc*/) {}

void Publisher::publish_callback(mosquitto* /*client*/, void* self, int mid)
{
    auto& p = *static_cast<Publisher*>(self);
    if (p.unacknowledged_ > 0) --p.unacknowledged_;
    const auto it = p.in_flight_.find(mid);
    if (it == p.in_flight_.end()) return;
    const InFlight done = std::move(it->second);
    p.in_flight_.erase(it);
    try {
        if (p.outbox_.delivered(done.id)) ++p.delivered_[static_cast<std::size_t>(done.kind)];
    } catch (const OutboxError& e) {
        p.failure(e.what());
    }
    if (p.republish_) p.delivered_topics_.insert(done.topic);
}

void Publisher::message_callback(mosquitto* /*client*/, void* self, const mosquitto_message* message)
{
    if (message != nullptr) static_cast<Publisher*>(self)->on_message(*message);
}

bool Publisher::publish(const std::string& topic, const std::string& payload, bool retain, int* mid,
                        std::optional<std::chrono::seconds> expiry)
{
    mosquitto_property* properties = nullptr;
    if (expiry)
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(expiry->count()));
    const int rc = mosquitto_publish_v5(client_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        qos, retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        close_session("cannot publish: " + error_text(rc));
        return false;
    }
    ++unacknowledged_;
    ++messages_;
    return true;
}

void Publisher::flush()
{
    if (resync_) resync();
    if (!session_up_) return;
    // An empty retained message takes the broker's retained one away.
    std::vector<std::string> clears;
    clears.swap(clears_);
    for (const std::string& topic : clears)
        if (!publish(topic, "", true)) return;
    try {
        while (outbox_.out() < most_in_flight) {
            auto next = outbox_.take();
            if (!next) break;
            const Message& m = next->second.message;
            std::optional<std::chrono::seconds> expiry;
            if (settings_.message_expiry.count() > 0) {
                const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - next->second.time);
                if (age >= settings_.message_expiry) {
                    outbox_.expired(next->first);
                    continue;
                }
                expiry = settings_.message_expiry - std::max(age, std::chrono::seconds(0));
            }
            int mid = 0;
            if (!publish(m.topic, m.payload, m.retain, &mid, expiry)) return;
            in_flight_[mid] = {next->first, next->second.kind, m.topic};
        }
    } catch (const OutboxError& e) {
        failure(e.what());
        return;
    }
    if (republish_ && outbox_.waiting() == 0) republish();
}

// A new session: commands are subscribed to again (the broker keeps them in a kept
// session, but not in a new one), the gateway announces itself and its units. Over
// MQTT 5 a command comes with its retain flag as published (a retained one is seen even
// while it is delivered live), and the gateway's own clearing of a command topic does
// not come back to it.
void Publisher::resync()
{
    resync_ = false;
    if (settings_.commands)
        for (const UnitInfo& unit : units_) {
            if (unit.name.empty()) continue;
            const std::string filter = topics_.command(unit.name, "+");
            if (settings_.protocol == Settings::Protocol::v5)
                mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), qos,
                                       MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_NO_LOCAL, nullptr);
            else
                mosquitto_subscribe(client_, nullptr, filter.c_str(), qos);
        }
    if (!publish(topics_.gateway_availability(), online, true)) return;
    for (const UnitInfo& unit : units_) {
        if (unit.name.empty()) continue;
        for (const Message& m : discovery_messages(settings_, unit))
            if (!publish(m.topic, m.payload, m.retain)) return;
    }
}

// A broker that had no session of the gateway's may have restarted without what it
// retained: once the outbox is through, each unit's availability, state and alarms are
// published again as they stand (a state with its own time, the same as last sent),
// but for a topic whose latest message this session delivered already.
void Publisher::republish()
{
    republish_ = false;
    std::set<std::string> delivered;
    delivered.swap(delivered_topics_);
    const auto again = [&](const std::string& topic, const std::string& payload) {
        return delivered.count(topic) != 0 || publish(topic, payload, true);
    };
    for (std::size_t u = 0; u < units_.size() && u < latest_.size(); ++u) {
        const std::string& name = units_[u].name;
        const Published& held = published_[u];
        if (name.empty()) continue;
        if (!held.availability.empty() && !again(topics_.availability(name), held.availability)) return;
        const auto& s = latest_[u];
        if (s && !s->document.empty() && s->record_steady == held.record &&
            !again(topics_.state(name), with_time(s->document, s->record_time)))
            return;
        for (const auto& [alarm, raised] : held.alarms)
            if (!again(topics_.alarm(name, alarm), raised ? alarm_on : alarm_off)) return;
    }
}

void Publisher::make_unit_messages(std::size_t u, const runtime::UnitSnapshot& s)
{
    const std::string& name = units_[u].name;
    if (s.cycles == 0 || name.empty()) return;  // nothing known yet, or no unit any more
    Published& held = published_[u];
    // The unit's state and its values' age, not each cycle's: a single failure leaves it
    // available, a unit offline or with a record older than its stale_after is not.
    const runtime::UnitSnapshot::State state = s.state();
    const std::string availability = s.live(units_[u].stale_after) ? online : offline;
    if (state != runtime::UnitSnapshot::State::unknown && held.availability != availability) {
        make(Kind::availability, now(), topics_.availability(name), availability, true);
        held.availability = availability;
    }
    if (s.document.empty() || s.record_steady == held.record) return;
    make(Kind::state, s.record_time, topics_.state(name), with_time(s.document, s.record_time), true);
    held.record = s.record_steady;
    const auto alarms = alarm_states(s.record);
    if (!alarms) return;
    for (const auto& [alarm, raised] : *alarms) {
        const auto before = held.alarms.find(alarm);
        if (before != held.alarms.end() && before->second == raised) continue;
        make(Kind::alarm, s.record_time, topics_.alarm(name, alarm), raised ? alarm_on : alarm_off, true);
        held.alarms[alarm] = raised;
    }
}

// A clean end: nobody watches the units any more. Their availability goes through the
// outbox like the rest, so that a broker away now has it once the gateway is back.
void Publisher::farewell()
{
    for (std::size_t u = 0; u < units_.size() && u < published_.size(); ++u)
        if (!units_[u].name.empty()) {
            make(Kind::availability, now(), topics_.availability(units_[u].name), offline, true);
            published_[u].availability = offline;
        }
    if (!session_up_) return;
    // Gives the broker a moment to take them, and what else waits, before the connection closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (session_up_ && std::chrono::steady_clock::now() < deadline) {
        flush();
        if (!session_up_ || (outbox_.waiting() == 0 && unacknowledged_ == 0)) break;
        if (mosquitto_loop(client_, loop_wait_ms, 1) != MOSQ_ERR_SUCCESS) return;
    }
    if (!session_up_ || !publish(topics_.gateway_availability(), offline, true)) return;
    while (unacknowledged_ > 0 && std::chrono::steady_clock::now() < deadline)
        if (mosquitto_loop(client_, loop_wait_ms, 1) != MOSQ_ERR_SUCCESS) break;
}

// Published with the next flush, outside the client's callbacks, like every verdict.
void Publisher::refuse(std::size_t unit, const std::string& what, const std::string& payload,
                       const std::string& why)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back({unit, what, payload, runtime::refused(why)});
}

void Publisher::on_message(const mosquitto_message& message)
{
    if (message.topic == nullptr || !settings_.commands) return;
    const std::string topic = message.topic;
    for (std::size_t u = 0; u < units_.size(); ++u) {
        if (units_[u].name.empty()) continue;
        const std::string base = topics_.command(units_[u].name, "");
        if (topic.compare(0, base.size(), base) != 0) continue;
        const std::string what = topic.substr(base.size());
        if (what.find('/') != std::string::npos) return;
        const std::size_t length = message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
        // An empty message is no command: it clears a retained one (the gateway's own,
        // over MQTT 3.1.1).
        if (length == 0) return;
        ++commands_received_;
        // Only as much of a long payload as is needed to refuse it.
        const std::string payload(static_cast<const char*>(message.payload),
                                  std::min(length, max_command_payload + 1));
        // No command is left on the broker to run again at the next session: a retained
        // one is refused and cleared; over MQTT 3.1.1, whose brokers clear the retain flag
        // of what they deliver live, every command topic is cleared after a command.
        if (message.retain || settings_.protocol == Settings::Protocol::v311) clears_.push_back(topic);
        if (message.retain) {
            refuse(u, what, payload, "a retained command is not carried out");
            return;
        }
        auto parsed = parse_command(u, what, length > max_command_payload
                                                  ? std::string(length, ' ') : payload);
        if (auto* why = std::get_if<std::string>(&parsed)) {
            refuse(u, what, payload, *why);
            return;
        }
        bool busy = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            busy = commands_waiting_[u] >= most_commands_waiting;
            if (!busy) ++commands_waiting_[u];
        }
        if (busy) {
            refuse(u, what, payload,
                   "busy: " + std::to_string(most_commands_waiting) + " commands wait for this unit");
            return;
        }
        const auto done = [this, u, what, payload](runtime::WriteResult result) {
            const std::lock_guard<std::mutex> lock(mutex_);
            --commands_waiting_[u];
            outcomes_.push_back({u, what, payload, std::move(result)});
        };
        try {
            commands_(std::get<Command>(parsed), done);
        } catch (const std::exception& e) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                --commands_waiting_[u];
            }
            refuse(u, what, payload, std::string("not queued: ") + e.what());
        }
        return;
    }
}

}  // namespace gateway_mqtt
