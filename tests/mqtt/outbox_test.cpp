// The outbox on its own: order, delivery, what a restart finds past a power cut or a
// damaged record, a file of the earlier format, the bound across a reconnection, writes
// that fail, and the "latest" mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "mqtt/outbox.h"
#include "peers.h"
#include "small_disk.h"

using gateway_mqtt::Kind;
using gateway_mqtt::Outbox;
using gateway_mqtt::Outgoing;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
namespace outbox_file = gateway_mqtt::outbox_file;

namespace {

constexpr std::uint64_t roomy = 1024 * 1024;
const std::chrono::seconds default_sync = gateway_mqtt::Settings{}.outbox_sync;

Outgoing message(Kind kind, const std::string& topic, const std::string& payload, int second = 0)
{
    return {kind, std::chrono::system_clock::time_point(std::chrono::seconds(1766138400 + second)),
            {topic, payload, kind != Kind::result}};
}

// The payloads handed out from now on, each delivered at once.
std::vector<std::string> drain(Outbox& outbox)
{
    std::vector<std::string> payloads;
    while (auto next = outbox.take()) {
        payloads.push_back(next->second.message.payload);
        EXPECT_TRUE(outbox.delivered(next->first));
    }
    return payloads;
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// What the outbox logs, kept.
struct Said {
    std::vector<std::string> lines;
    Outbox::Log log()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

}  // namespace

// Messages come out in the order they went in, with everything they carried; one
// delivered is never handed out again, and once all are delivered the file is empty.
// Synced after each message or now and then, alike.
TEST(MqttOutbox, HandsOutInOrderUntilDelivered)
{
    for (const auto sync : {std::chrono::seconds(0), default_sync}) {
        SCOPED_TRACE(sync.count());
        const TempDir dir;
        Outbox outbox(dir.file("outbox"), roomy, Outbox::Keep::all, sync);
        outbox.append(message(Kind::state, "p/u/state", "{\"time\":\"a\"}", 1));
        outbox.append(message(Kind::alarm, "p/u/alarm/smoke", "ON", 2));
        outbox.append(message(Kind::result, "p/u/result", "{}", 3));

        auto first = outbox.take();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->second.kind, Kind::state);
        EXPECT_EQ(first->second.message.topic, "p/u/state");
        EXPECT_EQ(first->second.message.payload, "{\"time\":\"a\"}");
        EXPECT_TRUE(first->second.message.retain);
        EXPECT_EQ(first->second.time, message(Kind::state, "", "", 1).time);
        EXPECT_TRUE(outbox.delivered(first->first));
        EXPECT_FALSE(outbox.delivered(first->first));  // an acknowledgement twice counts once
        EXPECT_EQ(drain(outbox), (std::vector<std::string>{"ON", "{}"}));
        EXPECT_FALSE(outbox.take());
        EXPECT_EQ(outbox.waiting(), 0u);
        EXPECT_EQ(file_size(dir.file("outbox")), 0u);
    }
}

// A lost session hands out again, in order, what was out and not acknowledged; what was
// acknowledged stays delivered.
TEST(MqttOutbox, ResendsWhatALostSessionDidNotAcknowledge)
{
    const TempDir dir;
    Outbox outbox(dir.file("outbox"), roomy, Outbox::Keep::all, default_sync);
    for (const char* p : {"1", "2", "3", "4"}) outbox.append(message(Kind::state, "p/u/state", p));
    const auto one = outbox.take();
    const auto two = outbox.take();
    const auto three = outbox.take();
    ASSERT_TRUE(one && two && three);
    EXPECT_TRUE(outbox.delivered(two->first));  // acknowledgements may come out of order
    EXPECT_EQ(outbox.out(), 2u);
    outbox.resend();
    EXPECT_FALSE(outbox.delivered(one->first));  // the old session's, too late
    EXPECT_EQ(drain(outbox), (std::vector<std::string>{"1", "3", "4"}));
}

// A restart finds what was not delivered, out or not, in its order with its time; a
// record the gateway was writing when it stopped is cut off, the whole ones before it kept.
TEST(MqttOutbox, ARestartFindsWhatWasNotDelivered)
{
    const TempDir dir;
    const std::string path = dir.file("outbox");
    {
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync);
        for (const char* p : {"1", "2", "3"}) outbox.append(message(Kind::alarm, "p/u/alarm/a", p, 7));
        const auto one = outbox.take();
        ASSERT_TRUE(one);
        EXPECT_TRUE(outbox.delivered(one->first));
        EXPECT_TRUE(outbox.take());  // out, never acknowledged
    }
    {
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync);
        EXPECT_EQ(outbox.waiting(), 2u);
        const auto two = outbox.take();
        ASSERT_TRUE(two);
        EXPECT_EQ(two->second.message.payload, "2");
        EXPECT_EQ(two->second.time, message(Kind::alarm, "", "", 7).time);
        outbox.resend();
        outbox.append(message(Kind::alarm, "p/u/alarm/a", "4"));
    }
    const std::uint64_t whole = file_size(path);
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string("\x20\x00\x00\x00\x01\x02", 6);
    {
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync);
        EXPECT_EQ(file_size(path), whole);
        EXPECT_EQ(drain(outbox), (std::vector<std::string>{"2", "3", "4"}));
    }
    // A damaged last record goes, the whole ones before it stay.
    {
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync);
        outbox.append(message(Kind::result, "p/u/result", "good"));
        outbox.append(message(Kind::result, "p/u/result", "flipped"));
    }
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(file_size(path) - 1));
        f.put('X');
    }
    Outbox outbox(path, roomy, Outbox::Keep::all, default_sync);
    EXPECT_EQ(drain(outbox), (std::vector<std::string>{"good"}));
}

