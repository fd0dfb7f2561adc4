#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "standin/device_host.h"
#include "standin/modbus_master.h"

namespace standin {

// Everything a device asks of its host, in the order asked.
enum class HostCall {
    refresh_status,
    open_port,
    reset,
    send_sp,
    save_history,
    batch_check_threshold,
    device_io_control,
    init_setting,
    modbus_request,
};

struct RecordedCall {
    HostCall call;
    SPModbus::tab_type tab;  // the device's current_tab at the moment of the call
};

struct Publication {
    int id = 0;
    bool urgent = false;
    std::vector<unsigned char> bytes;
};

struct IoControlCall {
    int code = 0;
    std::vector<unsigned char> input;  // copy of the payload (empty when input is null)
    int input_len = 0;
    void* output = nullptr;
    int output_cap = 0;
    int output_len = 0;  // as it stood when the device passed the request on
};

// A host that records every call of one device and answers with settable results.
// Modbus requests are only recorded; a test answers them with respond() or drain().
class RecordingHost : public DeviceHost, public ModbusMaster {
public:
    // Attaches itself to `device` as its host and its Modbus master.
    void bind(SPModbus& device);

    // Reserves room for `calls` calls of each kind, so recording allocates nothing
    // while the device runs (publications and history up to `bytes_each` bytes).
    void reserve(std::size_t calls, std::size_t bytes_each);

    // Forgets what was recorded; the results set below stay.
    void clear();

    // Delivers `words` to the bound device as the response to its transaction in flight.
    int respond(const std::vector<std::uint16_t>& words);

    // Answers every unanswered request, and those the answers lead to, from `registers`.
    // Returns the number of requests answered.
    std::size_t drain(std::vector<std::uint16_t>& registers);

    // Leaves every unanswered request unanswered for good, as a line that lost them.
    void lose_pending() { answered = requests.size(); }

    std::size_t count(HostCall call) const;

    // Results the host gives back.
    int io_control_result = 0;
    bool batch_check_result = false;
    int init_setting_result = 0;

    // Called after each call has been recorded, so a test can look at the device then.
    std::function<void(HostCall)> on_call;

    std::vector<RecordedCall> calls;
    std::vector<QueuedRequest> requests;
    std::vector<Publication> published;
    std::vector<std::vector<unsigned char>> history;
    std::vector<IoControlCall> io_controls;
    std::vector<std::size_t> batch_check_sizes;  // rule_values.size() at each batch check
    std::size_t answered = 0;                    // requests answered by respond() or drain()

    // DeviceHost
    void refresh_status(QDXSPDevice& device) override;
    void open_port(QDXSPDevice& device) override;
    void reset(QDXSPDevice& device) override;
    void send_sp(QDXVDevice& device, int id, const unsigned char* data, unsigned int len,
                 bool urgent) override;
    void save_history(QDXVDevice& device, const unsigned char* data, unsigned int len) override;
    bool batch_check_threshold(QDXVDevice& device, std::vector<rule_value>& rules) override;
    int device_io_control(QDXVDevice& device, int code, const void* input, int input_len,
                          void* output, int output_cap, int& output_len) override;
    int init_setting(SPModbus& device, const Json::Value& config) override;

    // ModbusMaster
    void submit(QueuedRequest request) override;

private:
    void record(HostCall call);
    std::vector<unsigned char> take_buffer(const unsigned char* data, unsigned int len);

    SPModbus* device_ = nullptr;
    std::vector<std::vector<unsigned char>> spare_buffers_;
};

}  // namespace standin
