/*
 * Simulates an air-conditioning unit by changing an array of registers that it does not own. The
 * constructor fills the array, each tick moves the measurements one step and then derives the
 * state bits from them, and written reacts to registers the master has already stored. The model's
 * own drift and state changes pass through set, which leaves pinned registers alone. The summary
 * alarm bit is recomputed after each event that can change an alarm.
 */
#include "unit_model.h"

#include <algorithm>

namespace sim {
namespace {

namespace doc = hr31vnt::document;
using doc::Member;
using doc::ValueKind;
using reg::of;

// A bit of the run-state word, by the member that shows it; one elsewhere fails the build.
constexpr const Member& run_state(std::string_view name)
{
    const Member& m = doc::named(name);
    // The references below are constexpr, so reaching this throw while they are evaluated is a
    // compile error, not a run-time exception.
    if (m.register_number != reg::run_status) throw "not a bit of the run-state word";
    return m;
}
constexpr const Member& running_state = run_state("unit_running");
constexpr const Member& fan_state = run_state("fan_running");
constexpr const Member& heating_state = run_state("heating");
constexpr const Member& cooling_state = run_state("cooling");
constexpr const Member& humidifying_state = run_state("humidifying");
constexpr const Member& dehumidifying_state = run_state("dehumidifying");
constexpr const Member& summary_alarm = run_state("general_alarm");

constexpr std::uint16_t room_temperature = 280;  // where the return air goes when the unit is off
constexpr int temperature_step = 3;              // tenths per cycle while running
constexpr int room_step = 2;                     // tenths per cycle while off

struct Initial {
    int reg;
    std::uint16_t value;
};

// A unit at work: on, cooling, 25.2 return air against a 24.0 setpoint.
constexpr Initial initial_values[] = {
    {of("power_switch"), 1},
    {of("ret_temp_set"), 240},
    {of("ret_humi_set"), 500},
    {of("ret_temp"), 252},
    {of("ret_humi"), 480},
    {of("sup_temp_set"), 180},
    {of("sup_humi_set"), 550},
    {of("sup_temp"), 197},
    {of("sup_humi"), 600},
    {of("temp_ctrl_mode"), 0},
    {reg::run_status, (1 << running_state.bit) | (1 << fan_state.bit) | (1 << cooling_state.bit)},
    {of("humidifier_current"), 12},
    {of("evap_pressure"), 98},
    {of("high_pressure"), 182},
    {of("indoor_fan_speed"), 1450},
    {of("outdoor_fan_speed"), 900},
    {of("ret_temp_high_limit"), 320},
    {of("ret_temp_low_limit"), 160},
    {of("ret_humi_high_limit"), 700},
    {of("ret_humi_low_limit"), 300},
    {of("sup_temp_high_limit"), 250},
    {of("sup_temp_low_limit"), 120},
    {of("overvoltage_limit"), 2530},
    {of("undervoltage_limit"), 1870},
    {of("suction_temp"), 85},
    {of("discharge_temp"), 720},
    {of("phase_a_voltage"), 2200},
    {of("phase_b_voltage"), 2205},
    {of("phase_c_voltage"), 2198},
    {of("grid_frequency"), 500},
    {of("alarm_clear"), 0},
};

struct Wander {
    int reg;
    std::uint16_t low;
    std::uint16_t high;
    int step;  // at most this much per cycle, either way
};

// The initial values lie within these ranges, so the first cycle moves each register by no more
// than its step.
constexpr Wander wandering[] = {
    {of("ret_humi"), 380, 620, 5},
    {of("sup_humi"), 500, 700, 5},
    {of("humidifier_current"), 5, 30, 1},
    {of("evap_pressure"), 85, 110, 2},
    {of("high_pressure"), 165, 200, 3},
    {of("suction_temp"), 60, 110, 3},
    {of("discharge_temp"), 650, 800, 5},
    {of("phase_a_voltage"), 2150, 2250, 8},
    {of("phase_b_voltage"), 2150, 2250, 8},
    {of("phase_c_voltage"), 2150, 2250, 8},
    {of("grid_frequency"), 495, 505, 1},
};

bool is_alarm(const Member& m) { return m.kind == ValueKind::alarm_flag; }

// Compares addresses, not keys, so it relies on named() returning the very object that the member
// list points to.
bool is_summary(const Member& m) { return &m == &summary_alarm; }

}  // namespace

UnitModel::UnitModel(std::uint16_t* registers, std::uint32_t seed)
    : registers_(registers), random_(seed)
{
    // Registers without an initial value read 0. The array must hold register_count words and
    // outlive the model, which keeps only the pointer.
    std::fill(registers_, registers_ + register_count, 0);
    for (const Initial& i : initial_values) registers_[i.reg] = i.value;
}

std::vector<std::string> UnitModel::alarm_names()
{
    std::vector<std::string> names;
    for (const Member* m : doc::members)
        if (is_alarm(*m)) names.emplace_back(m->key);
    return names;
}

bool UnitModel::raise_alarm(const std::string& name)
{
    for (const Member* m : doc::members) {
        if (!is_alarm(*m) || name != m->key) continue;
        // Remembers that the summary alarm was raised by itself. Without this, the update two
        // lines below would clear the bit again when no other alarm stands. Nothing resets it.
        if (is_summary(*m)) summary_raised_ = true;
        registers_[m->register_number] |= static_cast<std::uint16_t>(1u << m->bit);
        update_summary_alarm();
        return true;
    }
    return false;
}

// The register number must be within 0 to 127. The value is stored directly, so pinning a register
// again replaces its value, and the summary is updated because the register may hold alarm bits.
void UnitModel::pin(int reg, std::uint16_t value)
{
    registers_[reg] = value;
    pinned_.set(static_cast<std::size_t>(reg));
    update_summary_alarm();
}

void UnitModel::set(int reg, std::uint16_t value)
{
    if (!pinned_.test(static_cast<std::size_t>(reg))) registers_[reg] = value;
}

void UnitModel::set_bit(const Member& member, bool on)
{
    const int reg = member.register_number;
    // Only this member's bit changes and its neighbours in the word stay: with bit 2 the mask is
    // 4, so 3 becomes 7 when switched on and 7 becomes 3 when switched off.
    const auto mask = static_cast<std::uint16_t>(1u << member.bit);
    set(reg, static_cast<std::uint16_t>(on ? registers_[reg] | mask : registers_[reg] & ~mask));
}

bool UnitModel::is_set(const Member& member) const
{
    return doc::bit_is_set(member, registers_[member.register_number]);
}

void UnitModel::written(int first, int count)
{
    // True when the written range covers the switch, even in the middle of a longer write. The new
    // value must already be in the register, since it is read from there.
    if (first <= reg::power_switch && reg::power_switch < first + count) follow_power_switch();
}

// 1 switches the unit on, 0 off; other values change nothing.
void UnitModel::follow_power_switch()
{
    const std::uint16_t command = registers_[reg::power_switch];
    if (command > 1) return;
    const bool on = command == 1;
    set_bit(running_state, on);
    set_bit(fan_state, on);
    // Switching off clears the four activity bits at once. Switching on leaves them to the next
    // tick, which compares the measurements first; a frozen model therefore does not set them.
    if (!on) {
        for (const Member* m :
             {&heating_state, &cooling_state, &humidifying_state, &dehumidifying_state})
            set_bit(*m, false);
    }
}

void UnitModel::tick()
{
    if (frozen_) return;
    // The run-state bit decides, not the power switch, so a pinned run-state word also determines
    // which way the temperature drifts.
    const bool running = is_set(running_state);

    const int temperature = registers_[reg::ret_temp];
    const int target = running ? registers_[reg::ret_temp_set] : room_temperature;
    const int step = running ? temperature_step : room_step;
    // From 252 with setpoint 240 the difference of -12 is limited to -3, giving 249, and the
    // supply air becomes 194. The result lies between the two temperatures, so it always fits the
    // register; the supply air needs its floor of 0 because 55 is subtracted.
    const int moved = temperature + std::clamp(target - temperature, -step, step);
    set(reg::ret_temp, static_cast<std::uint16_t>(moved));
    set(reg::sup_temp, static_cast<std::uint16_t>(running ? std::max(moved - 55, 0) : moved));

    for (const Wander& w : wandering) {
        std::uniform_int_distribution<int> delta(-w.step, w.step);
        // The random step is drawn even for a pinned register, so pinning one does not alter the
        // sequence the others get. A value the master wrote outside the range returns to it in one
        // cycle: a frequency of 600 becomes 505.
        const int value = std::clamp(registers_[w.reg] + delta(random_), int{w.low}, int{w.high});
        set(w.reg, static_cast<std::uint16_t>(value));
    }
    // Runs after the drift so that the state bits match the measurements of this cycle.
    update_states();
    update_summary_alarm();
}

// Heating, cooling, humidifying and dehumidifying follow the measurements while running.
void UnitModel::update_states()
{
    const bool running = is_set(running_state);
    const int temperature = registers_[reg::ret_temp];
    const int setpoint = registers_[reg::ret_temp_set];
    const int humidity = registers_[reg::ret_humi];
    const int humidity_set = registers_[reg::ret_humi_set];
    // With setpoint 240 the unit cools from 240 upwards and heats below 230; from 230 to 239 it
    // does neither. Humidity has a band on both sides: with setpoint 500 it humidifies below 450
    // and dehumidifies above 550.
    set_bit(cooling_state, running && temperature >= setpoint);
    set_bit(heating_state, running && temperature + 10 < setpoint);
    set_bit(humidifying_state, running && humidity + 50 < humidity_set);
    set_bit(dehumidifying_state, running && humidity > humidity_set + 50);
}

void UnitModel::update_summary_alarm()
{
    bool any = summary_raised_;
    // The summary bit is left out of its own scan, otherwise once set it would keep itself set.
    for (const Member* m : doc::members)
        if (is_alarm(*m) && !is_summary(*m)) any = any || is_set(*m);
    set_bit(summary_alarm, any);
}

}  // namespace sim