namespace {

// Nine records of every kind and of sizes of their own, none delivered, as a file holds
// them, with where each one starts.
struct NineRecords {
    std::vector<Outgoing> messages;
    std::vector<std::uint64_t> starts;  // and the file's end
    std::string bytes;

    explicit NineRecords(const std::string& path)
    {
        std::uint64_t at = outbox_file::header.size();
        for (int n = 0; n < 9; ++n) {
            const Kind kind = gateway_mqtt::kinds[static_cast<std::size_t>(n) % gateway_mqtt::kinds.size()];
            const std::string payload = "m" + std::to_string(n) + std::string(static_cast<std::size_t>(n) * 7, 'x');
            messages.push_back(message(kind, "p/u/" + std::to_string(n), payload, n));
            starts.push_back(at);
            at += outbox_file::record_of(messages.back()).size();
        }
        starts.push_back(at);
        {
            Outbox outbox(path, roomy, Outbox::Keep::all, default_sync);
            for (const Outgoing& m : messages) outbox.append(m);
        }
        bytes = read_file(path);
    }
    std::vector<std::string> payloads_but(std::optional<std::size_t> gone) const
    {
        std::vector<std::string> payloads;
        for (std::size_t n = 0; n < messages.size(); ++n)
            if (n != gone) payloads.push_back(messages[n].message.payload);
        return payloads;
    }
};

std::string skipped_line(const std::string& path, std::uint64_t records, std::uint64_t from, std::uint64_t to,
                         std::uint64_t whole)
{
    return "damaged or torn records skipped in the outbox " + path + ": " + std::to_string(records) +
           (records == 1 ? " record, " : " records, ") + std::to_string(to - from) +
           (to - from == 1 ? " byte at " : " bytes at ") +
           std::to_string(from) + "-" + std::to_string(to) + "; " + std::to_string(whole) + " whole ones read";
}

}  // namespace

