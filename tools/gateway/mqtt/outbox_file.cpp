#include "mqtt/outbox_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gateway_mqtt::outbox_file {
namespace {

constexpr std::array<unsigned char, 4> marker{0xE7, 0xA5, 0x0B, 0x96};
constexpr std::size_t size_offset = 4;
constexpr std::size_t hash_offset = 8;
constexpr unsigned char state_waiting = 0x00;
constexpr std::size_t earlier_header_size = 9;
constexpr std::size_t earlier_state_offset = 8;
constexpr std::size_t body_fixed = 1 + 1 + 8 + 4;
// No message of the gateway comes near: a bigger size is a damaged record.
constexpr std::uint32_t most_body = 16U * 1024 * 1024;
// What a reader takes of the file at once.
constexpr std::size_t window_bytes = 1024 * 1024;
// Stretches a log line names one by one; the rest it counts.
constexpr std::size_t stretches_named = 8;

constexpr std::uint32_t fnv_basis = 2166136261U;

std::uint32_t fnv1a(std::uint32_t hash, const unsigned char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619U;
    return hash;
}

void put(std::vector<unsigned char>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put_at(unsigned char* out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// The message in a record's body; none when the body is not one.
std::optional<Outgoing> body_message(const unsigned char* body, std::size_t size)
{
    if (size < body_fixed || body[0] > static_cast<std::uint8_t>(Kind::result) || body[1] > 1) return std::nullopt;
    const std::uint64_t topic_size = get(body + 10, 4);
    if (topic_size > size - body_fixed) return std::nullopt;
    Outgoing m;
    m.kind = static_cast<Kind>(body[0]);
    m.message.retain = body[1] == 1;
    m.time = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(get(body + 2, 8))));
    const char* text = reinterpret_cast<const char*>(body + body_fixed);
    m.message.topic.assign(text, topic_size);
    m.message.payload.assign(text + topic_size, size - body_fixed - topic_size);
    return m;
}

// The file read a stretch at a time, so that a scan past damage costs no call per byte.
class Window {
public:
    Window(int fd, std::uint64_t size, const std::string& path) : fd_(fd), size_(size), path_(path) {}

    std::uint64_t size() const { return size_; }

    // The bytes [at, at + n) of the file, which must lie in it; good until the next call.
    const unsigned char* bytes(std::uint64_t at, std::size_t n)
    {
        if (at < start_ || at + n > start_ + data_.size()) {
            data_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at, std::max(n, window_bytes))));
            if (!read_all(fd_, data_.data(), data_.size(), at)) throw OutboxError(system_error("cannot read", path_));
            start_ = at;
        }
        return data_.data() + (at - start_);
    }

private:
    const int fd_;
    const std::uint64_t size_;
    const std::string& path_;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> data_;
};

// The record of `format` at `at` when it is whole.
std::optional<Found> whole_at(Window& file, Format format, std::uint64_t at)
{
    const std::size_t head = format == Format::current ? record_header_size : earlier_header_size;
    if (at + head > file.size()) return std::nullopt;
    const unsigned char* h = file.bytes(at, head);
    if (format == Format::current && !std::equal(marker.begin(), marker.end(), h)) return std::nullopt;
    const std::uint64_t body_size = get(h + (format == Format::current ? size_offset : 0), 4);
    if (body_size > most_body || body_size > file.size() - at - head) return std::nullopt;
    if (format == Format::earlier && h[earlier_state_offset] > 1) return std::nullopt;
    const unsigned char* r = file.bytes(at, head + body_size);
    const unsigned char* body = r + head;
    std::uint32_t hash = 0;
    if (format == Format::current)
        hash = fnv1a(fnv1a(fnv_basis, r + size_offset, 4), body, body_size);
    else
        hash = fnv1a(fnv_basis, body, body_size);
    if (get(r + (format == Format::current ? hash_offset : 4), 4) != hash) return std::nullopt;
    auto m = body_message(body, body_size);
    if (!m) return std::nullopt;
    // A state byte neither waiting nor done is a damaged mark: sent again, not lost.
    const bool done = format == Format::current ? r[state_offset] == state_done : r[earlier_state_offset] == 1;
    return Found{format, at, static_cast<std::uint32_t>(head + body_size), done, std::move(*m)};
}

