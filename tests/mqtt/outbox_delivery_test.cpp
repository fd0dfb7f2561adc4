// The outbox's delivery without a broker: where a republish takes its place among the
// outbox's messages.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt/outbox_delivery.h"

using namespace gateway_mqtt;

namespace {

const auto long_ago = std::chrono::system_clock::now() - std::chrono::hours(1);

// An outbox in a temporary file, its delivery, and what the client was handed, in order
// ("TOPIC=PAYLOAD").
struct Delivery {
    explicit Delivery(std::chrono::seconds expiry = std::chrono::seconds(0)) : delivery(outbox, expiry) {}

    // Puts a retained message in the outbox, noting it as its topic's latest.
    void put(const std::string& topic, const std::string& payload,
             std::chrono::system_clock::time_point time = std::chrono::system_clock::now())
    {
        latest[topic] = outbox.next_id();
        outbox.append({Kind::state, time, {topic, payload, true}});
    }
    // Hands out what waits; the client fails after `fail_after` more messages.
    bool deliver(int fail_after = -1)
    {
        return delivery.deliver([&](const Message& m, std::optional<std::chrono::seconds>, int& mid) {
            if (fail_after-- == 0) return false;
            mid = ++next_mid;
            sent.push_back(m.topic + "=" + m.payload);
            return true;
        });
    }
    void acknowledge_all()
    {
        for (int mid = acknowledged + 1; mid <= next_mid; ++mid) delivery.acknowledged(mid);
        acknowledged = next_mid;
    }
    std::vector<std::string> taken()
    {
        std::vector<std::string> out;
        out.swap(sent);
        return out;
    }

    Outbox outbox{"", 1024 * 1024, Outbox::Keep::all, std::chrono::seconds(5)};
    OutboxDelivery delivery;
    std::unordered_map<std::string, Outbox::Id> latest;
    std::vector<std::string> sent;
    int next_mid = 0;
    int acknowledged = 0;
};

}  // namespace

// A topic whose latest message the broker acknowledged is published again at once, before
// anything of the outbox; one whose latest still waits goes where the republish was put,
// after everything that waited then and before anything put in later, unless a message of
// its topic went by then. Nothing older follows a republished message on its topic.
TEST(MqttOutboxDelivery, PutsARepublishWhereNothingOlderCanFollowIt)
{
    Delivery d;
    d.put("avail", "online");
    d.put("busy", "b1");
    ASSERT_TRUE(d.deliver());
    d.acknowledge_all();
    EXPECT_EQ(d.taken(), (std::vector<std::string>{"avail=online", "busy=b1"}));

    d.put("busy", "b2");
    d.put("quiet", "q1");
    d.put("busy", "b3");
    d.delivery.republish({{"avail", "online", true}, {"busy", "b3", true}, {"quiet", "q1", true}, {"new", "n", true}},
                         d.latest);
    d.put("busy", "b4");
    d.put("quiet", "q2");
    ASSERT_TRUE(d.deliver());
    // avail and new at once; busy and quiet had messages that waited, and went.
    EXPECT_EQ(d.taken(), (std::vector<std::string>{"avail=online", "new=n", "busy=b2", "quiet=q1", "busy=b3",
                                                   "busy=b4", "quiet=q2"}));
}

// A topic whose waiting messages never went (too old to be sent) is published again at
// the republish's place, before what was put in later; a session lost before that place
// keeps the republish for the next, which hands out again what was not acknowledged first.
TEST(MqttOutboxDelivery, KeepsARepublishAcrossALostSessionUntilItsPlace)
{
    Delivery d(std::chrono::seconds(60));
    d.put("stale", "s1", long_ago);
    d.put("busy", "b1");
    d.put("busy", "b2");
    d.delivery.republish({{"stale", "s1", true}, {"busy", "b2", true}}, d.latest);
    d.put("busy", "b3");
    ASSERT_FALSE(d.deliver(1));
    EXPECT_EQ(d.taken(), (std::vector<std::string>{"busy=b1"}));
    d.delivery.lost();
    ASSERT_TRUE(d.deliver());
    EXPECT_EQ(d.taken(), (std::vector<std::string>{"busy=b1", "busy=b2", "stale=s1", "busy=b3"}));
    EXPECT_EQ(d.outbox.figures().dropped_expired, 1u);
}