// A damaged record, wherever it is and whatever byte of it is hit, is skipped and said in
// one line with its place; every other record is kept, those after it included, and the
// file is made whole, so that the next start says nothing; the record lost is counted. A
// damaged state byte keeps its record waiting: sent again rather than lost.
TEST(MqttOutbox, ADamagedRecordIsSkippedAndSaid)
{
    const TempDir dir;
    const NineRecords nine(dir.file("written"));
    constexpr std::size_t marker_byte = 1;
    constexpr std::size_t size_byte = 4;
    constexpr std::size_t hash_byte = 9;
    constexpr std::size_t state_byte = outbox_file::state_offset;
    constexpr std::size_t kind_byte = outbox_file::record_header_size;
    struct Case {
        const char* what;
        std::size_t record;
        std::optional<std::size_t> byte;  // from the record's start; none: its last
        bool skipped;
    };
    for (const Case& c : std::vector<Case>{
             {"the first record's marker", 0, marker_byte, true},
             {"the first record's last byte", 0, std::nullopt, true},
             {"a middle record's size", 4, size_byte, true},
             {"a middle record's hash", 4, hash_byte, true},
             {"a middle record's kind", 4, kind_byte, true},
             {"a middle record's state", 4, state_byte, false},
             {"the last record's marker", 8, marker_byte, true},
             {"the last record's last byte", 8, std::nullopt, true},
         }) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("damaged");
        std::string bytes = nine.bytes;
        const std::uint64_t from = nine.starts[c.record];
        const std::uint64_t to = nine.starts[c.record + 1];
        bytes[static_cast<std::size_t>(c.byte ? from + *c.byte : to - 1)] ^= 0x5A;
        write_file(path, bytes);
        Said said;
        {
            Outbox outbox(path, roomy, Outbox::Keep::all, default_sync, said.log());
            EXPECT_EQ(outbox.waiting(), c.skipped ? 8u : 9u);
            // Counted where it was lost, as every message is.
            EXPECT_EQ(outbox.figures().dropped_damaged, c.skipped ? 1u : 0u);
        }
        EXPECT_EQ(said.lines, c.skipped ? std::vector<std::string>{skipped_line(path, 1, from, to, 8)}
                                        : std::vector<std::string>{});
        Said again;
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync, again.log());
        EXPECT_EQ(again.lines, std::vector<std::string>{});
        EXPECT_EQ(drain(outbox), nine.payloads_but(c.skipped ? std::optional<std::size_t>(c.record) : std::nullopt));
    }
}

// A power cut at any byte of the last records written (or of the file's header) leaves
// a file that loads: every whole record before the cut is kept, the one cut short is
// skipped and said with its place, and a cut between records says nothing.
TEST(MqttOutbox, APowerCutLosesOnlyTheRecordBeingWritten)
{
    const TempDir dir;
    const NineRecords nine(dir.file("written"));
    const std::string path = dir.file("cut");
    std::vector<std::uint64_t> cuts;
    for (std::uint64_t at = 0; at <= outbox_file::header.size(); ++at) cuts.push_back(at);
    for (std::uint64_t at = nine.starts[6]; at <= nine.starts.back(); ++at) cuts.push_back(at);
    for (const std::uint64_t cut : cuts) {
        SCOPED_TRACE(cut);
        write_file(path, nine.bytes.substr(0, static_cast<std::size_t>(cut)));
        std::size_t whole = 0;
        while (whole < nine.messages.size() && nine.starts[whole + 1] <= cut) ++whole;
        const std::uint64_t torn_from = cut < outbox_file::header.size() ? 0 : nine.starts[whole];
        Said said;
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync, said.log());
        if (cut == torn_from || cut == outbox_file::header.size())
            EXPECT_EQ(said.lines, std::vector<std::string>{});
        else
            EXPECT_EQ(said.lines, std::vector<std::string>{skipped_line(path, cut < outbox_file::header.size() ? 0 : 1,
                                                                         torn_from, cut, whole)});
        std::vector<std::string> kept = nine.payloads_but(std::nullopt);
        kept.resize(whole);
        EXPECT_EQ(drain(outbox), kept);
    }
}

