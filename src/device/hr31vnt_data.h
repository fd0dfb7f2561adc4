#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ttime.h"

// The unit data record: the unit's registers as the device mirrors them, stamped with
// the completion time of the cycle. It crosses to the host as a byte image, so its
// layout is fixed to the byte: packed, little-endian, 105 bytes.
//
//   0        4                 42          68         84           96     98        105
//   | device | status_block    | analog    | limit    | electrical | clear | update  |
//   | id     | regs 0..18      | regs 30..42| 45..52  | 57..62     | 64    | time    |
//
// Words are stored exactly as the host delivers them; only readers interpret them.
#pragma pack(push, 1)

struct HR31VNT_Status_t {  // registers 0 to 18
    std::uint16_t power_switch;
    std::uint16_t ret_temp_set;
    std::uint16_t ret_humi_set;
    std::uint16_t ret_temp;
    std::uint16_t ret_humi;
    std::uint16_t sup_temp_set;
    std::uint16_t sup_humi_set;
    std::uint16_t sup_temp;
    std::uint16_t sup_humi;
    std::uint16_t temp_ctrl_mode;
    std::uint16_t reg_10;
    std::uint16_t reg_11;
    std::uint16_t run_status;
    std::uint16_t alarm_word_1;
    std::uint16_t alarm_word_2;
    std::uint16_t alarm_word_3;
    std::uint16_t alarm_word_4;
    std::uint16_t alarm_word_5;
    std::uint16_t alarm_word_6;
};

struct HR31VNT_Analog_t {  // registers 30 to 42
    std::uint16_t humidifier_current;
    std::uint16_t reg_31;
    std::uint16_t reg_32;
    std::uint16_t reg_33;
    std::uint16_t reg_34;
    std::uint16_t evap_pressure;
    std::uint16_t reg_36;
    std::uint16_t high_pressure;
    std::uint16_t reg_38;
    std::uint16_t reg_39;
    std::uint16_t indoor_fan_speed;
    std::uint16_t reg_41;
    std::uint16_t outdoor_fan_speed;
};

struct HR31VNT_Limit_t {  // registers 45 to 52
    std::uint16_t ret_temp_high_limit;
    std::uint16_t ret_temp_low_limit;
    std::uint16_t ret_humi_high_limit;
    std::uint16_t ret_humi_low_limit;
    std::uint16_t sup_temp_high_limit;
    std::uint16_t sup_temp_low_limit;
    std::uint16_t overvoltage_limit;
    std::uint16_t undervoltage_limit;
};

struct HR31VNT_Electrical_t {  // registers 57 to 62
    std::uint16_t suction_temp;
    std::uint16_t discharge_temp;
    std::uint16_t phase_a_voltage;
    std::uint16_t phase_b_voltage;
    std::uint16_t phase_c_voltage;
    std::uint16_t grid_frequency;
};

struct HR31VNT_Data_t {
    std::uint32_t device_id;
    HR31VNT_Status_t status_block;
    HR31VNT_Analog_t analog_block;
    HR31VNT_Limit_t limit_block;
    HR31VNT_Electrical_t electrical_block;
    std::uint16_t alarm_clear;  // register 64
    ttime update_time;
};

#pragma pack(pop)

static_assert(sizeof(HR31VNT_Data_t) == 105, "the record is a 105-byte wire format");
static_assert(offsetof(HR31VNT_Data_t, status_block) == 4, "status_block at 4");
static_assert(offsetof(HR31VNT_Data_t, analog_block) == 42, "analog_block at 42");
static_assert(offsetof(HR31VNT_Data_t, limit_block) == 68, "limit_block at 68");
static_assert(offsetof(HR31VNT_Data_t, electrical_block) == 84, "electrical_block at 84");
static_assert(offsetof(HR31VNT_Data_t, alarm_clear) == 96, "alarm_clear at 96");
static_assert(offsetof(HR31VNT_Data_t, update_time) == 98, "update_time at 98");
