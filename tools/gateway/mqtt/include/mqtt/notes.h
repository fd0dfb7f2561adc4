#pragma once

#include <functional>
#include <string>
#include <utility>

namespace gateway_mqtt {

// The MQTT side's lines in the gateway's log, each begun "mqtt: ".
class Notes {
public:
    using Log = std::function<void(const std::string&)>;

    explicit Notes(Log log) : log_(std::move(log)) {}

    void note(const std::string& line) const
    {
        if (log_) log_("mqtt: " + line);
    }

    // Said once until something else happens, so a broker away for a day fills no log.
    void failure(const std::string& why)
    {
        if (why == last_failure_) return;
        last_failure_ = why;
        note(why + "; trying again, polling goes on");
    }
    // Something else happened (a session began): the next failure is said again.
    void recovered() { last_failure_.clear(); }

private:
    const Log log_;
    std::string last_failure_;
};

}  // namespace gateway_mqtt
