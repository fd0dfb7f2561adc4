#include "history_store.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "time_text.h"

namespace gateway {
namespace {

constexpr char suffix[] = ".records";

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
    open_day(std::chrono::system_clock::now());
}

void HistoryStore::close() { file_.close(); }

std::string HistoryStore::file_for(Time when) const
{
    return unit_folder_ + "/" + day_file_name(when);
}

std::string HistoryStore::day_file_name(Time when) { return tools::local_day_text(when) + suffix; }

// Only such names are ever pruned.
bool HistoryStore::is_day_file(const std::string& name)
{
    if (name.size() != 10 + sizeof suffix - 1 || name.compare(10, std::string::npos, suffix) != 0)
        return false;
    for (std::size_t i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// Days are compared by name: YYYY-MM-DD sorts as the days do.
void HistoryStore::prune(Time now)
{
    if (retention_days_ <= 0) return;
    const std::string oldest_kept =
        day_file_name(now - std::chrono::hours(24) * (retention_days_ - 1));
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(unit_folder_, failed)) {
        const std::string name = entry.path().filename().string();
        if (is_day_file(name) && name < oldest_kept) {
            std::error_code ignored;  // a file that cannot go now goes at the next day
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

bool HistoryStore::folder_intact() const
{
    struct stat info {};
    return ::stat(unit_folder_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HistoryStore::restore_folder()
{
    if (folder_intact()) return true;
    std::error_code failed;
    if (std::filesystem::exists(unit_folder_, failed)) {
        error = "cannot keep the history in " + unit_folder_ + ": it is not a folder";
        return false;
    }
    std::filesystem::create_directories(unit_folder_, failed);
    if (failed) {
        error = "cannot make the history folder " + unit_folder_ + " again: " + failed.message();
        return false;
    }
    if (log_) log_("the history folder " + unit_folder_ + " was gone: made it again");
    return true;
}

bool HistoryStore::open_day(Time when)
{
    close();
    if (!restore_folder()) return false;
    prune(when);
    if (!file_.open(file_for(when))) {
        error = file_.error;
        return false;
    }
    if (file_.cut_bytes() > 0 && log_) log_(file_.cut_text());
    day_begins_ = tools::local_midnight(when, 0);
    day_ends_ = tools::local_midnight(when, 1);
    return true;
}

bool HistoryStore::append(const unsigned char* data, std::size_t len, Time when)
{
    // The day's file is named only when a record leaves the day of the file open: most
    // records cost no text.
    if (!file_.is_open() || when < day_begins_ || when >= day_ends_) {
        if (!open_day(when)) return false;
    } else if (file_.removed()) {
        // A record that would go into a deleted file is a write that failed.
        return append_again(data, len, when);
    }
    if (file_.append(data, len)) return true;
    error = file_.error;
    // In a folder that is still there the failure stands; a folder that is gone is made
    // again and takes the record, and one that something else replaced is told.
    if (!folder_intact()) return append_again(data, len, when);
    return false;
}

bool HistoryStore::append_again(const unsigned char* data, std::size_t len, Time when)
{
    if (!open_day(when)) return false;
    if (file_.append(data, len)) return true;
    error = file_.error;
    return false;
}

}  // namespace gateway
