#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace gateway_ledger {

class LedgerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The commands the gateway took from an uplink, each known by one or more keys (what the
// uplink tells a delivery by, and the id its sender gave it), with the result each came
// to: a command that comes again, redelivered or sent again, is answered with its earlier
// result and never carried out twice. It knows nothing of the uplink: its keys are texts.
//
// In a file (ledger_file.h), a record for each command taken and for each result, each
// written whole and synced to the disk before take() or finish() returns, so that a
// restart, a kill or a power cut keeps what was carried out; a record damaged or torn is
// skipped and said. Bounded: the newest `most` commands, none kept longer than
// `keep_for`; the file is written anew (a copy synced and renamed into place) as it
// grows past what they need. A file that takes no writes (a full disk) leaves them in
// memory, said once, until it takes one again.
//
// Not thread-safe: its owner's thread alone uses it.
class CommandLedger {
public:
    using Clock = std::chrono::system_clock;
    using Log = std::function<void(const std::string&)>;

    // The ledger in the file at `path`, made when missing; an empty path: in memory only,
    // gone with the process. `log` hears what the file skipped and each change between
    // writing and not. Throws LedgerError when the file cannot be opened or read.
    CommandLedger(std::string path, std::size_t most, std::chrono::seconds keep_for, Log log = {});
    ~CommandLedger();
    CommandLedger(const CommandLedger&) = delete;
    CommandLedger& operator=(const CommandLedger&) = delete;

    // A command taken before: its result, none while it is carried out (or when the gateway
    // stopped before it had one).
    struct Earlier {
        std::optional<std::string> result;
    };
    // The command known by any of `keys`, if it was taken within `keep_for` of `now`.
    std::optional<Earlier> find(const std::vector<std::string>& keys, Clock::time_point now = Clock::now()) const;
    // A command about to be carried out, known by `keys`.
    void take(const std::vector<std::string>& keys, Clock::time_point now = Clock::now());
    // The result of the command known by `key`.
    void finish(const std::string& key, const std::string& result);
    // Every key that begins with `prefix` forgotten, and each command left without a key:
    // those keys were unique only in something that ended (the broker's numbers for its
    // deliveries, in a session it no longer has).
    void forget(const std::string& prefix);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<std::string> keys;
        Clock::time_point taken;
        std::optional<std::string> result;
    };

    void load();
    void add(std::vector<std::string> keys, Clock::time_point taken);
    bool bound(Clock::time_point now);
    void drop(std::map<std::uint64_t, Entry>::iterator it);
    const Entry* entry(const std::string& key) const;
    void write(const std::string& line);
    bool rewrite();
    void failing(const std::string& why);
    void say(const std::string& line) const;

    const std::string path_;
    const std::size_t most_;
    const std::chrono::seconds keep_for_;
    const Log log_;
    int fd_ = -1;
    std::uint64_t records_ = 0;  // in the file, those of commands dropped since included
    bool failing_ = false;       // the file takes no writes

    std::map<std::uint64_t, Entry> entries_;  // by the order they were taken
    std::unordered_map<std::string, std::uint64_t> by_key_;
    std::uint64_t next_ = 0;
};

}  // namespace gateway_ledger
