// The outbox on its own: order, delivery, what a restart finds, a torn end, the bound
// and the "latest" mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "mqtt/outbox.h"
#include "subprocess/helpers.h"

using gateway_mqtt::Kind;
using gateway_mqtt::Outbox;
using gateway_mqtt::Outgoing;

namespace {

struct TempDir : subprocess::TempDir {
    TempDir() : subprocess::TempDir("hr31vnt-outbox-test") {}
};

constexpr std::uint64_t roomy = 1024 * 1024;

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

}  // namespace

// Messages come out in the order they went in, with everything they carried; one
// delivered is never handed out again, and once all are delivered the file is empty.
TEST(MqttOutbox, HandsOutInOrderUntilDelivered)
{
    const TempDir dir;
    Outbox outbox(dir.file("outbox"), roomy, Outbox::Keep::all);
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

// A lost session hands out again, in order, what was out and not acknowledged; what was
// acknowledged stays delivered.
TEST(MqttOutbox, ResendsWhatALostSessionDidNotAcknowledge)
{
    const TempDir dir;
    Outbox outbox(dir.file("outbox"), roomy, Outbox::Keep::all);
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
        Outbox outbox(path, roomy, Outbox::Keep::all);
        for (const char* p : {"1", "2", "3"}) outbox.append(message(Kind::alarm, "p/u/alarm/a", p, 7));
        const auto one = outbox.take();
        ASSERT_TRUE(one);
        EXPECT_TRUE(outbox.delivered(one->first));
        EXPECT_TRUE(outbox.take());  // out, never acknowledged
    }
    {
        Outbox outbox(path, roomy, Outbox::Keep::all);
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
        Outbox outbox(path, roomy, Outbox::Keep::all);
        EXPECT_EQ(file_size(path), whole);
        EXPECT_EQ(drain(outbox), (std::vector<std::string>{"2", "3", "4"}));
    }
    // A damaged record ends what can be trusted: it and all after it are cut off.
    {
        Outbox outbox(path, roomy, Outbox::Keep::all);
        outbox.append(message(Kind::result, "p/u/result", "good"));
        outbox.append(message(Kind::result, "p/u/result", "flipped"));
    }
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(file_size(path) - 1));
        f.put('X');
    }
    Outbox outbox(path, roomy, Outbox::Keep::all);
    EXPECT_EQ(drain(outbox), (std::vector<std::string>{"good"}));
}

// Full, the oldest states waiting make room; alarms, availability and results are kept,
// and the file stays within its bound while states are what fills it.
TEST(MqttOutbox, WhenFullDropsTheOldestStatesOnly)
{
    const TempDir dir;
    const std::string path = dir.file("outbox");
    const std::string document(900, 'd');
    constexpr std::uint64_t bound = 16 * 1024;
    Outbox outbox(path, bound, Outbox::Keep::all);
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

// "latest": a state waiting goes as soon as a newer one of its unit comes; one already
// out, another unit's, and every alarm stay.
TEST(MqttOutbox, LatestKeepsOnlyEachUnitsNewestStateWaiting)
{
    const TempDir dir;
    Outbox outbox(dir.file("outbox"), roomy, Outbox::Keep::latest);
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

// A file that cannot be opened is said at once, with its path.
TEST(MqttOutbox, AFileThatCannotBeOpenedIsRefused)
{
    try {
        Outbox outbox("/nonexistent/folder/outbox", roomy, Outbox::Keep::all);
        FAIL() << "opened";
    } catch (const gateway_mqtt::OutboxError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/folder/outbox"), std::string::npos) << e.what();
    }
}
