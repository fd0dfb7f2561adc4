#pragma once
// Records as a unit's device stamps them, made by the tests of the history's readers
// (the gateway's history answers, hr31vnt-host replay --csv), and the table they read
// back as, spelled out.

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "device/hr31vnt_data.h"
#include "device/register_map.h"

namespace testing_support {

// The header line of the history's table.
inline const std::string history_csv_header =
    "time,ret_temp_set,ret_humi_set,ret_temp,ret_humi,sup_temp_set,sup_humi_set,sup_temp,"
    "sup_humi,general_alarm,ret_temp_high,ret_temp_low,ret_humi_high,ret_humi_low,"
    "sup_temp_high,sup_temp_low,internal_communication_fault,ntc_fault,"
    "supply_fan_overload,compressor_1_high_pressure,compressor_1_low_pressure,"
    "compressor_1_short_cycle,humidifier_overcurrent,humidifier_dry_run,"
    "humidifier_run_timeout,heater_overload,heater_1_run_timeout,power_loss_restart,"
    "phase_sequence_error,supply_frequency_high,supply_frequency_low,phase_a_overvoltage,"
    "phase_b_overvoltage,phase_c_overvoltage,phase_a_undervoltage,phase_b_undervoltage,"
    "phase_c_undervoltage,phase_a_loss,phase_b_loss,phase_c_loss,airflow_loss,"
    "filter_run_timeout,filter_alarm,remote_shutdown,water_overflow,group_control_fault,"
    "smoke,custom_alarm,humidifier_fault,humidifier_overload,humidifier_current,"
    "evap_pressure,high_pressure,indoor_fan_speed,outdoor_fan_speed,ret_temp_high_limit,"
    "ret_temp_low_limit,ret_humi_high_limit,ret_humi_low_limit,sup_temp_high_limit,"
    "sup_temp_low_limit,overvoltage_limit,undervoltage_limit,suction_temp,discharge_temp,"
    "phase_a_voltage,phase_b_voltage,phase_c_voltage,grid_frequency";

// A record stamped with the local calendar time given (as the device stamps it), its
// registers zero but those of `words` (register, word).
inline HR31VNT_Data_t history_record(int year, int month, int day, int hour, int minute, int second,
                                     std::initializer_list<std::pair<int, std::uint16_t>> words = {})
{
    HR31VNT_Data_t record{};
    record.device_id = 1;
    record.update_time = {static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                          static_cast<std::uint8_t>(day),  static_cast<std::uint8_t>(hour),
                          static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
    for (const auto& [reg, word] : words)
        for (const auto& block : hr31vnt::read_blocks)
            if (reg >= block.first_register && reg < block.first_register + block.count)
                std::memcpy(reinterpret_cast<unsigned char*>(&record) + block.record_offset +
                                2 * static_cast<std::size_t>(reg - block.first_register),
                            &word, sizeof word);
    return record;
}

// The bytes of records as a history file holds them.
inline std::string history_bytes(std::initializer_list<HR31VNT_Data_t> records)
{
    std::string bytes;
    for (const HR31VNT_Data_t& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    return bytes;
}

// The time zone of this process and of the programs it starts, while it lives.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* was = ::getenv("TZ")) before_ = was;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (before_)
            ::setenv("TZ", before_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> before_;
};

}  // namespace testing_support
