// A device driven by a sequence of operations decoded from the input: control requests
// with any code, payload and output size; responses under any tag; cache images; document
// requests; whole polling cycles.
#include <cstring>
#include <vector>

#include <json/value.h>

#include "fuzz_support.h"
#include "standin/exchange.h"
#include "status/document_keys.h"

namespace {

using fuzzing::Input;
using fuzzing::require;

// Codes and tags worth reaching often; any other value comes from the raw input.
const int interesting_codes[] = {100, 102, 106, 206, 210, 310, 320, 801, 803, 0, 5, 999};
const int interesting_tags[] = {11, 12, 13, 14, 15, 100, 102, 106, 206, 210, 310, 320, 0, 101};
constexpr unsigned char canary = 0xA5;

int pick(Input& in, const int* choices, std::size_t count)
{
    const std::uint8_t selector = in.byte();
    if (selector < 0xF0) return choices[selector % count];
    return in.int32();
}

// Once built, the document always holds its full set of members.
void check_document(const HR31VNT& device)
{
    const Json::Value& doc = device.status_document;
    if (doc.isNull()) return;
    require(doc.isObject(), "document is an object");
    require(doc.size() == hr31vnt::document::top_level_member_count, "document has 79 members");
    const Json::Value& alerts = doc[hr31vnt::document::alert_array_key];
    require(alerts.isObject() && alerts.size() == 41, "AlertArray has 41 members");
    for (const auto& flag : alerts) require(flag.isBool(), "AlertArray holds booleans");
}

void control_request(Input& in, HR31VNT& device)
{
    const int code = pick(in, interesting_codes, std::size(interesting_codes));
    device.b_mode_ = in.byte() % 2 == 0 ? 1 : 3;
    const std::string payload = in.bytes(in.byte());
    // Mostly the true length; sometimes a length that lies (negative or zero).
    int input_len = static_cast<int>(payload.size());
    const std::uint8_t len_mode = in.byte();
    if (len_mode == 0xFF) input_len = -static_cast<int>(in.byte()) - 1;
    const int output_cap = static_cast<std::int8_t>(in.byte());  // -128 to 127

    // The buffer is exactly output_cap bytes, so any write beyond it is caught.
    const std::size_t room = output_cap > 0 ? static_cast<std::size_t>(output_cap) : 0;
    unsigned char* buffer = room > 0 ? new unsigned char[room] : nullptr;
    if (buffer != nullptr) std::memset(buffer, canary, room);
    int output_len = -7;

    // The payload is copied so that a read past input_len is caught too.
    std::vector<unsigned char> input(payload.begin(), payload.end());
    const void* input_ptr = input.empty() ? nullptr : input.data();
    try {
        device.DeviceIoControl(code, input_ptr, input_len, buffer, output_cap, output_len);
    } catch (...) {
        fuzzing::violated("an exception left DeviceIoControl");
    }
    if (buffer != nullptr) {
        const std::size_t written = output_len >= 0 ? static_cast<std::size_t>(output_len) : 0;
        for (std::size_t i = written; i < room; ++i)
            require(buffer[i] == canary, "nothing written beyond output_len");
        delete[] buffer;
    }
}

void response(Input& in, HR31VNT& device)
{
    device.current_tab = pick(in, interesting_tags, std::size(interesting_tags));
    std::vector<std::uint16_t> words(in.byte() % (SPModbus::rx_capacity + 8));
    for (auto& w : words) w = in.word();
    standin::deliver(device, words.data(), words.size());
}

void cache_image(Input& in, HR31VNT& device)
{
    const std::size_t length = in.byte() % 2 == 0 ? 105 : in.byte();
    const std::string image = in.bytes(length);
    const bool taken = in.byte() % 2 == 0
                           ? device.LoadFromCache(image)
                           : device.LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                                                  static_cast<int>(image.size()));
    require(taken == (image.size() == 105), "only 105-byte images are taken");
}

void polling_cycle(Input& in, HR31VNT& device, standin::RecordingHost& host)
{
    std::vector<std::uint16_t> registers(128);
    for (auto& r : registers) r = in.word();
    device.RefreshStatus();
    host.drain(registers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::silence_stdout();
    HR31VNT device;
    standin::RecordingHost host;
    host.bind(device);
    host.io_control_result = 42;
    Input in(data, size);
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        switch (in.byte() % 5) {
        case 0: control_request(in, device); break;
        case 1: response(in, device); break;
        case 2: cache_image(in, device); break;
        case 3: device.GenJsonData(); break;
        case 4: polling_cycle(in, device, host); break;
        }
        fuzzing::check_device(device, host);
        check_document(device);
        host.clear();
    }
    return 0;
}
