#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
    // The six arguments of one control request, as the host passed them.
    struct ControlRequest {
        int code;
        const void* input;
        int input_len;
        void* output;
        int output_cap;
        int& output_len;
    };

    // Stores the response to `block` and asks for the next block, or completes the cycle.
    int store_block(const hr31vnt::ReadBlock& block);

    // Control requests, one per code (src/control).
    int power_request(const ControlRequest& request, int code);
    int setpoint_request(const ControlRequest& request);
    int raw_single_request(const ControlRequest& request);
    int raw_multiple_request(const ControlRequest& request);
    int setpoint_by_identifier_request(const ControlRequest& request);
    int power_by_identifier_request(const ControlRequest& request);
    int document_text_request(const ControlRequest& request);
    int document_reference_request(const ControlRequest& request);
    int read_back_request(const ControlRequest& request);
    // Hands the request, unchanged, to the host's own handling and returns its result.
    int pass_through(const ControlRequest& request);

    // The first steps of every write: its tag, the pending result, the port.
    void begin_write(tab_type tag);
    // Writes `value` to register `reg`, expecting it back as the echo.
    void write_single(int reg, std::int32_t value);
    // Writes the power switch for the command named by `identifier`; passes the request
    // on when no command has that name.
    int switch_power_by_name(const ControlRequest& request, std::string_view identifier);

    // True for the tags of the control writes, whose answers acknowledge_write judges.
    static bool is_write_tag(tab_type tag);
    // Compares the unit's answer to a write with pending_value and ends the exchange.
    int acknowledge_write();
};
