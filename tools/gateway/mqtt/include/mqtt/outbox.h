#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "mqtt/messages.h"

namespace gateway_mqtt {

// What a message the gateway publishes is about: what the outbox may drop when full
// (states alone) and what the delivered counters count by.
enum class Kind : std::uint8_t { state, alarm, availability, result };
inline constexpr std::array<Kind, 4> kinds{Kind::state, Kind::alarm, Kind::availability, Kind::result};
const char* kind_name(Kind kind);

// One message as the gateway made it, at the time it stands for (a state: its cycle's).
struct Outgoing {
    Kind kind = Kind::state;
    std::chrono::system_clock::time_point time{};
    Message message;
};

class OutboxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every message on its way to the broker, in the order it was made, in a file: appended
// as it is made, handed out in order, marked in place once the broker has it. A session
// lost puts what it had not acknowledged back in its place; a restart of the gateway
// finds in the file what was not delivered. The file is written, not synced: it outlives
// the process, not a power cut.
//
// Bounded: a message that would take the file past its most bytes first makes room, the
// oldest states waiting going first; alarms, availability and results are never dropped
// (they are few, and only they can then take the file past its bound). With Keep::latest
// a state waiting is dropped as soon as a newer one of its topic comes.
//
// Not thread-safe, but for figures(): the publisher's thread alone uses it.
class Outbox {
public:
    // "all" or "latest", as the settings name them.
    using Keep = Settings::OutboxKeep;
    using Id = std::uint64_t;

    struct Figures {
        std::uint64_t waiting = 0;  // made and not yet delivered
        std::uint64_t bytes = 0;    // of the file
        std::uint64_t dropped_full = 0;
        std::uint64_t dropped_superseded = 0;
        std::uint64_t dropped_expired = 0;
    };

    // The outbox in the file at `path`, made when missing, a torn last record (the
    // gateway stopped mid-write) cut off; an empty path: a file that goes with the
    // process. Throws OutboxError when the file cannot be opened or written.
    Outbox(const std::string& path, std::uint64_t most_bytes, Keep keep);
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
    std::size_t waiting() const { return live_; }
    Figures figures() const;

private:
    enum class State : std::uint8_t { waiting, out, done };
    struct Slot {
        Id id;
        std::uint64_t offset;  // of its record in the file
        std::uint32_t size;    // of its whole record
        Kind kind;
        State state;
    };

    Slot* find(Id id);
    void drop(Slot& slot, std::atomic<std::uint64_t>& counter);
    void make_room(std::uint64_t record_size);
    void rewrite();
    void load();
    Outgoing read(const Slot& slot) const;
    void mark_done(const Slot& slot);
    void forget_if_drained();

    const std::string path_;
    const std::uint64_t most_bytes_;
    const Keep keep_;
    int fd_ = -1;
    std::deque<Slot> slots_;  // by id, the done ones among them until the file is rewritten
    Id next_id_ = 0;
    std::size_t first_waiting_ = 0;  // index in slots_ from which take() looks
    std::size_t live_ = 0;           // slots waiting or out
    std::size_t out_ = 0;
    std::uint64_t live_bytes_ = 0;
    std::uint64_t end_ = 0;                  // the file's size
    std::map<std::string, Id> waiting_state_;  // Keep::latest: each state topic's waiting one

    std::atomic<std::uint64_t> figure_waiting_{0};
    std::atomic<std::uint64_t> figure_bytes_{0};
    std::atomic<std::uint64_t> dropped_full_{0};
    std::atomic<std::uint64_t> dropped_superseded_{0};
    std::atomic<std::uint64_t> dropped_expired_{0};
};

}  // namespace gateway_mqtt
