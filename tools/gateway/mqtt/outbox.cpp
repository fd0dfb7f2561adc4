#include "mqtt/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "outbox_sync.h"

namespace gateway_mqtt {
namespace {

using outbox_file::system_error;
using outbox_file::system_reason;

// Room a full outbox makes at once, so that it is not rewritten for every message.
constexpr std::uint64_t room_share_percent = 25;
// Alarms, availability and results kept in memory while the file takes no writes, beyond
// which the oldest of them is dropped: a day of alarms of a few units, in under a MiB.
constexpr std::size_t most_held = 1024;
// A rewrite that failed (a disk too full for the copy) is not tried again for each message.
constexpr std::chrono::seconds rewrite_retry{5};

}  // namespace

Outbox::Outbox(const std::string& path, std::uint64_t most_bytes, Keep keep, std::chrono::seconds sync, Log log)
    : path_(path), most_bytes_(most_bytes), keep_(keep), sync_each_(!path.empty() && sync.count() == 0),
      log_(std::move(log))
{
    fd_ = path_.empty() ? outbox_file::anonymous_file() : ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A file just made outlives a power cut once its folder is synced; a folder that
        // cannot be is no reason not to run.
        if (fd_ >= 0) outbox_file::sync_folder(path_);
    }
    if (fd_ < 0) throw OutboxError(system_error("cannot open", path_));
    try {
        load();
    } catch (...) {
        ::close(fd_);
        throw;
    }
    if (!path_.empty() && sync.count() > 0) {
        sync_ = std::make_unique<PeriodicSync>(sync);
        sync_->use(fd_);
    }
}

Outbox::~Outbox()
{
    if (!write_held())
        say(std::to_string(held_.size()) + " messages held in memory go with the process: the outbox " + where() +
            " took no writes");
    if (sync_) sync_->finish();
    if (fd_ >= 0) ::close(fd_);
}

// What an earlier run left: every whole record, the done ones passed over, a damaged or
// torn one skipped and said. A file of the earlier format is written anew in this one,
// synced and renamed into place; one with damage between whole records is rewritten, so
// that the next start does not find it again.
void Outbox::load()
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw OutboxError(system_error("cannot read", path_));
    const std::string fresh_path = path_ + ".new";
    int fresh = -1;
    std::uint64_t fresh_end = 0;
    std::vector<Id> superseded;
    const auto each = [&](const outbox_file::Found& found) {
        if (found.done) return;
        Slot slot{next_id_, found.offset, found.size, found.message.kind, State::waiting, true};
        if (found.format == outbox_file::Format::earlier) {
            const std::vector<unsigned char> record = outbox_file::record_of(found.message);
            if (fresh < 0) {
                fresh = ::open(fresh_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fresh < 0) throw OutboxError(system_error("cannot make", fresh_path));
                fresh_end = outbox_file::header.size();
                if (!outbox_file::write_all(fresh, outbox_file::header.data(), fresh_end, 0))
                    throw OutboxError(system_error("cannot write the earlier format anew in", fresh_path));
            }
            if (!outbox_file::write_all(fresh, record.data(), record.size(), fresh_end))
                throw OutboxError(system_error("cannot write the earlier format anew in", fresh_path));
            slot.offset = fresh_end;
            slot.size = static_cast<std::uint32_t>(record.size());
            fresh_end += record.size();
        }
        if (keep_ == Keep::latest && slot.kind == Kind::state) {
            auto [older, first] = waiting_state_.try_emplace(found.message.message.topic, slot.id);
            if (!first) {
                superseded.push_back(older->second);
                older->second = slot.id;
            }
        }
        slots_.push_back(slot);
        ++next_id_;
        ++live_;
        live_bytes_ += slot.size;
    };
    outbox_file::Scan scan;
    try {
        scan = outbox_file::scan(fd_, static_cast<std::uint64_t>(st.st_size), each, path_);
        if (scan.format == outbox_file::Format::earlier) {
            if (fresh >= 0 && ::fdatasync(fresh) != 0)
                throw OutboxError(system_error("cannot sync", fresh_path));
            if (fresh >= 0 && ::rename(fresh_path.c_str(), path_.c_str()) != 0)
                throw OutboxError(system_error("cannot replace", path_));
        }
    } catch (...) {
        if (fresh >= 0) {
            ::close(fresh);
            ::unlink(fresh_path.c_str());
        }
        throw;
    }
    for (const outbox_file::Skipped& stretch : scan.skipped) dropped_damaged_ += stretch.records;
    if (!scan.skipped.empty())
        say("damaged or torn records skipped in the outbox " + where() + ": " +
            outbox_file::skipped_text(scan.skipped) + "; " + std::to_string(scan.records) + " whole ones read");
    if (scan.format == outbox_file::Format::earlier) {
        say("the outbox " + where() + " was of the earlier format: its " + std::to_string(live_) +
            " messages waiting are written anew in the current one");
        if (fresh >= 0) {
            outbox_file::sync_folder(path_);
            ::close(fd_);
            fd_ = fresh;
            end_ = fresh_end;
        } else if (!cut(0)) {
            throw OutboxError(system_error("cannot empty", path_));
        }
    } else {
        end_ = scan.end;
        if (static_cast<std::uint64_t>(st.st_size) > end_ && !cut(end_))
            throw OutboxError(system_error("cannot cut the torn end of", path_));
    }
    for (const Id id : superseded) drop(*find(id), dropped_superseded_);
    const auto between = [&](const outbox_file::Skipped& s) { return s.to < end_; };
    const bool damaged_between = scan.format == outbox_file::Format::current &&
                                 std::any_of(scan.skipped.begin(), scan.skipped.end(), between);
    if (damaged_between && live_ > 0) rewrite({});
    if (live_ == 0 && end_ > 0) forget_if_drained();
    update_figures();
}

