#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "folder_sync.h"
#include "mqtt/outgoing.h"

namespace gateway_mqtt {

class OutboxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The outbox's file: its records as bytes, every whole record read back from a file that
// a power cut tore or a disk damaged, and the file operations that keep it whole.
namespace outbox_file {

// The file: its header, then records.
//   header: 89 'O' 'U' 'T' 'B' 'O' 'X' 02 (the format's version)
//   record: marker (E7 A5 0B 96), body size (u32), hash (u32), state (u8: 00 waiting,
//           FF done), body
//   body:   kind (u8), retain (u8), time in ms since 1970 (i64), topic size (u32), topic,
//           payload
// Little-endian. The hash is FNV-1a of the body size's four bytes, then of the body: a
// size damaged cannot send a reader to a wrong end. The state is the one byte written in
// place, so the hash leaves it out. The marker lets a reader find the next record past a
// damaged one: no payload has it (they are ASCII text), and a match must have its hash
// too. A file of the earlier format has no header and no markers:
//   record: body size (u32), FNV-1a hash of the body (u32), state (u8: 0 waiting, 1 done),
//           body
inline constexpr std::array<unsigned char, 8> header{0x89, 'O', 'U', 'T', 'B', 'O', 'X', 0x02};
inline constexpr std::size_t record_header_size = 13;
inline constexpr std::size_t state_offset = 12;
inline constexpr unsigned char state_done = 0xFF;

// A record of `message`, waiting.
std::vector<unsigned char> record_of(const Outgoing& message);
// The message of a whole record as record_of() made it; none when it is not one.
std::optional<Outgoing> message_of(const unsigned char* record, std::size_t size);

enum class Format { current, earlier };

// A whole record of a file.
struct Found {
    Format format;
    std::uint64_t offset;
    std::uint32_t size;  // of the whole record, its header included
    bool done;
    Outgoing message;
};

// Bytes passed over between whole records, or at the end: `records` is how many record
// starts were found in them (a damaged start can hide one more).
struct Skipped {
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t records;
};

struct Scan {
    Format format = Format::current;
    std::uint64_t records = 0;  // whole ones
    std::uint64_t end = 0;      // past the last whole record (0: not even a header)
    std::vector<Skipped> skipped;
};

// Every whole record of the file `fd` of `size` bytes, in order, handed to `each`: a
// damaged one is passed over to the next that is whole, a torn end left. Throws
// OutboxError when the file cannot be read.
Scan scan(int fd, std::uint64_t size, const std::function<void(const Found&)>& each, const std::string& path);

// "1 record, 4613 bytes at 1869320-1873933", every stretch of `skipped` said.
std::string skipped_text(const std::vector<Skipped>& skipped);

// "WHAT PATH: the system's reason", errno's (a temporary file: no path).
std::string system_reason(const std::string& what, const std::string& path);
// The same begun "mqtt outbox: ", as an OutboxError says it.
std::string system_error(const std::string& what, const std::string& path);

// All of `data` at `offset`; false (errno set) when it cannot be written.
bool write_all(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset);
bool read_all(int fd, unsigned char* data, std::size_t size, std::uint64_t offset);
// Makes the folder of `path` keep what was made or renamed in it.
using tools::sync_folder;
// A file of its own that no other process sees and that goes when it is closed.
int anonymous_file();

}  // namespace outbox_file
}  // namespace gateway_mqtt