namespace {

// What the release before this format wrote: a state delivered, then an alarm, an
// availability and a result waiting, records at 0, 78, 129 and 185 of 252 bytes.
const std::string earlier_file_hex =
    "450000007b0993cb010001e8500d369b0100001400000068723331766e742f75"
    "6e69742d312f73746174657b2274696d65223a22323032352d31322d31395431"
    "303a30303a30312e3030305a227d2a00000090d81abb000101d0540d369b0100"
    "001a00000068723331766e742f756e69742d312f616c61726d2f736d6f6b654f"
    "4e2f00000060865654000201b8580d369b0100001b00000068723331766e742f"
    "756e69742d312f617661696c6162696c6974796f6e6c696e653a000000839ee0"
    "9a000300a05c0d369b0100001500000068723331766e742f756e69742d312f72"
    "6573756c747b2276657264696374223a22636f6e6669726d6564227d";

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

// A file of the earlier format (an upgrade with messages waiting) is read, its damage
// skipped as in this one's, and written anew in the current format, said once; what
// waited in it waits on, with its kind, topic, payload, retain flag and time.
TEST(MqttOutbox, AFileOfTheEarlierFormatIsWrittenAnew)
{
    const TempDir dir;
    const std::string path = dir.file("outbox");
    const std::string earlier = from_hex(earlier_file_hex);
    ASSERT_EQ(earlier.size(), 252u);
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> payloads;
        std::optional<std::string> skipped;
    };
    std::string damaged = earlier;
    damaged[180] ^= 0x5A;  // in the availability's payload
    for (const Case& c : std::vector<Case>{
             {"whole", earlier, {"ON", "online", "{\"verdict\":\"confirmed\"}"}, std::nullopt},
             {"torn at its end", earlier.substr(0, 240), {"ON", "online"}, skipped_line(path, 1, 185, 240, 3)},
             {"a record damaged", damaged, {"ON", "{\"verdict\":\"confirmed\"}"}, skipped_line(path, 1, 129, 185, 3)},
         }) {
        SCOPED_TRACE(c.what);
        write_file(path, c.bytes);
        Said said;
        {
            Outbox outbox(path, roomy, Outbox::Keep::all, default_sync, said.log());
            EXPECT_EQ(outbox.waiting(), c.payloads.size());
        }
        std::vector<std::string> expected;
        if (c.skipped) expected.push_back(*c.skipped);
        expected.push_back("the outbox " + path + " was of the earlier format: its " +
                           std::to_string(c.payloads.size()) + " messages waiting are written anew in the current one");
        EXPECT_EQ(said.lines, expected);
        const std::string now = read_file(path);
        EXPECT_EQ(now.substr(0, outbox_file::header.size()),
                  std::string(outbox_file::header.begin(), outbox_file::header.end()));
        EXPECT_FALSE(std::filesystem::exists(path + ".new"));

        Said again;
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync, again.log());
        EXPECT_EQ(again.lines, std::vector<std::string>{});
        const auto alarm = outbox.take();
        ASSERT_TRUE(alarm);
        EXPECT_EQ(alarm->second.kind, Kind::alarm);
        EXPECT_EQ(alarm->second.message.topic, "hr31vnt/unit-1/alarm/smoke");
        EXPECT_TRUE(alarm->second.message.retain);
        EXPECT_EQ(alarm->second.time, message(Kind::alarm, "", "", 2).time);
        outbox.resend();
        EXPECT_EQ(drain(outbox), c.payloads);
    }
}

