/*
 * Keeps outgoing messages as records in one file, with an index of slots in memory that says where
 * each record lies and whether it is waiting, out or done. append() writes a record at the end of
 * the file, take() reads back the oldest waiting one, and delivered() or expired() marks it done
 * by overwriting one byte. Being out is known in memory alone, so resend() needs no write and a
 * restart finds such messages waiting again. Space comes back when rewrite() copies the live
 * records to a new file, or when nothing live is left and the file is emptied. Most steps change
 * the file before the counters and slots, so that a failed write leaves the index as it was.
 */
#include "mqtt/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace gateway_mqtt {
namespace {

// A record: its header, then its body.
//   header: body size (u32), FNV-1a hash of the body (u32), state (u8: 0 waiting, 1 done)
//   body:   kind (u8), retain (u8), time in ms since 1970 (i64), topic size (u32), topic,
//           payload
// Little-endian. The state is the one byte written in place; the hash tells a torn
// record from a whole one.
constexpr std::size_t header_size = 9;
// The state follows the two u32 fields, size at 0 and hash at 4, and so lies outside what the hash
// covers.
constexpr std::size_t state_offset = 8;
// Kind at 0, retain at 1, time at 2, topic size at 10: the topic starts at byte 14 of the body.
constexpr std::size_t body_fixed = 1 + 1 + 8 + 4;
constexpr unsigned char state_waiting = 0;
constexpr unsigned char state_done = 1;
// No message of the gateway comes near: a bigger size is a damaged record.
constexpr std::uint32_t most_body = 16U * 1024 * 1024;
// Room a full outbox makes at once, so that it is not rewritten for every message.
constexpr std::uint64_t room_share_percent = 25;

std::uint32_t fnv1a(const unsigned char* data, std::size_t size)
{
    std::uint32_t hash = 2166136261U;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619U;
    return hash;
}

void put(std::vector<unsigned char>& out, std::uint64_t value, int bytes)
{
    // Lowest byte first: the value 0x0102 in 4 bytes becomes 02 01 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::uint64_t get(const unsigned char* in, int bytes)
{
    std::uint64_t value = 0;
    // Runs from the last byte down, so that the first one read ends up lowest, the reverse of
    // put().
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// Reads errno, so it has to be called before another system call can change it.
std::string system_error(const std::string& what, const std::string& path)
{
    return "mqtt outbox: " + what + " " + (path.empty() ? "(a temporary file)" : path) + ": " +
           std::strerror(errno);
}

// A write may take only part of the data, so it goes on from where the last one stopped. When it
// throws, the part already written stays in the file.
void write_all(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset, const std::string& path)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw OutboxError(system_error("cannot write", path));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// False both on an error and when the file ends before `size` bytes are read.
bool read_all(int fd, unsigned char* data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A file of its own that no other process sees and that goes when it is closed.
int anonymous_file()
{
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/hr31vnt-outbox.XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// The header's room is left blank at first, as size and hash are known only once the body is
// built. A topic of 3 bytes and a payload of 2 give a body of 14 + 3 + 2 = 19 bytes and a record
// of 28.
std::vector<unsigned char> record_of(const Outgoing& m)
{
    const std::string& topic = m.message.topic;
    const std::string& payload = m.message.payload;
    std::vector<unsigned char> record;
    record.reserve(header_size + body_fixed + topic.size() + payload.size());
    record.resize(header_size);
    put(record, static_cast<std::uint8_t>(m.kind), 1);
    put(record, m.message.retain ? 1 : 0, 1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.time.time_since_epoch()).count();
    put(record, static_cast<std::uint64_t>(ms), 8);
    put(record, topic.size(), 4);
    record.insert(record.end(), topic.begin(), topic.end());
    record.insert(record.end(), payload.begin(), payload.end());
    const std::size_t body = record.size() - header_size;
    std::vector<unsigned char> header;
    put(header, body, 4);
    put(header, fnv1a(record.data() + header_size, body), 4);
    put(header, state_waiting, 1);
    std::copy(header.begin(), header.end(), record.begin());
    return record;
}

// The message in a record's body; none when the body is not one.
std::optional<Outgoing> message_of(const unsigned char* body, std::size_t size)
{
    // The size is tested first, so that the fixed fields can be read. Kind::result stands for the
    // highest kind here: one added after it would be taken for damage until this test changes.
    if (size < body_fixed || body[0] > static_cast<std::uint8_t>(Kind::result) || body[1] > 1) return std::nullopt;
    const std::uint64_t topic_size = get(body + 10, 4);
    // The subtraction cannot wrap after the test above. In a body of 20 bytes the topic may take
    // at most 6.
    if (topic_size > size - body_fixed) return std::nullopt;
    Outgoing m;
    m.kind = static_cast<Kind>(body[0]);
    m.message.retain = body[1] == 1;
    m.time = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(get(body + 2, 8))));
    const char* text = reinterpret_cast<const char*>(body + body_fixed);
    m.message.topic.assign(text, topic_size);
    // The payload has no size of its own: it is whatever follows the topic, possibly nothing.
    m.message.payload.assign(text + topic_size, size - body_fixed - topic_size);
    return m;
}

}  // namespace

const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::state: return "state";
    case Kind::alarm: return "alarm";
    case Kind::availability: return "availability";
    case Kind::result: return "result";
    }
    return "?";
}