Outbox::Slot* Outbox::find(Id id)
{
    // Ids rise along slots_ but may have gaps after a rewrite, so an id is searched for and not
    // used as an index.
    const auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                     [](const Slot& s, Id wanted) { return s.id < wanted; });
    return it != slots_.end() && it->id == id ? &*it : nullptr;
}

void Outbox::append(const Outgoing& message)
{
    if (sync_) synced(sync_->error());
    const std::vector<unsigned char> record = outbox_file::record_of(message);
    // Whatever waits in memory goes into the file first, so that the file keeps the order.
    bool room = write_held();
    if (room && end_with(record.size()) > most_bytes_) room = make_room(record.size());
    if (room && message.kind == Kind::state &&
        outbox_file::header.size() + live_bytes_ + record.size() > most_bytes_) {
        ++dropped_full_;  // nothing older left to drop: the newest goes
        update_figures();
        return;
    }
    const std::optional<std::uint64_t> at = room ? write_at_end(record) : std::nullopt;
    if (!at) {
        not_written(message, record.size());
        update_figures();
        return;
    }
    // Only now that the newer one is in: a state that cannot be written leaves the older.
    if (keep_ == Keep::latest && message.kind == Kind::state) {
        auto [older, first] = waiting_state_.try_emplace(message.message.topic, next_id_);
        if (!first) {
            if (Slot* slot = find(older->second); slot != nullptr && slot->state == State::waiting)
                drop(*slot, dropped_superseded_);
            older->second = next_id_;
        }
    }
    slots_.push_back({next_id_, *at, static_cast<std::uint32_t>(record.size()), message.kind, State::waiting, true});
    ++next_id_;
    ++live_;
    live_bytes_ += record.size();
    if (sync_each_) synced(::fdatasync(fd_) == 0 ? 0 : errno);
    update_figures();
}

// Writes the messages held in memory, oldest first; false when the file takes none.
bool Outbox::write_held()
{
    while (!held_.empty()) {
        const std::vector<unsigned char> record = outbox_file::record_of(held_.front().second);
        // A rewrite writes all of them.
        if (end_with(record.size()) > most_bytes_) return make_room(record.size());
        const std::optional<std::uint64_t> at = write_at_end(record);
        if (!at) return false;
        Slot* slot = find(held_.front().first);
        slot->offset = *at;
        slot->written = true;
        held_.pop_front();
    }
    return true;
}

