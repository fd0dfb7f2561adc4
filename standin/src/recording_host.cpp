#include "standin/recording_host.h"

#include <algorithm>

#include "standin/exchange.h"

namespace standin {

void RecordingHost::bind(SPModbus& device)
{
    device_ = &device;
    attach(device, this, this);
}

void RecordingHost::reserve(std::size_t calls_each, std::size_t bytes_each)
{
    calls.reserve(calls_each * 8);
    requests.reserve(calls_each);
    published.reserve(calls_each);
    history.reserve(calls_each);
    io_controls.reserve(calls_each);
    batch_check_sizes.reserve(calls_each);
    // Every publication and history entry takes one buffer.
    while (spare_buffers_.size() < 2 * calls_each) {
        spare_buffers_.emplace_back();
        spare_buffers_.back().reserve(bytes_each);
    }
}

void RecordingHost::clear()
{
    calls.clear();
    requests.clear();
    published.clear();
    history.clear();
    io_controls.clear();
    batch_check_sizes.clear();
    answered = 0;
}

int RecordingHost::respond(const std::vector<std::uint16_t>& words)
{
    ++answered;
    return deliver(*device_, words.data(), words.size());
}

std::size_t RecordingHost::drain(std::vector<std::uint16_t>& registers)
{
    std::size_t done = 0;
    while (answered < requests.size()) {
        // Copy: the answer may lead the device to submit more requests.
        const modbus_line::ModbusRequest request = requests[answered].request;
        respond(answer_from_bank(request, registers));
        ++done;
    }
    return done;
}

std::size_t RecordingHost::count(HostCall call) const
{
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [call](const RecordedCall& c) { return c.call == call; }));
}

void RecordingHost::record(HostCall call)
{
    calls.push_back({call, device_ != nullptr ? device_->current_tab : 0});
    if (on_call) on_call(call);
}

std::vector<unsigned char> RecordingHost::take_buffer(const unsigned char* data, unsigned int len)
{
    std::vector<unsigned char> buffer;
    if (!spare_buffers_.empty()) {
        buffer = std::move(spare_buffers_.back());
        spare_buffers_.pop_back();
    }
    if (data != nullptr) buffer.assign(data, data + len);
    return buffer;
}

void RecordingHost::refresh_status(QDXSPDevice& /*device*/) { record(HostCall::refresh_status); }

void RecordingHost::open_port(QDXSPDevice& /*device*/) { record(HostCall::open_port); }

void RecordingHost::reset(QDXSPDevice& /*device*/) { record(HostCall::reset); }

void RecordingHost::send_sp(QDXVDevice& /*device*/, int id, const unsigned char* data,
                            unsigned int len, bool urgent)
{
    published.push_back({id, urgent, take_buffer(data, len)});
    record(HostCall::send_sp);
}

void RecordingHost::save_history(QDXVDevice& /*device*/, const unsigned char* data,
                                 unsigned int len)
{
    history.push_back(take_buffer(data, len));
    record(HostCall::save_history);
}

bool RecordingHost::batch_check_threshold(QDXVDevice& /*device*/, std::vector<rule_value>& rules)
{
    batch_check_sizes.push_back(rules.size());
    record(HostCall::batch_check_threshold);
    return batch_check_result;
}

int RecordingHost::device_io_control(QDXVDevice& /*device*/, int code, const void* input,
                                     int input_len, void* output, int output_cap, int& output_len)
{
    IoControlCall call;
    call.code = code;
    if (input != nullptr && input_len > 0) {
        const auto* bytes = static_cast<const unsigned char*>(input);
        call.input.assign(bytes, bytes + input_len);
    }
    call.input_len = input_len;
    call.output = output;
    call.output_cap = output_cap;
    call.output_len = output_len;
    io_controls.push_back(std::move(call));
    record(HostCall::device_io_control);
    return io_control_result;
}

int RecordingHost::init_setting(SPModbus& /*device*/, const Json::Value& /*config*/)
{
    record(HostCall::init_setting);
    return init_setting_result;
}

void RecordingHost::submit(QueuedRequest request)
{
    requests.push_back(std::move(request));
    record(HostCall::modbus_request);
}

}  // namespace standin
