#include "ledger/command_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "folder_sync.h"
#include "ledger/ledger_file.h"

namespace gateway_ledger {
namespace {

// The file is written anew once it holds this many times the records its commands need
// (a command taken and its result), so that it stays within a few times their size.
constexpr std::uint64_t rewrite_share = 2;

std::string reason(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// All of `text` at the file's end (opened for appending); false, errno set, when it
// cannot be written.
bool append_all(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CommandLedger::CommandLedger(std::string path, std::size_t most, std::chrono::seconds keep_for, Log log)
    : path_(std::move(path)), most_(std::max<std::size_t>(most, 1)), keep_for_(keep_for), log_(std::move(log))
{
    if (path_.empty()) return;
    fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw LedgerError("command ledger: " + reason("cannot open", path_));
    try {
        load();
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

CommandLedger::~CommandLedger()
{
    if (fd_ >= 0) ::close(fd_);
}

// What an earlier run left: every whole record, what is past its bounds dropped. A file
// that held anything else, or more than its commands need, is written anew at once, so
// that the next start does not find it again.
void CommandLedger::load()
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw LedgerError("command ledger: " + reason("cannot read", path_));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::pread(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw LedgerError("command ledger: " + reason("cannot read", path_));
        at += static_cast<std::size_t>(n);
    }
    const ledger_file::Read read = ledger_file::read(bytes);
    for (const ledger_file::Record& record : read.records) {
        if (const auto* taken = std::get_if<ledger_file::Taken>(&record)) {
            add(taken->keys, taken->time);
        } else {
            const auto& result = std::get<ledger_file::Result>(record);
            const auto it = by_key_.find(result.key);
            if (it != by_key_.end()) entries_[it->second].result = result.text;
        }
    }
    if (read.skipped.lines > 0)
        say("damaged or torn records skipped in the command ledger " + path_ + ": " +
            ledger_file::skipped_text(read.skipped) + "; " + std::to_string(read.records.size()) + " whole ones read");
    const bool dropped = bound(Clock::now());
    records_ = read.records.size();
    if (bytes.empty()) {
        if (!append_all(fd_, ledger_file::header) || ::fdatasync(fd_) != 0)
            failing(reason("cannot write the command ledger", path_));
        tools::sync_folder(path_);
    } else if (read.skipped.lines > 0 || dropped) {
        rewrite();
    }
}

std::optional<CommandLedger::Earlier> CommandLedger::find(const std::vector<std::string>& keys,
                                                          Clock::time_point now) const
{
    for (const std::string& key : keys)
        if (const Entry* e = entry(key); e != nullptr && now - e->taken < keep_for_) return Earlier{e->result};
    return std::nullopt;
}

void CommandLedger::take(const std::vector<std::string>& keys, Clock::time_point now)
{
    add(keys, now);
    bound(now);
    write(ledger_file::line_of(ledger_file::Taken{keys, now}));
}

void CommandLedger::finish(const std::string& key, const std::string& result)
{
    const auto it = by_key_.find(key);
    if (it == by_key_.end()) return;  // dropped meanwhile: older than every command kept
    entries_[it->second].result = result;
    write(ledger_file::line_of(ledger_file::Result{key, result}));
}

void CommandLedger::forget(const std::string& prefix)
{
    bool changed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        std::vector<std::string>& keys = it->second.keys;
        const auto forgotten = std::stable_partition(keys.begin(), keys.end(), [&](const std::string& key) {
            return key.compare(0, prefix.size(), prefix) != 0;
        });
        if (forgotten == keys.end()) {
            ++it;
            continue;
        }
        changed = true;
        for (auto k = forgotten; k != keys.end(); ++k) by_key_.erase(*k);
        keys.erase(forgotten, keys.end());
        const auto next = std::next(it);
        if (keys.empty()) entries_.erase(it);
        it = next;
    }
    if (changed && fd_ >= 0) rewrite();
}

// A later record of a key takes it over: in a file written by take(), only a command
// dropped from memory and taken again.
void CommandLedger::add(std::vector<std::string> keys, Clock::time_point taken)
{
    const std::uint64_t at = next_++;
    for (const std::string& key : keys)
        if (const auto [it, first] = by_key_.try_emplace(key, at); !first) {
            const auto older = entries_.find(it->second);
            it->second = at;
            if (older == entries_.end()) continue;
            auto& old_keys = older->second.keys;
            old_keys.erase(std::remove(old_keys.begin(), old_keys.end(), key), old_keys.end());
            if (old_keys.empty()) entries_.erase(older);
        }
    entries_[at] = Entry{std::move(keys), taken, std::nullopt};
}

// The oldest dropped beyond `most`, and any older than `keep_for`; true when any was.
bool CommandLedger::bound(Clock::time_point now)
{
    bool dropped = false;
    while (!entries_.empty() && (entries_.size() > most_ || now - entries_.begin()->second.taken >= keep_for_)) {
        drop(entries_.begin());
        dropped = true;
    }
    return dropped;
}

void CommandLedger::drop(std::map<std::uint64_t, Entry>::iterator it)
{
    for (const std::string& key : it->second.keys) by_key_.erase(key);
    entries_.erase(it);
}

const CommandLedger::Entry* CommandLedger::entry(const std::string& key) const
{
    const auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    const auto e = entries_.find(it->second);
    return e == entries_.end() ? nullptr : &e->second;
}

// One record at the file's end, synced; the file written anew instead when it has grown
// past what its commands need, or took no writes before (so that it gets every one).
void CommandLedger::write(const std::string& line)
{
    if (fd_ < 0) return;
    if (failing_ || records_ >= rewrite_share * 2 * most_) {
        rewrite();
        return;
    }
    // Part of a line that a full disk took is skipped when the file is read, and gone
    // with the next rewrite.
    if (!append_all(fd_, line) || ::fdatasync(fd_) != 0)
        return failing(reason("cannot write the command ledger", path_));
    ++records_;
}

// The commands kept, into a copy synced and renamed into place, so that a power cut
// leaves the old file or the new one whole; false, said, when it cannot be.
bool CommandLedger::rewrite()
{
    const std::string fresh_path = path_ + ".new";
    const int fresh = ::open(fresh_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fresh < 0) {
        failing(reason("cannot write the command ledger", fresh_path));
        return false;
    }
    std::string text = ledger_file::header;
    std::uint64_t records = 0;
    for (const auto& [at, e] : entries_) {
        text += ledger_file::line_of(ledger_file::Taken{e.keys, e.taken});
        ++records;
        if (e.result) {
            text += ledger_file::line_of(ledger_file::Result{e.keys.front(), *e.result});
            ++records;
        }
    }
    if (!append_all(fresh, text) || ::fdatasync(fresh) != 0 || ::rename(fresh_path.c_str(), path_.c_str()) != 0) {
        const std::string why = reason("cannot write the command ledger", fresh_path);
        ::close(fresh);
        ::unlink(fresh_path.c_str());
        failing(why);
        return false;
    }
    tools::sync_folder(path_);
    ::close(fd_);
    fd_ = fresh;
    records_ = records;
    if (failing_) say("writing the command ledger " + path_ + " again");
    failing_ = false;
    return true;
}

void CommandLedger::failing(const std::string& why)
{
    if (!failing_)
        say(why +
            "; until it can, the commands carried out are remembered in memory alone, and a restart forgets them");
    failing_ = true;
}

void CommandLedger::say(const std::string& line) const
{
    if (log_) log_(line);
}

}  // namespace gateway_ledger
