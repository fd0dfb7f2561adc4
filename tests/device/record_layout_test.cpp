// The record's byte layout: where each register's word lies.
#include <gtest/gtest.h>

#include <cstddef>

#include "device/hr31vnt_data.h"
#include "device/register_map.h"

namespace {

// Where register r lies in the record, written out block by block.
long expected_offset(int r)
{
    if (r >= 0 && r <= 18) return 4 + 2 * r;
    if (r >= 30 && r <= 42) return 42 + 2 * (r - 30);
    if (r >= 45 && r <= 52) return 68 + 2 * (r - 45);
    if (r >= 57 && r <= 62) return 84 + 2 * (r - 57);
    if (r == 64) return 96;
    return -1;
}

}  // namespace

// The read blocks put every polled register at its place and no other register anywhere.
TEST(RecordLayout, ReadBlocksPlaceEveryRegister)
{
    int polled = 0;
    for (int r = 0; r < 128; ++r) {
        long offset = -1;
        for (const auto& block : hr31vnt::read_blocks)
            if (r >= block.first_register && r < block.first_register + block.count)
                offset = static_cast<long>(block.record_offset) + 2 * (r - block.first_register);
        EXPECT_EQ(offset, expected_offset(r)) << "register " << r;
        polled += offset >= 0;
    }
    EXPECT_EQ(polled, 47);
}

// Named fields sit at the offsets of their registers.
TEST(RecordLayout, NamedFieldsAtTheirRegisters)
{
    struct Field {
        const char* name;
        std::size_t offset;
        int register_number;
    };
    const Field fields[] = {
        {"power_switch", offsetof(HR31VNT_Data_t, status_block.power_switch), 0},
        {"ret_temp_set", offsetof(HR31VNT_Data_t, status_block.ret_temp_set), 1},
        {"temp_ctrl_mode", offsetof(HR31VNT_Data_t, status_block.temp_ctrl_mode), 9},
        {"run_status", offsetof(HR31VNT_Data_t, status_block.run_status), 12},
        {"alarm_word_6", offsetof(HR31VNT_Data_t, status_block.alarm_word_6), 18},
        {"humidifier_current", offsetof(HR31VNT_Data_t, analog_block.humidifier_current), 30},
        {"evap_pressure", offsetof(HR31VNT_Data_t, analog_block.evap_pressure), 35},
        {"high_pressure", offsetof(HR31VNT_Data_t, analog_block.high_pressure), 37},
        {"indoor_fan_speed", offsetof(HR31VNT_Data_t, analog_block.indoor_fan_speed), 40},
        {"outdoor_fan_speed", offsetof(HR31VNT_Data_t, analog_block.outdoor_fan_speed), 42},
        {"ret_temp_high_limit", offsetof(HR31VNT_Data_t, limit_block.ret_temp_high_limit), 45},
        {"undervoltage_limit", offsetof(HR31VNT_Data_t, limit_block.undervoltage_limit), 52},
        {"suction_temp", offsetof(HR31VNT_Data_t, electrical_block.suction_temp), 57},
        {"phase_a_voltage", offsetof(HR31VNT_Data_t, electrical_block.phase_a_voltage), 59},
        {"grid_frequency", offsetof(HR31VNT_Data_t, electrical_block.grid_frequency), 62},
        {"alarm_clear", offsetof(HR31VNT_Data_t, alarm_clear), 64},
    };
    for (const Field& f : fields)
        EXPECT_EQ(static_cast<long>(f.offset), expected_offset(f.register_number)) << f.name;
}

// The stamp is year (little-endian), month, day, hour, minute, second: 5 March 2020,
// 07:08:09 is E4 07 03 05 07 08 09.
TEST(RecordLayout, UpdateTimeBytes)
{
    HR31VNT_Data_t record{};
    record.update_time = ttime{2020, 3, 5, 7, 8, 9};
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record) + 98;
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 7),
              (std::vector<unsigned char>{0xE4, 0x07, 0x03, 0x05, 0x07, 0x08, 0x09}));
}