// The next place at or after `from` where a record of `format` may start; the file's size
// when there is none. A record of the earlier format may start anywhere.
std::uint64_t next_start(Window& file, Format format, std::uint64_t from)
{
    if (format == Format::earlier) return std::min(from, file.size());
    while (from + marker.size() <= file.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, file.size() - from));
        const unsigned char* p = file.bytes(from, n);
        if (const void* hit = ::memmem(p, n, marker.data(), marker.size()); hit != nullptr)
            return from + static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - p);
        from += n - (marker.size() - 1);  // a marker across the window's end is found next time
    }
    return file.size();
}

// A file without the header: of the earlier format, or of this one with its header damaged.
Format format_without_header(Window& file)
{
    if (whole_at(file, Format::earlier, 0)) return Format::earlier;
    for (std::uint64_t at = next_start(file, Format::current, 0); at < file.size();
         at = next_start(file, Format::current, at + 1))
        if (whole_at(file, Format::current, at)) return Format::current;
    return Format::earlier;
}

}  // namespace

std::vector<unsigned char> record_of(const Outgoing& m)
{
    const std::string& topic = m.message.topic;
    const std::string& payload = m.message.payload;
    std::vector<unsigned char> record;
    record.reserve(record_header_size + body_fixed + topic.size() + payload.size());
    record.resize(record_header_size);
    put(record, static_cast<std::uint8_t>(m.kind), 1);
    put(record, m.message.retain ? 1 : 0, 1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.time.time_since_epoch()).count();
    put(record, static_cast<std::uint64_t>(ms), 8);
    put(record, topic.size(), 4);
    record.insert(record.end(), topic.begin(), topic.end());
    record.insert(record.end(), payload.begin(), payload.end());
    const std::size_t body = record.size() - record_header_size;
    std::copy(marker.begin(), marker.end(), record.begin());
    put_at(record.data() + size_offset, body, 4);
    put_at(record.data() + hash_offset,
           fnv1a(fnv1a(fnv_basis, record.data() + size_offset, 4), record.data() + record_header_size, body), 4);
    record[state_offset] = state_waiting;
    return record;
}

std::optional<Outgoing> message_of(const unsigned char* record, std::size_t size)
{
    if (size < record_header_size) return std::nullopt;
    return body_message(record + record_header_size, size - record_header_size);
}

Scan scan(int fd, std::uint64_t size, const std::function<void(const Found&)>& each, const std::string& path)
{
    Window file(fd, size, path);
    Scan s;
    if (size == 0) return s;
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, header.size()));
    const unsigned char* start = file.bytes(0, head);
    std::uint64_t at = 0;
    if (std::equal(start, start + head, header.begin())) {
        if (size < header.size()) {  // torn as it was made, before its first record
            s.skipped.push_back({0, size, 0});
            return s;
        }
        at = s.end = header.size();
    } else {
        s.format = format_without_header(file);
    }
    while (at < size) {
        if (auto found = whole_at(file, s.format, at)) {
            ++s.records;
            at = s.end = at + found->size;
            each(*found);
            continue;
        }
        Skipped skipped{at, size, 1};
        std::uint64_t next = next_start(file, s.format, at + 1);
        while (next < size && !whole_at(file, s.format, next)) {
            if (s.format == Format::current) ++skipped.records;  // another marker, its record damaged too
            next = next_start(file, s.format, next + 1);
        }
        skipped.to = next;
        s.skipped.push_back(skipped);
        at = next;
    }
    return s;
}

std::string skipped_text(const std::vector<Skipped>& skipped)
{
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::string where;
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        const Skipped& s = skipped[i];
        records += s.records;
        bytes += s.to - s.from;
        if (i < stretches_named)
            where += (i == 0 ? "" : ", ") + std::to_string(s.from) + "-" + std::to_string(s.to);
    }
    if (skipped.size() > stretches_named)
        where += " and " + std::to_string(skipped.size() - stretches_named) + " more";
    return std::to_string(records) + (records == 1 ? " record, " : " records, ") + std::to_string(bytes) +
           (bytes == 1 ? " byte" : " bytes") + " at " + where;
}

std::string system_reason(const std::string& what, const std::string& path)
{
    return what + " " + (path.empty() ? "(a temporary file)" : path) + ": " + std::strerror(errno);
}

std::string system_error(const std::string& what, const std::string& path)
{
    return "mqtt outbox: " + system_reason(what, path);
}

bool write_all(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool read_all(int fd, unsigned char* data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENODATA;  // the file is shorter than it was
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

int anonymous_file()
{
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/hr31vnt-outbox.XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace gateway_mqtt::outbox_file
