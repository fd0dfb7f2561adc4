#include "reload.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <utility>

#include "api/page_files.h"
#include "audit.h"
#include "gateway.h"
#include "log.h"
#include "runtime/plugin.h"
#include "time_text.h"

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

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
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

Reload::Reload(std::string config_file, const GatewayConfig& running)
    : config_file_(std::move(config_file)), running_(running)
{
}

ReloadReport Reload::operator()(Gateway& service, HttpApi& api)
{
    ReloadReport report;
    report.time = tools::utc_text_ms(std::chrono::system_clock::now());
    log("reloading " + config_file_ + " on SIGHUP");
    std::vector<std::string> faults;
    const GatewayConfig next = load_config(config_file_, faults);
    std::optional<ApiSettings> settings;
    if (faults.empty()) {
        settings = api_settings(next, faults);
        if (!faults.empty()) settings.reset();
    }
    Gateway::ReloadChanges changes;
    if (faults.empty()) {
        try {
            changes = service.reload(next);
        } catch (const ConfigError& e) {
            std::istringstream lines(e.what());
            for (std::string line; std::getline(lines, line);) faults.push_back(line);
        }
    }
    if (!faults.empty()) {
        for (const std::string& fault : faults) log("reload: " + config_file_ + ": " + fault);
        log("reload failed: nothing changed");
        report.faults = faults;
        report.restart_needed = restart_needed_;
        return report;
    }
    restart_needed_ = needs_restart(running_, next);
    for (const std::string& key : restart_needed_)
        log("reload: " + key + " changed: it takes a restart, and stays as it was until then");
    const std::size_t token_count = settings->tokens.size();
    api.update(std::move(*settings));
    std::string what = "reloaded: " + std::to_string(next.lines.size()) +
                       (next.lines.size() == 1 ? " line, " : " lines, ") + std::to_string(next.unit_count()) +
                       (next.unit_count() == 1 ? " unit" : " units") + ", " + std::to_string(token_count) +
                       (token_count == 1 ? " token" : " tokens");
    const std::pair<const char*, const std::vector<std::string>&> parts[] = {
        {"lines polling on", changes.lines_kept},     {"started anew", changes.lines_restarted},
        {"lines added", changes.lines_started},        {"lines removed", changes.lines_stopped},
        {"units added", changes.units_added},          {"units removed", changes.units_removed},
    };
    for (const auto& [name, list] : parts)
        if (!list.empty()) what += "; " + std::string(name) + ": " + joined(list);
    log(what);
    report.applied = true;
    report.restart_needed = restart_needed_;
    return report;
}

}  // namespace gateway