// The file's size with `bytes` more appended, the header of an empty one included.
std::uint64_t Outbox::end_with(std::uint64_t bytes) const
{
    return std::max<std::uint64_t>(end_, outbox_file::header.size()) + bytes;
}

// The record appended to the file (its header first, in an empty one): its offset, none
// when it cannot be written.
std::optional<std::uint64_t> Outbox::write_at_end(const std::vector<unsigned char>& record)
{
    if (end_ == 0) {
        if (!outbox_file::write_all(fd_, outbox_file::header.data(), outbox_file::header.size(), 0)) {
            failing(system_reason("cannot write the outbox", path_));
            cut(0);
            return std::nullopt;
        }
        end_ = outbox_file::header.size();
    }
    const std::uint64_t at = end_;
    if (!outbox_file::write_all(fd_, record.data(), record.size(), at)) {
        failing(system_reason("cannot write the outbox", path_));
        cut(at);  // a disk that filled up took part of it
        return std::nullopt;
    }
    end_ = at + record.size();
    if (sync_) sync_->written();
    writing();
    return at;
}

// A message the file did not take: a state is dropped, anything else held in memory, the
// oldest held dropped beyond the bound; each counted.
void Outbox::not_written(const Outgoing& message, std::size_t record_size)
{
    if (message.kind == Kind::state) {
        ++dropped_write_failed_[static_cast<std::size_t>(Kind::state)];
        return;
    }
    if (held_.size() >= most_held) {
        Slot& oldest = *find(held_.front().first);
        drop(oldest, dropped_write_failed_[static_cast<std::size_t>(oldest.kind)]);
    }
    held_.emplace_back(next_id_, message);
    slots_.push_back({next_id_, 0, static_cast<std::uint32_t>(record_size), message.kind, State::waiting, false});
    ++next_id_;
    ++live_;
    live_bytes_ += record_size;
}

// Dropped unsent and counted; one handed out is counted once its session is lost, and not
// if the broker acknowledges it after all.
void Outbox::drop(Slot& slot, Counter& counter)
{
    if (slot.state == State::out)
        given_up_[slot.id] = &counter;
    else
        ++counter;
    let_go(slot);
}

void Outbox::let_go(Slot& slot)
{
    if (slot.written) {
        mark_done(slot);
    } else {
        const auto it = std::lower_bound(held_.begin(), held_.end(), slot.id,
                                         [](const auto& held, Id wanted) { return held.first < wanted; });
        if (it != held_.end() && it->first == slot.id) held_.erase(it);
    }
    slot.state = State::done;
    --live_;
    live_bytes_ -= slot.size;
}

// The oldest states, out or waiting, leave room for a quarter of the outbox as the file
// is written anew with what is left; false when it cannot be.
bool Outbox::make_room(std::uint64_t record_size)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < next_rewrite_) return false;
    const std::uint64_t room = std::max<std::uint64_t>(record_size, most_bytes_ * room_share_percent / 100);
    std::vector<Id> leaving;
    std::uint64_t left = live_bytes_;
    for (const Slot& slot : slots_) {
        if (outbox_file::header.size() + left + room <= most_bytes_) break;
        if (slot.state != State::done && slot.kind == Kind::state) {
            leaving.push_back(slot.id);
            left -= slot.size;
        }
    }
    if (!rewrite(leaving)) {
        next_rewrite_ = now + rewrite_retry;
        return false;
    }
    if (keep_ == Keep::latest)
        for (auto it = waiting_state_.begin(); it != waiting_state_.end();) {
            const Slot* slot = find(it->second);
            it = slot == nullptr || slot->state == State::done ? waiting_state_.erase(it) : std::next(it);
        }
    return true;
}

