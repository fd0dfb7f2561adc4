#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "standin/exchange.h"

namespace runtime {

// Why a cycle failed when the link itself did not: the exchange ended without a record.
constexpr char no_record_reason[] = "no record";

// One polling cycle of one unit.
struct Cycle {
    std::size_t unit = 0;
    standin::ExchangeReport report;
    bool completed = false;              // the exchange ended cleanly and the device published
    std::vector<unsigned char> record;   // what the device published in this cycle, if it did

    // The link error's name, or no_record_reason; empty for a completed cycle.
    std::string failure_reason() const;
    // What went wrong, as a sentence; empty for a completed cycle.
    std::string failure_message() const;
};

// What the line knows of one unit after its latest cycle: a snapshot, never changed
// once published, so readers on any thread take it without asking the device.
struct UnitSnapshot {
    std::size_t unit = 0;  // position on the line
    int slave = 0;
    unsigned device_id = 0;

    std::uint64_t cycles = 0;     // cycles attempted
    std::uint64_t completed = 0;  // cycles that published a record
    std::map<std::string, std::uint64_t> failures;  // failed cycles by reason
    std::uint64_t retries = 0;     // reads sent again after they failed
    std::uint64_t reconnects = 0;  // attempts to open the line again in this unit's turns

    // Online or offline (BackOff, schedule.h): an offline unit is asked only after a wait.
    std::uint64_t failed_in_a_row = 0;
    bool offline = false;
    std::chrono::steady_clock::duration offline_wait{};  // while offline: until it is asked again

    bool last_completed = false;
    std::chrono::steady_clock::duration last_elapsed{};  // how long the latest cycle took
    std::string last_failure;  // the latest failure's message, kept after later good cycles

    std::vector<unsigned char> record;  // the latest record published; empty before the first
    std::chrono::system_clock::time_point record_time{};
    std::chrono::steady_clock::time_point record_steady{};
    // The status document's text (request 801) as the latest record gave it, when the line
    // has a document reader; empty otherwise, before the first record, and when the
    // device gave none.
    std::string document;

    // Online once a cycle completed, until the unit goes offline; unknown before either.
    enum class State { unknown, online, offline };
    State state() const
    {
        if (offline) return State::offline;
        return completed > 0 ? State::online : State::unknown;
    }

    // How old the latest record is at `now`; nothing before the first record.
    std::optional<std::chrono::steady_clock::duration> data_age(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const
    {
        if (record.empty()) return std::nullopt;
        return now - record_steady;
    }

    // Whether the values of the latest record are out of date at `now`: the unit is
    // offline, or the record is older than `stale_after`. Never before the first record.
    bool stale(std::chrono::steady_clock::duration stale_after,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const
    {
        const auto age = data_age(now);
        return age && (offline || *age > stale_after);
    }
    // Whether its values are live: a record, and not stale.
    bool live(std::chrono::steady_clock::duration stale_after,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const
    {
        return !record.empty() && !stale(stale_after, now);
    }
};

// "unknown", "online" or "offline": the words every program shows a unit's state by.
const char* state_name(UnitSnapshot::State state);

}  // namespace runtime
