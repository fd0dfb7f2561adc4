#pragma once
// A write attempt as it came to the gateway, by either of its doors.

#include <array>
#include <optional>
#include <string>

namespace gateway {

// The way a write came in.
enum class Door { http, mqtt };

// Each door's word: the audit line's "via" and the "door" label of hr31vnt_writes_total.
struct DoorWord {
    Door door;
    const char* word;
};
inline constexpr std::array<DoorWord, 2> door_words{{{Door::http, "http"}, {Door::mqtt, "mqtt"}}};

constexpr const char* door_word(Door door)
{
    for (const DoorWord& w : door_words)
        if (w.door == door) return w.word;
    return "";
}

// Never a token: who asked is the token's name.
struct WriteAttempt {
    Door door = Door::http;
    std::optional<std::string> identity;  // the token's name when known; MQTT's broker does not say
    std::string source;                   // the HTTP client, ADDRESS:PORT; the MQTT topic
    std::string unit;                     // as asked for
    std::string command;                  // power, setpoint, write, mode
    std::string payload;                  // the body or the payload as sent, its first bytes
};

}  // namespace gateway
