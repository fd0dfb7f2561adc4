// InitSetting with any JSON text. A value the JSON library cannot turn into text is the
// one error that may leave it, as the library's type error.
#include <json/reader.h>
#include <json/value.h>

#include "fuzz_support.h"
#include "standin/host_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::silence_stdout();
    fuzzing::Input in(data, size);
    HR31VNT device;
    standin::RecordingHost host;
    host.bind(device);
    device.device_id = in.word();
    const std::string text = in.bytes(size);

    Json::Value config;
    Json::Reader reader;
    if (!reader.parse(text.data(), text.data() + text.size(), config, true)) return 0;
    try {
        // The host refuses a configuration whose host keys (the slave address) it cannot use.
        const bool host_keys_usable = standin::read_host_settings(config).has_value();
        const int result = device.InitSetting(config);
        if (host_keys_usable)
            fuzzing::require(host.count(standin::HostCall::init_setting) == 1,
                             "the host's InitSetting ends every configuration it can use");
        else
            fuzzing::require(result != 0 && host.count(standin::HostCall::init_setting) == 0,
                             "host keys the host cannot use refuse the configuration");
    } catch (const Json::LogicError&) {
        fuzzing::require(host.count(standin::HostCall::init_setting) == 0,
                         "a type error stops before the host's InitSetting");
    }
    fuzzing::require(device.record.device_id == device.device_id, "the record carries device_id");
    for (const auto& [key, text_value] : device.alarm_id_map) {
        std::size_t separators = 0;
        for (char c : text_value) separators += c == ';';
        fuzzing::require(separators >= 3 && text_value.back() == ';', "alarm identifier text ends in ;");
    }
    return 0;
}
