#include "history_store.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace gateway {
namespace {

constexpr char suffix[] = ".records";

// "YYYY-MM-DD", the local day `when` falls in.
std::string day_of(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// True for names of the form YYYY-MM-DD.records: only those are ever pruned.
bool is_day_file(const std::string& name)
{
    if (name.size() != 10 + sizeof suffix - 1 || name.compare(10, std::string::npos, suffix) != 0)
        return false;
    for (std::size_t i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

}  // namespace

HistoryStore::HistoryStore(std::string folder, std::string unit, int retention_days,
                           std::size_t record_size, Log log)
    : unit_folder_(std::move(folder) + "/" + unit),
      retention_days_(retention_days),
      log_(std::move(log)),
      file_(record_size)
{
}

void HistoryStore::open()
{
    std::error_code failed;
    std::filesystem::create_directories(unit_folder_, failed);
    if (failed)
        throw std::runtime_error("cannot make the history folder " + unit_folder_ + ": " +
                                 failed.message());
    const auto now = std::chrono::system_clock::now();
    open_day(file_for(now), now);
}

void HistoryStore::close() { file_.close(); }

std::string HistoryStore::file_for(std::chrono::system_clock::time_point when) const
{
    return unit_folder_ + "/" + day_of(when) + suffix;
}

// Days are compared by name: YYYY-MM-DD sorts as the days do.
void HistoryStore::prune(std::chrono::system_clock::time_point now)
{
    if (retention_days_ <= 0) return;
    const std::string oldest_kept =
        day_of(now - std::chrono::hours(24) * (retention_days_ - 1)) + suffix;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(unit_folder_, failed)) {
        const std::string name = entry.path().filename().string();
        if (is_day_file(name) && name < oldest_kept) {
            std::error_code ignored;  // a file that cannot go now goes at the next day
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

bool HistoryStore::open_day(const std::string& file, std::chrono::system_clock::time_point when)
{
    close();
    prune(when);
    if (!file_.open(file)) {
        error = file_.error;
        return false;
    }
    if (file_.cut_bytes() > 0 && log_) log_(file_.cut_text());
    return true;
}

bool HistoryStore::append(const unsigned char* data, std::size_t len,
                          std::chrono::system_clock::time_point when)
{
    const std::string file = file_for(when);
    if (file != file_.path() && !open_day(file, when)) return false;
    if (file_.append(data, len)) return true;
    error = file_.error;
    return false;
}

}  // namespace gateway
