#include "audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>

#include "json_io.h"
#include "log.h"
#include "time_text.h"

namespace gateway {
namespace {

// A time as the lines write it: each 'd' a digit, every other character itself.
constexpr char time_form[] = "dddd-dd-ddTdd:dd:dd.dddZ";

Json::Value echo_of(const runtime::WriteResult& result)
{
    if (!result.written || result.answer.echo_address < 0) return Json::nullValue;
    Json::Value echo;
    echo["address"] = result.answer.echo_address;
    echo["words"] = Json::arrayValue;
    for (const std::uint16_t word : result.answer.words) echo["words"].append(word);
    return echo;
}

}  // namespace

Audit::Audit(Settings settings) : settings_(std::move(settings)) {}

bool Audit::usable_since(const std::string& since)
{
    if (since.size() >= sizeof time_form) return false;
    for (std::size_t i = 0; i < since.size(); ++i)
        if (time_form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(since[i])) : since[i] != time_form[i])
            return false;
    return true;
}

void Audit::open()
{
    if (!has_file()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    open_file();
    if (fd_ < 0) throw std::runtime_error("audit_file: cannot open " + settings_.file + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) == 0) {
        size_ = static_cast<std::uint64_t>(info.st_size);
        if (size_ > 0) day_ = tools::local_day_number(std::chrono::system_clock::from_time_t(info.st_mtime));
    }
}

void Audit::open_file()
{
    // Whom each write came from is not for everyone to read.
    fd_ = ::open(settings_.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

void Audit::close()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Audit::record(const WriteAttempt& attempt, const runtime::WriteResult& result)
{
    const auto now = std::chrono::system_clock::now();
    Json::Value line;
    line["time"] = tools::utc_text_ms(now);
    line["via"] = door_word(attempt.door);
    line["identity"] = attempt.identity ? Json::Value(*attempt.identity) : Json::Value(Json::nullValue);
    line["source"] = attempt.source;
    line["unit"] = attempt.unit;
    line["command"] = attempt.command;
    line["payload"] = attempt.payload.substr(0, audited_payload_bytes);
    line["verdict"] = runtime::verdict_word(result.verdict);
    line["detail"] = result.detail;
    line["echo"] = echo_of(result);
    line["control_result"] = result.written ? Json::Value(result.control_result) : Json::Value(Json::nullValue);
    line["read_back"] = runtime::result_json(result)["read_back"];
    // ASCII only, whatever bytes the payload held: a line every reader of the log takes.
    const std::string text = json_ascii(line);
    log("audit: " + text);
    if (!has_file()) return;

    const std::lock_guard<std::mutex> lock(mutex_);
    if (day_ != tools::local_day_number(now) || size_ + text.size() + 1 > settings_.max_bytes / (files_set_aside + 1))
        if (size_ > 0) set_aside(now);
    day_ = tools::local_day_number(now);
    const std::string bytes = text + "\n";
    const ssize_t written = fd_ < 0 ? -1 : ::write(fd_, bytes.data(), bytes.size());
    if (written == static_cast<ssize_t>(bytes.size())) {
        size_ += bytes.size();
        if (!failing_.empty()) log("audit: " + settings_.file + " written again");
        failing_.clear();
        return;
    }
    const std::string why = written < 0 ? std::strerror(errno) : "short write";
    if (why != failing_) log("audit: cannot append to " + settings_.file + ": " + why);
    failing_ = why;
}

// With mutex_ held.
void Audit::set_aside(std::chrono::system_clock::time_point now)
{
    if (fd_ >= 0) ::close(fd_);
    std::remove(aside(files_set_aside).c_str());
    for (int n = files_set_aside - 1; n >= 1; --n) std::rename(aside(n).c_str(), aside(n + 1).c_str());
    std::rename(settings_.file.c_str(), aside(1).c_str());
    open_file();
    size_ = 0;
    if (settings_.retention_days <= 0) return;
    const std::time_t oldest = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24) * settings_.retention_days);
    for (int n = 1; n <= files_set_aside; ++n) {
        struct stat info {};
        if (::stat(aside(n).c_str(), &info) == 0 && info.st_mtime < oldest) std::remove(aside(n).c_str());
    }
}

std::vector<std::string> Audit::lines(const std::string& unit, const std::string& since, std::size_t most) const
{
    // Opened together, then read: files set aside meanwhile are read as they were.
    std::vector<std::ifstream> files;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (int n = files_set_aside; n >= 1; --n) files.emplace_back(aside(n));
        files.emplace_back(settings_.file);
    }
    std::deque<std::string> kept;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (std::ifstream& file : files) {
        for (std::string text; std::getline(file, text);) {
            Json::Value line;
            if (!reader->parse(text.data(), text.data() + text.size(), &line, nullptr) || !line.isObject()) continue;
            if (!unit.empty() && line["unit"].asString() != unit) continue;
            if (line["time"].asString().compare(0, since.size(), since) < 0) continue;
            kept.push_back(std::move(text));
            if (kept.size() > most) kept.pop_front();
        }
    }
    return {kept.begin(), kept.end()};
}

}  // namespace gateway
