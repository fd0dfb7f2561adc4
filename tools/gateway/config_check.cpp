#include "config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "api/page_files.h"
#include "http/server.h"
#include "runtime/line.h"
#include "runtime/plugin.h"

namespace gateway {
namespace {

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The page installed beside the program, else the one in the build tree.
std::string default_page_folder()
{
    const std::string dir = runtime::program_directory();
    const std::string installed = dir + "/../share/hr31vnt/page";
    const std::string built = dir + "/tools/gateway/page";
    return is_directory(installed) || !is_directory(built) ? installed : built;
}

// Whether one of `faults` is of the key `key` or of a key within it.
bool at_fault(const std::vector<std::string>& faults, const std::string& key)
{
    for (const std::string& fault : faults)
        if (fault.size() > key.size() && fault.compare(0, key.size(), key) == 0 &&
            std::string(":.[").find(fault[key.size()]) != std::string::npos)
            return true;
    return false;
}

// The certificate and its key, loaded as the server loads them, once both can be read:
// a key of another certificate is found here.
void check_tls_pair(const GatewayConfig& config, std::vector<std::string>& faults)
{
    if (!config.tls) return;
    for (const std::string* file : {&config.tls->cert_file, &config.tls->key_file})
        if (file->empty() || ::access(file->c_str(), R_OK) != 0) return;  // its key's fault already
    try {
        const HttpServer probe(config.http, config.tls);
    } catch (const std::runtime_error& e) {
        faults.push_back(e.what());
    }
}

// The plug-in of `plugin_from` loaded, and each unit of `config` given to it on a line of
// its line's settings, as the gateway will give it; a unit whose keys are at fault is left
// out, so that one fault is not named twice.
void check_plugin(const GatewayConfig& config, const GatewayConfig& plugin_from, std::vector<std::string>& faults)
{
    std::optional<runtime::Plugin> plugin;
    try {
        plugin.emplace(plugin_path(plugin_from));
        plugin->device_provider();
    } catch (const std::exception& e) {
        faults.push_back(plugin_fault(plugin_from, e.what()));
        return;
    }
    const std::vector<std::string> before = faults;
    for (std::size_t l = 0; l < config.lines.size(); ++l) {
        const LineConfig& line = config.lines[l];
        runtime::Line probe(std::make_unique<runtime::LinkBus>(line.link), {});
        for (std::size_t u = 0; u < line.units.size(); ++u) {
            const UnitConfig& unit = line.units[u];
            if (at_fault(before, unit_key(l, u))) continue;
            try {
                probe.add_unit(plugin->device_provider(), unit.device_id, unit.plugin_config, unit.back_off);
            } catch (const std::exception& e) {
                faults.push_back(unit_config_fault(l, u, e.what()));
            }
        }
    }
}

}  // namespace

ApiSettings api_settings(const GatewayConfig& config, std::vector<std::string>& faults)
{
    ApiSettings settings;
    settings.tokens = TokenStore::load(config.token_file, config.tokens_file, faults);
    settings.reads_need_token = config.read_access == GatewayConfig::ReadAccess::token;
    settings.page_folder = config.page_folder.empty() ? default_page_folder() : config.page_folder;
    settings.chart_js = find_chart_js();
    return settings;
}

CheckedConfig check_config(const std::string& path, const GatewayConfig* running)
{
    CheckedConfig checked;
    std::vector<std::string>& faults = checked.faults;
    checked.config = load_config(path, faults);
    const GatewayConfig& config = checked.config;
    if (!config.source.isObject()) return checked;
    check_tls_pair(config, faults);
    checked.api = api_settings(config, faults);
    check_files(config, faults);
    check_plugin(config, running != nullptr ? *running : config, faults);
    return checked;
}

}  // namespace gateway
