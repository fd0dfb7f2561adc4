#pragma once

#include <cstdint>
#include <string>

#include "device/hr31vnt_data.h"
#include "device/register_map.h"
#include "device/uni_data_device.h"
#include "host/sp_modbus.h"

// One precision air-conditioning unit on a Modbus line.
class HR31VNT : public UniDataDevice<HR31VNT_Data_t, SPModbus, 5156> {
public:
    HR31VNT();
    ~HR31VNT() override;

    // Value queries by name are not offered; the text tells why the value is not given.
    float Get_Value(unsigned int signal, const std::string& name) const override;
    int DeviceIoControl(int code, const void* input, int input_len, void* output, int output_cap,
                        int& output_len) override;
    int InitSetting(const Json::Value& config) override;
    // Starts a polling cycle: the first of the five block reads.
    int RefreshStatus() override;
    // Handles the response of the transaction tagged in current_tab; the arguments are not used.
    int process_payload(tab_type tab, unsigned int len) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

    std::int32_t control_result = -1;  // -1 pending or never judged, 1 confirmed, 3 mismatch
    std::int32_t pending_value = -1;   // the echo the write in flight expects

private:
    // Stores the response to `block` and asks for the next block, or completes the cycle.
    int store_block(const hr31vnt::ReadBlock& block);

    // True for the tags of the control writes, whose answers acknowledge_write judges.
    static bool is_write_tag(tab_type tag);
    // Compares the unit's answer to a write with pending_value and ends the exchange.
    int acknowledge_write();
};
