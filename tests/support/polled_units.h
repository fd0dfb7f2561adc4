#pragma once
// Units of hr31vnt-sim polled over TCP on one line of the line runtime, each snapshot
// handed to an MQTT publisher, as the gateway wires them; commands go to the line and
// are carried out by the control session, as the gateway's write path does (without its
// audit and count).

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <json/value.h>

#include "fixtures/simulator.h"
#include "mqtt/publisher.h"
#include "runtime/bus.h"
#include "runtime/control_session.h"
#include "runtime/line.h"

namespace testing_support {

// How the units are treated when they stop answering: offline after their back-off's
// failed cycles, stale after `stale_after`.
struct Neglect {
    runtime::BackOff back_off;
    std::chrono::milliseconds stale_after = gateway_mqtt::BrokerUnit{}.stale_after;
};

// Units "unit-SLAVE", one per slave, on the simulator `sim`.
class PolledUnits {
public:
    PolledUnits(const std::vector<std::shared_ptr<Provider>>& providers, const fixtures::SimulatorOnTcp& sim,
                const std::vector<int>& slaves, const gateway_mqtt::Settings& settings,
                std::chrono::milliseconds round = std::chrono::milliseconds(100), const Neglect& neglect = {})
    {
        modbus_line::LinkSettings link = sim.link();
        link.response_timeout = std::chrono::milliseconds(300);
        runtime::Line::Options options;
        options.name = "line-1";
        options.round_interval = round;
        options.read_document = runtime::read_document;
        options.on_cycle = [this](const runtime::UnitSnapshot& s) {
            publisher->update(s.unit, line->snapshot(s.unit));
        };
        line = std::make_unique<runtime::Line>(std::make_unique<runtime::LinkBus>(link), options);
        const auto& provider = dynamic_cast<const QDXSPDeviceProvider&>(*providers.at(0));
        std::vector<gateway_mqtt::BrokerUnit> units;
        for (const int slave : slaves) {
            Json::Value config;
            config["appSetting"]["b_mode"] = 1;
            config["modbus"]["slave"] = slave;
            const std::size_t at = line->add_unit(provider, static_cast<unsigned>(slave), config, neglect.back_off);
            units.push_back({"unit-" + std::to_string(slave), "line-1", slave, neglect.stale_after});
            positions.push_back(at);
        }
        publisher = std::make_unique<gateway_mqtt::Publisher>(
            settings, units,
            [this](const gateway_mqtt::Command& command, gateway_mqtt::CommandAnswer answer) {
                const auto* write = std::get_if<runtime::ControlWrite>(&command.asked);
                if (!write) return answer(runtime::refused(std::get<std::string>(command.asked)));
                line->post(positions.at(command.unit), [write = *write, answer](runtime::UnitAccess& unit) {
                    answer(runtime::carry_out(unit, write));
                });
            },
            [this](const std::string& text) {
                const std::lock_guard<std::mutex> lock(log_mutex_);
                log_.push_back(text);
            });
        publisher->start();
        line->start();
    }
    ~PolledUnits()
    {
        line->stop();  // first: its commands hand their verdicts to the publisher
        publisher->stop();
    }

    std::vector<std::string> log() const
    {
        const std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }

    std::unique_ptr<gateway_mqtt::Publisher> publisher;
    std::unique_ptr<runtime::Line> line;

private:
    std::vector<std::size_t> positions;  // of each unit on the line
    mutable std::mutex log_mutex_;
    std::vector<std::string> log_;
};

inline gateway_mqtt::Settings broker_settings(int port, const std::string& client_id = "gw-test")
{
    gateway_mqtt::Settings s;
    s.brokers = {{"127.0.0.1", port}};
    s.client_id = client_id;
    s.reconnect_min = std::chrono::milliseconds(100);
    s.reconnect_max = std::chrono::milliseconds(400);
    return s;
}

}  // namespace testing_support