// The live records but `leaving` (which are then dropped for room), and those held in
// memory, copied to a new file that is synced and then renamed into the old one's place:
// a power cut leaves one or the other whole. False, nothing changed, when it cannot be.
bool Outbox::rewrite(const std::vector<Id>& leaving)
{
    const std::string fresh_path = path_.empty() ? std::string() : path_ + ".new";
    const int fresh = path_.empty() ? outbox_file::anonymous_file()
                                    : ::open(fresh_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fresh < 0) {
        failing(system_reason("cannot make", fresh_path));
        return false;
    }
    std::deque<Slot> kept;
    std::uint64_t at = 0;
    std::vector<unsigned char> record;
    std::string why;
    auto leaves = leaving.begin();
    auto held = held_.begin();
    for (const Slot& slot : slots_) {
        if (slot.state == State::done) continue;
        if (leaves != leaving.end() && *leaves == slot.id) {
            ++leaves;
            continue;
        }
        if (!slot.written) {
            record = outbox_file::record_of((held++)->second);
        } else {
            record.resize(slot.size);
            if (!outbox_file::read_all(fd_, record.data(), slot.size, slot.offset)) {
                why = system_reason("cannot read the outbox", path_);
                break;
            }
        }
        if (at == 0) {
            at = outbox_file::header.size();
            if (!outbox_file::write_all(fresh, outbox_file::header.data(), at, 0)) {
                why = system_reason("cannot write", fresh_path);
                break;
            }
        }
        if (!outbox_file::write_all(fresh, record.data(), record.size(), at)) {
            why = system_reason("cannot write", fresh_path);
            break;
        }
        kept.push_back(slot);
        kept.back().offset = at;
        kept.back().written = true;
        at += record.size();
    }
    if (why.empty() && !path_.empty()) {
        if (::fdatasync(fresh) != 0)
            why = system_reason("cannot sync", fresh_path);
        else if (::rename(fresh_path.c_str(), path_.c_str()) != 0)
            why = system_reason("cannot replace the outbox", path_);
    }
    if (!why.empty()) {
        ::close(fresh);
        if (!path_.empty()) ::unlink(fresh_path.c_str());
        failing(why);
        return false;
    }
    if (!path_.empty() && !outbox_file::sync_folder(path_))
        failing(system_reason("cannot sync the folder of the outbox", path_));
    if (sync_) sync_->use(fresh);
    ::close(fd_);
    fd_ = fresh;
    for (const Id id : leaving) {
        const Slot& slot = *find(id);
        if (slot.state == State::out)
            given_up_[id] = &dropped_full_;
        else
            ++dropped_full_;
        --live_;
        live_bytes_ -= slot.size;
    }
    slots_ = std::move(kept);
    held_.clear();
    first_waiting_ = 0;
    end_ = at;
    writing();
    update_figures();
    return true;
}

std::optional<std::pair<Outbox::Id, Outgoing>> Outbox::take()
{
    for (;;) {
        while (first_waiting_ < slots_.size() && slots_[first_waiting_].state != State::waiting) ++first_waiting_;
        if (first_waiting_ == slots_.size()) return std::nullopt;
        Slot& slot = slots_[first_waiting_];
        std::optional<Outgoing> m = read(slot);
        if (!m) {  // the disk gave it back damaged or not at all
            drop(slot, dropped_write_failed_[static_cast<std::size_t>(slot.kind)]);
            forget_if_drained();
            update_figures();
            continue;
        }
        slot.state = State::out;
        ++out_;
        if (keep_ == Keep::latest && m->kind == Kind::state) {
            const auto it = waiting_state_.find(m->message.topic);
            if (it != waiting_state_.end() && it->second == slot.id) waiting_state_.erase(it);
        }
        return std::make_pair(slot.id, std::move(*m));
    }
}

