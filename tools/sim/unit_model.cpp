#include "unit_model.h"

#include <algorithm>

#include "status/document_keys.h"

namespace sim {
namespace {

using hr31vnt::document::Member;
using hr31vnt::document::ValueKind;

// Bits of run_status.
constexpr int running_bit = 0;
constexpr int fan_bit = 1;
constexpr int heating_bit = 2;
constexpr int cooling_bit = 3;
constexpr int humidifying_bit = 4;
constexpr int dehumidifying_bit = 5;
constexpr int summary_alarm_bit = 14;

constexpr std::uint16_t room_temperature = 280;  // where the return air goes when the unit is off
constexpr int temperature_step = 3;              // tenths per cycle while running
constexpr int room_step = 2;                     // tenths per cycle while off

struct Initial {
    int reg;
    std::uint16_t value;
};

// A unit at work: on, cooling, 25.2 return air against a 24.0 setpoint.
constexpr Initial initial_values[] = {
    {0, 1},    {1, 240},  {2, 500},  {3, 252},  {4, 480},  {5, 180},  {6, 550},
    {7, 197},  {8, 600},  {9, 0},    {12, (1 << running_bit) | (1 << fan_bit) | (1 << cooling_bit)},
    {30, 12},  {35, 98},  {37, 182}, {40, 1450}, {42, 900},
    {45, 320}, {46, 160}, {47, 700}, {48, 300},  {49, 250}, {50, 120}, {51, 2530}, {52, 1870},
    {57, 85},  {58, 720}, {59, 2200}, {60, 2205}, {61, 2198}, {62, 500},
    {64, 0},
};

struct Wander {
    int reg;
    std::uint16_t low;
    std::uint16_t high;
    int step;  // at most this much per cycle, either way
};

constexpr Wander wandering[] = {
    {4, 380, 620, 5},     // return-air humidity
    {8, 500, 700, 5},     // supply-air humidity
    {30, 5, 30, 1},       // humidifier current
    {35, 85, 110, 2},     // evaporating pressure
    {37, 165, 200, 3},    // high pressure
    {57, 60, 110, 3},     // suction temperature
    {58, 650, 800, 5},    // discharge temperature
    {59, 2150, 2250, 8},  // phase voltages
    {60, 2150, 2250, 8},
    {61, 2150, 2250, 8},
    {62, 495, 505, 1},    // mains frequency
};

bool is_alarm(const Member& m) { return m.kind == ValueKind::alarm_flag; }

bool is_summary(const Member& m) { return m.register_number == reg::run_status; }

}  // namespace

UnitModel::UnitModel(std::uint16_t* registers, std::uint32_t seed)
    : registers_(registers), random_(seed)
{
    std::fill(registers_, registers_ + register_count, 0);
    for (const Initial& i : initial_values) registers_[i.reg] = i.value;
}

std::vector<std::string> UnitModel::alarm_names()
{
    std::vector<std::string> names;
    for (const Member& m : hr31vnt::document::status_members)
        if (is_alarm(m)) names.emplace_back(m.key);
    return names;
}

bool UnitModel::raise_alarm(const std::string& name)
{
    for (const Member& m : hr31vnt::document::status_members) {
        if (!is_alarm(m) || name != m.key) continue;
        if (is_summary(m)) summary_raised_ = true;
        registers_[m.register_number] |= static_cast<std::uint16_t>(1u << m.bit);
        update_summary_alarm();
        return true;
    }
    return false;
}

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

void UnitModel::set_bit(int reg, int bit, bool on)
{
    const auto mask = static_cast<std::uint16_t>(1u << bit);
    set(reg, static_cast<std::uint16_t>(on ? registers_[reg] | mask : registers_[reg] & ~mask));
}

void UnitModel::written(int first, int count)
{
    if (first <= reg::power_switch && reg::power_switch < first + count) follow_power_switch();
}

// 1 switches the unit on, 0 off; other values change nothing.
void UnitModel::follow_power_switch()
{
    const std::uint16_t command = registers_[reg::power_switch];
    if (command > 1) return;
    const bool on = command == 1;
    set_bit(reg::run_status, running_bit, on);
    set_bit(reg::run_status, fan_bit, on);
    if (!on) {
        for (const int bit : {heating_bit, cooling_bit, humidifying_bit, dehumidifying_bit})
            set_bit(reg::run_status, bit, false);
    }
}

void UnitModel::tick()
{
    if (frozen_) return;
    const bool running = (registers_[reg::run_status] >> running_bit) & 1;

    const int temperature = registers_[reg::ret_temp];
    const int target = running ? registers_[reg::ret_temp_set] : room_temperature;
    const int step = running ? temperature_step : room_step;
    const int moved = temperature + std::clamp(target - temperature, -step, step);
    set(reg::ret_temp, static_cast<std::uint16_t>(moved));
    set(reg::sup_temp, static_cast<std::uint16_t>(running ? std::max(moved - 55, 0) : moved));

    for (const Wander& w : wandering) {
        std::uniform_int_distribution<int> delta(-w.step, w.step);
        const int value = std::clamp(registers_[w.reg] + delta(random_), int{w.low}, int{w.high});
        set(w.reg, static_cast<std::uint16_t>(value));
    }
    update_states();
    update_summary_alarm();
}

// Heating, cooling, humidifying and dehumidifying follow the measurements while running.
void UnitModel::update_states()
{
    const bool running = (registers_[reg::run_status] >> running_bit) & 1;
    const int temperature = registers_[reg::ret_temp];
    const int setpoint = registers_[reg::ret_temp_set];
    const int humidity = registers_[reg::ret_humi];
    const int humidity_set = registers_[reg::ret_humi_set];
    set_bit(reg::run_status, cooling_bit, running && temperature >= setpoint);
    set_bit(reg::run_status, heating_bit, running && temperature + 10 < setpoint);
    set_bit(reg::run_status, humidifying_bit, running && humidity + 50 < humidity_set);
    set_bit(reg::run_status, dehumidifying_bit, running && humidity > humidity_set + 50);
}

void UnitModel::update_summary_alarm()
{
    bool any = summary_raised_;
    for (const Member& m : hr31vnt::document::status_members)
        if (is_alarm(m) && m.register_number >= reg::alarm_word_1 &&
            m.register_number <= reg::alarm_word_6)
            any = any || ((registers_[m.register_number] >> m.bit) & 1);
    set_bit(reg::run_status, summary_alarm_bit, any);
}

}  // namespace sim