// Full, the oldest states waiting make room; alarms, availability and results are kept,
// and the file stays within its bound while states are what fills it.
TEST(MqttOutbox, WhenFullDropsTheOldestStatesOnly)
{
    const TempDir dir;
    const std::string path = dir.file("outbox");
    const std::string document(900, 'd');
    constexpr std::uint64_t bound = 16 * 1024;
    Outbox outbox(path, bound, Outbox::Keep::all, default_sync);
    outbox.append(message(Kind::alarm, "p/u/alarm/smoke", "ON"));
    outbox.append(message(Kind::availability, "p/u/availability", "offline"));
    for (int n = 0; n < 100; ++n) {
        outbox.append(message(Kind::state, "p/u/state", document + std::to_string(n), n));
        if (n == 50) outbox.append(message(Kind::result, "p/u/result", "r"));
        EXPECT_LE(file_size(path), bound);
    }
    const auto figures = outbox.figures();
    EXPECT_GT(figures.dropped_full, 0u);
    EXPECT_EQ(figures.dropped_superseded, 0u);
    EXPECT_EQ(figures.waiting + figures.dropped_full, 103u);
    const std::vector<std::string> left = drain(outbox);
    ASSERT_GE(left.size(), 4u);
    EXPECT_EQ(left[0], "ON");
    EXPECT_EQ(left[1], "offline");
    EXPECT_NE(std::find(left.begin(), left.end(), "r"), left.end());
    EXPECT_EQ(left.back(), document + "99");  // the newest are the ones kept
    // What is kept is the newest states, in order, with none missing between them.
    std::vector<int> states;
    for (const std::string& p : left)
        if (p.size() > document.size()) states.push_back(std::stoi(p.substr(document.size())));
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i], states[i - 1] + 1);
}

// A full outbox sent after a reconnection still drops its oldest states first: those
// handed out and not yet acknowledged, which are older than any waiting. One of them that
// the broker then acknowledges is delivered, one whose session is lost first is dropped;
// every state is delivered or dropped, once, and every state made after the reconnection
// is delivered.
TEST(MqttOutbox, FullAcrossAReconnectionDropsTheOldestStates)
{
    const std::string document(900, 'd');
    constexpr std::uint64_t bound = 16 * 1024;
    const auto state = [&](int n) { return message(Kind::state, "p/u/state", document + std::to_string(1000 + n), n); };
    const auto number = [&](const std::string& payload) { return std::stoi(payload.substr(document.size())) - 1000; };
    const int fill = static_cast<int>((bound - outbox_file::header.size()) / outbox_file::record_of(state(0)).size());
    constexpr int made_after = 10;
    struct Case {
        const char* what;
        int acknowledged;  // of those out, oldest first, before the session ends
        bool lost;         // the session is lost then; else the rest are acknowledged too
    };
    for (const Case& c : std::vector<Case>{
             {"every one acknowledged", 0, false},
             {"the session lost before any acknowledgement", 0, true},
             {"the session lost after the first acknowledgements", 3, true},
         }) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        Outbox outbox(dir.file("outbox"), bound, Outbox::Keep::all, default_sync);
        for (int n = 0; n < fill; ++n) outbox.append(state(n));
        // A broker back: every state is handed out, as the publisher does up to its window.
        std::vector<std::pair<Outbox::Id, int>> out;
        while (auto next = outbox.take()) out.emplace_back(next->first, number(next->second.message.payload));
        ASSERT_EQ(static_cast<int>(out.size()), fill);
        for (int n = fill; n < fill + made_after; ++n) outbox.append(state(n));
        EXPECT_EQ(outbox.out(), out.size());
        std::set<int> delivered;
        const auto deliver = [&](const std::pair<Outbox::Id, int>& o) {
            if (outbox.delivered(o.first)) {
                EXPECT_TRUE(delivered.insert(o.second).second) << o.second;
            }
        };
        std::for_each(out.begin(), out.begin() + c.acknowledged, deliver);
        if (c.lost)
            outbox.resend();
        else
            std::for_each(out.begin() + c.acknowledged, out.end(), deliver);
        for (const std::string& p : drain(outbox)) EXPECT_TRUE(delivered.insert(number(p)).second) << p;

        const auto figures = outbox.figures();
        EXPECT_EQ(figures.waiting, 0u);
        EXPECT_EQ(delivered.size() + figures.dropped_full, static_cast<std::size_t>(fill + made_after));
        for (int n = fill; n < fill + made_after; ++n) EXPECT_EQ(delivered.count(n), 1u) << n;
        if (!c.lost) {
            EXPECT_EQ(figures.dropped_full, 0u);
        }
        // The ones dropped are one run of the oldest not acknowledged.
        std::vector<int> dropped;
        for (int n = 0; n < fill + made_after; ++n)
            if (delivered.count(n) == 0) dropped.push_back(n);
        if (c.lost) {
            ASSERT_FALSE(dropped.empty());
            EXPECT_EQ(dropped.front(), c.acknowledged);
            EXPECT_EQ(dropped.back(), dropped.front() + static_cast<int>(dropped.size()) - 1);
        }
    }
}