std::optional<Outgoing> Outbox::read(const Slot& slot)
{
    if (!slot.written) {
        const auto it = std::lower_bound(held_.begin(), held_.end(), slot.id,
                                         [](const auto& held, Id wanted) { return held.first < wanted; });
        return it->second;
    }
    std::vector<unsigned char> record(slot.size);
    if (!outbox_file::read_all(fd_, record.data(), slot.size, slot.offset)) {
        failing(system_reason("cannot read the outbox", path_));
        return std::nullopt;
    }
    auto m = outbox_file::message_of(record.data(), slot.size);
    if (!m) failing("a record changed under the gateway in the outbox " + where());
    return m;
}

bool Outbox::delivered(Id id)
{
    if (sync_) synced(sync_->error());
    if (const auto given_up = given_up_.empty() ? given_up_.end() : given_up_.find(id); given_up != given_up_.end()) {
        given_up_.erase(given_up);
        --out_;
        update_figures();
        return true;
    }
    Slot* slot = find(id);
    if (slot == nullptr || slot->state != State::out) return false;
    --out_;
    let_go(*slot);
    forget_if_drained();
    update_figures();
    return true;
}

void Outbox::expired(Id id)
{
    if (delivered(id)) ++dropped_expired_;
}

void Outbox::resend()
{
    for (const auto& [id, counter] : given_up_) ++*counter;
    given_up_.clear();
    for (Slot& slot : slots_)
        if (slot.state == State::out) slot.state = State::waiting;
    out_ = 0;
    first_waiting_ = 0;
    update_figures();
}

// Not marked, a message is sent again after a restart: twice, never lost.
void Outbox::mark_done(const Slot& slot)
{
    if (!outbox_file::write_all(fd_, &outbox_file::state_done, 1, slot.offset + outbox_file::state_offset))
        failing(system_reason("cannot mark a message delivered in the outbox", path_));
    else if (sync_)
        sync_->written();
}

// Everything delivered: the file starts again empty, so that it stays small while the
// broker keeps up.
void Outbox::forget_if_drained()
{
    if (live_ != 0) return;
    if (!cut(0)) {
        failing(system_reason("cannot empty the outbox", path_));
        return;
    }
    slots_.clear();
    waiting_state_.clear();
    first_waiting_ = 0;
    end_ = 0;
    live_bytes_ = 0;
}

bool Outbox::cut(std::uint64_t size)
{
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
    if (sync_) sync_->written();
    return true;
}

// Said once as writes begin to fail, and once as they go through again.
void Outbox::failing(const std::string& why)
{
    if (failing_) return;
    failing_ = true;
    write_failed_before_ = write_failed();
    say(why + "; until it can, states are dropped and counted (write_failed), alarms, availability and results "
              "kept in memory (at most " + std::to_string(most_held) + ")");
}

void Outbox::writing()
{
    if (!failing_) return;
    failing_ = false;
    say("writing the outbox " + where() + " again; " +
        std::to_string(write_failed() - write_failed_before_) + " messages were dropped while it could not");
}

void Outbox::synced(int error)
{
    if (error != 0 && !sync_failing_) {
        errno = error;
        say(system_reason("cannot sync the outbox", path_) + "; a power cut may lose more than the last sync's while");
    } else if (error == 0 && sync_failing_) {
        say("syncing the outbox " + where() + " again");
    }
    sync_failing_ = error != 0;
}

std::uint64_t Outbox::write_failed() const
{
    std::uint64_t sum = 0;
    for (const Counter& c : dropped_write_failed_) sum += c.load();
    return sum;
}

std::string Outbox::where() const { return path_.empty() ? std::string("(a temporary file)") : path_; }

void Outbox::say(const std::string& line) const
{
    if (log_) log_(line);
}

void Outbox::update_figures()
{
    figure_waiting_ = live_ + given_up_.size();
    figure_bytes_ = end_;
}

Outbox::Figures Outbox::figures() const
{
    Figures f{figure_waiting_.load(), figure_bytes_.load(), dropped_full_.load(), dropped_superseded_.load(),
              dropped_expired_.load(), {}, dropped_damaged_.load()};
    for (std::size_t k = 0; k < kinds.size(); ++k) f.dropped_write_failed[k] = dropped_write_failed_[k].load();
    return f;
}

}  // namespace gateway_mqtt
