#pragma once
// The audit: one JSON line for every write attempt, carried out or refused, in a file of
// bounded size and in the log.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/control_session.h"
#include "write_attempt.h"

namespace gateway {

// The longest part of a payload kept.
inline constexpr std::size_t audited_payload_bytes = 256;

class Audit {
public:
    struct Settings {
        std::string file;  // empty: the log alone
        // All the files together: the current one is set aside, as FILE.1 (the older
        // ones moving to .2 and .3, the oldest going), when it would grow past a quarter
        // of it, and when a new day begins.
        std::uint64_t max_bytes = 8 * 1024 * 1024;
        int retention_days = 30;  // files set aside longer ago are removed; 0 keeps them
    };
    explicit Audit(Settings settings);
    ~Audit() { close(); }
    Audit(const Audit&) = delete;
    Audit& operator=(const Audit&) = delete;

    // Opens the file. Throws std::runtime_error when it cannot be.
    void open();
    void close();

    // The line of one attempt and how it ended (`detail` stands for a refusal that
    // never reached the write's own result), to the file and the log; from any thread.
    void record(const WriteAttempt& attempt, const runtime::WriteResult& result);

    bool has_file() const { return !settings_.file.empty(); }
    // The lines of `unit` (any unit when empty) whose time is at or after `since` (a
    // time as the lines write it, "2025-01-31T08:30:00.000Z", or any leading part of
    // one; empty for all), oldest first, the newest `most` of them.
    std::vector<std::string> lines(const std::string& unit, const std::string& since, std::size_t most) const;

    // True when `since` is a leading part of a line's time (tools::utc_text_ms).
    static bool usable_since(const std::string& since);

    static constexpr int files_set_aside = 3;

private:
    void open_file();  // with mutex_ held
    void set_aside(std::chrono::system_clock::time_point now);
    std::string aside(int n) const { return settings_.file + "." + std::to_string(n); }

    const Settings settings_;
    mutable std::mutex mutex_;  // guards the file and what is known of it
    int fd_ = -1;               // the file, open for appending
    std::string failing_;       // why the latest line could not be written, said once
    std::uint64_t size_ = 0;
    int day_ = -1;  // the local day of the file's latest line, as YYYYMMDD
};

}  // namespace gateway
