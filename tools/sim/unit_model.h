#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "status/document_members.h"

namespace sim {

// The unit holds holding registers 0 to 127; the blocks the device reads lie within.
inline constexpr int register_count = 128;

// Registers the unit's behaviour turns on, where the document's members read them.
namespace reg {
constexpr int of(std::string_view member) { return hr31vnt::document::named(member).register_number; }
inline constexpr int power_switch = of("power_switch");
inline constexpr int ret_temp_set = of("ret_temp_set");
inline constexpr int ret_humi_set = of("ret_humi_set");
inline constexpr int ret_temp = of("ret_temp");
inline constexpr int ret_humi = of("ret_humi");
inline constexpr int sup_temp = of("sup_temp");
inline constexpr int run_status = of("unit_running");  // the run-state bits and the summary alarm
}  // namespace reg

// The behaviour of an air-conditioning unit behind its registers. The registers live
// elsewhere (the Modbus server's mapping); the model changes them as a unit would:
//   - the power switch switches the unit: 1 on, 0 off, and the run state and fan bits
//     follow;
//   - the return-air temperature drifts toward the setpoint, cycle by cycle, while the
//     unit runs (toward the room's 28.0 when it is off);
//   - humidity, pressures, phase voltages and frequency wander within plausible ranges;
//   - the summary alarm bit stands while any alarm bit does.
// A pinned register keeps its value: only the master's writes change it.
class UnitModel {
public:
    // Fills `registers` (register_count words) with the values of a unit at work.
    UnitModel(std::uint16_t* registers, std::uint32_t seed);

    // Raises the alarm of that signal name; false when no alarm has that name.
    bool raise_alarm(const std::string& name);
    static std::vector<std::string> alarm_names();

    // Sets a register and keeps it there.
    void pin(int reg, std::uint16_t value);

    // Stops all drift and wandering; the unit still reacts to writes.
    void freeze() { frozen_ = true; }

    // The master has written `count` registers from `first`.
    void written(int first, int count);

    // A polling cycle begins (the master reads the status block): one step of drift.
    void tick();

private:
    void set(int reg, std::uint16_t value);
    // The bit of a state or alarm member, kept while its register is pinned.
    void set_bit(const hr31vnt::document::Member& member, bool on);
    bool is_set(const hr31vnt::document::Member& member) const;
    void follow_power_switch();
    void update_states();
    void update_summary_alarm();

    std::uint16_t* registers_;
    std::mt19937 random_;
    std::bitset<register_count> pinned_;
    bool frozen_ = false;
    bool summary_raised_ = false;
};

}  // namespace sim
