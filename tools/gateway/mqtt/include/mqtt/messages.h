#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/settings.h"
#include "runtime/schedule.h"

namespace gateway_mqtt {

// One message to the broker.
struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// A unit as the broker knows it: the name its topics and discovery device go by, what
// that device says of where it is, and when its availability goes offline.
struct BrokerUnit {
    std::string name;  // usable_name(): one topic level
    std::string line;  // the line it is on, for the device's description
    int slave = 0;
    // Offline once its latest record is older (runtime::UnitSnapshot::stale).
    std::chrono::milliseconds stale_after = runtime::default_stale_after(runtime::default_poll_interval);
};

inline constexpr char online[] = "online";
inline constexpr char offline[] = "offline";
// What Home Assistant publishes on its status topic when it (re)starts: its birth message.
inline constexpr char home_assistant_online[] = "online";

// The topics of one gateway, all under its prefix.
class Topics {
public:
    explicit Topics(const Settings& settings) : prefix_(settings.prefix), client_id_(settings.client_id) {}

    // The gateway's own availability, which its last will sets to offline: one per
    // connection, as the broker keeps one will per client.
    std::string gateway_availability() const { return prefix_ + "/gateway/" + client_id_ + "/availability"; }
    std::string state(const std::string& unit) const { return prefix_ + "/" + unit + "/state"; }
    std::string availability(const std::string& unit) const { return prefix_ + "/" + unit + "/availability"; }
    std::string alarm(const std::string& unit, const std::string& name) const
    {
        return prefix_ + "/" + unit + "/alarm/" + name;
    }
    std::string result(const std::string& unit) const { return prefix_ + "/" + unit + "/result"; }
    std::string command(const std::string& unit, const std::string& what) const
    {
        return prefix_ + "/" + unit + "/set/" + what;
    }

private:
    std::string prefix_;
    std::string client_id_;
};

// The retained discovery configs of one unit, as Home Assistant documents them: a device
// with a sensor for each number (its settings diagnostic ones) and code of its document, a
// binary sensor for each state bit and each alarm, and a climate entity for power and the
// return-air setpoint (its command topics only when commands are on); then an empty
// message on each config topic of an entity that has moved to another component.
std::vector<Message> discovery_messages(const Settings& settings, const BrokerUnit& unit);

// Every retained topic the gateway publishes for the unit (its discovery configs, state,
// availability and alarms): what an empty retained message on each takes off the broker
// when the unit is no longer configured.
std::vector<std::string> retained_topics(const Settings& settings, const BrokerUnit& unit);

// Each alarm of the unit by its ASCII name, true while it stands, as the document made
// from `record` (a unit data record) shows it; nothing when it is no whole record.
std::optional<std::map<std::string, bool>> alarm_states(const std::vector<unsigned char>& record);

// The member a state and a result carry first: the time they stand for, UTC to the
// millisecond, so that one sent late from the outbox still tells when it was so.
inline constexpr char time_member[] = "time";

// A JSON object's text (a unit's document) with time_member first among its members.
std::string with_time(const std::string& object, std::chrono::system_clock::time_point time);

inline constexpr char alarm_on[] = "ON";
inline constexpr char alarm_off[] = "OFF";

}  // namespace gateway_mqtt
