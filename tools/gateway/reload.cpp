#include "reload.h"

#include <chrono>
#include <sstream>
#include <utility>

#include "audit.h"
#include "gateway.h"
#include "log.h"
#include "time_text.h"

namespace gateway {
namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

Reload::Reload(std::string config_file, const GatewayConfig& running)
    : config_file_(std::move(config_file)), running_(running)
{
}

ReloadReport Reload::operator()(Gateway& service, HttpApi& api)
{
    ReloadReport report;
    report.time = tools::utc_text_ms(std::chrono::system_clock::now());
    log("reloading " + config_file_ + " on SIGHUP");
    CheckedConfig checked = check_config(config_file_, &running_);
    const GatewayConfig& next = checked.config;
    std::vector<std::string>& faults = checked.faults;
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
    const std::size_t token_count = checked.api.tokens.size();
    api.update(std::move(checked.api));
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