// "latest": a state waiting goes as soon as a newer one of its unit comes; one already
// out, another unit's, and every alarm stay.
TEST(MqttOutbox, LatestKeepsOnlyEachUnitsNewestStateWaiting)
{
    const TempDir dir;
    Outbox outbox(dir.file("outbox"), roomy, Outbox::Keep::latest, default_sync);
    outbox.append(message(Kind::state, "p/a/state", "a1"));
    const auto out = outbox.take();
    ASSERT_TRUE(out);
    outbox.append(message(Kind::state, "p/a/state", "a2"));
    outbox.append(message(Kind::alarm, "p/a/alarm/smoke", "ON"));
    outbox.append(message(Kind::state, "p/b/state", "b1"));
    outbox.append(message(Kind::state, "p/a/state", "a3"));
    outbox.append(message(Kind::alarm, "p/a/alarm/smoke", "OFF"));
    EXPECT_EQ(outbox.figures().dropped_superseded, 1u);
    EXPECT_TRUE(outbox.delivered(out->first));
    EXPECT_EQ(drain(outbox), (std::vector<std::string>{"ON", "b1", "a3", "OFF"}));
}

namespace {

// A message of `kind` too big for the slack of the file's last page, named `name`.
Outgoing big(Kind kind, const std::string& name)
{
    return message(kind, "p/u/" + std::string(gateway_mqtt::kind_name(kind)), name + std::string(5000, '.'));
}

std::vector<std::string> names(const std::vector<std::string>& payloads)
{
    std::vector<std::string> out;
    for (const std::string& p : payloads) out.push_back(p.substr(0, p.find('.')));
    return out;
}

std::array<std::uint64_t, gateway_mqtt::kinds.size()> write_failed(const Outbox& outbox)
{
    return outbox.figures().dropped_write_failed;
}

// While writes fail (after `fail`, until `heal`): states are dropped and counted, the rest
// held in memory and handed out from there in their place, said once; once writes go
// through again, what is held is written before anything newer, said once, and a restart
// finds it in order.
void writes_fail_and_come_back(const std::string& path, const std::function<void()>& fail,
                               const std::function<void()>& heal)
{
    Said said;
    {
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync, said.log());
        outbox.append(big(Kind::state, "s1"));
        outbox.append(big(Kind::state, "s2"));
        fail();
        outbox.append(big(Kind::state, "s3"));
        outbox.append(big(Kind::alarm, "a1"));
        outbox.append(big(Kind::state, "s4"));
        outbox.append(big(Kind::availability, "v1"));
        outbox.append(big(Kind::result, "r1"));
        EXPECT_EQ(write_failed(outbox), (std::array<std::uint64_t, 4>{2, 0, 0, 0}));
        EXPECT_EQ(outbox.waiting(), 5u);
        ASSERT_EQ(said.lines.size(), 1u);
        EXPECT_EQ(said.lines[0].rfind("cannot write the outbox " + path + ": ", 0), 0u) << said.lines[0];
        EXPECT_NE(said.lines[0].find("; until it can, states are dropped and counted (write_failed), alarms, "
                                     "availability and results kept in memory (at most 1024)"),
                  std::string::npos)
            << said.lines[0];
        std::vector<std::string> out;
        std::optional<Outbox::Id> alarm;
        while (auto next = outbox.take()) {
            out.push_back(next->second.message.payload);
            if (next->second.kind == Kind::alarm) alarm = next->first;
        }
        EXPECT_EQ(names(out), (std::vector<std::string>{"s1", "s2", "a1", "v1", "r1"}));
        ASSERT_TRUE(alarm);
        EXPECT_TRUE(outbox.delivered(*alarm));  // from memory, never written
        heal();
        outbox.append(big(Kind::state, "s5"));
        EXPECT_EQ(said.lines.size(), 2u);
        EXPECT_EQ(said.lines.back(),
                  "writing the outbox " + path + " again; 2 messages were dropped while it could not");
        outbox.resend();
    }
    Outbox outbox(path, roomy, Outbox::Keep::all, default_sync);
    EXPECT_EQ(names(drain(outbox)), (std::vector<std::string>{"s1", "s2", "v1", "r1", "s5"}));
}

}  // namespace

