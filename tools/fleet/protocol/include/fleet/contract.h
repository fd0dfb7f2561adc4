#pragma once
// The fleet's wire contract on NATS JetStream: what each site's gateway publishes, what
// the centre (hr31vnt-fleet) consumes, and the commands that go back. Both sides take
// every subject, name, header and form from this library; the payloads are the MQTT
// side's, byte for byte (mqtt/messages.h, mqtt/command_payloads.h).
//
// Subjects. PREFIX is the deployment's (one token, "hr31vnt" unless configured), SITE a
// gateway's site name, UNIT one of its units, NAME an alarm's ASCII name
// (src/status/document_keys.h): each a name of tools::usable_name, 1 to 64 letters,
// digits, '-' and '_', so one subject token each.
//
//   PREFIX . SITE . UNIT . state             the status document, "time" first
//   PREFIX . SITE . UNIT . availability      online | offline
//   PREFIX . SITE . UNIT . alarm . NAME      ON | OFF, on each change of that alarm
//   PREFIX . SITE . UNIT . result            a command's result, JSON
//   PREFIX . SITE . UNIT . command           a command to the site (the other way)
//
// Where they are kept (made at the start, when missing, by whichever side comes first,
// with the limits of stream_limits.h):
//
//   stream PREFIX_fleet      PREFIX.*.*.state  PREFIX.*.*.availability
//                            PREFIX.*.*.alarm.*  PREFIX.*.*.result      the events
//   stream PREFIX_commands   PREFIX.*.*.command                          the commands
//   bucket PREFIX_latest     key SITE.UNIT, value the unit's latest state payload
//
// A message from a site, as it is stored (HPUB: headers, then the payload):
//
//   subject  hr31vnt.site-a.room-1.alarm.smoke
//   +----------------------------------------------------------------------------+
//   | Nats-Msg-Id      site-a.room-1.alarm.smoke.1799056800123                   |
//   |                  SITE.UNIT.KIND[.NAME].MS: MS the time it stands for in     |
//   |                  milliseconds since 1970; a resend is stored once within    |
//   |                  the stream's duplicate window (and no two messages of one  |
//   |                  unit, kind and alarm stand for the same millisecond)       |
//   | Hr31vnt-Seq      4711      the site's own number of the message: 1, 2, 3 ... |
//   |                  from its first message on, given when the message is made, |
//   |                  kept with it in the outbox and in the state folder, never  |
//   |                  used twice; a message numbered 1 begins a new numbering    |
//   | Hr31vnt-Dropped  12        how many of its numbered messages the site has    |
//   |                  dropped unsent (a full outbox, ...) in all, when this one   |
//   |                  left it                                                    |
//   | Hr31vnt-Time     2027-01-04T10:00:00.123Z   the time it stands for (a state: |
//   |                  its cycle's), UTC to the millisecond                        |
//   | Hr31vnt-Command-Id  c0ffee...  (a result alone) the command it answers      |
//   +----------------------------------------------------------------------------+
//   | ON                                                                         |
//   +----------------------------------------------------------------------------+
//
// Every number either arrives at the centre, or is counted in a later message's
// Hr31vnt-Dropped: a number missing at the centre that the site did not count is lost on
// the way.
//
// A command, as the centre stores it:
//
//   subject  hr31vnt.site-a.room-1.command
//   +----------------------------------------------------------------------------+
//   | Nats-Msg-Id         ID     the command's id (a name: 1 to 64 letters, ...)   |
//   | Hr31vnt-Command-Id  ID     the same; its result carries it back             |
//   | Hr31vnt-Command     power | setpoint | mode   what it asks, as MQTT's level  |
//   | Hr31vnt-Expires     2027-01-04T10:01:00.000Z   refused unsent from then on   |
//   | Hr31vnt-Identity    operator   the token's name of whom it came from         |
//   | Hr31vnt-Time        2027-01-04T10:00:00.000Z   when it was asked             |
//   +----------------------------------------------------------------------------+
//   | 22.5               as the MQTT command's payload: ON/OFF, 22.5, off/auto    |
//   +----------------------------------------------------------------------------+

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/outgoing.h"

namespace fleet {

// What a site's message is about: the MQTT side's kinds, whose names are the subjects'.
using Kind = gateway_mqtt::Kind;
using gateway_mqtt::kind_name;

// The subject token of commands.
inline constexpr char command_token[] = "command";

// The headers of the contract.
namespace header {
inline constexpr char message_id[] = "Nats-Msg-Id";
inline constexpr char seq[] = "Hr31vnt-Seq";
inline constexpr char dropped[] = "Hr31vnt-Dropped";
inline constexpr char time[] = "Hr31vnt-Time";
inline constexpr char command_id[] = "Hr31vnt-Command-Id";
inline constexpr char command[] = "Hr31vnt-Command";
inline constexpr char expires[] = "Hr31vnt-Expires";
inline constexpr char identity[] = "Hr31vnt-Identity";
}  // namespace header

// The prefix unless configured.
inline constexpr char default_prefix[] = "hr31vnt";

// What a site's subject names.
struct Address {
    std::string site;
    std::string unit;
    Kind kind = Kind::state;
    std::string alarm;  // the alarm's name, for Kind::alarm alone
};

// The subjects, streams and bucket of one prefix.
class Names {
public:
    // `prefix` a name (tools::usable_name); throws std::invalid_argument otherwise.
    explicit Names(std::string prefix);

    const std::string& prefix() const { return prefix_; }

    std::string subject(const Address& address) const;
    std::string command_subject(const std::string& site, const std::string& unit) const;
    // What the subject of a stored event names; nothing when it is none of the four
    // forms, or a token is no name.
    std::optional<Address> read(std::string_view subject) const;
    // The site and unit of a command's subject; nothing when it is no command's.
    std::optional<std::pair<std::string, std::string>> read_command(std::string_view subject) const;

    std::string events_stream() const { return prefix_ + "_fleet"; }
    std::string commands_stream() const { return prefix_ + "_commands"; }
    std::string latest_bucket() const { return prefix_ + "_latest"; }
    // The events stream's subjects, and the commands stream's.
    std::vector<std::string> event_subjects() const;
    std::string command_subjects() const { return prefix_ + ".*.*." + command_token; }
    // What one site's consumer of its commands filters on, and what takes every event of
    // one site (the last one it stored, after a reconnection).
    std::string site_commands(const std::string& site) const { return prefix_ + "." + site + ".*." + command_token; }
    std::string site_events(const std::string& site) const { return prefix_ + "." + site + ".>"; }

private:
    std::string prefix_;
};

// A unit's key in the latest bucket: "SITE.UNIT".
std::string latest_key(const std::string& site, const std::string& unit);
// The site and unit of such a key; nothing when it is none.
std::optional<std::pair<std::string, std::string>> read_latest_key(std::string_view key);

// The Nats-Msg-Id of a site's message about `address` standing for `time`.
std::string message_id(const Address& address, std::chrono::system_clock::time_point time);

}  // namespace fleet
