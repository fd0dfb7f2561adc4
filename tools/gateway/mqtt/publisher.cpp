#include "mqtt/publisher.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace gateway_mqtt {
namespace {

constexpr int qos = 1;
// How long one turn of the client's loop waits for the socket: the longest a new
// snapshot waits before it goes out.
constexpr int loop_wait_ms = 20;
// Messages handed to the client and not yet acknowledged by the broker beyond which new
// snapshots wait (only the latest kept) instead of piling up in the client.
constexpr std::int64_t most_unacknowledged = 4096;
// Commands of one unit waiting for its line beyond which another is refused.
constexpr int most_commands_waiting = 4;

std::once_flag library_ready;

std::string error_text(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

Publisher::Publisher(Settings settings, std::vector<UnitInfo> units, CommandHandler commands,
                     Log log)
    : settings_(std::move(settings)),
      topics_(settings_),
      units_(std::move(units)),
      commands_(std::move(commands)),
      log_(std::move(log)),
      pending_(units_.size()),
      commands_waiting_(units_.size(), 0),
      latest_(units_.size()),
      published_(units_.size()),
      backoff_(settings_.reconnect_min)
{
    check_units(units_);
    std::call_once(library_ready, [] { mosquitto_lib_init(); });
    client_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("mqtt: cannot make a client: " + error_text(MOSQ_ERR_ERRNO));
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                         settings_.protocol == Settings::Protocol::v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &Publisher::connect_callback);
    mosquitto_disconnect_callback_set(client_, &Publisher::disconnect_callback);
    mosquitto_publish_callback_set(client_, &Publisher::publish_callback);
    mosquitto_message_callback_set(client_, &Publisher::message_callback);
    const std::string will = topics_.gateway_availability();
    int rc = mosquitto_will_set(client_, will.c_str(), static_cast<int>(std::strlen(offline)),
                                offline, qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty())
        rc = mosquitto_username_pw_set(client_, settings_.username.c_str(),
                                       settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !settings_.ca_file.empty()) {
        rc = mosquitto_tls_set(client_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client_);
        throw std::runtime_error("mqtt: cannot set the client up: " + error_text(rc));
    }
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
    // Numbers are never given to another unit, so a snapshot waiting stays its unit's.
    if (pending_.size() < units.size()) pending_.resize(units.size());
    if (commands_waiting_.size() < units.size()) commands_waiting_.resize(units.size(), 0);
    for (std::size_t u = 0; u < pending_.size(); ++u)
        if (u >= units.size() || units[u].name.empty()) pending_[u] = nullptr;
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
        if (settings_.commands)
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
        if (unit >= pending_.size()) return;
        if (pending_[unit]) ++superseded_;
        pending_[unit] = std::move(snapshot);
    }
    // The publisher thread looks at the pending snapshots after each turn of its loop,
    // so no wake-up is needed while it is connected.
}

Publisher::Stats Publisher::stats() const
{
    return {messages_.load(), connects_.load(), superseded_.load(), commands_received_.load()};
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

void Publisher::run()
{
    const auto stopping = [this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    };
    while (!stopping()) {
        if (!socket_open_ && !open_session()) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, backoff_, [this] { return stopping_; });
            backoff_ = std::min(backoff_ * 2, settings_.reconnect_max);
            continue;
        }
        const int rc = mosquitto_loop(client_, loop_wait_ms, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            close_session(session_up_ ? "lost the broker: " + error_text(rc) : error_text(rc));
            continue;
        }
        if (session_up_) flush();
    }
    if (session_up_) farewell();
    if (socket_open_) mosquitto_disconnect(client_);
    socket_open_ = false;
    session_up_ = false;
}

bool Publisher::open_session()
{
    // Without waiting for the connection (only for the name lookup), so that stop() is
    // not held up by a broker that does not answer; the loop completes it or says why not.
    const int rc = ever_connected_
                       ? mosquitto_reconnect_async(client_)
                       : mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                                 static_cast<int>(settings_.keepalive.count()));
    if (rc != MOSQ_ERR_SUCCESS) {
        failure("cannot reach the broker at " + settings_.host + ":" + std::to_string(settings_.port) +
                ": " + error_text(rc));
        return false;
    }
    ever_connected_ = true;
    socket_open_ = true;
    refused_ = false;
    return true;
}

void Publisher::close_session(const std::string& why)
{
    const bool was_up = session_up_;
    socket_open_ = false;
    session_up_ = false;
    if (was_up)
        failure(why);
    else if (!refused_)  // a refusal was said already
        failure("no session with the broker at " + settings_.host + ":" +
                std::to_string(settings_.port) + ": " + why);
}

void Publisher::connect_callback(mosquitto* /*client*/, void* self, int rc)
{
    auto& p = *static_cast<Publisher*>(self);
    if (rc != 0) {
        p.refused_ = true;
        // The broker closes the connection after refusing it; the loop then tries again.
        p.failure("the broker at " + p.settings_.host + ":" + std::to_string(p.settings_.port) +
                  " refused the connection: " +
                  (p.settings_.protocol == Settings::Protocol::v5 ? mosquitto_reason_string(rc)
                                                                   : mosquitto_connack_string(rc)));
        return;
    }
    p.session_up_ = true;
    ++p.connects_;
    p.backoff_ = p.settings_.reconnect_min;
    p.last_failure_.clear();
    p.unacknowledged_ = 0;  // a new session: what the old one left is resent or gone
    p.resync_ = true;
    p.note("connected to the broker at " + p.settings_.host + ":" + std::to_string(p.settings_.port) + " (MQTT " +
           protocol_name(p.settings_.protocol) + (p.settings_.ca_file.empty() ? ")" : ", TLS)"));
}

