#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mqtt/outbox_file.h"
#include "mqtt/outgoing.h"
#include "mqtt/settings.h"

namespace gateway_mqtt {

class PeriodicSync;

// Every message on its way to the broker, in the order it was made, in a file: appended
// as it is made, handed out in order, marked in place once the broker has it. A session
// lost puts what it had not acknowledged back in its place; a restart of the gateway
// finds in the file what was not delivered, past any record a power cut tore or the disk
// damaged. The file is synced at most `sync` after each write (zero: after each message),
// and written anew by a copy synced and renamed into place, so that a power cut leaves it
// whole, losing at most the messages of that last while.
//
// Bounded: a message that would take the file past its most bytes first makes room, the
// oldest states going first: those handed out and not yet acknowledged, then those
// waiting. One handed out is still delivered if the broker acknowledges it, and dropped if
// the session is lost first. Alarms, availability and results are never dropped for room
// (they are few, and only they can then take the file past its bound). With Keep::latest
// a state waiting is dropped as soon as a newer one of its topic comes.
//
// A message that cannot be written (a full disk, an I/O error) is not lost silently: a
// state is dropped and counted, an alarm, availability or result is kept in memory, sent
// from there, and written once the file takes writes again; a change between writing and
// not is said once. Only the constructor throws.
//
// Not thread-safe, but for figures(): the publisher's thread alone uses it.
class Outbox {
public:
    // "all" or "latest", as the settings name them.
    using Keep = Settings::OutboxKeep;
    using Id = std::uint64_t;
    using Log = std::function<void(const std::string&)>;

    struct Figures {
        std::uint64_t waiting = 0;  // made, neither delivered nor dropped yet
        std::uint64_t bytes = 0;    // of the file
        std::uint64_t dropped_full = 0;
        std::uint64_t dropped_superseded = 0;
        std::uint64_t dropped_expired = 0;
        // Messages the outbox could not write, or read back, by Kind.
        std::array<std::uint64_t, kinds.size()> dropped_write_failed{};
        // Records of an earlier run skipped at the start, damaged or torn: their kind is
        // lost with them.
        std::uint64_t dropped_damaged = 0;
    };

    // The outbox in the file at `path`, made when missing; a file of the earlier format is
    // written anew in this one. An empty path: a file that goes with the process, never
    // synced. `log` hears what a load skipped and each change between writing and not.
    // Throws OutboxError when the file cannot be opened, read or converted.
    Outbox(const std::string& path, std::uint64_t most_bytes, Keep keep, std::chrono::seconds sync,
           Log log = {});
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void append(const Outgoing& message);
    // The oldest message not handed out yet, now handed out; none when all are out.
    std::optional<std::pair<Id, Outgoing>> take();
    // The broker has it: it is never handed out again. True the first time for `id`.
    bool delivered(Id id);
    // A message handed out that is not to be sent after all (its time to be delivered
    // is past): it goes as if delivered, counted as dropped.
    void expired(Id id);
    // A session lost: what is out and not delivered is handed out again, in order.
    void resend();

    std::size_t out() const { return out_; }
    std::size_t waiting() const { return live_ + given_up_.size(); }
    Figures figures() const;

private:
    enum class State : std::uint8_t { waiting, out, done };
    struct Slot {
        Id id;
        std::uint64_t offset;  // of its record in the file, when written
        std::uint32_t size;    // of its whole record
        Kind kind;
        State state;
        bool written;  // else its message is in held_
    };
    using Counter = std::atomic<std::uint64_t>;

    void load();
    void convert(const outbox_file::Scan& scan, int fresh, const std::string& fresh_path);
    void add_slot(Slot slot, const std::string& topic);
    Slot* find(Id id);
    void drop(Slot& slot, Counter& counter);
    void let_go(Slot& slot);
    bool make_room(std::uint64_t record_size);
    bool rewrite(const std::vector<Id>& leaving);
    bool write_held();
    std::optional<std::uint64_t> write_at_end(const std::vector<unsigned char>& record);
    std::uint64_t end_with(std::uint64_t bytes) const;
    void not_written(const Outgoing& message, std::size_t record_size);
    std::optional<Outgoing> read(const Slot& slot);
    void mark_done(const Slot& slot);
    void forget_if_drained();
    bool cut(std::uint64_t size);
    void failing(const std::string& why);
    void writing();
    void synced(int error);
    std::uint64_t write_failed() const;
    void say(const std::string& line) const;
    std::string where() const;
    void update_figures();

    const std::string path_;
    const std::uint64_t most_bytes_;
    const Keep keep_;
    const bool sync_each_;  // after every message, on the publisher's thread
    const Log log_;
    int fd_ = -1;
    std::deque<Slot> slots_;  // by id, the done ones among them until the file is rewritten
    Id next_id_ = 0;
    std::size_t first_waiting_ = 0;  // index in slots_ from which take() looks
    std::size_t live_ = 0;           // slots waiting or out
    std::size_t out_ = 0;            // slots out, and those given up while out
    std::uint64_t live_bytes_ = 0;   // of the live slots' records, the held ones' included
    std::uint64_t end_ = 0;          // the file's size
    std::map<std::string, Id> waiting_state_;  // Keep::latest: each state topic's waiting one
    // Messages that could not be written, by id: always the newest live ones, as every
    // message made while writes fail is held or dropped, and written before any newer one.
    std::deque<std::pair<Id, Outgoing>> held_;
    // Out when dropped for room, no longer in the file: delivered if the broker acknowledges
    // them, else counted by their counter when the session is lost.
    std::unordered_map<Id, Counter*> given_up_;
    bool failing_ = false;  // writes fail
    std::uint64_t write_failed_before_ = 0;  // dropped so when they began to
    bool sync_failing_ = false;
    std::chrono::steady_clock::time_point next_rewrite_{};  // after one that failed
    std::unique_ptr<PeriodicSync> sync_;

    std::atomic<std::uint64_t> figure_waiting_{0};
    std::atomic<std::uint64_t> figure_bytes_{0};
    Counter dropped_full_{0};
    Counter dropped_superseded_{0};
    Counter dropped_expired_{0};
    Counter dropped_damaged_{0};
    std::array<Counter, kinds.size()> dropped_write_failed_{};
};

}  // namespace gateway_mqtt