// Writes that fail: on a disk that fills up (ENOSPC), and past a limit on the file's size
// (EFBIG, which anyone may set).
TEST(MqttOutbox, WhatCannotBeWrittenIsCountedOrHeld)
{
    {
        SCOPED_TRACE("a file size limit");
        const TempDir dir;
        const std::string path = dir.file("outbox");
        std::optional<testing_support::FileSizeLimit> limit;
        writes_fail_and_come_back(
            path, [&] { limit.emplace(file_size(path)); }, [&] { limit.reset(); });
    }
    {
        SCOPED_TRACE("a full disk");
        const testing_support::SmallDisk disk(256 * 1024);
        REQUIRE_PEER(disk.why_not());
        writes_fail_and_come_back(
            disk.file("outbox"), [&] { write_file(disk.file("filler"), std::string(disk.free_bytes(), 'f')); },
            [&] { std::filesystem::remove(disk.file("filler")); });
    }
}

// What is held in memory is bounded: past it the oldest held goes, counted by its kind;
// what is still held when the outbox goes with the process is said.
TEST(MqttOutbox, WhatIsHeldInMemoryIsBounded)
{
    const TempDir dir;
    const std::string path = dir.file("outbox");
    std::optional<testing_support::FileSizeLimit> limit;
    Said said;
    {
        Outbox outbox(path, roomy, Outbox::Keep::all, default_sync, said.log());
        outbox.append(message(Kind::state, "p/u/state", "s"));
        limit.emplace(file_size(path));
        for (int n = 0; n < 1030; ++n) outbox.append(message(Kind::alarm, "p/u/alarm/a", "a" + std::to_string(n)));
        EXPECT_EQ(write_failed(outbox), (std::array<std::uint64_t, 4>{0, 6, 0, 0}));
        EXPECT_EQ(outbox.waiting(), 1u + 1024u);
        EXPECT_EQ(said.lines.size(), 1u);
        std::vector<std::string> sent;
        for (int n = 0; n < 2; ++n) {
            const auto next = outbox.take();
            ASSERT_TRUE(next);
            sent.push_back(next->second.message.payload);
            EXPECT_TRUE(outbox.delivered(next->first));
        }
        EXPECT_EQ(sent, (std::vector<std::string>{"s", "a6"}));
    }
    EXPECT_EQ(said.lines.size(), 2u);
    EXPECT_EQ(said.lines.back(), "1023 messages held in memory go with the process: the outbox " + path +
                                     " took no writes");
}

// A file that cannot be opened is said at once, with its path.
TEST(MqttOutbox, AFileThatCannotBeOpenedIsRefused)
{
    try {
        Outbox outbox("/nonexistent/folder/outbox", roomy, Outbox::Keep::all, default_sync);
        FAIL() << "opened";
    } catch (const gateway_mqtt::OutboxError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/folder/outbox"), std::string::npos) << e.what();
    }
}
