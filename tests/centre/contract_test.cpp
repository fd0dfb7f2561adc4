// The fleet's wire contract: subjects read back as they are made, and nothing else read
// as one; message ids; the headers and payloads a site's message must have, each fault
// named; a command's form read back as it was made.
#include <gtest/gtest.h>

#include <map>

#include "fleet/command_form.h"
#include "fleet/contract.h"
#include "fleet/site_message.h"
#include "mqtt/messages.h"
#include "time_text.h"

namespace {

using fleet::Address;
using fleet::Kind;

const fleet::Names names("hr31vnt");
// 2027-01-04T10:00:00.123Z
const std::chrono::system_clock::time_point when{std::chrono::milliseconds(1799056800123)};

// Each form of subject is read back as the address it was made of.
TEST(FleetContract, SubjectsReadBackAsTheAddressTheyName)
{
    const std::vector<Address> addresses{{"site-a", "room-1", Kind::state, ""},
                                         {"site-a", "room-1", Kind::availability, ""},
                                         {"site_b", "r2", Kind::alarm, "smoke"},
                                         {"S", "U", Kind::result, ""}};
    for (const Address& a : addresses) {
        const std::string subject = names.subject(a);
        const std::optional<Address> read = names.read(subject);
        ASSERT_TRUE(read) << subject;
        EXPECT_EQ(read->site, a.site);
        EXPECT_EQ(read->unit, a.unit);
        EXPECT_EQ(read->kind, a.kind);
        EXPECT_EQ(read->alarm, a.alarm);
    }
    EXPECT_EQ(names.subject(addresses[2]), "hr31vnt.site_b.r2.alarm.smoke");
    EXPECT_EQ(names.command_subject("site-a", "room-1"), "hr31vnt.site-a.room-1.command");
    EXPECT_EQ(names.read_command("hr31vnt.site-a.room-1.command"), (std::pair<std::string, std::string>{"site-a", "room-1"}));
}

// What is no subject of the contract is read as none.
TEST(FleetContract, OtherSubjectsAreNone)
{
    for (const char* subject :
         {"hr31vnt.site-a.room-1", "other.site-a.room-1.state", "hr31vnt.site-a.room-1.status",
          "hr31vnt.site-a.room-1.alarm", "hr31vnt.site-a.room-1.state.extra", "hr31vnt..room-1.state",
          "hr31vnt.site a.room-1.state", "hr31vnt.site-a.room-1.command", "hr31vnt.site-a.room-1.alarm.a.b"})
        EXPECT_FALSE(names.read(subject)) << subject;
    EXPECT_FALSE(names.read_command("hr31vnt.site-a.room-1.state"));
    EXPECT_THROW(fleet::Names("two.tokens"), std::invalid_argument);
}

// The streams' subjects cover the four kinds and nothing of the commands; the names
// follow the prefix.
TEST(FleetContract, StreamsAndBucketFollowThePrefix)
{
    EXPECT_EQ(names.event_subjects(), (std::vector<std::string>{"hr31vnt.*.*.state", "hr31vnt.*.*.alarm.*",
                                                                "hr31vnt.*.*.availability", "hr31vnt.*.*.result"}));
    EXPECT_EQ(names.command_subjects(), "hr31vnt.*.*.command");
    EXPECT_EQ(names.events_stream(), "hr31vnt_fleet");
    EXPECT_EQ(names.commands_stream(), "hr31vnt_commands");
    EXPECT_EQ(names.latest_bucket(), "hr31vnt_latest");
    EXPECT_EQ(names.site_commands("site-a"), "hr31vnt.site-a.*.command");
    EXPECT_EQ(fleet::latest_key("site-a", "room-1"), "site-a.room-1");
    EXPECT_EQ(fleet::read_latest_key("site-a.room-1"), (std::pair<std::string, std::string>{"site-a", "room-1"}));
    EXPECT_FALSE(fleet::read_latest_key("site-a.room-1.x"));
}

// A message's id names its site, unit, kind, alarm and time: a resend has the same, any
// other message another.
TEST(FleetContract, MessageIdsNameWhatAndWhen)
{
    EXPECT_EQ(fleet::message_id({"site-a", "room-1", Kind::state, ""}, when), "site-a.room-1.state.1799056800123");
    EXPECT_EQ(fleet::message_id({"site-a", "room-1", Kind::alarm, "smoke"}, when),
              "site-a.room-1.alarm.smoke.1799056800123");
    EXPECT_NE(fleet::message_id({"site-a", "room-1", Kind::alarm, "smoke"}, when),
              fleet::message_id({"site-a", "room-1", Kind::alarm, "filter_alarm"}, when));
}

fleet::HeaderLookup lookup_in(const std::map<std::string, std::string>& headers)
{
    return [headers](const char* name) -> std::optional<std::string> {
        const auto found = headers.find(name);
        if (found == headers.end()) return std::nullopt;
        return found->second;
    };
}

// The headers a site gives its message are read back whole.
TEST(FleetContract, SiteHeadersReadBack)
{
    fleet::SiteHeaders h;
    h.seq = 4711;
    h.dropped = 12;
    h.time = when;
    h.command_id = "c0ffee";
    std::map<std::string, std::string> made;
    for (const auto& [name, value] : fleet::site_headers({"site-a", "room-1", Kind::result, ""}, h)) made[name] = value;
    EXPECT_EQ(made.at("Nats-Msg-Id"), "site-a.room-1.result.1799056800123");
    EXPECT_EQ(made.at("Hr31vnt-Time"), "2027-01-04T10:00:00.123Z");
    std::string error;
    const std::optional<fleet::SiteHeaders> read = fleet::read_site_headers(lookup_in(made), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->seq, 4711u);
    EXPECT_EQ(read->dropped, 12u);
    EXPECT_EQ(read->time, when);
    EXPECT_EQ(read->time_text, "2027-01-04T10:00:00.123Z");
    EXPECT_EQ(read->command_id, "c0ffee");
}

// Each header missing or malformed is refused, named.
TEST(FleetContract, SiteHeadersAtFaultAreNamed)
{
    const std::map<std::string, std::string> good{
        {"Hr31vnt-Seq", "7"}, {"Hr31vnt-Dropped", "0"}, {"Hr31vnt-Time", "2027-01-04T10:00:00.123Z"}};
    struct Case {
        const char* header;
        std::optional<std::string> value;  // none: left out
        const char* error;
    };
    const Case cases[] = {
        {"Hr31vnt-Seq", std::nullopt, "Hr31vnt-Seq is missing"},
        {"Hr31vnt-Seq", "0", "Hr31vnt-Seq must be a whole number from 1"},
        {"Hr31vnt-Seq", "-3", "Hr31vnt-Seq must be a whole number from 1"},
        {"Hr31vnt-Seq", "12345678901234567890", "Hr31vnt-Seq must be a whole number from 1"},
        {"Hr31vnt-Dropped", std::nullopt, "Hr31vnt-Dropped is missing"},
        {"Hr31vnt-Dropped", "x", "Hr31vnt-Dropped must be a whole number"},
        {"Hr31vnt-Time", std::nullopt, "Hr31vnt-Time is missing"},
        {"Hr31vnt-Time", "2027-01-04T10:00:00Z", "Hr31vnt-Time must be a UTC time such as 2027-01-04T10:00:00.123Z"},
        {"Hr31vnt-Time", "2027-02-30T10:00:00.000Z",
         "Hr31vnt-Time must be a UTC time such as 2027-01-04T10:00:00.123Z"},
        {"Hr31vnt-Command-Id", "no spaces", "Hr31vnt-Command-Id must be 1 to 64 letters, digits, '-' or '_'"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers = good;
        if (c.value)
            headers[c.header] = *c.value;
        else
            headers.erase(c.header);
        std::string error;
        EXPECT_FALSE(fleet::read_site_headers(lookup_in(headers), error)) << c.header;
        EXPECT_EQ(error, c.error);
    }
}

// Each kind's payload is the MQTT side's: a state its document with "time" first, the
// headers' time; the words of alarms and availability; a result a JSON object.
TEST(FleetContract, PayloadsAreTheMqttOnes)
{
    fleet::SiteHeaders h;
    h.time = when;
    h.time_text = tools::utc_text_ms(when);
    const std::string state = gateway_mqtt::with_time("{\"a\":1}", when);
    struct Case {
        Kind kind;
        std::string payload;
        bool fits;
    };
    const Case cases[] = {
        {Kind::state, state, true},
        {Kind::state, gateway_mqtt::with_time("{\"a\":1}", when + std::chrono::milliseconds(1)), false},
        {Kind::state, "{\"a\":1}", false},
        {Kind::state, state.substr(0, state.size() - 1), false},
        {Kind::state, "", false},
        {Kind::alarm, "ON", true},
        {Kind::alarm, "OFF", true},
        {Kind::alarm, "on", false},
        {Kind::availability, "online", true},
        {Kind::availability, "offline", true},
        {Kind::availability, "ONLINE", false},
        {Kind::result, R"({"verdict":"confirmed"})", true},
        {Kind::result, R"(["confirmed"])", false},
        {Kind::result, R"({"verdict":"confirmed"} x)", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(fleet::payload_fits(c.kind, c.payload, h, error), c.fits) << fleet::kind_name(c.kind) << " " << c.payload;
        EXPECT_EQ(error.empty(), c.fits) << error;
    }
}

// A command's headers and payload read back as the command they were made of; one
// without its id, or with a time that is none, is refused, named.
TEST(FleetContract, CommandsReadBack)
{
    fleet::Command c;
    c.site = "site-a";
    c.unit = "room-1";
    c.what = "setpoint";
    c.payload = "22.5";
    c.id = fleet::new_command_id();
    c.identity = "operator";
    c.asked = when;
    c.expires = when + std::chrono::seconds(60);
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : fleet::command_headers(c)) headers[name] = value;
    EXPECT_EQ(headers.at("Nats-Msg-Id"), c.id);
    EXPECT_EQ(headers.at("Hr31vnt-Expires"), "2027-01-04T10:01:00.123Z");
    std::string error;
    const std::optional<fleet::Command> read =
        fleet::read_command(names, names.command_subject("site-a", "room-1"), lookup_in(headers), "22.5", error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->site, "site-a");
    EXPECT_EQ(read->unit, "room-1");
    EXPECT_EQ(read->what, "setpoint");
    EXPECT_EQ(read->payload, "22.5");
    EXPECT_EQ(read->id, c.id);
    EXPECT_EQ(read->identity, "operator");
    EXPECT_EQ(read->expires, c.expires);
    EXPECT_FALSE(read->expired(when + std::chrono::seconds(59)));
    EXPECT_TRUE(read->expired(c.expires));

    std::map<std::string, std::string> without_id = headers;
    without_id.erase("Hr31vnt-Command-Id");
    EXPECT_FALSE(fleet::read_command(names, names.command_subject("site-a", "room-1"), lookup_in(without_id), "", error));
    EXPECT_EQ(error, "Hr31vnt-Command-Id is missing");
    headers["Hr31vnt-Expires"] = "soon";
    EXPECT_FALSE(fleet::read_command(names, names.command_subject("site-a", "room-1"), lookup_in(headers), "", error));
    EXPECT_EQ(error, "Hr31vnt-Expires must be a UTC time such as 2027-01-04T10:00:00.123Z");
    EXPECT_FALSE(fleet::read_command(names, "hr31vnt.site-a.room-1.state", lookup_in(headers), "", error));
}

// Command ids differ, and each is a name: one subject token, one header value.
TEST(FleetContract, CommandIdsAreNamesThatDiffer)
{
    const std::string a = fleet::new_command_id();
    const std::string b = fleet::new_command_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
