#pragma once

#include <array>

namespace gateway {

// The metric of each numeric document member, by the member's register in the document's
// key tables: ASCII name, ending in its unit as Prometheus names do. The member's own
// (Chinese) key goes beside it as a label, taken from the tables. Phases A, B and C are
// L1, L2 and L3: "_b_" would read as bytes to Prometheus's linter.
struct MetricName {
    int register_number;
    const char* name;
};

inline constexpr std::array<MetricName, 27> numeric_metric_names{{
    {1, "hr31vnt_return_air_temperature_setpoint_celsius"},
    {2, "hr31vnt_return_air_humidity_setpoint_percent"},
    {3, "hr31vnt_return_air_temperature_celsius"},
    {4, "hr31vnt_return_air_humidity_percent"},
    {5, "hr31vnt_supply_air_temperature_setpoint_celsius"},
    {6, "hr31vnt_supply_air_humidity_setpoint_percent"},
    {7, "hr31vnt_supply_air_temperature_celsius"},
    {8, "hr31vnt_supply_air_humidity_percent"},
    {30, "hr31vnt_humidifier_current_amperes"},
    {35, "hr31vnt_evaporating_pressure_bar"},
    {37, "hr31vnt_condensing_pressure_bar"},
    {40, "hr31vnt_indoor_fan_speed_rpm"},
    {42, "hr31vnt_outdoor_fan_speed_rpm"},
    {45, "hr31vnt_return_air_high_temperature_threshold_celsius"},
    {46, "hr31vnt_return_air_low_temperature_threshold_celsius"},
    {47, "hr31vnt_return_air_high_humidity_threshold_percent"},
    {48, "hr31vnt_return_air_low_humidity_threshold_percent"},
    {49, "hr31vnt_supply_air_high_temperature_threshold_celsius"},
    {50, "hr31vnt_supply_air_low_temperature_threshold_celsius"},
    {51, "hr31vnt_overvoltage_threshold_volts"},
    {52, "hr31vnt_undervoltage_threshold_volts"},
    {57, "hr31vnt_suction_temperature_celsius"},
    {58, "hr31vnt_discharge_temperature_celsius"},
    {59, "hr31vnt_l1_voltage_volts"},
    {60, "hr31vnt_l2_voltage_volts"},
    {61, "hr31vnt_l3_voltage_volts"},
    {62, "hr31vnt_mains_frequency_hertz"},
}};

// The metric name for register `reg`, or nullptr.
constexpr const char* numeric_metric_name(int reg)
{
    for (const MetricName& n : numeric_metric_names)
        if (n.register_number == reg) return n.name;
    return nullptr;
}

}  // namespace gateway