// The loop's own result tells the same, and close_session() says it.
void Publisher::disconnect_callback(mosquitto* /*client*/, void* /*self*/, int /*rc*/) {}

void Publisher::publish_callback(mosquitto* /*client*/, void* self, int /*mid*/)
{
    auto& p = *static_cast<Publisher*>(self);
    if (p.unacknowledged_ > 0) --p.unacknowledged_;
}

void Publisher::message_callback(mosquitto* /*client*/, void* self, const mosquitto_message* message)
{
    if (message != nullptr) static_cast<Publisher*>(self)->on_message(*message);
}

bool Publisher::publish(const std::string& topic, const std::string& payload, bool retain)
{
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The session is gone; the next one republishes everything.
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

    std::optional<std::vector<UnitInfo>> next_units;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        next_units.swap(next_units_);
    }
    if (next_units) adopt(std::move(*next_units));
    if (!session_up_) return;

    std::vector<std::shared_ptr<const runtime::UnitSnapshot>> fresh(units_.size());
    std::deque<Outcome> outcomes;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        outcomes.swap(outcomes_);
        if (unacknowledged_ < most_unacknowledged)
            for (std::size_t u = 0; u < units_.size() && u < pending_.size(); ++u)
                fresh[u] = std::move(pending_[u]);
    }
    if (audit_)
        for (const Outcome& o : outcomes)
            audit_(topics_.command(unit_name(o.unit), o.what), o.unit, o.what, o.payload, o.result);
    for (const Outcome& o : outcomes)
        if (!unit_name(o.unit).empty() &&
            !publish(topics_.result(unit_name(o.unit)), result_payload(o.what, o.payload, o.result), false))
            return;
    // An empty retained message takes the broker's retained one away.
    std::vector<std::string> clears;
    clears.swap(clears_);
    for (const std::string& topic : clears)
        if (!publish(topic, "", true)) return;
    for (std::size_t u = 0; u < fresh.size(); ++u) {
        if (!fresh[u]) continue;
        latest_[u] = fresh[u];
        if (!session_up_) continue;  // kept for the next session
        publish_unit(u, *fresh[u]);
    }
    // A record grows old without a cycle to say so: a line that asks the unit seldom, or
    // is held up in a long exchange.
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t u = 0; u < latest_.size() && session_up_; ++u)
        if (latest_[u] && published_[u].availability == online && latest_[u]->stale(units_[u].stale_after, now))
            publish_unit(u, *latest_[u]);
}

// A new session: commands are subscribed to again, and since the broker may have lost
// what it held (a restart without persistence), everything is published again from the
// latest snapshots. Over MQTT 5 a command comes with its retain flag as published (a
// retained one is seen even while it is delivered live), and the gateway's own clearing
// of a command topic does not come back to it.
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
    for (std::size_t u = 0; u < units_.size(); ++u) {
        if (units_[u].name.empty()) continue;
        for (const Message& m : discovery_messages(settings_, units_[u]))
            if (!publish(m.topic, m.payload, m.retain)) return;
        published_[u] = Published{};
        if (latest_[u]) publish_unit(u, *latest_[u]);
        if (!session_up_) return;
    }
}

void Publisher::publish_unit(std::size_t u, const runtime::UnitSnapshot& s)
{
    const std::string& name = units_[u].name;
    if (s.cycles == 0 || name.empty()) return;  // nothing known yet, or no unit any more
    Published& held = published_[u];
    // The unit's state and its values' age, not each cycle's: a single failure leaves it
    // available, a unit offline or with a record older than its stale_after is not.
    const runtime::UnitSnapshot::State state = s.state();
    const std::string availability = s.live(units_[u].stale_after) ? online : offline;
    if (state != runtime::UnitSnapshot::State::unknown && held.availability != availability) {
        if (!publish(topics_.availability(name), availability, true)) return;
        held.availability = availability;
    }
    if (s.document.empty() || s.record_steady == held.record) return;
    if (!publish(topics_.state(name), s.document, true)) return;
    held.record = s.record_steady;
    const auto alarms = alarm_states(s.record);
    if (!alarms) return;
    for (const auto& [alarm, raised] : *alarms) {
        const auto before = held.alarms.find(alarm);
        if (before != held.alarms.end() && before->second == raised) continue;
        if (!publish(topics_.alarm(name, alarm), raised ? alarm_on : alarm_off, true)) return;
        held.alarms[alarm] = raised;
    }
}

// A clean end: nobody watches the units any more.
void Publisher::farewell()
{
    for (const UnitInfo& unit : units_)
        if (!unit.name.empty() && !publish(topics_.availability(unit.name), offline, true)) return;
    if (!publish(topics_.gateway_availability(), offline, true)) return;
    // Gives the broker a moment to take them before the connection closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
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