Outbox::Outbox(const std::string& path, std::uint64_t most_bytes, Keep keep)
    : path_(path), most_bytes_(most_bytes), keep_(keep)
{
    fd_ = path_.empty() ? anonymous_file() : ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw OutboxError(system_error("cannot open", path_));
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    try {
        load();
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

Outbox::~Outbox()
{
    if (fd_ >= 0) ::close(fd_);
}

// What an earlier run left: every whole record, the done ones passed over; a torn or
// damaged tail is cut off, as nothing after it can be trusted to start a record.
void Outbox::load()
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw OutboxError(system_error("cannot read", path_));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0;
    std::vector<unsigned char> body;
    while (at + header_size <= size) {
        unsigned char header[header_size];
        if (!read_all(fd_, header, header_size, at)) break;
        const auto body_size = static_cast<std::uint32_t>(get(header, 4));
        // Tested before the buffer is resized, so that a damaged size cannot ask for a huge
        // allocation.
        if (body_size > most_body || at + header_size + body_size > size) break;
        body.resize(body_size);
        if (!read_all(fd_, body.data(), body_size, at + header_size)) break;
        const auto m = message_of(body.data(), body_size);
        if (get(header + 4, 4) != fnv1a(body.data(), body_size) || !m || header[state_offset] > state_done) break;
        const auto record_size = static_cast<std::uint32_t>(header_size + body_size);
        // A done record gets no slot; its bytes still count in `at`, and so in the file's size.
        if (header[state_offset] == state_waiting) {
            slots_.push_back({next_id_, at, record_size, m->kind, State::waiting});
            if (keep_ == Keep::latest && m->kind == Kind::state) {
                const auto older = waiting_state_.find(m->message.topic);
                // The map names slots pushed in this same pass, and none is removed during it, so
                // find() has a slot to return. A file filled under another setting is thinned to
                // the latest states here.
                if (older != waiting_state_.end()) drop(*find(older->second), dropped_superseded_);
                waiting_state_[m->message.topic] = next_id_;
            }
            ++next_id_;
            ++live_;
            live_bytes_ += record_size;
        }
        at += record_size;
    }
    // New records go in at end_, so the file has to end with the last whole record.
    if (at < size && ::ftruncate(fd_, static_cast<off_t>(at)) != 0)
        throw OutboxError(system_error("cannot cut the torn end of", path_));
    end_ = at;
    if (live_ == 0 && end_ > 0) forget_if_drained();
    figure_waiting_ = live_;
    figure_bytes_ = end_;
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
    const std::vector<unsigned char> record = record_of(message);
    if (keep_ == Keep::latest && message.kind == Kind::state) {
        const auto older = waiting_state_.find(message.message.topic);
        if (older != waiting_state_.end()) {
            // The entry may name a slot already done, if a write failed after the drop, or one no
            // longer in slots_.
            if (Slot* slot = find(older->second); slot != nullptr && slot->state == State::waiting)
                drop(*slot, dropped_superseded_);
        }
    }
    // end_ counts done records too, so this can be true while the live ones would fit easily.
    if (end_ + record.size() > most_bytes_) make_room(record.size());
    // live_bytes_ is what make_room() could not free. Other kinds skip this test and are written
    // even past the bound.
    if (message.kind == Kind::state && live_bytes_ + record.size() > most_bytes_) {
        ++dropped_full_;  // nothing older left to drop: the newest goes
        return;
    }
    // If this throws, end_ has not moved and no slot exists: the next record overwrites whatever
    // part was written.
    write_all(fd_, record.data(), record.size(), end_, path_);
    slots_.push_back({next_id_, end_, static_cast<std::uint32_t>(record.size()), message.kind, State::waiting});
    if (keep_ == Keep::latest && message.kind == Kind::state) waiting_state_[message.message.topic] = next_id_;
    ++next_id_;
    end_ += record.size();
    ++live_;
    live_bytes_ += record.size();
    figure_waiting_ = live_;
    figure_bytes_ = end_;
}

// For waiting slots only, as out_ is left alone. The caller sees to the slot's entry in
// waiting_state_.
void Outbox::drop(Slot& slot, std::atomic<std::uint64_t>& counter)
{
    mark_done(slot);
    slot.state = State::done;
    --live_;
    live_bytes_ -= slot.size;
    ++counter;
}

// The oldest states waiting make room for a quarter of the outbox, then the file is
// written anew with what is left.
void Outbox::make_room(std::uint64_t record_size)
{
    // With a bound of 1000 bytes, a record of 100 asks for 250 free, so live records shrink to 750
    // or less; a record of 400 asks for 400.
    const std::uint64_t room = std::max<std::uint64_t>(record_size, most_bytes_ * room_share_percent / 100);
    for (Slot& slot : slots_) {
        // May stop at the first slot: when done records fill the file, the rewrite alone makes the
        // room.
        if (live_bytes_ + room <= most_bytes_) break;
        // A state that is out stays, as its delivery may still be reported.
        if (slot.state == State::waiting && slot.kind == Kind::state) drop(slot, dropped_full_);
    }
    if (keep_ == Keep::latest)
        for (auto it = waiting_state_.begin(); it != waiting_state_.end();) {
            // Done slots are about to leave slots_, so their entries have to go as well.
            const Slot* slot = find(it->second);
            it = slot == nullptr || slot->state == State::done ? waiting_state_.erase(it) : std::next(it);
        }
    rewrite();
}

// The live records copied to a new file, which then takes the old one's place.
void Outbox::rewrite()
{
    const std::string fresh_path = path_.empty() ? std::string() : path_ + ".new";
    // O_TRUNC empties a file left by an attempt that was cut short.
    const int fresh = path_.empty() ? anonymous_file()
                                    : ::open(fresh_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fresh < 0) throw OutboxError(system_error("cannot make", fresh_path));
    std::deque<Slot> kept;
    std::uint64_t at = 0;
    std::vector<unsigned char> record;
    try {
        for (const Slot& slot : slots_) {
            // Waiting and out slots are both kept, with their ids, so delivered() still finds a
            // message handed out before the rewrite.
            if (slot.state == State::done) continue;
            record.resize(slot.size);
            if (!read_all(fd_, record.data(), slot.size, slot.offset))
                throw OutboxError(system_error("cannot read", path_));
            write_all(fresh, record.data(), slot.size, at, fresh_path);
            kept.push_back(slot);
            kept.back().offset = at;
            at += slot.size;
        }
        // The rename swaps the files in one step: until then the old file stays whole under its
        // name. `fresh` stays open on the same file, now at path_.
        if (!path_.empty() && ::rename(fresh_path.c_str(), path_.c_str()) != 0)
            throw OutboxError(system_error("cannot replace", path_));
    } catch (...) {
        ::close(fresh);
        if (!path_.empty()) ::unlink(fresh_path.c_str());
        throw;
    }
    ::close(fd_);
    // Members change only from here on, so a failure above leaves the outbox working on the old
    // file.
    fd_ = fresh;
    slots_ = std::move(kept);
    // The old index no longer fits the shorter slots_; take() skips the out ones again.
    first_waiting_ = 0;
    end_ = at;
    figure_bytes_ = end_;
    figure_waiting_ = live_;
}

std::optional<std::pair<Outbox::Id, Outgoing>> Outbox::take()
{
    while (first_waiting_ < slots_.size() && slots_[first_waiting_].state != State::waiting) ++first_waiting_;
    if (first_waiting_ == slots_.size()) return std::nullopt;
    Slot& slot = slots_[first_waiting_];
    // Read before the state changes: if it throws, the message is still waiting.
    Outgoing m = read(slot);
    slot.state = State::out;
    ++out_;
    if (keep_ == Keep::latest && m.kind == Kind::state) {
        const auto it = waiting_state_.find(m.message.topic);
        // After resend() an older state can be taken while the map already names a newer one of
        // its topic; that entry must stay.
        if (it != waiting_state_.end() && it->second == slot.id) waiting_state_.erase(it);
    }
    return std::make_pair(slot.id, std::move(m));
}

Outgoing Outbox::read(const Slot& slot) const
{
    std::vector<unsigned char> record(slot.size);
    if (!read_all(fd_, record.data(), slot.size, slot.offset))
        throw OutboxError(system_error("cannot read", path_));
    auto m = message_of(record.data() + header_size, slot.size - header_size);
    if (!m) throw OutboxError("mqtt outbox: a record changed under the gateway in " + path_);
    return std::move(*m);
}

bool Outbox::delivered(Id id)
{
    Slot* slot = find(id);
    // A second report, or one that comes after resend() made the message waiting again, changes
    // nothing.
    if (slot == nullptr || slot->state != State::out) return false;
    mark_done(*slot);
    slot->state = State::done;
    --out_;
    --live_;
    live_bytes_ -= slot->size;
    figure_waiting_ = live_;
    // May clear slots_, after which `slot` points at nothing, so it comes last.
    forget_if_drained();
    return true;
}

void Outbox::expired(Id id)
{
    if (delivered(id)) ++dropped_expired_;
}

void Outbox::resend()
{
    for (Slot& slot : slots_)
        if (slot.state == State::out) slot.state = State::waiting;
    // Ids and order stay as they were; take() starts from the front and passes over the done
    // slots.
    out_ = 0;
    first_waiting_ = 0;
}

void Outbox::mark_done(const Slot& slot)
{
    // For a record at offset 100 this writes byte 108. The hash stays valid, as it covers the body
    // alone.
    write_all(fd_, &state_done, 1, slot.offset + state_offset, path_);
}

// Everything delivered: the file starts again empty, so that it stays small while the
// broker keeps up.
void Outbox::forget_if_drained()
{
    // next_id_ is not reset below, so a late report for an old id cannot hit a new message.
    if (live_ != 0) return;
    if (::ftruncate(fd_, 0) != 0) throw OutboxError(system_error("cannot empty", path_));
    slots_.clear();
    waiting_state_.clear();
    first_waiting_ = 0;
    end_ = 0;
    live_bytes_ = 0;
    figure_bytes_ = 0;
}

Outbox::Figures Outbox::figures() const
{
    // Each value is loaded on its own, so figures read from another thread may stem from slightly
    // different moments.
    return {figure_waiting_.load(), figure_bytes_.load(), dropped_full_.load(), dropped_superseded_.load(),
            dropped_expired_.load()};
}

}  // namespace gateway_mqtt
