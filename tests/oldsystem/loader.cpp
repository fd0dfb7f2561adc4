// A controller in miniature, for old systems: loads hr31vnt.so with dlopen, makes one
// device through get_providers, configures it (Init, then InitSetting), runs one polling
// cycle whose requests it answers itself from a register bank, and asks for the status
// document (request 801). Prints each step; the clock is fixed, so the same plug-in
// prints the same text on every system. Exit status 0 when every step did what the host
// expects, 1 otherwise.
//
// scripts/old-system builds it on Debian 11 with that system's compiler and jsoncpp,
// together with the stand-in host framework, and compares what it prints there with
// what it prints here.
//
// usage: old_system_loader PLUGIN
#include <dlfcn.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "host/provider.h"
#include "host/qdx_controller.h"
#include "host/sp_modbus.h"
#include "standin/recording_host.h"
#include "standin/ttime_hook.h"

namespace {

constexpr int document_request = 801;
constexpr int record_data_id = 5156;
constexpr std::size_t record_size = 105;
constexpr std::size_t cycle_requests = 5;

ttime fixed_time(boost::posix_time::ptime)
{
    ttime t{};
    t.year = 2024;
    t.month = 5;
    t.day = 6;
    t.hour = 7;
    t.minute = 8;
    t.second = 9;
    return t;
}

// Every register a different value, both bytes of each word different.
std::vector<std::uint16_t> register_bank()
{
    std::vector<std::uint16_t> registers(128);
    for (std::size_t r = 0; r < registers.size(); ++r)
        registers[r] = static_cast<std::uint16_t>(((r + 0x80) & 0xFF) << 8 | (r & 0xFF));
    return registers;
}

bool failed(const std::string& what)
{
    std::cout << "FAILED: " << what << std::endl;
    return false;
}

bool load_and_poll(const char* path)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return failed(std::string("dlopen: ") + dlerror());
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(library, "get_providers"));
    if (entry == nullptr) return failed("no get_providers");

    const std::vector<std::shared_ptr<Provider>> providers = entry();
    std::cout << "get_providers: " << providers.size() << " provider(s)" << std::endl;
    if (providers.size() != 1) return failed("not one provider");
    const auto* maker = dynamic_cast<const QDXSPDeviceProvider*>(providers[0].get());
    if (maker == nullptr) return failed("the provider makes no serial-port devices");
    std::unique_ptr<QDXSPDevice> device(maker->create());
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    if (modbus == nullptr) return failed("the device is not a Modbus device");
    std::cout << "device: " << device->DeviceType() << ", " << modbus->baud_rate << " baud"
              << std::endl;

    standin::RecordingHost host;
    host.bind(*modbus);
    Json::Value config;
    config["appSetting"]["b_mode"] = 1;
    const int init = device->Init(std::weak_ptr<QDXController>(), 1, config);
    std::cout << "Init: " << init << ", InitSetting called " << host.count(standin::HostCall::init_setting)
              << " time(s) on the host" << std::endl;

    std::vector<std::uint16_t> registers = register_bank();
    const int refresh = device->RefreshStatus();
    const std::size_t answered = host.drain(registers);
    std::cout << "cycle: RefreshStatus " << refresh << ", " << answered << " request(s) answered, "
              << host.published.size() << " record(s) published" << std::endl;
    if (answered != cycle_requests) return failed("not the cycle's five requests");
    if (host.published.size() != 1 || host.published[0].id != record_data_id ||
        host.published[0].bytes.size() != record_size)
        return failed("not one 105-byte record with data identifier 5156");
    std::ostringstream record;
    record << std::hex;
    for (unsigned char byte : host.published[0].bytes) record << (byte < 16 ? "0" : "") << int(byte);
    std::cout << "record: " << record.str() << std::endl;

    std::vector<char> output(65536);
    int length = 0;
    const int result = device->DeviceIoControl(document_request, nullptr, 0, output.data(),
                                               static_cast<int>(output.size()), length);
    if (result != 0 || length <= 0 || static_cast<std::size_t>(length) > output.size())
        return failed("request 801 gave result " + std::to_string(result) + ", length " +
                      std::to_string(length));
    const std::string text(output.data(), static_cast<std::size_t>(length));
    Json::Value document;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &document, &errors) ||
        !document.isObject() || document.empty())
        return failed("request 801 gave no JSON object: " + errors);
    std::cout << "801: " << text << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: old_system_loader PLUGIN\n";
        return 2;
    }
    standin::set_ttime_hook(fixed_time);
    const bool ok = load_and_poll(argv[1]);
    std::cout << (ok ? "loaded and polled" : "FAILED") << std::endl;
    return ok ? 0 : 1;
}
