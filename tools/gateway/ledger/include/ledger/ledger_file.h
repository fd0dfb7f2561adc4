#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway_ledger {

// The command ledger's file: its records as text lines, and every whole one read back
// from a file that a power cut tore or a disk damaged.
namespace ledger_file {

// The file: a header line, then one record a line.
//   header: hr31vnt command ledger 1
//   record: HASH JSON
//   JSON:   {"taken":MS,"keys":["KEY",...]}   a command taken at MS, ms since 1970
//           {"key":"KEY","result":"TEXT"}      the result of the command known by KEY
// HASH is eight lower-case hex digits, the FNV-1a hash (32 bits) of JSON's bytes. JSON
// holds no line break (the writer escapes any in a string), so a line damaged or torn
// costs that line alone: the reader goes on at the next line's start.
inline constexpr char header[] = "hr31vnt command ledger 1\n";

struct Taken {
    std::vector<std::string> keys;
    std::chrono::system_clock::time_point time;
};
struct Result {
    std::string key;
    std::string text;
};
using Record = std::variant<Taken, Result>;

// The line of `record`, its line break included.
std::string line_of(const Record& record);

// What a read passed over: lines that are not whole records (a damaged header among
// them), and a torn end.
struct Skipped {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    std::uint64_t first = 0;  // where the first of them begins
};

struct Read {
    std::vector<Record> records;
    Skipped skipped;
};

// Every whole record of the file's bytes, in order.
Read read(std::string_view bytes);

// "1 line, 57 bytes from byte 120"
std::string skipped_text(const Skipped& skipped);

}  // namespace ledger_file
}  // namespace gateway_ledger
