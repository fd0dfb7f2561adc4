#pragma once

#include <cstdint>
#include <string>

namespace sim {

// hr31vnt-sim --request-log FILE: a line for every request frame the line receives,
// whether a unit answers it or not, in a fixed form for scripts and tests to read:
//   TIME ADDRESS FUNCTION FIRST COUNT VALUES
//   2026-12-19T10:00:00.123Z 2 6 1 1 235
// TIME when it arrived, in UTC to the millisecond; ADDRESS the unit it names (0:
// broadcast); FUNCTION its code; FIRST and COUNT the registers it reads or writes;
// VALUES those it writes, separated by commas. A field the request does not have is "-".
class RequestLog {
public:
    // Creates FILE, or empties it; throws std::runtime_error naming it when it cannot.
    explicit RequestLog(const std::string& path);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // The request to `address` whose PDU (function code first) is `length` bytes.
    void record(int address, const std::uint8_t* pdu, int length);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace sim
